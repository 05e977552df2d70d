#!/usr/bin/env bash
# CPU per call of the debug record each call of the daemon logs: formatting
# the line for both sinks (the reference: what every call used to cost),
# against logging it with no sink that shows it, and with a log file only.
# Usage: bench/log_cost.sh [build-dir] [records]
set -euo pipefail
build=${1:-build}
n=${2:-200000}
bin="$build/bench/log_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/log-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
core=$(( $(nproc) > 1 ? 1 : 0 ))
taskset -c "$core" "$bin" "$n" "$dir"
