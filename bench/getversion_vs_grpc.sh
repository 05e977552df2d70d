#!/usr/bin/env bash
# Unary local-API throughput: GetVersion calls per second from 8 concurrent
# callers on one channel against a daemon started with `mirrend start` on a
# temporary root, and the same client against a bare gRPC server whose one
# method answers constants. Rounds alternate between the two; the median of
# each is printed, the ratio (daemon / bare) last. Goal: at least 0.95.
# The bare server is a default synchronous one. The daemon also serves event
# streams on the callback API, whose threads then share the polling with the
# synchronous pool; it answers GetVersion on the callback API (no hand-over
# between threads), its other unary methods on the synchronous pool.
# Usage: bench/getversion_vs_grpc.sh [build-dir] [rounds] [seconds]
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
seconds=${3:-3}
callers=8
mirrend="$build/mirrend/cmd/mirrend/mirrend"
bench="$build/bench/getversion_bench"
for b in "$mirrend" "$bench"; do [ -x "$b" ] || { echo "build first: $b is missing" >&2; exit 1; }; done

root=$(mktemp -d "${TMPDIR:-/tmp}/getversion-bench.XXXXXX")
bare_pid=
cleanup() {
  "$mirrend" stop -d "$root/daemon" > /dev/null 2>&1 || true
  [ -z "$bare_pid" ] || { exec 3>&-; wait "$bare_pid" 2>/dev/null || true; }
  rm -rf "$root"
}
trap cleanup EXIT

line=$("$mirrend" start -d "$root/daemon" -l "$root/logs")
daemon=$(sed -n 's/.*address=\([^;]*\);.*/\1/p' <<< "$line")
[ -n "$daemon" ] || { echo "start failed: $line" >&2; exit 1; }

# The bare server serves until its standard input (fd 3 here) closes.
mkfifo "$root/bare-in"
"$bench" serve < "$root/bare-in" > "$root/bare-out" &
bare_pid=$!
exec 3> "$root/bare-in"
for _ in $(seq 100); do
  grep -q '^address=' "$root/bare-out" 2>/dev/null && break
  kill -0 "$bare_pid" 2>/dev/null || { echo "bare server failed" >&2; exit 1; }
  sleep 0.1
done
bare=$(sed -n 's/^address=//p' "$root/bare-out")
[ -n "$bare" ] || { echo "bare server did not start" >&2; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }
ours=(); ref=()
for _ in $(seq "$rounds"); do
  ours+=("$("$bench" call "$daemon" "$callers" "$seconds")")
  ref+=("$("$bench" call "$bare" "$callers" "$seconds")")
done
mo=$(printf '%s\n' "${ours[@]}" | median)
mr=$(printf '%s\n' "${ref[@]}" | median)
printf 'callers: %s\n' "$callers"
printf 'daemon_calls_per_second: %s\n' "$mo"
printf 'bare_grpc_calls_per_second: %s\n' "$mr"
awk -v a="$mo" -v b="$mr" 'BEGIN {printf "ratio: %.3f\n", a / b}'
