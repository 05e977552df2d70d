#!/usr/bin/env bash
# Runs every test: the C++ suites through CTest, the Python module's tests
# with Debian's interpreter, the daemon's suites again under the address and
# undefined-behaviour sanitizers, then a short fuzz run and the
# thread-sanitizer tests. Needs ./setup.sh first.
set -euo pipefail
cd "$(dirname "$0")"

status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1

if [ -d qvsync/tests ] && [ -n "$(ls build/qvsync/qvsync*.so 2>/dev/null)" ]; then
  PYTHONPATH="$PWD/build/qvsync" /usr/bin/python3 -m pytest -q qvsync/tests || status=1
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# The daemon's side (shared core, daemon, stand-in backend) built again into
# build-asan with the address and undefined-behaviour sanitizers, and its
# tests run there; any sanitizer report fails the test that made it.
if cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 \
     -DQV_SANITIZE=ON >/dev/null &&
   cmake --build build-asan -j "${JOBS:-$(nproc)}"; then
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)" || status=1
else
  status=1
fi

# Fuzz targets: built with clang into build-fuzz, each run FUZZ_SECONDS
# (default 5) from its seed corpus; a crash or sanitizer report fails.
if cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 \
     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_FUZZ=ON \
     -DQV_FUZZ_SECONDS="${FUZZ_SECONDS:-5}" >/dev/null &&
   cmake --build build-fuzz --target fuzz -j "${JOBS:-$(nproc)}"; then
  ctest --test-dir build-fuzz -L fuzz --output-on-failure -j 2 || status=1
else
  status=1
fi
# The renderer's tests under the thread sanitizer, built into build-tsan
# (only that target, so it stays quick).
if cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 \
     -DQV_TSAN=ON >/dev/null &&
   cmake --build build-tsan --target tsan -j "${JOBS:-$(nproc)}"; then
  ctest --test-dir build-tsan -L tsan --output-on-failure || status=1
else
  status=1
fi
exit $status
