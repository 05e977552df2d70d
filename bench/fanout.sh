#!/usr/bin/env bash
# Remote changes relayed to 10 local Listen streams over loopback gRPC: the
# changes per second until the slowest listener had them all, that
# listener's lag behind the last dispatch (or the last backend write), and
# how many listeners got every change. Two measures of ours:
#   - dispatch: the changes are handed to the change bus as the relay does
#     after applying them (the fan-out alone);
#   - end to end: the stand-in backend's second user writes the changes, one
#     object each, and they come through the backend's change stream and the
#     relay of an online session, which commits each to the workspace store
#     (a real file under $TMPDIR) before forwarding it.
# The reference sends as many messages of the same size through the IPC bus
# to 10 IPC subscribers. Goal: at least 50,000 changes per second with every
# listener complete. Medians of three runs.
# Usage: bench/fanout.sh [build-dir] [changes] [end-to-end changes]
set -euo pipefail
build=${1:-build}
n=${2:-200000}
remote_n=${3:-2000}
bin="$build/bench/fanout_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

ours_s=(); ours_lag=(); ours_ok=(); ref_s=(); e2e_s=(); e2e_lag=(); e2e_ok=()
for _ in 1 2 3; do
  read -r _ s lag ok < <("$bin" changes "$n" 10)
  ours_s+=("$s"); ours_lag+=("$lag"); ours_ok+=("$ok")
  read -r _ s lag ok < <("$bin" remote "$remote_n" 10)
  e2e_s+=("$s"); e2e_lag+=("$lag"); e2e_ok+=("$ok")
  read -r _ s _ _ < <("$bin" ipc "$n" 10)
  ref_s+=("$s")
done
so=$(printf '%s\n' "${ours_s[@]}" | median)
lag=$(printf '%s\n' "${ours_lag[@]}" | median)
complete=$(printf '%s\n' "${ours_ok[@]}" | sort -n | head -1)
sr=$(printf '%s\n' "${ref_s[@]}" | median)
se=$(printf '%s\n' "${e2e_s[@]}" | median)
e2e_lag=$(printf '%s\n' "${e2e_lag[@]}" | median)
e2e_complete=$(printf '%s\n' "${e2e_ok[@]}" | sort -n | head -1)
e2e_rate=$(awk -v n="$remote_n" -v s="$se" 'BEGIN {printf "%.0f", n / s}')
rate=$(awk -v n="$n" -v s="$so" 'BEGIN {printf "%.0f", n / s}')
ref_rate=$(awk -v n="$n" -v s="$sr" 'BEGIN {printf "%.0f", n / s}')
echo "fanout_10_listeners_changes_per_second: $rate"
echo "fanout_slowest_listener_lag_ms: $lag"
echo "fanout_listeners_with_every_change: $complete"
echo "fanout_end_to_end_10_listeners_changes_per_second: $e2e_rate"
echo "fanout_end_to_end_slowest_listener_lag_ms: $e2e_lag"
echo "fanout_end_to_end_listeners_with_every_change: $e2e_complete"
echo "ipc_bus_10_subscribers_messages_per_second: $ref_rate"
echo "ratio: $(awk -v a="$rate" -v b="$ref_rate" 'BEGIN {printf "%.2f", a / b}')"
