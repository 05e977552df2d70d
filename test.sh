#!/usr/bin/env bash
# Runs every test: the C++ suites through CTest, the Python module's tests
# with Debian's interpreter, the daemon's and the module's suites again under
# the address and undefined-behaviour sanitizers, then a short fuzz run and
# the thread-sanitizer tests. Needs ./setup.sh first.
set -euo pipefail
cd "$(dirname "$0")"

# Run as root, the tests that need privileges (a second user id, a file
# system of their own) can run, and one that skips fails instead; set
# QV_REQUIRE_PRIVILEGED_TESTS=0 to let them skip (a container without the
# right to mount, say).
if [ "$(id -u)" -eq 0 ]; then
  export QV_REQUIRE_PRIVILEGED_TESTS="${QV_REQUIRE_PRIVILEGED_TESTS:-1}"
fi

status=0
skips=()  # "STEP: N", one per step that ran tests, printed at the end

# counted STEP COMMAND...: runs a CTest or pytest command, its output shown
# and kept, and notes how many tests its summary says were skipped.
counted() {
  local step=$1 log rc=0
  shift
  log=$(mktemp)
  "$@" 2>&1 | tee "$log" || rc=$?
  local n
  n=$(grep -c '\*\*\*Skipped' "$log" || true)
  local py
  py=$(grep -oE '[0-9]+ skipped' "$log" | tail -n 1 | cut -d' ' -f1 || true)
  skips+=("$step: $((n + ${py:-0}))")
  rm -f "$log"
  return "$rc"
}

counted "build (CTest)" ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1

# The Python module's tests; a module that was not built fails the run.
if compgen -G "build/qvsync/qvsync*.so" >/dev/null; then
  counted "build qvsync (pytest)" env PYTHONPATH="$PWD/build/qvsync" /usr/bin/python3 -m pytest -q qvsync/tests ||
    status=1
else
  echo "test.sh: the Python module was not built (no build/qvsync/qvsync*.so); run ./setup.sh" >&2
  status=1
fi

# extra_build DIR TARGET LABEL CMAKE-OPTIONS...: configures DIR as a build
# folder of its own, builds TARGET (all when empty) and runs its tests with
# LABEL (all when empty), TEST_JOBS at a time (default: one per core); any
# failure on the way fails the run.
extra_build() {
  local dir=$1 target=$2 label=$3
  shift 3
  if cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 \
       "$@" >/dev/null &&
     cmake --build "$dir" ${target:+--target "$target"} -j "${JOBS:-$(nproc)}"; then
    counted "$dir (CTest)" ctest --test-dir "$dir" ${label:+-L "$label"} --output-on-failure -j "${TEST_JOBS:-$(nproc)}" ||
      status=1
  else
    status=1
  fi
}

# The daemon's side (shared core, daemon, stand-in backend) and the Python
# module with our sync library under the address and undefined-behaviour
# sanitizers; any report fails the test that made it.
extra_build build-asan "" "" -DQV_SANITIZE=ON -DQV_WERROR=OFF
# The module's pytest against the sanitized module: Debian's interpreter is
# not instrumented, so the sanitizer runtime is preloaded (with the C++
# runtime, whose throw it intercepts); the interpreter's own leaks are not
# ours to report.
if [ -n "$(ls build-asan/qvsync/qvsync*.so 2>/dev/null)" ]; then
  counted "build-asan qvsync (pytest)" \
    env LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0 \
    PYTHONPATH="$PWD/build-asan/qvsync" /usr/bin/python3 -m pytest -q -p no:cacheprovider qvsync/tests || status=1
else
  echo "test.sh: the sanitized Python module was not built (no build-asan/qvsync/qvsync*.so)" >&2
  status=1
fi
# Fuzz targets, built with clang, each run FUZZ_SECONDS (default 5) from its
# seed corpus, two at a time; a crash or sanitizer report fails.
TEST_JOBS=2 extra_build build-fuzz fuzz fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_FUZZ=ON \
  -DQV_FUZZ_SECONDS="${FUZZ_SECONDS:-5}"
# The tests that drive threads against each other under the thread sanitizer
# (only the "tsan" target: the renderer, the daemon's file transfers).
extra_build build-tsan tsan tsan -DQV_TSAN=ON -DQV_WERROR=OFF

echo "test.sh: skipped tests per step:"
printf '  %s\n' "${skips[@]}"
exit $status
