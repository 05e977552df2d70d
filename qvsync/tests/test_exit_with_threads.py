"""A script ends with its own exit status whatever the module's calls are
doing on its daemon threads: the interpreter ends such threads when they
ask for its lock back, and nothing of the module may abort the process
then. Each script runs many times: the moment the interpreter finishes
falls at a different place of the threads' calls each time."""


import pytest

from conftest import MIRREND, studio_prelude

RUNS = 20


def statuses(run, code, runs=RUNS, **kwargs):
    """The exit statuses of `runs` runs of `code`, with the standard error of
    the first run that did not end with the expected status."""
    out = []
    for _ in range(runs):
        proc = run(code, check=False, timeout=120, **kwargs)
        out.append((proc.returncode, proc.stderr[-2000:]))
    return out


def assert_all(results, status):
    bad = [(rc, err) for rc, err in results if rc != status]
    assert not bad, f"{len(bad)} of {len(results)} runs ended with {bad[0][0]} instead of {status}:\n{bad[0][1]}"


@pytest.mark.skipif(not MIRREND.exists(), reason=f"daemon not built at {MIRREND}")
def test_sys_exit_with_daemon_threads_polling_messages(run, daemon_root):
    code = """
import sys, threading, time
qvsync.ipc_has_messages("warm-up")   # the daemon is up before the threads start
def poll():
    while True:
        qvsync.ipc_has_messages("topic")
for _ in range(4):
    threading.Thread(target=poll, daemon=True).start()
time.sleep(0.5)
sys.exit(3)
"""
    assert_all(statuses(run, code), 3)


def test_exit_with_a_daemon_thread_inside_a_search(run, studio):
    # The search is held at its gate: the thread waits inside next_batch
    # when the script ends, normally or by sys.exit. An object released
    # while the interpreter finishes gives the lock up for a while, as I/O
    # there would: the waiting thread asks for it meanwhile.
    prelude = studio_prelude(studio) + """
import sys, threading, time
class SlowEnd:
    def __del__(self):
        time.sleep(0.3)
slow_end = SlowEnd()
QUERY = "AttributeSearch::nextBatch"
api.attributes.set_attribute_value(root + "/shots/a.png", "Stars", 4)
search = api.attributes.search(qvsync.attr("Stars").min(1))
control.hold(QUERY)
threading.Thread(target=search.next_batch, daemon=True).start()
assert control.wait_held(QUERY, timeout=20)
"""
    assert_all(statuses(run, prelude + "print('end')\n", runs=5, qv_email="ada@example.com"), 0)
    assert_all(statuses(run, prelude + "sys.exit(3)\n", runs=5, qv_email="ada@example.com"), 3)


def test_sys_exit_with_daemon_threads_searching_reading_and_copying(run, studio):
    # Threads that go in and out of the module all the time: searches (each
    # page waited for on a thread of its own), value reads and writes, and
    # copies.
    code = studio_prelude(studio) + """
import sys, threading, time
a = api.attributes
a.set_attribute_value(root + "/shots/a.png", "Stars", 4)
def search():
    while True:
        for batch in a.search(qvsync.attr("Stars").min(1)):
            pass
def read():
    while True:
        a.get_attribute_value(root + "/shots/a.png", "Stars")
        a.set_attribute_value(root + "/shots/b.png", "Stars", 2)
def copy():
    while True:
        qvsync.copy_file(root + "/shots/a.png", root + "/shots/c.png", overwrite=True)
for target in (search, search, read, copy):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.3)
sys.exit(3)
"""
    assert_all(statuses(run, code, qv_email="ada@example.com"), 3)
