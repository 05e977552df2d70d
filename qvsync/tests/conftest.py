"""Shared fixtures: where the build is, a private library home per test, and
a runner for scripts that need a fresh process (the module's API object is
process-wide)."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest


def _build_dir():
    # QV_BUILD_DIR wins; else the build that the imported module comes from;
    # else the tree's default build directory.
    if os.environ.get("QV_BUILD_DIR"):
        return pathlib.Path(os.environ["QV_BUILD_DIR"]).resolve()
    for entry in sys.path:
        hits = sorted(pathlib.Path(entry or ".").glob("qvsync*.so"))
        if hits:
            return hits[0].resolve().parent.parent
    return pathlib.Path(__file__).resolve().parents[2] / "build"


BUILD_DIR = _build_dir()
MODULE_DIR = BUILD_DIR / "qvsync"
CONTROL_DIR = BUILD_DIR / "platform" / "tolmare"
MIRREND = BUILD_DIR / "mirrend" / "cmd" / "mirrend" / "mirrend"

for _p in (MODULE_DIR, CONTROL_DIR):
    if str(_p) not in sys.path:
        sys.path.insert(0, str(_p))


_SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")


def skip_privileged(reason):
    """Skips a test that needs rights this run lacks (a second user id, a
    mount); fails it instead when the run says it has them
    (QV_REQUIRE_PRIVILEGED_TESTS, which test.sh sets when run as root): a
    check that skips where it should run tests nothing."""
    if os.environ.get("QV_REQUIRE_PRIVILEGED_TESTS", "") not in ("", "0"):
        pytest.fail("a test that needs privileges cannot run, and QV_REQUIRE_PRIVILEGED_TESTS says that "
                    f"this run has them: {reason}")
    pytest.skip(reason)


@pytest.fixture
def as_root():
    """For tests that act as a second user id."""
    if os.geteuid() != 0:
        skip_privileged("needs root to act as a second user id")


def mount_refused(returncode):
    """The skip text of a test that runs as root and still cannot mount."""
    return (f"cannot mount a file system of the test's own (mount exited with {returncode}; a container "
            "started without the right to mount file systems: CAP_SYS_ADMIN)")


@pytest.fixture(autouse=True)
def child_sanitizer_reports(monkeypatch):
    """Every process a test starts (scripts, the daemons and helpers the
    library starts, with no standard error of their own) writes its sanitizer
    reports into a folder of the test's own; the test fails at its end when
    one is there. The sanitizer of this process read its options at start and
    keeps reporting on its standard error."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="qvsan"))
    for name in _SANITIZER_VARIABLES:
        old = os.environ.get(name, "")
        monkeypatch.setenv(name, (old + ":" if old else "") + f"log_path={folder}/sanitizer")
    yield folder
    reports = [f"{p}:\n{p.read_text(errors='replace')}" for p in sorted(folder.glob("sanitizer.*"))]
    shutil.rmtree(folder, ignore_errors=True)
    if reports:
        pytest.fail("a process this test started wrote a sanitizer report:\n" + "\n".join(reports), pytrace=False)


# For a script that is sent Ctrl-C: whoever started the test run may have
# left SIGINT blocked (a mask is inherited across exec) or ignored (and then
# the interpreter installs no handler of its own); the script undoes both.
SIGINT_REACHES_PYTHON = (
    "import signal\n"
    "signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})\n"
    "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
)


@pytest.fixture
def home(monkeypatch):
    """An empty library home; the control module in this process and every
    script started by `run` use it."""
    # Short path: the daemon's Unix socket lives below it.
    path = pathlib.Path(tempfile.mkdtemp(prefix="qvh"))
    monkeypatch.setenv("TOLMARE_HOME", str(path))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def control(home):
    import tolmare_control

    return tolmare_control


# Helpers every script run by `run` has.
_PRELUDE = textwrap.dedent(
    """
    def print_errors(*calls):
        \"\"\"Runs each call; prints "raised: <text>" for a qvsync.SyncError.\"\"\"
        for call in calls:
            try:
                call()
            except qvsync.SyncError as e:
                print("raised:", e)
    """
)


@pytest.fixture
def daemon_root(home):
    """The root of a daemon a test starts (through the module or by hand),
    stopped after the test."""
    root = home / "mirrend"
    yield root
    subprocess.run([str(MIRREND), "stop", "--root", str(root)], capture_output=True, timeout=120)


@pytest.fixture
def run(home):
    """Runs Python code in a new interpreter with the module importable.
    `qvsync` is imported and `print_errors` defined before the code runs.
    QV_EMAIL is unset unless given."""

    def runner(code, qv_email=None, check=True, timeout=300):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), str(CONTROL_DIR)])
        env["TOLMARE_HOME"] = str(home)
        env.pop("QV_EMAIL", None)
        # The module writes its "Daemon path: " line straight to descriptor 1;
        # unbuffered prints keep the script's own lines in order with it.
        env["PYTHONUNBUFFERED"] = "1"
        if qv_email is not None:
            env["QV_EMAIL"] = qv_email
        script = "import qvsync\n" + _PRELUDE + textwrap.dedent(code)
        # The limit only keeps a broken start (or a call that hangs) from
        # hanging the suite.
        proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=timeout)
        if check and proc.returncode != 0:
            raise AssertionError(f"script failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return runner


@pytest.fixture
def fake_daemon(home, control):
    """Writes a stand-in daemon script and makes it the library's configured
    daemon. Each run appends its arguments to `runs`."""

    class Fake:
        def __init__(self):
            self.path = home / "fake-mirrend"
            self.runs_file = home / "fake-runs"

        def install(self, body):
            self.path.write_text(f"#!/bin/sh\necho \"$@\" >> '{self.runs_file}'\n{body}")
            self.path.chmod(0o755)
            control.set_daemon_path(str(self.path))
            return self

        @property
        def runs(self):
            if not self.runs_file.exists():
                return []
            return self.runs_file.read_text().splitlines()

    return Fake()


@pytest.fixture
def user(control):
    """The signed-in user ada@example.com."""
    return control.add_user("ada@example.com", "Ada", "Lovelace")


@pytest.fixture
def project(control, home, user):
    """The user's project folder film/ with shots/a.blend in it."""
    root = home / "film"
    control.add_project(user["userspace_id"], "Film", str(root))
    (root / "shots").mkdir()
    (root / "shots" / "a.blend").write_text("a")
    return root


OK_LINE = "status=ok;address=127.0.0.1:45678;version=1.6.40;pid=4242;digest=feed"


@pytest.fixture
def studio(control, home):
    """A signed-in member (ada) of her own workspace, with a project folder
    film/ holding shots/a.png and shots/b.png. Scripts get `root`, `ws`,
    `pid`, `ada` (the user's id) and `api` (the Api of the project) from
    `studio_prelude`."""
    user = control.add_user("ada@example.com", "Ada", "Lovelace")
    control.add_workspace_member(user["userspace_id"], user["id"])
    root = home / "film"
    pid = control.add_project(user["userspace_id"], "Film", str(root))
    (root / "shots").mkdir()
    (root / "shots" / "a.png").write_text("a")
    (root / "shots" / "b.png").write_text("b")
    return {"root": str(root), "ws": user["userspace_id"], "pid": pid, "ada": user["id"]}


def studio_prelude(studio):
    return (
        "import os, datetime, tolmare_control as control\n"
        "qvsync.configure_daemon('', '')\n"
        f"root, ws, pid, ada = {studio['root']!r}, {studio['ws']!r}, {studio['pid']!r}, {studio['ada']!r}\n"
        "api = qvsync.get_api(qvsync.get_project(root))\n"
    )


def step_failures(failures):
    """Script lines and the lines they print for a table of
    (operation, successes first, call, text): each call runs once with one
    failure planted for its operation, which the call uses up."""
    code = "\n".join(
        f"control.fail({op!r}, 1, after={after}); print_errors(lambda: {call}); "
        f"print(control.remaining_failures({op!r}))"
        for op, after, call, _ in failures
    )
    expected = []
    for _, _, _, text in failures:
        expected += ["raised: " + text, "0"]
    return "\n" + code + "\n", expected
