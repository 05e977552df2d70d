"""Messages between processes through the daemon built in this tree."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import CONTROL_DIR, MIRREND, MODULE_DIR, SIGINT_REACHES_PYTHON

pytestmark = pytest.mark.skipif(not MIRREND.exists(), reason=f"daemon not built at {MIRREND}")

# Polls a topic until a message comes; the limit only keeps a fault from
# hanging the suite.
_HELPERS = textwrap.dedent(
    """
    import time

    def wait_message(topic, limit=60):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            m = qvsync.ipc_get_message(topic)
            if m is not None:
                return m
            time.sleep(0.01)
        raise SystemExit("no message on " + topic)

    def message(topic, body, kind="", header=None):
        m = qvsync.IpcMessage()
        m.topic, m.body, m.kind = topic, body, kind
        m.header = header or {}
        return m
    """
)


@pytest.fixture
def root(daemon_root):
    return daemon_root


@pytest.fixture
def spawn(home):
    """Starts a script in a new interpreter and leaves it running."""
    procs = []

    def start(code):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(MODULE_DIR), str(CONTROL_DIR)]),
                   TOLMARE_HOME=str(home), PYTHONUNBUFFERED="1")
        env.pop("QV_EMAIL", None)
        script = "import qvsync\n" + _HELPERS + textwrap.dedent(code)
        p = subprocess.Popen([sys.executable, "-c", script], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(p)
        return p

    yield start
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()


def wait_line(proc, text):
    """Reads the script's output up to the line `text`; fails when it ends
    first. Returns the lines before it."""
    seen = []
    for line in proc.stdout:
        line = line.rstrip("\n")
        if line == text:
            return seen
        seen.append(line)
    raise AssertionError(f"no {text!r} in {seen}: {proc.stderr.read()}")


def daemon_status(root):
    out = subprocess.run([str(MIRREND), "status", "--root", str(root)], capture_output=True, text=True,
                         timeout=120).stdout
    return dict(part.split("=", 1) for part in out.strip().split(";"))


def daemon_pid(root):
    return daemon_status(root).get("pid")


def unread_bytes_at(port):
    """The bytes that wait unread in the kernel for the listener of the
    loopback `port` (in its connections, accepted or not), as /proc/net/tcp
    counts them: a stopped daemon reads nothing, so what a client sends it
    stays there."""
    total = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if int(local.split(":")[1], 16) == port and state == "01":  # established
                total += int(queues.split(":")[1], 16)
    return total


SUBSCRIBER = """
    assert qvsync.ipc_has_messages("news") is False   # subscribes
    print("ready")
    input()                                           # the parent's go, after a daemon restart if any
    m = wait_message("news")
    print(repr((m.sender, m.topic, m.kind, m.header, m.body)))
    reply = message("news-ack", "thanks")
    qvsync.ipc_publish(reply)
"""

PUBLISHER = """
    qvsync.ipc_has_messages("news-ack")               # subscribed before the first send
    # The subscriber may still be finding the restarted daemon: send until
    # it answers.
    end = time.monotonic() + 60
    while time.monotonic() < end:
        qvsync.ipc_publish(message("news", "hello", "greeting", {"a": "1"}))
        got = None
        stop = time.monotonic() + 0.5
        while got is None and time.monotonic() < stop:
            got = qvsync.ipc_get_message("news-ack")
            time.sleep(0.01)
        if got is not None:
            print("answer:", got.body)
            break
"""


@pytest.mark.parametrize("restart", [False, True], ids=["running", "after-restart"])
def test_message_between_two_processes(spawn, root, restart):
    sub = spawn(SUBSCRIBER)
    wait_line(sub, "ready")
    first_pid = daemon_pid(root)
    if restart:
        stopped = subprocess.run([str(MIRREND), "stop", "--root", str(root)], capture_output=True, timeout=120)
        assert stopped.returncode == 0
    sub.stdin.write("go\n")
    sub.stdin.flush()

    pub = spawn(PUBLISHER)
    out, err = pub.communicate(timeout=120)
    assert "answer: thanks" in out, err
    sub_out, sub_err = sub.communicate(timeout=120)
    assert sub.returncode == 0, sub_err
    # The daemon fills in the publisher's client name as the sender.
    assert sub_out.splitlines()[-1] == repr(("Unknown Client", "news", "greeting", {"a": "1"}, "hello"))
    if restart:
        assert daemon_pid(root) != first_pid
    else:
        assert daemon_pid(root) == first_pid


@pytest.mark.parametrize("daemon_gone", [False, True], ids=["daemon-running", "daemon-stopped"])
def test_exit_with_a_live_subscription_is_prompt(spawn, root, daemon_gone):
    proc = spawn(
        """
        qvsync.ipc_has_messages("a")
        qvsync.ipc_has_messages("b")
        print("ready")
        input()
        """
    )
    wait_line(proc, "ready")
    if daemon_gone:
        # The readers now wait for the daemon to come back.
        subprocess.run([str(MIRREND), "stop", "--root", str(root)], capture_output=True, timeout=120)
    # The limit is only the hang guard: a reader that blocks exit never ends.
    proc.communicate("exit\n", timeout=60)
    assert proc.returncode == 0


def finished(proc):
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    return out.splitlines()


def test_polling_in_one_process(spawn, root):
    out = finished(spawn(
        """
        print(qvsync.ipc_get_message("Loop"))             # subscribes; nothing yet
        print(qvsync.ipc_has_messages("Loop"))
        print(qvsync.ipc_unsubscribe("never-polled"))     # no subscription: nothing to do
        qvsync.ipc_has_messages("loop")                   # another topic: letter case counts
        m = message("Loop", b"bytes body", "k", {"x": "y"})
        qvsync.ipc_publish(m)
        got = wait_message("Loop")
        print(got.body, got.sender, got.topic)
        print(qvsync.ipc_get_message("loop"))
        # A delivered message published again keeps its sender.
        got.topic = "Loop"
        qvsync.ipc_publish(got)
        print(wait_message("Loop").sender)
        qvsync.ipc_unsubscribe("Loop")
        qvsync.ipc_unsubscribe("Loop")                    # already gone: nothing to do
        print(qvsync.ipc_get_message("Loop"))             # subscribes anew
        """
    ))
    assert out[1:] == ["None", "False", "None", "bytes body Unknown Client Loop", "None", "Unknown Client", "None"]


def test_message_record(spawn):
    out = finished(spawn(
        """
        m = qvsync.IpcMessage()
        print(repr((m.sender, m.topic, m.kind, m.header, m.body)))
        try:
            m.sender = "x"
        except AttributeError:
            print("sender read-only")
        h = m.header
        h["k"] = "v"
        print(m.header)
        m.header = {"k": "v"}
        print(m.header)
        m.body = b"\\xff"
        print(repr(m.body))                                # not text: bytes back
        try:
            qvsync.ipc_publish(None)
        except TypeError:
            print("None refused")
        try:
            qvsync.ipc_has_messages(5)
        except TypeError:
            print("int refused")
        """
    ))
    # No daemon was started: neither the refusals nor the record need one.
    assert out == ["('', '', '', {}, '')", "sender read-only", "{}", "{'k': 'v'}", "b'\\xff'", "None refused",
                   "int refused"]


# The first use of the API object from three threads at once: one starts it
# in a copy (without the interpreter lock), two ask for it in their first
# message call. `held` keeps the copy's daemon start waiting until both
# message calls are under way; each run is a fresh process.
FIRST_USE = """
    import os, tempfile, threading, time
    import tolmare_control as control
    held = {held}
    folder = tempfile.mkdtemp()
    open(folder + "/a", "w").write("a")
    if held:
        control.hold("DaemonLauncher::start")
    go = threading.Barrier(1 if held else 3)
    def copy():
        go.wait()
        qvsync.copy_file(folder + "/a", folder + "/b")
    def poll(topic):
        go.wait()
        qvsync.ipc_has_messages(topic)
    threads = [threading.Thread(target=copy)]
    threads[0].start()
    if held:
        control.wait_held("DaemonLauncher::start")
    for topic in ("x", "y"):
        threads.append(threading.Thread(target=poll, args=(topic,)))
        threads[-1].start()
        if held:
            time.sleep(0.1)
    if held:
        control.release("DaemonLauncher::start")
    for t in threads:
        t.join()
    print("done", os.path.exists(folder + "/b"))
"""


@pytest.mark.parametrize("held", [True, False], ids=["start-held", "all-at-once"])
def test_first_use_from_three_threads_finishes(spawn, root, held):
    for _ in range(5):
        assert finished(spawn(FIRST_USE.format(held=held)))[-1] == "done True"


def test_a_stopped_daemon_holds_no_thread_and_ctrl_c_reaches_python(spawn, root):
    proc = spawn(
        SIGINT_REACHES_PYTHON
        + textwrap.dedent("""
        import signal, threading
        import tolmare_control as control
        control.set_ipc_timeout(1.0)
        qvsync.ipc_has_messages("live")                    # subscribed while the daemon runs
        print("ready")
        input()                                            # the daemon is stopped now
        ticks, stop = [0], []
        def tick():
            while not stop:
                ticks[0] += 1
                time.sleep(0.01)
        threading.Thread(target=tick, daemon=True).start()
        calls = [("publish", True, lambda: qvsync.ipc_publish(message("live", "x"))),
                 ("first poll", True, lambda: qvsync.ipc_get_message("new")),
                 ("poll of a live topic", False, lambda: qvsync.ipc_has_messages("live"))]
        for name, waits, call in calls:
            before = ticks[0]
            try:
                print(name, "gave", call())
            except qvsync.SyncError as e:
                print(name, "raised:", e)
            if waits:
                print(name, "ticker ran:", ticks[0] > before)
        control.set_ipc_timeout(60)
        print("publishing")
        input()                                            # once the parent has counted the daemon's bytes
        try:
            qvsync.ipc_publish(message("live", "y" * 16384))
        except KeyboardInterrupt:
            print("interrupted")
        """)
    )
    wait_line(proc, "ready")
    status = daemon_status(root)
    pid, port = int(status["pid"]), int(status["address"].rsplit(":", 1)[1])
    os.kill(pid, signal.SIGSTOP)
    # The hang guard: a call that never returns must not hold the suite.
    guard = threading.Timer(90, proc.kill)
    guard.start()
    try:
        proc.stdin.write("go\n")
        proc.stdin.flush()
        # Once the publish's message has reached the stopped daemon's
        # socket, beside the first calls' bytes, the call is under way and
        # waits for the answer. The limit is only a hang guard.
        before = wait_line(proc, "publishing")
        unread = unread_bytes_at(port)
        proc.stdin.write("go\n")
        proc.stdin.flush()
        end = time.monotonic() + 60
        while unread_bytes_at(port) < unread + 16384 and time.monotonic() < end and proc.poll() is None:
            time.sleep(0.01)
        sent = unread_bytes_at(port) - unread
        proc.send_signal(signal.SIGINT)
        # The limit is the hang guard: the call waits 60 s unless Ctrl-C ends it.
        out, err = proc.communicate(timeout=30)
    finally:
        guard.cancel()
        os.kill(pid, signal.SIGCONT)
    assert before + out.splitlines() == [
        "publish raised: the daemon did not answer within 1s",
        "publish ticker ran: True",
        "first poll raised: the daemon did not answer within 1s",
        "first poll ticker ran: True",
        "poll of a live topic gave False",
        "interrupted",
    ], err
    assert sent >= 16384, f"the publish never reached the daemon's socket ({sent} bytes): {err}"


def test_forked_children_use_messages_and_exit(spawn, root):
    # The parent holds a live subscription while it forks.
    out = finished(spawn(
        """
        import multiprocessing, os, sys

        def child(n):
            assert qvsync.ipc_get_message(f"to-{n}") is None      # subscribes in the child
            qvsync.ipc_publish(message(f"to-{n}", "self"))
            qvsync.ipc_publish(message("news", f"from child {n}"))
            sys.stdout.write(f"{n} {wait_message(f'to-{n}').body}\\n")  # one write: the children share the pipe

        print(qvsync.ipc_get_message("news"))
        multiprocessing.set_start_method("fork")
        workers = [multiprocessing.Process(target=child, args=(n,)) for n in (1, 2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(60)
        print("exit codes", [w.exitcode for w in workers])
        pid = os.fork()
        if pid == 0:
            child(3)
            sys.exit(0)                                            # runs the exit handlers
        print("os.fork child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        print(sorted(wait_message("news").body for _ in range(3)))
        """
    ))
    assert sorted(out[2:4]) == ["1 self", "2 self"]
    assert [out[1]] + out[4:] == ["None", "exit codes [0, 0]", "3 self", "os.fork child 0",
                                  "['from child 1', 'from child 2', 'from child 3']"]


# (where the message is published, sizes of its body) -> each is refused
# naming the limit, or sent. A forked child publishes through its relay; a
# message too large even for the way there is refused the same way.
SIZE_CASES = [("here", (5_000_000, 0, -1024)), ("forked child", (300_000_000, 5_000_000, 0, -1024))]


@pytest.mark.parametrize("where, sizes", SIZE_CASES, ids=[c[0] for c in SIZE_CASES])
def test_the_message_size_limit_is_checked_at_publish(spawn, root, where, sizes):
    limit = 4 * 1024 * 1024
    sizes = [s if s > 1024 * 1024 else limit + s for s in sizes]
    out = finished(spawn(
        f"""
        import os
        qvsync.ipc_has_messages("big")
        def publish_all():
            for size in {sizes!r}:
                try:
                    qvsync.ipc_publish(message("big", "x" * size))
                    print(size, "sent", flush=True)
                except qvsync.SyncError as e:
                    print(size, "raised:", e, flush=True)
        if {where == "here"!r}:
            publish_all()
        elif (pid := os.fork()) == 0:
            publish_all()
            os._exit(0)
        else:
            os.waitpid(pid, 0)
        print(len(wait_message("big").body), qvsync.ipc_get_message("big"))
        """
    ))
    refused = f"raised: the message is larger than the limit of {limit} bytes"
    assert out[1:] == [f"{s} {refused}" for s in sizes[:-1]] + [f"{limit - 1024} sent", f"{limit - 1024} None"]
