"""The library's store locked by another writer: calls wait for it without
the interpreter lock, so other Python threads run meanwhile, and a lock that
outlasts the wait gives one clear error whichever step met it."""

from conftest import studio_prelude

BUSY = ("The library's store is busy: another process or thread kept it locked for longer than a call waits; "
        "try again")


def test_waits_for_a_locked_store_let_other_threads_run(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
import subprocess, sys, threading, time
a = api.attributes
a.set_attribute_value(root + "/shots/a.png", "Notes", "first")
open(root + "/shots/new.png", "w").write("n")
holder = subprocess.Popen(
    [sys.executable, "-c", "import sqlite3, sys\\n"
     "db = sqlite3.connect(sys.argv[1], isolation_level=None)\\n"
     "db.execute('BEGIN IMMEDIATE')\\nprint('locked', flush=True)\\nsys.stdin.read()",
     os.environ["TOLMARE_HOME"] + "/tolmare/state.db"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline() == "locked\\n"

# Each write waits for the store in a thread of its own (the threads of one
# process take turns at the store, each waiting in full), and each meets
# the lock at another step: a value of a known file (the attribute added
# to the folder's view), of a file the store has not seen (its record), a
# cell by path.
calls = {
    "value": lambda: a.set_attribute_value(root + "/shots/a.png", "Notes", "second"),
    "new file": lambda: a.set_attribute_value(root + "/shots/new.png", "Notes", "x"),
    "cell": lambda: qvsync.set_attribute_text(root + "/shots/a.png", "Notes", "third", ws),
}
outcome = {}
def attempt(name, call):
    try:
        call()
        outcome[name] = "accepted"
    except qvsync.SyncError as e:
        outcome[name] = str(e)
# Meanwhile this thread runs on, from before the first call until the last
# has ended: with the interpreter lock held by a waiting call it would stand
# still for a whole wait (5 s).
threads = [threading.Thread(target=attempt, args=item) for item in calls.items()]
longest, last = 0.0, time.monotonic()
def tick():
    global longest, last
    now = time.monotonic()
    longest, last = max(longest, now - last), now
for t in threads:
    t.start()
    tick()
while any(t.is_alive() for t in threads):
    tick()
for t in threads:
    t.join()
holder.stdin.close()
holder.wait()
print("ran meanwhile:", longest < 2 or f"stood still for {longest:.1f} s")
for name in calls:
    print(name + ":", outcome[name])
# The lock gone, the same writes go through.
a.set_attribute_value(root + "/shots/a.png", "Notes", "fourth")
print(a.get_attribute_value(root + "/shots/a.png", "Notes"))
""",
        qv_email="ada@example.com",
    )
    lines = proc.stdout.splitlines()[1:]
    assert lines == ["ran meanwhile: True"] + [f"{name}: {BUSY}" for name in
                                               ["value", "new file", "cell"]] + ["fourth"]
