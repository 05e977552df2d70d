# Sourced by the benchmarks that run the stand-in backend and a daemon as
# processes, after they set $build:
#   bench_programs NAME   sets $mirrend, $backend and $bench (the bench
#                         program NAME) and checks all three were built
#   bench_root NAME       makes $root (removed at exit, with the daemon of
#                         $root/daemon stopped and the backend ended)
#   start_backend         starts the stand-in backend; `value KEY` then reads
#                         what it printed (http_url, grpc_url, user_token, ...)
bench_programs() {
  mirrend="$build/mirrend/cmd/mirrend/mirrend"
  backend="$build/platform/backend/standin-backend"
  bench="$build/bench/$1"
  for b in "$mirrend" "$backend" "$bench"; do [ -x "$b" ] || { echo "build first: $b is missing" >&2; exit 1; }; done
}

bench_root() {
  root=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  backend_pid=
  trap bench_cleanup EXIT
}

bench_cleanup() {
  "$mirrend" stop -d "$root/daemon" > /dev/null 2>&1 || true
  [ -z "$backend_pid" ] || { kill "$backend_pid" 2>/dev/null; wait "$backend_pid" 2>/dev/null || true; }
  rm -rf "$root"
}

start_backend() {
  "$backend" --grpc 127.0.0.1:0 --http 127.0.0.1:0 > "$root/backend.out" 2> "$root/backend.err" &
  backend_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready$' "$root/backend.out" 2>/dev/null && return 0
    kill -0 "$backend_pid" 2>/dev/null || { cat "$root/backend.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "the stand-in backend did not get ready" >&2
  exit 1
}

value() { sed -n "s/^$1=//p" "$root/backend.out"; }
