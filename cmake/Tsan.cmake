# Thread-sanitizer builds of the tests that drive threads against each
# other. They live in a build folder of their own, configured with
# -DQV_TSAN=ON (see test.sh); the normal build leaves them out. In that
# folder every target is compiled with -fsanitize=thread (at -O1 with line
# tables only, as the address-sanitizer folder); a test meant to run there
# joins the "tsan" target, which is all test.sh builds, and its CTest test
# carries the label "tsan". Libraries from the system (gRPC, protobuf,
# libcurl, SQLite) are not instrumented: the sanitizer sees our code and what
# they do through the C library.
option(QV_TSAN "Build the thread-sanitizer tests (in a build folder of their own)" OFF)
if(QV_TSAN)
  add_custom_target(tsan)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=thread)
  # protobuf's map fields laid out as the uninstrumented library has them.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/tsan_protobuf_layout.h>")
  # For the tests of the daemon's side, which run gRPC (see tsan.supp).
  set(QV_TSAN_OPTIONS "halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
endif()

# qv_tsan_test(NAME <test> TARGET <test program> [ARGS <arguments>...] [OPTIONS <TSAN_OPTIONS>])
# In the thread-sanitizer folder: the CTest test <test>, labelled "tsan",
# runs the program with ARGS (a gtest filter, say) and with OPTIONS as the
# sanitizer's options (default: QV_TSAN_OPTIONS, with the suppressions), and
# the program joins the "tsan" target. Elsewhere it does nothing.
function(qv_tsan_test)
  if(NOT QV_TSAN)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TARGET;OPTIONS" "ARGS" ${ARGN})
  if(NOT T_OPTIONS)
    set(T_OPTIONS "${QV_TSAN_OPTIONS}")
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_TARGET} ${T_ARGS})
  set_tests_properties(${T_NAME} PROPERTIES LABELS tsan TIMEOUT 600 ENVIRONMENT "TSAN_OPTIONS=${T_OPTIONS}")
  add_dependencies(tsan ${T_TARGET})
endfunction()
