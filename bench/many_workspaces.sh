#!/usr/bin/env bash
# A daemon under a descriptor limit of 1024 (soft and hard, through prlimit)
# with 1,100 workspaces: the stand-in backend (as a process) makes them, one
# object is written into each through the daemon, then one Listen opens the
# change stream, whose request names every workspace, and must hear a change
# made at the backend; one more write follows. Printed: the daemon's
# descriptors and memory when idle, the seconds of each step, its peak
# memory, then at the end the failed writes (goal 0), the most descriptors
# it held (under 1024) and its memory then (goal under 100 MB).
# Usage: bench/many_workspaces.sh [build-dir] [workspaces] [limit]
set -euo pipefail
build=${1:-build}
workspaces=${2:-1100}
limit=${3:-1024}
. "$(dirname "$0")/standin_daemon.sh"
bench_programs many_workspaces_bench
command -v prlimit > /dev/null || { echo "prlimit (util-linux) is missing" >&2; exit 1; }

bench_root many-workspaces-bench
export HOME="$root" XDG_CONFIG_HOME="$root/config"
start_backend
http=$(value http_url); grpc=$(value grpc_url); email=$(value user_email); token=$(value user_token)

# The serve child inherits the limit of `start`.
line=$(prlimit --nofile="$limit:$limit" "$mirrend" start -d "$root/daemon")
daemon=$(sed -n 's/.*address=\([^;]*\);.*/\1/p' <<< "$line")
pid=$(sed -n 's/.*pid=\([^;]*\);.*/\1/p' <<< "$line")
[ -n "$daemon" ] && [ -n "$pid" ] || { echo "start failed: $line" >&2; exit 1; }
printf 'descriptor_limit: %s\n' "$(awk '/^Max open files/ {print $4 "/" $5}' "/proc/$pid/limits")"
"$bench" "$daemon" "$pid" "$http" "$grpc" "$email" "$token" "$workspaces"
