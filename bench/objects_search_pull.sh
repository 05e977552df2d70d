#!/usr/bin/env bash
# Objects in the store: a local search of N objects by kind and tag against
# the same query in plain sqlite3 on the same file (goal: at most 1.5x), and
# a pull of N objects from the stand-in backend into a fresh store against a
# plain bulk insert of the same rows (goal: at most 2x); best of R rounds, on
# one core. Prints both ratios last.
# Usage: bench/objects_search_pull.sh [build-dir] [objects] [rounds]
set -euo pipefail
build=${1:-build}
objects=${2:-100000}
rounds=${3:-3}
bin="$build/bench/objects_search_pull_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
"${pin[@]}" "$bin" "$objects" "$rounds"
