# libFuzzer targets. They live in a build folder of their own, configured
# with clang and -DQV_FUZZ=ON (see test.sh); the normal build leaves them out.
# With QV_FUZZ on, every target of that folder is compiled with the fuzzer's
# coverage and the address and undefined-behaviour sanitizers, so the
# libraries a fuzz target links are explored and checked as well.
option(QV_FUZZ "Build the libFuzzer targets (clang, in a build folder of their own)" OFF)
set(QV_FUZZ_SECONDS 5 CACHE STRING "How long the fuzz tests run each target")

if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  set(QV_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(-fsanitize=fuzzer-no-link ${QV_SANITIZERS} -fno-omit-frame-pointer)
  add_link_options(${QV_SANITIZERS})
  # Builds every fuzz target.
  add_custom_target(fuzz)
endif()

# qv_fuzz_target(NAME SOURCES <files...> LIBS <targets...> CORPUS <folder>)
# A libFuzzer executable (SOURCES define LLVMFuzzerTestOneInput) and the
# CTest test "fuzz.NAME", labelled "fuzz", that runs it for QV_FUZZ_SECONDS
# from the seed inputs in CORPUS (the seeds are only read; what the run finds
# goes to the build folder). A crash, leak, sanitizer report or slow input
# fails the test and leaves the input in the build folder as NAME-run/crash-*.
# Does nothing unless QV_FUZZ is on.
function(qv_fuzz_target name)
  if(NOT QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS OR NOT IS_DIRECTORY ${F_CORPUS})
    message(FATAL_ERROR "qv_fuzz_target(${name}): CORPUS must name the folder of seed inputs")
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${name})
  add_test(NAME fuzz.${name}
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/run_fuzz.sh $<TARGET_FILE:${name}> ${F_CORPUS} ${QV_FUZZ_SECONDS}
                   ${CMAKE_CURRENT_BINARY_DIR}/${name}-run)
  math(EXPR limit "${QV_FUZZ_SECONDS} * 4 + 60")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()
