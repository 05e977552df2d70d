# Thread-sanitizer builds of the tests that drive threads against each
# other. They live in a build folder of their own, configured with
# -DQV_TSAN=ON (see test.sh); the normal build leaves them out. A target
# declared under QV_TSAN compiles its own sources with -fsanitize=thread and
# joins the "tsan" target; its CTest test carries the label "tsan".
option(QV_TSAN "Build the thread-sanitizer tests (in a build folder of their own)" OFF)
if(QV_TSAN)
  add_custom_target(tsan)
endif()
