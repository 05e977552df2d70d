"""The `Api` object of scripts: workspace, project and its two sub-objects."""

import pytest

from conftest import OK_LINE


@pytest.fixture
def ada(control, fake_daemon):
    fake_daemon.install(f"echo '{OK_LINE}'\n")
    return control.add_user("ada@example.com")


def test_api_objects_are_independent(run, ada):
    proc = run(
        """
        a = qvsync.get_api()
        b = qvsync.get_api()
        a.set_workspace("ws-a")
        print(a.get_workspace())
        print(b.get_workspace())
        print(a.tasks is a.tasks, a.attributes is a.attributes)
        print(a.tasks is not b.tasks, a.attributes is not b.attributes)
        print(type(a.tasks).__name__, type(a.attributes).__name__)
        """,
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["ws-a", ada["userspace_id"], "True True", "True True", "Tasks Attributes"]


def test_sub_objects_outlive_their_api(run, ada):
    proc = run(
        """
        tasks = qvsync.get_api().tasks
        import gc; gc.collect()
        print(type(tasks).__name__)
        """,
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[-1] == "Tasks"


def test_workspace_is_looked_up_on_every_call(run, control, ada):
    proc = run(
        """
        import tolmare_control as control
        api = qvsync.get_api()
        print(api.get_workspace())
        control.fail("AccountApi::getUser", 1, control.SyncError.server_unavailable)
        try:
            api.get_workspace()
        except qvsync.SyncError as e:
            print("raised:", e)
        print(api.get_workspace())
        """,
        qv_email="ada@example.com",
    )
    ws = ada["userspace_id"]
    assert proc.stdout.splitlines()[1:] == [ws, "raised: Could not get user", ws]


def test_without_project(run, ada):
    proc = run(
        """
        api = qvsync.get_api(None)
        print(api.get_project())
        api.set_workspace("ws-1")
        api.set_project(None)
        print(api.get_project(), api.get_workspace())
        """,
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["None", "None ws-1"]


@pytest.mark.parametrize(
    "code",
    [
        "qvsync.get_api('not a project')",
        "qvsync.get_api().set_project('not a project')",
        "qvsync.get_api().set_workspace(42)",
    ],
)
def test_wrong_types_are_type_errors(run, ada, code):
    proc = run(
        f"""
        try:
            {code}
        except TypeError:
            print("TypeError")
        """,
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[-1] == "TypeError"


def test_attributes_keep_working_on_their_object_after_cleanup(run, ada):
    # The sub-object holds the handle it was made with; cleanup must not
    # leave it dangling.
    proc = run(
        """
        api = qvsync.get_api()
        qvsync.cleanup()
        import gc; gc.collect()
        print(type(api.attributes).__name__, api.get_workspace() != "")
        """,
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[-1] == "Attributes True"
