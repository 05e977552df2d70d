#!/usr/bin/env bash
# Builds the fuzz targets with clang into FOLDER (default build-fuzz beside
# the main build) and runs each for SECONDS (default 10) from a seed corpus
# of small graphs. Skips, with status 0, when clang or its fuzzer runtime is
# missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${1:-$root/build-fuzz}"
seconds="${2:-10}"
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz: clang with libFuzzer not installed, skipped"
  exit 0
fi
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
cmake --build "$out" -j3 >/dev/null

# Seeds: the readable form of a graph with every kernel, and its assembly.
corpus="$out/corpus"
rm -rf "$corpus" && mkdir -p "$corpus/source" "$corpus/assembly"
cp "$here/../tests/fixtures/every_kernel.graph" "$corpus/source/graph.txt"
pack="$root/build/dovavavad-bin/dvvar-pack"
if [ -x "$pack" ]; then "$pack" asm -o "$corpus/assembly/graph.dvvasm" --graph "$corpus/source/graph.txt"; fi

status=0
for target in source assembly; do
  if ! "$out/dvv_${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
      -artifact_prefix="$out/${target}-" "$corpus/$target" >"$out/$target.log" 2>&1; then
    echo "fuzz: dvv_${target}_fuzzer found a fault, see $out/$target.log"
    status=1
  else
    echo "fuzz: dvv_${target}_fuzzer $(grep -o 'Done [0-9]* runs' "$out/$target.log" | tail -1)"
  fi
done
exit $status
