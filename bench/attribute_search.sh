#!/usr/bin/env bash
# The attribute search over 20,000 files with three attributes each in one
# project against the same filter as one hand-written SQL query on the same
# store file, pinned to one core, for three filters: a tag and a minimum
# rating; a text not holding "17" (not_contains, most files); any of twenty
# texts (a 20-condition |, about half the files). Prints for each the time to
# the first batch, to the end and the query's time, their ratio, a search
# with a regular expression over the texts (regex_search_ms), and the ratio
# of the first filter last (goals: every first batch under 50 ms, as a lazy
# search does not pay for every match before its first page; the whole
# not_contains and | searches within 1.5x of their query, the first filter's
# within 2x).
# Usage: bench/attribute_search.sh [build-dir] [files] [rounds]
set -euo pipefail
build=${1:-build}
files=${2:-20000}
rounds=${3:-3}
bin="$build/bench/attribute_search_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
"${pin[@]}" "$bin" "$files" "$rounds"
