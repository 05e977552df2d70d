#!/usr/bin/env bash
# Runs every test: the C++ suites through CTest, then the Python module's
# tests with Debian's interpreter. Needs ./setup.sh first.
set -euo pipefail
cd "$(dirname "$0")"

status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1

if [ -d qvsync/tests ] && [ -n "$(ls build/qvsync/qvsync*.so 2>/dev/null)" ]; then
  PYTHONPATH="$PWD/build/qvsync" /usr/bin/python3 -m pytest -q qvsync/tests || status=1
fi
# A short bounded fuzz run of the engine's readers (skips without clang).
platform/dovavavad/fuzz/run.sh "$PWD/build-fuzz" 8 || status=1
exit $status
