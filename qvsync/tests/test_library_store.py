"""The library's store as scripts meet it: forked workers, a writer in
another process, planted failures with their own text."""

import subprocess
import sys
import textwrap


def test_forked_workers_use_their_own_store_connection_and_ids(run, control):
    control.set_server_version("6.2.1")
    proc = run(
        """
        import multiprocessing
        import tolmare_control

        qvsync.configure_daemon("", "")
        print(qvsync.get_server_version())  # the parent's connection is open now

        def work(_):
            return qvsync.get_server_version(), tolmare_control.add_workspace("child")

        with multiprocessing.get_context("fork").Pool(2) as pool:
            results = pool.map(work, range(4))
        ids = [tolmare_control.add_workspace("parent")] + [ws for _, ws in results]
        print(sorted({version for version, _ in results}), len(set(ids)))
        """
    )
    assert proc.stdout.splitlines()[-2:] == ["6.2.1", "['6.2.1'] 5"]


def test_reads_go_on_while_another_process_writes(run, control, home):
    control.set_server_version("6.2.1")
    # A writer that holds the store's write lock until told to stop.
    writer = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                f"""
                import sqlite3, sys
                db = sqlite3.connect({str(home / "tolmare" / "state.db")!r}, isolation_level=None)
                db.execute("BEGIN IMMEDIATE")
                db.execute("INSERT INTO workspaces (id, name) VALUES ('w', 'x')")
                print("locked", flush=True)
                sys.stdin.readline()
                db.execute("ROLLBACK")
                """
            ),
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert writer.stdout.readline() == "locked\n"
        proc = run(
            """
            qvsync.configure_daemon("", "")
            # Waiting for the writer would end in "sync store unavailable".
            print(qvsync.get_server_version())
            """
        )
    finally:
        writer.communicate("\n", timeout=60)
    assert proc.stdout.splitlines()[1:] == ["6.2.1"]


def test_a_planted_failure_may_wait_for_successes_and_carry_its_own_text(run, control):
    control.set_server_version("1")
    control.fail("SystemApi::getVersion", 1, after=1, message="backend on fire")
    proc = run(
        """
        qvsync.configure_daemon("", "")
        for _ in range(3):
            try:
                print(qvsync.get_server_version())
            except qvsync.SyncError as e:
                print("raised:", e)
        """
    )
    assert proc.stdout.splitlines()[1:] == ["1", "raised: backend on fire", "1"]
