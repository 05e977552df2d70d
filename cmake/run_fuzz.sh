#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time: run_fuzz.sh TARGET SEEDS
# SECONDS WORKDIR. New inputs it finds are kept in WORKDIR/corpus (the seed
# folder is never written); a failing input is left as WORKDIR/crash-*.
# Exits non-zero when the target crashed, leaked, tripped a sanitizer, ran
# out of memory or took too long on one input.
set -euo pipefail
target=$1 seeds=$2 seconds=$3 work=$4
rm -rf "$work"
mkdir -p "$work/corpus"
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "$seeds"
