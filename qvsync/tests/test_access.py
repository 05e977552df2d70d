"""Access levels of the current user and the members of workspaces and
projects, on a real store in a temporary home."""

import os
import sqlite3
import textwrap

import pytest

LEVELS = {"Owner": 0, "Admin": 32, "Member": 64, "Guest": 96, "NoAccess": 65535}


@pytest.fixture
def ada(control):
    return control.add_user("ada@example.com", "Ada", "Lovelace", "ada", "https://pics/ada.png")


def script(body):
    # No daemon: these calls only reach the store.
    return 'qvsync.configure_daemon("", "")\n' + textwrap.dedent(body)


def test_workspace_access_table_and_the_list_kept_from_the_first_call(run, control, ada):
    table = [(0, "Owner"), (32, "Admin"), (64, "Member"), (96, "Guest"), (65535, "NoAccess"), (16, "NoAccess"),
             (128, "NoAccess")]
    ids = []
    for level, _ in table:
        ws = control.add_workspace(f"ws{level}")
        control.add_workspace_member(ws, ada["id"], level)
        ids.append(ws)
    pending = control.add_workspace("pending")
    control.add_workspace_member(pending, ada["id"], 0, True)
    later = control.add_workspace("later")
    control.fail("WorkspacesApi::list", 1, control.SyncError.store_unavailable)
    out = run(
        script(
            f"""
            print_errors(lambda: qvsync.get_workspace_access({ids[0]!r}))
            for ws in {ids!r} + [{pending!r}, "", "unknown"]:
                print(qvsync.get_workspace_access(ws).name)
            import tolmare_control
            tolmare_control.add_workspace_member({later!r}, {ada["id"]!r}, 0)
            print(qvsync.get_workspace_access({later!r}).name)
            """
        ),
        qv_email="ada@example.com",
    ).stdout.splitlines()
    assert out[1:] == ["raised: sync store unavailable"] + [name for _, name in table] + ["NoAccess"] * 4


@pytest.mark.parametrize(
    "workspace_level, group_level, project, expected",
    [
        (64, 32, "known", "Admin"),
        (0, 96, "known", "Owner"),
        (96, 96, "known", "Guest"),
        (64, None, "known", "Member"),      # no member of the group
        (32, 0, "unknown", "Admin"),        # the project cannot be read
        (None, None, "no-group", "NoAccess"),
    ],
)
def test_group_access_is_the_stronger_level(run, control, ada, workspace_level, group_level, project, expected):
    ws = control.add_workspace("Studio")
    if workspace_level is not None:
        control.add_workspace_member(ws, ada["id"], workspace_level)
    pid = control.add_project(ws, "Film", group_id="g-film" if project != "no-group" else "g-missing")
    if group_level is not None:
        control.add_group_member(ws, "g-film", ada["id"], group_level)
    asked = pid if project != "unknown" else "no-such-project"
    out = run(script(f"print(qvsync.get_group_access({ws!r}, {asked!r}).name)"), qv_email="ada@example.com")
    assert out.stdout.splitlines()[-1] == expected


def test_access_level_enumeration(run):
    out = run(
        """
        A = qvsync.AccessLevel
        print(A(2) == A.Member, int(A.NoAccess), A.Owner == 0, A.Owner.value, str(A.Guest), list(A.__members__))
        print_errors(lambda: A.Owner < A.Admin)
        """,
        check=False,
    )
    assert out.stdout.splitlines()[0] == (
        "True 4 False 0 AccessLevel.Guest ['Owner', 'Admin', 'Member', 'Guest', 'NoAccess']")
    assert "TypeError" in out.stderr


@pytest.fixture
def team(control, ada):
    """Ada administers a workspace with a project; bob is a member, cy has a
    pending invitation."""
    ws = control.add_workspace("Studio")
    pid = control.add_project(ws, "Film", group_id="g-film")
    bob = control.add_user("bob@example.com", "Bob", "Builder")
    cy = control.add_user("cy@example.com")
    control.add_workspace_member(ws, ada["id"], 32)
    control.add_workspace_member(ws, bob["id"], 65535)
    control.add_workspace_member(ws, cy["id"], 64, True)
    control.add_group_member(ws, "g-film", ada["id"], 32)
    return {"ws": ws, "pid": pid, "bob": bob["id"], "cy": cy["id"]}


def test_member_lists_hide_the_configured_addresses_and_give_copies(run, team):
    code = script(
        f"""
        members = qvsync.get_workspace_members({team["ws"]!r})
        print([(m.email, m.pending, m.access_level.name) for m in members])
        first = members[0]
        members.extend(list(members))
        members.extend(list(members))
        print(first.email, first.profile.firstname, members[-1].email, len(members))
        print_errors(lambda: setattr(first, "email", "x"))
        """
    )
    out = run(code, qv_email="ada@example.com", check=False)
    assert out.stdout.splitlines()[1:3] == [
        "[('ada@example.com', False, 'Admin'), ('bob@example.com', False, 'NoAccess'), ('cy@example.com', True, 'Member')]",
        f"ada@example.com Ada {'cy@example.com'} 12",
    ]
    assert "AttributeError" in out.stderr

    os.environ["QV_HIDDEN_MEMBER_EMAILS"] = "bob@example.com,nobody@example.com"
    try:
        out = run(script(f"""
            print([m.email for m in qvsync.get_workspace_members({team["ws"]!r})])
            print([m.email for m in qvsync.get_project_members({team["ws"]!r}, {team["pid"]!r})])
            """), qv_email="ada@example.com")
    finally:
        del os.environ["QV_HIDDEN_MEMBER_EMAILS"]
    assert out.stdout.splitlines()[1:] == ["['ada@example.com', 'cy@example.com']", "['ada@example.com']"]


def invites(home):
    with sqlite3.connect(home / "tolmare" / "state.db") as db:
        return db.execute("SELECT u.email, i.message FROM invites AS i JOIN users AS u ON u.id = i.user_id").fetchall()


def test_add_user_to_project_inviting_when_needed_and_remove(run, team, home):
    out = run(
        script(
            f"""
            ws, pid = {team["ws"]!r}, {team["pid"]!r}
            A = qvsync.AccessLevel
            qvsync.add_user_to_project(ws, pid, "a script", "bob@example.com", A.Guest)
            qvsync.add_user_to_project(ws, pid, "a script", "cy@example.com", A.Admin)
            qvsync.add_user_to_project(ws, pid, "a script", "new@example.com", A.NoAccess)
            print([(m.email, m.access_level.name) for m in qvsync.get_project_members(ws, pid)])
            print([(m.email, m.pending, m.access_level.name) for m in qvsync.get_workspace_members(ws)][-1])
            print_errors(
                lambda: qvsync.add_user_to_project("elsewhere", pid, "s", "bob@example.com", A.Member),
                lambda: qvsync.add_user_to_project(ws, pid, "s", "not-an-address", A.Member),
                lambda: qvsync.remove_user_from_project(ws, "no-such-project", {team["bob"]!r}),
            )
            qvsync.remove_user_from_project(ws, pid, {team["bob"]!r})
            print([m.email for m in qvsync.get_project_members(ws, pid)])
            qvsync.remove_user_from_workspace(ws, {team["cy"]!r})
            print([m.email for m in qvsync.get_workspace_members(ws)], [m.email for m in qvsync.get_project_members(ws, pid)])
            """
        ),
        qv_email="ada@example.com",
    ).stdout.splitlines()
    assert out[1:] == [
        "[('ada@example.com', 'Admin'), ('bob@example.com', 'Guest'), ('cy@example.com', 'Admin'), "
        "('new@example.com', 'NoAccess')]",
        "('new@example.com', True, 'Member')",
        "raised: Workspace not found",
        "raised: invalid argument",
        "raised: not found",
        "['ada@example.com', 'cy@example.com', 'new@example.com']",
        "['ada@example.com', 'bob@example.com', 'new@example.com'] ['ada@example.com', 'new@example.com']",
    ]
    # Only the unknown address was invited, at the member level, with the message of the workspace.
    assert invites(home) == [("new@example.com", "a script;Studio")]


def test_only_owners_and_admins_change_members(run, control, team):
    carl = control.add_user("carl@example.com")
    control.add_workspace_member(team["ws"], carl["id"], 64)
    out = run(
        script(
            f"""
            ws, pid = {team["ws"]!r}, {team["pid"]!r}
            print_errors(
                lambda: qvsync.add_user_to_project(ws, pid, "s", "bob@example.com", qvsync.AccessLevel.Admin),
                lambda: qvsync.add_user_to_project(ws, pid, "s", "someone@example.com", qvsync.AccessLevel.Admin),
                lambda: qvsync.remove_user_from_workspace(ws, {team["bob"]!r}),
            )
            print(len(qvsync.get_workspace_members(ws)))
            """
        ),
        qv_email="carl@example.com",
    ).stdout.splitlines()
    assert out[1:] == ["raised: permission denied"] * 3 + ["4"]


def test_argument_forms(run, team):
    out = run(
        script(
            f"""
            for call in (lambda: qvsync.get_project_members(workspace_id="w", project_id="p"),
                         lambda: qvsync.remove_user_from_workspace("w"),
                         lambda: qvsync.WorkspaceMember(),
                         lambda: qvsync.UserProfile(),
                         lambda: qvsync.add_user_to_project({team["ws"]!r}, {team["pid"]!r}, "s", "b@x", None)):
                try:
                    call()
                except TypeError as e:
                    print("TypeError")
            """
        ),
        qv_email="ada@example.com",
    ).stdout.splitlines()
    assert out == ["TypeError"] * 5  # refused before the API object is made
