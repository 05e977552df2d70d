#!/usr/bin/env bash
# FilesystemService.Locate through a running daemon against `find -name` on
# the same generated tree of 100,000 entries (1% of the files match), both
# timed warm, median of the runs, pinned to one core. Goal: ratio at most 2.
# Usage: bench/locate_vs_find.sh [build-dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
mirrend="$build/mirrend/cmd/mirrend/mirrend"
client="$build/bench/daemon_client"
for b in "$mirrend" "$client"; do [ -x "$b" ] || { echo "build first: $b is missing" >&2; exit 1; }; done

root=$(mktemp -d "${TMPDIR:-/tmp}/locate-bench.XXXXXX")
trap '"$mirrend" stop -d "$root/daemon" > /dev/null 2>&1 || true; rm -rf "$root"' EXIT
tree="$root/tree"
# 100 folders of 10 folders of 99 files: 100 + 1,000 + 99,000 entries below
# the root; every hundredth file's name holds the query text.
/usr/bin/python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
n = 0
for a in range(100):
    for b in range(10):
        d = os.path.join(root, "dir%03d" % a, "sub%d" % b)
        os.makedirs(d)
        for c in range(99):
            name = ("match-%06d.dat" if n % 100 == 0 else "file-%06d.dat") % n
            open(os.path.join(d, name), "w").close()
            n += 1
PY
entries=$(find "$tree" -mindepth 1 | wc -l)

line=$("$mirrend" start -d "$root/daemon")
address=$(sed -n 's/.*address=\([^;]*\);.*/\1/p' <<< "$line")
[ -n "$address" ] || { echo "start failed: $line" >&2; exit 1; }
pid=$(sed -n 's/.*pid=\([0-9]*\);.*/\1/p' <<< "$line")
cpu=$(nproc)
core=$(( cpu > 1 ? 1 : 0 ))
taskset -pc "$core" "$pid" > /dev/null

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
timeit() {
  local s e
  s=$(date +%s%N); "$@" > "$root/out" 2>&1; e=$(date +%s%N)
  awk -v a="$s" -v b="$e" 'BEGIN {printf "%.6f\n", (b - a) / 1e9}'
}
# Warm the page cache and check that both find the same entries.
found_locate=$("$client" locate "$address" "$tree" match)
found_find=$(find "$tree" -name '*match*' | wc -l)
[ "$found_locate" = "$found_find" ] || { echo "Locate found $found_locate, find $found_find" >&2; exit 1; }

ours=(); ref=()
for _ in $(seq "$runs"); do
  ours+=("$(timeit taskset -c "$core" "$client" locate "$address" "$tree" match)")
  ref+=("$(timeit taskset -c "$core" find "$tree" -name '*match*')")
done
mo=$(printf '%s\n' "${ours[@]}" | median)
mr=$(printf '%s\n' "${ref[@]}" | median)
printf 'tree_entries: %s\nmatches: %s\n' "$entries" "$found_find"
printf 'locate_seconds: %.3f\nfind_seconds: %.3f\n' "$mo" "$mr"
printf 'ratio: %.2f\n' "$(awk -v a="$mo" -v b="$mr" 'BEGIN {print a / b}')"
