#!/usr/bin/env bash
# Bulk upsert of 100,000 object rows in one transaction through the store
# (timed from an opened handle; the first open is printed on its own line)
# against the same rows through plain sqlite3 with one prepared statement, on
# one core; prints the best of each and the ratio (goal: at most 1.5x).
# Usage: bench/store_upsert.sh [build-dir] [rows] [rounds]
set -euo pipefail
build=${1:-build}
rows=${2:-100000}
rounds=${3:-3}
bin="$build/bench/store_upsert_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
"${pin[@]}" "$bin" "$rows" "$rounds"
