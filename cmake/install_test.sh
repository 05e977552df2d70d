#!/usr/bin/env bash
# Installs a build into a temporary prefix, moves the prefix elsewhere and
# uses what it holds from there: the daemon starts and stops, the Python
# module imports and starts the moved daemon through our library, and
# Tinctorel writes a thumbnail with the engine libraries beside it. Nothing
# may come from the build tree.
# Usage: install_test.sh BUILD-DIR PACKAGE.dvvar
set -euo pipefail
build=$(realpath "$1")
package=$(realpath "$2")
unset LD_LIBRARY_PATH PYTHONPATH

# Short: the daemons' Unix sockets live below it.
work=$(mktemp -d /tmp/qvi.XXXXXX)
prefix=$work/moved
stop_all() {
  for root in "$work/root" "$work/home/mirrend"; do
    [ -x "$prefix/bin/mirrend" ] && "$prefix/bin/mirrend" stop --root "$root" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap stop_all EXIT

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The field KEY of a result line "k1=v1;k2=v2".
field() { tr ';' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# The program that process PID runs.
exe_of() { readlink "/proc/$1/exe"; }

# Stripped: the test needs the layout, not the debug information.
cmake --install "$build" --prefix "$work/installed" --strip >/dev/null
mv "$work/installed" "$prefix"

# Nothing installed names the build tree: no run path, no compiled-in path
# of the daemon.
while IFS= read -r -d '' f; do
  if readelf -d "$f" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$f has a run path into the build tree"
  fi
  if grep -qaF "$build/mirrend/cmd/mirrend/mirrend" "$f"; then
    fail "$f names the daemon of the build tree"
  fi
  if grep -qaF "$build/platform/tolmare/tolmare-ipc-relay" "$f"; then
    fail "$f names the message relay of the build tree"
  fi
done < <(find "$prefix" -type f -print0)

# The daemon, started and stopped from the moved prefix.
line=$("$prefix/bin/mirrend" start --root "$work/root") || fail "mirrend start: $line"
if [ "$(field "$line" status)" = ok ]; then
  [ "$(exe_of "$(field "$line" pid)")" = "$prefix/bin/mirrend" ] || fail "the daemon started is not the moved one"
else
  fail "mirrend start answered: $line"
fi
"$prefix/bin/mirrend" stop --root "$work/root" >/dev/null || fail "mirrend stop"
"$prefix/bin/mirrend" status --root "$work/root" >/dev/null 2>&1 && fail "the daemon still runs after stop"

# The Python module: imported from the prefix, with our library from the
# prefix, starting the prefix's daemon on first use.
pythondir=$(echo "$prefix"/lib/python3*/dist-packages)
out=$(TOLMARE_HOME="$work/home" PYTHONPATH="$pythondir" /usr/bin/python3 -u -c '
import qvsync
print(qvsync.__file__)
print([l.split()[-1] for l in open("/proc/self/maps") if "libtolmare" in l][0])
print(qvsync.get_daemon_address())
') || fail "import qvsync from the prefix: $out"
mapfile -t lines <<<"$out"
# Lines: the module's file, our library's file, "Daemon path: ", the address.
[ "${lines[0]:-}" = "$pythondir/$(basename "${lines[0]:-x}")" ] || fail "the module came from ${lines[0]:-nowhere}"
[ "${lines[1]:-}" = "$prefix/lib/libtolmare.so" ] || fail "our library came from ${lines[1]:-nowhere}"
status=$("$prefix/bin/mirrend" status --root "$work/home/mirrend" 2>&1) || fail "no daemon after import: $status"
if [ "$(field "$status" address)" = "${lines[3]:-}" ]; then
  [ "$(exe_of "$(field "$status" pid)")" = "$prefix/bin/mirrend" ] || fail "the module started another daemon"
else
  fail "the module's daemon address ${lines[3]:-} is not the running daemon's: $status"
fi

# A forked child's messages go through the relay program of the prefix.
out=$(TOLMARE_HOME="$work/home" PYTHONPATH="$pythondir" /usr/bin/python3 -u -c '
import os, time, qvsync
qvsync.ipc_has_messages("t")
pid = os.fork()
if pid == 0:
    m = qvsync.IpcMessage()
    m.topic, m.body = "t", "from the child"
    qvsync.ipc_publish(m)
    kids = open(f"/proc/self/task/{os.getpid()}/children").read().split()
    print(" ".join(os.readlink(f"/proc/{k}/exe") for k in kids), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
end = time.monotonic() + 30
while time.monotonic() < end and not (m := qvsync.ipc_get_message("t")):
    time.sleep(0.01)
print(m.body if m else None)
') || fail "messages of a forked child: $out"
mapfile -t lines <<<"$out"
[ "${lines[1]:-}" = "$prefix/bin/tolmare-ipc-relay" ] || fail "the child's relay is ${lines[1]:-none}"
[ "${lines[2]:-}" = "from the child" ] || fail "the child's message did not arrive: $out"
"$prefix/bin/mirrend" stop --root "$work/home/mirrend" >/dev/null || fail "mirrend stop (module's daemon)"

# Tinctorel, with the engine libraries beside it.
loaded=$(LD_TRACE_LOADED_OBJECTS=1 "$prefix/bin/Tinctorel")
for lib in libdovavavad_linker.so libdovavavad_neon_blend.so; do
  grep -qF "$lib => $prefix/bin/$lib" <<<"$loaded" || fail "$lib does not come from the prefix"
done
"$prefix/bin/Tinctorel" thumbnail "$package" "$work/thumb.png" >/dev/null || fail "Tinctorel thumbnail"
[ "$(head -c 8 "$work/thumb.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "the thumbnail is not a PNG file"

# Without the prefix's daemon, the library looks nowhere else by itself:
# not beside the prefix, where the build tree's layout would put a daemon
# (someone else's folder, perhaps), and says where it looked.
mv "$prefix/bin/mirrend" "$work/mirrend.kept"
mkdir -p "$work/mirrend/cmd/mirrend"
printf '#!/bin/sh\ntouch "%s"\n' "$work/outside-ran" >"$work/mirrend/cmd/mirrend/mirrend"
chmod 755 "$work/mirrend/cmd/mirrend/mirrend"
out=$(TOLMARE_HOME="$work/home2" PYTHONPATH="$pythondir" /usr/bin/python3 -u -c '
import qvsync
try:
    qvsync.get_daemon_address()
except qvsync.SyncError as e:
    print(e)
' 2>&1) || fail "a missing daemon: $out"
[ -e "$work/outside-ran" ] && fail "the library ran a daemon outside its prefix"
grep -qxF "daemon executable not found: looked for $prefix/lib/mirrend, $prefix/bin/mirrend" <<<"$out" ||
  fail "a missing daemon is reported as: $out"
mv "$work/mirrend.kept" "$prefix/bin/mirrend"

echo "install_test: $((failures == 0 ? 1 : 0)) passed, $((failures == 0 ? 0 : 1)) failed"
exit $((failures == 0 ? 0 : 1))
