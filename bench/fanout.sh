#!/usr/bin/env bash
# Remote changes relayed to 10 local Listen streams over loopback gRPC: the
# changes per second until the slowest listener had them all, that
# listener's lag behind the last dispatch, and how many listeners got every
# change. The reference sends the same number of messages of the same size
# through the IPC bus to 10 IPC subscribers. Goal: at least 50,000 changes
# per second with every listener complete. Medians of three runs.
# Usage: bench/fanout.sh [build-dir] [changes]
set -euo pipefail
build=${1:-build}
n=${2:-200000}
bin="$build/bench/fanout_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

ours_s=(); ours_lag=(); ours_ok=(); ref_s=()
for _ in 1 2 3; do
  read -r _ s lag ok < <("$bin" changes "$n" 10)
  ours_s+=("$s"); ours_lag+=("$lag"); ours_ok+=("$ok")
  read -r _ s _ _ < <("$bin" ipc "$n" 10)
  ref_s+=("$s")
done
so=$(printf '%s\n' "${ours_s[@]}" | median)
lag=$(printf '%s\n' "${ours_lag[@]}" | median)
complete=$(printf '%s\n' "${ours_ok[@]}" | sort -n | head -1)
sr=$(printf '%s\n' "${ref_s[@]}" | median)
rate=$(awk -v n="$n" -v s="$so" 'BEGIN {printf "%.0f", n / s}')
ref_rate=$(awk -v n="$n" -v s="$sr" 'BEGIN {printf "%.0f", n / s}')
echo "fanout_10_listeners_changes_per_second: $rate"
echo "fanout_slowest_listener_lag_ms: $lag"
echo "fanout_listeners_with_every_change: $complete"
echo "ipc_bus_10_subscribers_messages_per_second: $ref_rate"
echo "ratio: $(awk -v a="$rate" -v b="$ref_rate" 'BEGIN {printf "%.2f", a / b}')"
