#!/usr/bin/env bash
# Uploads of many small files: N files (default 1000, 1 KiB to 4 KiB each)
# put through a daemon started with `mirrend start` in one VFSService/Put
# (presigned URL from the backend, upload, copy into the daemon's file cache,
# cache index row, one event per file), against one curl process uploading
# the same files to presigned URLs of the same storage (URLs asked for before
# the clock starts; curl keeps its connection). Every round uploads under a
# new object id. Both sides talk to the
# stand-in backend started as a process. Rounds alternate; medians printed,
# with the daemon's highest thread count during its Put; the ratio
# daemon / curl last (goal: at most 2).
# Usage: bench/vfs_put.sh [build-dir] [files] [rounds]
set -euo pipefail
build=${1:-build}
files=${2:-1000}
rounds=${3:-3}
. "$(dirname "$0")/standin_daemon.sh"
bench_programs vfs_put_bench
command -v curl > /dev/null || { echo "curl is missing" >&2; exit 1; }

bench_root vfs-put-bench
start_backend
http=$(value http_url); grpc=$(value grpc_url); email=$(value user_email); token=$(value user_token)
workspace=$(value workspace_id)

mkdir -p "$root/files"
for i in $(seq 0 $((files - 1))); do
  head -c $((1024 + (i * 37) % 3072)) /dev/urandom > "$root/files/$i"
done

line=$("$mirrend" start -d "$root/daemon")
daemon=$(sed -n 's/.*address=\([^;]*\);.*/\1/p' <<< "$line")
pid=$(sed -n 's/.*pid=\([^;]*\);.*/\1/p' <<< "$line")
[ -n "$daemon" ] || { echo "start failed: $line" >&2; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ours=(); ref=(); threads=()
for _ in $(seq "$rounds"); do
  # New remote names every round, on both sides: the daemon's cache gets new
  # files (replacing a cached copy makes the file system write the new one
  # back at the rename).
  object=$(cat /proc/sys/kernel/random/uuid)
  out=$(DAEMON_PID=$pid "$bench" put "$daemon" "$http" "$grpc" "$email" "$token" "$workspace" "$object" \
        "$root/files" "$files")
  ours+=("$(sed -n 's/.*seconds=\([^ ]*\).*/\1/p' <<< "$out")")
  threads+=("$(sed -n 's/.*threads_max=\([^ ]*\).*/\1/p' <<< "$out")")

  "$bench" presign "$grpc" "$token" "$workspace" "$object" "$root/files" "$files" > "$root/curl.cfg"
  start=$(date +%s.%N)
  curl --silent --show-error --fail --noproxy '*' -K "$root/curl.cfg"
  end=$(date +%s.%N)
  ref+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')")
done
mo=$(printf '%s\n' "${ours[@]}" | median)
mr=$(printf '%s\n' "${ref[@]}" | median)
printf 'files: %s\n' "$files"
printf 'daemon_put_seconds: %s\n' "$mo"
printf 'daemon_threads_max: %s\n' "$(printf '%s\n' "${threads[@]}" | sort -n | tail -1)"
printf 'curl_seconds: %s\n' "$mr"
awk -v a="$mo" -v b="$mr" 'BEGIN {printf "ratio: %.2f\n", a / b}'
