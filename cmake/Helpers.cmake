# qv_test(NAME SOURCES <files...> LIBS <targets...>)
# A GoogleTest binary whose cases are registered one by one with CTest,
# so they run in parallel and in isolation.
function(qv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/Warnings.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Fuzz.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Tsan.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Sanitize.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Allocator.cmake)

# The address-sanitizer and fuzz folders, which only test, build the
# packages' libraries shared: each test program there refers to one
# instrumented copy of them instead of carrying its own, which had made those
# folders gigabytes. The normal build keeps them static (its programs are
# installed as they are), and so does the thread-sanitizer folder: a shared
# library of ours exports its instrumented copies of the C++ library's
# templates, which the uninstrumented gRPC and Abseil would then call, and
# the sanitizer would report their half-seen accesses.
if(QV_SANITIZE OR QV_FUZZ)
  set(BUILD_SHARED_LIBS ON)
endif()
