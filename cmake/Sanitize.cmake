# The tests of the daemon, the Python module and the thumbnail program under
# the address and undefined-behaviour sanitizers. They live in a build folder
# of their own, configured with -DQV_SANITIZE=ON (see test.sh); the normal
# build leaves the sanitizers out. That folder builds only
# QV_SANITIZE_PACKAGES (the shared core, the daemon and the stand-in backend
# its tests run against, our sync library and the Python module over it;
# Tinctorel, its framework and our engine libraries, which Tinctorel loads
# from its own folder and so are instrumented alike), every target
# instrumented; the first sanitizer report ends the test that made it. The
# module's pytest runs there in Debian's interpreter with the sanitizer
# runtime preloaded.
option(QV_SANITIZE "Build the daemon's side, the Python module and Tinctorel with AddressSanitizer and UBSan (a build folder of its own)" OFF)
set(QV_SANITIZE_PACKAGES srvc-core mirrend platform/backend platform/tolmare qvsync
    platform/dovavavad dovavavad-framework/src Tinctorel/src)

if(QV_SANITIZE)
  if(QV_FUZZ)
    message(FATAL_ERROR "QV_SANITIZE and QV_FUZZ each want a build folder of their own")
  endif()
  set(QV_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
  # -O1 and line tables only: reports keep their file:line stacks, and the
  # folder builds in a fraction of the time of full optimisation and debug
  # information.
  add_compile_options(${QV_SANITIZE_FLAGS} -fno-omit-frame-pointer -O1 -g1)
  add_link_options(${QV_SANITIZE_FLAGS})
endif()

# qv_package_wanted(PKG VAR): VAR is true when the folder PKG belongs in this
# build folder (always, unless QV_SANITIZE limits it to the daemon's side).
function(qv_package_wanted pkg var)
  set(wanted TRUE)
  if(QV_SANITIZE)
    set(wanted FALSE)
    foreach(prefix IN LISTS QV_SANITIZE_PACKAGES)
      if(pkg STREQUAL prefix OR pkg MATCHES "^${prefix}/")
        set(wanted TRUE)
      endif()
    endforeach()
  endif()
  set(${var} ${wanted} PARENT_SCOPE)
endfunction()
