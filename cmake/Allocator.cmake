# The daemon's allocator. gRPC's threads allocate and free many small blocks
# for every call and every streamed message, and a pull decodes and frees a
# few per record: glibc's allocator spends much of a busy daemon's time on
# its arenas' locks and on merging free blocks. The daemon, and the
# benchmarks that run its code, link jemalloc instead (target
# `qv_allocator`). Sanitizer and fuzz folders keep the allocator their
# runtime brings.
add_library(qv_allocator INTERFACE)
if(NOT QV_SANITIZE AND NOT QV_FUZZ AND NOT QV_TSAN)
  find_library(QV_JEMALLOC_LIBRARY jemalloc)
  if(NOT QV_JEMALLOC_LIBRARY)
    message(FATAL_ERROR "jemalloc was not found: run ./setup.sh (Debian package libjemalloc-dev)")
  endif()
  target_link_libraries(qv_allocator INTERFACE ${QV_JEMALLOC_LIBRARY})
endif()
