#!/usr/bin/env bash
# CPU of an idle daemon, in percent of one core over 10 s, without and with
# 100 idle IPC subscribers, and the daemon's threads. Goal: under 1% with
# the subscribers (the last figure is that CPU against the goal).
# Usage: bench/idle_streams.sh [build-dir]
set -euo pipefail
build=${1:-build}
mirrend="$build/mirrend/cmd/mirrend/mirrend"
client="$build/bench/daemon_client"
for b in "$mirrend" "$client"; do [ -x "$b" ] || { echo "build first: $b is missing" >&2; exit 1; }; done
subscribers=100
seconds=10

root=$(mktemp -d "${TMPDIR:-/tmp}/idle-bench.XXXXXX")
feed=""
cleanup() {
  [ -n "$feed" ] && exec 3>&- || true
  "$mirrend" stop -d "$root" > /dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT

line=$("$mirrend" start -d "$root")
address=$(sed -n 's/.*address=\([^;]*\);.*/\1/p' <<< "$line")
pid=$(sed -n 's/.*pid=\([0-9]*\);.*/\1/p' <<< "$line")
[ -n "$address" ] && [ -n "$pid" ] || { echo "start failed: $line" >&2; exit 1; }

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$pid/status"; }
hz=$(getconf CLK_TCK)
# CPU of the daemon over $seconds, in percent of one core.
measure() {
  local a b
  a=$(ticks); sleep "$seconds"; b=$(ticks)
  awk -v a="$a" -v b="$b" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f", (b - a) * 100 / hz / s}'
}

cpu0=$(measure)
threads0=$(threads)

# The subscribers stay open while the client's standard input does.
fifo="$root/feed"
mkfifo "$fifo"
"$client" subscribe "$address" "$subscribers" < "$fifo" > "$root/client.out" &
exec 3> "$fifo"
feed=1
for _ in $(seq 200); do grep -q ready "$root/client.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$root/client.out" || { echo "subscribers did not open" >&2; exit 1; }
sleep 1
cpu100=$(measure)
threads100=$(threads)

printf 'idle_cpu_percent_no_subscribers: %s\n' "$cpu0"
printf 'daemon_threads_no_subscribers: %s\n' "$threads0"
printf 'idle_cpu_percent_%d_subscribers: %s\n' "$subscribers" "$cpu100"
printf 'daemon_threads_%d_subscribers: %s\n' "$subscribers" "$threads100"
printf 'ratio_to_goal_of_1_percent: %s\n' "$(awk -v c="$cpu100" 'BEGIN {printf "%.2f", c / 1.0}')"
