# Compiler warnings. Everything we write is compiled with -Wall -Wextra, and
# with QV_WERROR (on by default, in every build folder the scripts make) a
# warning fails the build, so none can come back unnoticed. Code that is not
# ours stays quiet: Debian's headers come in as system headers (imported
# targets), and the generated schema code is compiled without warnings (see
# Schema.cmake).
option(QV_WERROR "Fail the build on a compiler warning in our own code" ON)
add_compile_options(-Wall -Wextra)
if(QV_WERROR)
  add_compile_options(-Werror)
endif()
# Under the sanitizers' instrumentation (and their -O1) gcc's
# maybe-uninitialized analysis reports values that are set, inside the
# standard library's regex and function; the plain build keeps the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND (QV_SANITIZE OR QV_TSAN))
  add_compile_options(-Wno-maybe-uninitialized)
endif()
