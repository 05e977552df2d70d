"""Whom the module trusts: only its own user's daemon (a port the daemon
freed, or an address a script set, may be another user's listener), only
project markers no other user could have written; and what it keeps on disk
is its user's alone, whatever the umask.

Tests that need a second user run as root and drop to a made-up user id in a
forked child; as another user they are skipped, saying why."""

import os
import select
import signal
import socket
import stat
import subprocess
import time

import pytest

from conftest import MIRREND, mount_refused, skip_privileged
from test_daemon import fields, mirrend, root  # noqa: F401 (root is a fixture)
from test_ipc import spawn  # noqa: F401 (a fixture)

OTHER_UID = 4244
needs_root = pytest.mark.usefixtures("as_root")
needs_daemon = pytest.mark.skipif(not MIRREND.exists(), reason=f"daemon not built at {MIRREND}")


class OtherUsersListener:
    """A process of another user that listens on 127.0.0.1:`port` (0: any)
    and counts the bytes every connection brings, as a thief on a freed port
    would collect them."""

    def __init__(self, port=0):
        ready_r, ready_w = os.pipe()
        self._stop_r, self._stop_w = os.pipe()
        self._count_r, count_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # pragma: no cover - the child
            try:
                os.setgroups([])
                os.setgid(OTHER_UID)
                os.setuid(OTHER_UID)
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", port))
                s.listen(16)
                os.write(ready_w, str(s.getsockname()[1]).encode())
                received, conns = 0, []
                while True:
                    readable, _, _ = select.select([s, self._stop_r] + conns, [], [])
                    if self._stop_r in readable:
                        break
                    for r in readable:
                        if r is s:
                            conns.append(s.accept()[0])
                            continue
                        data = r.recv(65536)
                        received += len(data)
                        if not data:
                            conns.remove(r)
                            r.close()
                os.write(count_w, str(received).encode())
            finally:
                os._exit(0)
        os.close(ready_w)
        os.close(count_w)
        self.port = int(os.read(ready_r, 32))
        os.close(ready_r)

    def received(self):
        """Stops the listener; the bytes it received."""
        os.write(self._stop_w, b"x")
        count = int(os.read(self._count_r, 32) or b"-1")
        os.waitpid(self.pid, 0)
        return count


def nothing_listens(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def output_lines(out):
    """A script's lines without the module's own "Daemon path: " line."""
    return [line for line in out.splitlines() if not line.startswith("Daemon path: ")]


# Script lines: `tell(call)` prints "done" (or what the call gave) or the
# SyncError it raised.
PRELUDE = """
import subprocess

def tell(call):
    try:
        result = call()
        print("done" if result is None else result)
    except qvsync.SyncError as e:
        print("raised:", e)
"""


@needs_root
@needs_daemon
def test_a_port_the_daemon_freed_is_not_trusted(spawn, root):
    # The daemon stops (as after its idle time), another user binds the port
    # it freed, and the script sends again: that user receives nothing, and
    # the message goes to a new daemon of the script's user.
    proc = spawn(
        PRELUDE
        + f"""
qvsync.ipc_publish(message("news", "one"))
print(qvsync.get_daemon_address())
subprocess.run([{str(MIRREND)!r}, "stop", "--root", {str(root)!r}], check=True, capture_output=True)
input()  # the other user listens on the freed port now
for body in ("two", "three"):
    tell(lambda: qvsync.ipc_publish(message("news", body)))
print(qvsync.get_daemon_address())
"""
    )
    address = proc.stdout.readline().strip()
    if address.startswith("Daemon path:"):
        address = proc.stdout.readline().strip()
    port = int(address.rsplit(":", 1)[1])
    end = time.monotonic() + 60
    while not nothing_listens(port) and time.monotonic() < end:
        time.sleep(0.05)
    thief = OtherUsersListener(port)
    proc.stdin.write("go\n")
    proc.stdin.flush()
    out, err = proc.communicate(timeout=120)
    assert thief.received() == 0
    lines = output_lines(out)
    assert proc.returncode == 0, err
    # Sent to the user's own daemon, found again (started as at first use).
    assert lines[:2] == ["done", "done"], err
    status = fields(mirrend("status", "--root", root).stdout)
    assert status["status"] == "ok"
    assert status["address"] == lines[2] != address


@needs_root
@needs_daemon
def test_an_address_set_by_a_script_is_checked_before_use(spawn, root):
    # Another user listens first where the script points the module.
    thief = OtherUsersListener()
    proc = spawn(
        PRELUDE
        + f"""
qvsync.set_daemon_address("127.0.0.1:{thief.port}")
tell(lambda: qvsync.ipc_publish(message("news", "secret")))
tell(lambda: qvsync.ipc_has_messages("replies"))
print(qvsync.get_daemon_address())
"""
    )
    out, err = proc.communicate(timeout=120)
    assert thief.received() == 0
    assert proc.returncode == 0, err
    lines = output_lines(out)
    # Both calls reach the user's own daemon, whose address replaces the one
    # that was set.
    assert lines[:2] == ["done", "False"], err
    assert lines[2] == fields(mirrend("status", "--root", root).stdout)["address"]


@needs_daemon
def test_the_first_call_after_the_daemon_stopped_is_not_cancelled(spawn, root):
    proc = spawn(
        PRELUDE
        + f"""
qvsync.ipc_publish(message("news", "one"))
for round in range(3):
    subprocess.run([{str(MIRREND)!r}, "stop", "--root", {str(root)!r}], check=True, capture_output=True)
    tell(lambda: qvsync.ipc_publish(message("news", "again")))
"""
    )
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    assert output_lines(out) == ["done"] * 3, err


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_the_library_home_is_private_whatever_the_umask(run, home, project):
    from test_project_services import write_png

    # A home left open by an older version: folders 0755, files 0644.
    (home / "tolmare" / "thumbnails" / "generated").mkdir(parents=True)
    old_thumbnail = home / "tolmare" / "thumbnails" / "generated" / "old_pt.png"
    old_thumbnail.write_bytes(b"png")
    for path, m in [(home, 0o755), (home / "tolmare", 0o755), (home / "tolmare" / "state.db", 0o644),
                    (home / "tolmare" / "thumbnails", 0o755), (home / "tolmare" / "thumbnails" / "generated", 0o755),
                    (old_thumbnail, 0o644)]:
        os.chmod(path, m)
    write_png(project / "shots" / "big.png", 60, 30)
    proc = run(
        f"""
import os
os.umask(0o022)
qvsync.configure_daemon("", "")
root = {str(project)!r}
qvsync.attach_thumbnail(root + "/shots/a.blend", root + "/shots/big.png", False)
print(qvsync.generate_thumbnails([root + "/shots/big.png"], {str(home / "out")!r}))
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[-1] == f"[{str(project / 'shots' / 'big.png')!r}]"
    assert mode(home) == 0o700
    assert mode(home / "tolmare") == 0o700
    for name in ("state.db", "state.db-wal", "state.db-shm"):
        if (home / "tolmare" / name).exists():
            assert mode(home / "tolmare" / name) == 0o600, name
    thumbnails = home / "tolmare" / "thumbnails"
    found = [thumbnails, *thumbnails.rglob("*")]
    for path in found:
        assert mode(path) == (0o700 if path.is_dir() else 0o600), path
    # The old one, one generated, one attached.
    assert len([p for p in found if p.is_file()]) == 3, found
    # What the caller asked for in its own folder keeps the usual modes.
    assert mode(home / "out") == 0o755


def test_a_fresh_home_is_private_whatever_the_umask(run, home):
    fresh = home / "fresh" / "Quorvane Software"
    run(
        f"""
import os
os.umask(0o022)
os.environ["TOLMARE_HOME"] = {str(fresh)!r}
qvsync.configure_daemon("", "")
qvsync.is_project({str(home)!r})
"""
    )
    assert mode(fresh) == 0o700
    assert mode(fresh / "tolmare") == 0o700
    assert mode(fresh / "tolmare" / "state.db") == 0o600


@needs_root
def test_a_read_only_home_with_the_modes_of_an_older_version_answers_reads(run, home):
    # The home on a file system of its own, written by an older version
    # (folders 0755, files 0644), then mounted read-only: closing it fails,
    # and that is only a warning.
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(home)])
    if mounted.returncode != 0:
        skip_privileged(mount_refused(mounted.returncode))
    try:
        run("import tolmare_control\ntolmare_control.set_server_version('6.2.1')\n")
        os.chmod(home, 0o755)
        os.chmod(home / "tolmare", 0o755)
        for f in (home / "tolmare").iterdir():
            os.chmod(f, 0o644)
        subprocess.run(["mount", "-o", "remount,ro", str(home)], check=True)
        proc = run('qvsync.configure_daemon("", "")\nprint(qvsync.get_server_version())\n')
    finally:
        subprocess.run(["umount", str(home)], check=True)
    assert proc.stdout.splitlines()[-1] == "6.2.1"
    for path in (home, home / "tolmare", home / "tolmare" / "state.db"):
        assert f"tolmare warning: cannot close {path} to other users: chmod {path}: read-only file system" in (
            proc.stderr.splitlines()
        ), proc.stderr


@needs_root
def test_a_project_marker_another_user_could_write_is_skipped(run, control, home, user):
    # A folder every user may write, as /tmp is, above a folder of the user:
    # a marker there names the user's own project, but no user of this
    # account wrote it.
    shared = home / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    pid = control.add_project(user["userspace_id"], "Film", str(shared))
    (shared / "adir").mkdir()
    notes = shared / "adir" / "notes.txt"
    notes.write_text("the user's notes")
    marker = shared / ".qv" / "project.json"

    def plant(case):
        os.chmod(shared, 0o1777 if case == "folder others may write" else 0o755)
        os.chmod(shared / ".qv", 0o777 if case == "hidden folder others may write" else 0o755)
        owner = OTHER_UID if case == "marker of another user" else 0
        os.chown(marker, owner, owner)

    cases = ["marker of another user", "folder others may write", "hidden folder others may write", "own folder"]
    for case in cases:
        plant(case)
        proc = run(
            f"""
qvsync.configure_daemon("", "")
p = qvsync.get_project({str(notes)!r})
print(p.id if p else None, qvsync.is_project({str(shared)!r}), qvsync.is_project({str(notes)!r}, True))
"""
        )
        if case == "own folder":
            assert proc.stdout.splitlines()[-1] == f"{pid} True True", proc.stderr
            assert "ignoring the project marker" not in proc.stderr
            continue
        assert proc.stdout.splitlines()[-1] == "None False False", case
        warnings = [l for l in proc.stderr.splitlines() if "ignoring the project marker" in l]
        assert len(warnings) == 1, (case, proc.stderr)
        assert warnings[0].startswith(f"tolmare warning: ignoring the project marker {marker}: "), warnings
