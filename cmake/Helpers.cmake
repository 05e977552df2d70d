# qv_test(NAME SOURCES <files...> LIBS <targets...>)
# A GoogleTest binary whose cases are registered one by one with CTest,
# so they run in parallel and in isolation.
function(qv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/Fuzz.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Tsan.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Sanitize.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Allocator.cmake)
