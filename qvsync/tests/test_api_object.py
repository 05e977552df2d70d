"""The process-wide API object: first use, the daemon start, configuration,
replacement and cleanup. Every test runs in a fresh interpreter."""

import pytest

from conftest import OK_LINE


def test_first_use_prints_the_configured_path_and_starts_that_daemon(run, fake_daemon, home):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    proc = run(
        """
        print(qvsync.get_daemon_address())
        print(qvsync.get_client_name())
        """
    )
    assert proc.stdout.splitlines() == [f"Daemon path: {fake_daemon.path}", "127.0.0.1:45678", "Unknown Client"]
    assert fake_daemon.runs == [f"start --root {home / 'mirrend'}"]


def test_failed_start_raises_and_the_next_call_tries_again(run, fake_daemon):
    # Fails on its first run, succeeds on the second.
    fake_daemon.install(
        f"""if [ ! -e "{fake_daemon.path}.failed" ]; then
  touch "{fake_daemon.path}.failed"
  echo 'status=error;msg=failed to start server;error=listen tcp 127.0.0.1:0: no ports'
  echo 'status=error; msg=failed to start server'
  exit 1
fi
echo '{OK_LINE}'
"""
    )
    proc = run(
        """
        try:
            qvsync.get_client_name()
        except qvsync.SyncError as e:
            print("raised:", e)
        print(qvsync.get_daemon_address())
        """
    )
    path_line = f"Daemon path: {fake_daemon.path}"
    assert proc.stdout.splitlines() == [
        path_line,
        "raised: failed to start server: listen tcp 127.0.0.1:0: no ports",
        path_line,
        "127.0.0.1:45678",
    ]
    assert len(fake_daemon.runs) == 2


@pytest.mark.parametrize(
    "name, mode, content, message",
    [
        ("missing", None, None, "daemon executable not found"),
        ("plain-file", 0o644, "#!/bin/sh\n", "daemon executable not found"),
        ("not-a-program", 0o755, "\x7fELF garbage", "daemon could not be started"),
    ],
)
def test_unusable_daemon_raises_sync_error(run, control, home, name, mode, content, message):
    daemon_path = home / name
    if content is not None:
        daemon_path.write_text(content)
        daemon_path.chmod(mode)
    control.set_daemon_path(str(daemon_path))
    proc = run(
        """
        try:
            qvsync.get_api()
        except qvsync.SyncError as e:
            print(e)
        """
    )
    assert proc.stdout.splitlines() == [f"Daemon path: {daemon_path}", message]


def test_configure_daemon_starts_nothing_and_sets_the_address(run, fake_daemon):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    proc = run(
        """
        qvsync.configure_daemon("/opt/dev/mirrend", "127.0.0.1:7001")
        print(qvsync.get_daemon_address())
        """
    )
    assert proc.stdout.splitlines() == ["Daemon path: /opt/dev/mirrend", "127.0.0.1:7001"]
    assert fake_daemon.runs == []


def test_configure_daemon_after_first_use_changes_nothing_until_cleanup(run, fake_daemon):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    proc = run(
        """
        print(qvsync.get_daemon_address())
        qvsync.configure_daemon("/opt/dev/mirrend", "127.0.0.1:7001")
        print(qvsync.get_daemon_address())
        qvsync.cleanup()
        print(qvsync.get_daemon_address())
        """
    )
    assert proc.stdout.splitlines() == [
        f"Daemon path: {fake_daemon.path}",
        "127.0.0.1:45678",
        "127.0.0.1:45678",
        "Daemon path: /opt/dev/mirrend",
        "127.0.0.1:7001",
    ]
    assert len(fake_daemon.runs) == 1


@pytest.mark.parametrize(
    "setter, getter, value",
    [
        ("set_client_name", "get_client_name", "blender"),
        ("set_server_url", "get_server_url", "https://rest.example"),
        ("set_daemon_address", "get_daemon_address", "127.0.0.1:9999"),
    ],
)
def test_setter_as_first_call_creates_the_object_then_sets(run, fake_daemon, setter, getter, value):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    proc = run(
        f"""
        qvsync.{setter}({value!r})
        print(qvsync.{getter}())
        """
    )
    assert proc.stdout.splitlines() == [f"Daemon path: {fake_daemon.path}", value]
    assert len(fake_daemon.runs) == 1


def test_cleanup_drops_the_object_and_its_changes(run, fake_daemon):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    proc = run(
        """
        qvsync.set_client_name("blender")
        internal = qvsync.get_internal_api()
        qvsync.cleanup()
        qvsync.cleanup()
        print(qvsync.get_client_name())
        print(type(internal).__name__, qvsync.get_internal_api() is not internal)
        """
    )
    path_line = f"Daemon path: {fake_daemon.path}"
    assert proc.stdout.splitlines() == [path_line, path_line, "Unknown Client", "InternalApi True"]
    assert len(fake_daemon.runs) == 2


def test_internal_api_is_the_shared_object(run, fake_daemon):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    proc = run(
        """
        a = qvsync.get_internal_api()
        b = qvsync.get_internal_api()
        print(a is b)
        """
    )
    assert proc.stdout.splitlines()[-1] == "True"


def test_get_server_version(run, control, fake_daemon):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    control.set_server_version("6.3.0")
    control.fail("SystemApi::getVersion", 1, control.SyncError.server_unavailable)
    proc = run(
        """
        try:
            qvsync.get_server_version()
        except qvsync.SyncError as e:
            print("raised:", e)
        print(qvsync.get_server_version())
        """
    )
    assert proc.stdout.splitlines()[1:] == ["raised: server unavailable", "6.3.0"]


def test_init_from_authenticated_user_replaces_the_object(run, control, fake_daemon):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    control.sign_in("ada@example.com", "https://rest.example", "https://grpc.example")
    ada = control.add_user("ada@example.com")
    proc = run(
        """
        print(qvsync.init_daemon_from_authenticated_user("Blender"))
        print(qvsync.get_client_name())
        print(qvsync.get_server_url())
        print(qvsync.get_api().get_workspace())
        """
    )
    # No daemon start and no path line: the replacement needs no launcher.
    assert proc.stdout.splitlines() == ["None", "Blender", "https://rest.example", ada["userspace_id"]]
    assert proc.stderr == ""
    assert fake_daemon.runs == []


@pytest.mark.parametrize(
    "plant, message",
    [
        (None, "no authenticated user"),
        ("store_unavailable", "sync store unavailable"),
    ],
)
def test_init_from_authenticated_user_failure_only_writes_an_error_line(run, control, fake_daemon, plant, message):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    if plant:
        control.sign_in("ada@example.com", "https://rest.example", "https://grpc.example")
        control.fail("Api::createFromAuthenticatedUser", 1, getattr(control.SyncError, plant))
    proc = run(
        """
        qvsync.set_client_name("before")
        print(qvsync.init_daemon_from_authenticated_user("Blender"))
        print(qvsync.get_client_name())
        """
    )
    assert proc.stdout.splitlines()[1:] == ["None", "before"]
    assert proc.stderr == f"Error: {message}\n"


@pytest.mark.parametrize("qv_email, expect_user", [("ada@example.com", True), (None, False)])
def test_account_comes_from_qv_email(run, control, fake_daemon, qv_email, expect_user):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    ada = control.add_user("ada@example.com")
    proc = run(
        """
        try:
            print(qvsync.get_api().get_workspace())
        except qvsync.SyncError as e:
            print("raised:", e)
        """,
        qv_email=qv_email,
    )
    assert proc.stdout.splitlines()[-1] == (ada["userspace_id"] if expect_user else "raised: Could not get user")


def test_set_account_email_changes_whose_workspace_is_used(run, control, fake_daemon):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    ada = control.add_user("ada@example.com")
    bob = control.add_user("bob@example.com")
    proc = run(
        """
        print(qvsync.get_api().get_workspace())
        qvsync.set_account_email("bob@example.com")
        print(qvsync.get_api().get_workspace())
        """,
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [ada["userspace_id"], bob["userspace_id"]]
