# Compiler warnings. Everything we write is compiled with -Wall -Wextra, and
# with QV_WERROR (on by default in the plain and fuzz folders) a warning fails
# the build, so none can come back unnoticed. Code that is not
# ours stays quiet: Debian's headers come in as system headers (imported
# targets), and the generated schema code is compiled without warnings (see
# Schema.cmake).
# The sanitizer folders show warnings but do not fail on them: their
# instrumentation makes gcc warn inside the libraries' inlined code (see
# below); our code's warnings fail the plain (gcc) and fuzz (clang) folders.
if(QV_SANITIZE OR QV_TSAN)
  set(qv_werror_default OFF)
else()
  set(qv_werror_default ON)
endif()
option(QV_WERROR "Fail the build on a compiler warning in our own code" ${qv_werror_default})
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
# The thread sanitizer does not model the fences that the thread pools of
# Debian's asio use, and gcc says so at each inlined use.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND QV_TSAN)
  add_compile_options(-Wno-tsan)
endif()
