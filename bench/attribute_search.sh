#!/usr/bin/env bash
# The attribute search over 10,000 files with three attributes each in one
# project (filter: a tag and a minimum rating) against the same filter as one
# hand-written SQL query on the same store file, pinned to one core; prints
# the time to the first batch, to the end, the query's time, a search with a
# regular expression over the texts (regex_search_ms) and the ratio
# (goals: first batch under 50 ms, the whole search within 2x of the query).
# Usage: bench/attribute_search.sh [build-dir] [files] [rounds]
set -euo pipefail
build=${1:-build}
files=${2:-10000}
rounds=${3:-3}
bin="$build/bench/attribute_search_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
"${pin[@]}" "$bin" "$files" "$rounds"
