"""The first use really starts the daemon built in this tree, in a temporary
root, through the library's default daemon path."""

import subprocess

import pytest

from conftest import MIRREND

pytestmark = pytest.mark.skipif(not MIRREND.exists(), reason=f"daemon not built at {MIRREND}")


def mirrend(*args):
    return subprocess.run([str(MIRREND), *map(str, args)], capture_output=True, text=True, timeout=120)


def fields(line):
    return dict(part.split("=", 1) for part in line.strip().split(";"))


@pytest.fixture
def root(home):
    root = home / "mirrend"
    yield root
    mirrend("stop", "--root", root)


def test_first_use_prints_an_empty_path_and_starts_the_daemon(run, root):
    proc = run("print(qvsync.get_daemon_address())")
    lines = proc.stdout.splitlines()
    assert lines[0] == "Daemon path: "
    status = mirrend("status", "--root", root)
    assert status.returncode == 0, status.stdout
    reported = fields(status.stdout)
    assert reported["status"] == "ok"
    assert reported["address"] == lines[1]
    assert reported["version"] == "1.6.40"


def test_a_second_process_finds_the_running_daemon(run, root):
    first = run("print(qvsync.get_daemon_address())").stdout.splitlines()[-1]
    pid = fields(mirrend("status", "--root", root).stdout)["pid"]
    second = run("print(qvsync.get_daemon_address())").stdout.splitlines()[-1]
    assert second == first
    assert fields(mirrend("status", "--root", root).stdout)["pid"] == pid


def test_failed_start_raises_and_the_next_call_starts_the_daemon(run, control, root):
    control.fail("DaemonLauncher::start", 1, control.SyncError.daemon_start_failed)
    proc = run(
        """
        try:
            qvsync.get_client_name()
        except qvsync.SyncError as e:
            print("raised:", e)
        print(qvsync.get_daemon_address())
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[:3] == ["Daemon path: ", "raised: daemon could not be started", "Daemon path: "]
    assert fields(mirrend("status", "--root", root).stdout)["address"] == lines[3]
