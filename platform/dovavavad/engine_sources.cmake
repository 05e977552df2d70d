# The engine library's sources, one file per part: the C entry points, test
# hooks, memory and result cache, pixel math, resolver and compute loop. Read
# by the library, its variants, the sanitized objects and the test binaries
# of this folder that compile the engine in with a sanitizer.
set(DVV_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/engine.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/engine_testing.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/engine_memory.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/engine_pixels.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/engine_resolver.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/engine_compute.cc)
