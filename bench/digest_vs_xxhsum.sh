#!/usr/bin/env bash
# Times the daemon's Calculate on a 1 GiB file in the page cache against
# `xxhsum -H64` on the same file, and prints the ratio of the medians.
# Usage: bench/digest_vs_xxhsum.sh [build-dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
bin="$build/bench/digest_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
command -v xxhsum >/dev/null || { echo "xxhsum is missing (Debian package xxhash)" >&2; exit 1; }

file=$(mktemp -p "${TMPDIR:-/tmp}" digest-bench.XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null   # into the page cache

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
timeit() {
  local s e
  s=$(date +%s%N); "$@" > /dev/null 2>&1; e=$(date +%s%N)
  awk -v a="$s" -v b="$e" 'BEGIN {printf "%.6f\n", (b - a) / 1e9}'
}
ours=(); ref=()
for _ in $(seq "$runs"); do
  ours+=("$(timeit "$bin" "$file")")
  ref+=("$(timeit xxhsum -H64 "$file")")
done
mo=$(printf '%s\n' "${ours[@]}" | median)
mr=$(printf '%s\n' "${ref[@]}" | median)
printf 'Calculate (1 GiB): median %.3f s\nxxhsum -H64 (1 GiB): median %.3f s\nratio: %.2fx\n' "$mo" "$mr" "$(awk -v a="$mo" -v b="$mr" 'BEGIN {print a / b}')"
