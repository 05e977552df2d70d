#!/usr/bin/env bash
# Times the daemon's Calculate on a 1 GiB file in the page cache against
# `xxhsum -H64` on the same file, both pinned to one core, and prints the
# medians: of the whole run, of Calculate alone inside the process, and the
# ratio of the whole runs.
# Usage: bench/digest_vs_xxhsum.sh [build-dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
bin="$build/bench/digest_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
command -v xxhsum >/dev/null || { echo "xxhsum is missing (Debian package xxhash)" >&2; exit 1; }

file=$(mktemp -p "${TMPDIR:-/tmp}" digest-bench.XXXXXX)
trap 'rm -f "$file" "$file.inner"' EXIT
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null   # into the page cache

core=$(( $(nproc) > 1 ? 1 : 0 ))  # both pinned to the same core
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# timeit ERRFILE COMMAND...: seconds of the whole run; its standard error is
# appended to ERRFILE (digest_bench writes its in-process time there).
timeit() {
  local s e err=$1
  shift
  s=$(date +%s%N); "$@" > /dev/null 2>> "$err"; e=$(date +%s%N)
  awk -v a="$s" -v b="$e" 'BEGIN {printf "%.6f\n", (b - a) / 1e9}'
}
ours=(); ref=()
for _ in $(seq "$runs"); do
  ours+=("$(timeit "$file.inner" taskset -c "$core" "$bin" "$file")")
  ref+=("$(timeit /dev/null taskset -c "$core" xxhsum -H64 "$file")")
done
mo=$(printf '%s\n' "${ours[@]}" | median)
mi=$(median < "$file.inner")
mr=$(printf '%s\n' "${ref[@]}" | median)
printf 'calculate_1GiB_run_seconds: %.3f\ncalculate_1GiB_in_process_seconds: %.3f\nxxhsum_1GiB_run_seconds: %.3f\n' "$mo" "$mi" "$mr"
printf 'ratio: %.2f\n' "$(awk -v a="$mo" -v b="$mr" 'BEGIN {print a / b}')"
