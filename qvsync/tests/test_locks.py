"""Locks of a project's files and folders, and commit trailers, on a real
store and real folders in a temporary home."""

import os
import sqlite3
import textwrap

import pytest


def script(body):
    # No daemon: these calls only reach the store.
    return 'qvsync.configure_daemon("", "")\n' + textwrap.dedent(body)


@pytest.fixture
def film(control, home):
    """Ada's project "Film" with a folder; bob is another user."""
    ada = control.add_user("ada@example.com")
    bob = control.add_user("bob@example.com")
    ws = control.add_workspace("Studio")
    root = home / "film"
    pid = control.add_project(ws, "Film", str(root))
    control.add_workspace_member(ws, ada["id"], 64, False)
    (root / "shots").mkdir()
    (root / "here.txt").write_text("x")
    os.symlink(root / "here.txt", root / "link-ok")
    os.symlink(root / "gone.txt", root / "link-dangling")
    return {"ws": ws, "pid": pid, "root": root, "ada": ada["id"], "bob": bob["id"]}


def seed_locks(control, film):
    root, ada, bob = film["root"], film["ada"], film["bob"]
    table = [  # (name, folder, owner, kept without `all`)
        ("here.txt", False, bob, True),          # another's lock on an existing file
        ("missing.txt", False, bob, False),      # another's lock on a missing file
        ("mine-missing.txt", False, ada, True),  # the user's own lock: the disk is not asked
        ("shots", True, bob, True),              # a folder counts like a file
        ("link-ok", False, bob, True),           # a link counts by its target
        ("link-dangling", False, bob, False),
        ("here.txt/below", False, bob, False),   # through a file: absent
        ("anon.txt", False, "", False),          # no owner, missing
    ]
    for name, folder, owner, _ in table:
        control.add_lock(str(root / name), folder=folder, owner_id=owner, description=name,
                         metadata={"by": owner})
    return table


def test_get_locks_keeps_own_locks_and_locks_on_local_entries(run, control, film):
    table = seed_locks(control, film)
    code = script(
        f"""
        project = qvsync.get_project({str(film["root"])!r})   # found by its folder: no account needed
        for lock in qvsync.get_locks({film["ws"]!r}, project):
            print(lock.description)
        print(len(qvsync.get_locks({film["ws"]!r}, project, all=True)))
        """
    )
    expected = [name for name, _, _, kept in table if kept]
    assert run(code, qv_email="ada@example.com").stdout.splitlines()[1:] == expected + [str(len(table))]
    # Without a user id, only locks with an empty owner count as one's own.
    without_user = [name for name, _, owner, kept in table if (kept and owner != film["ada"]) or owner == ""]
    assert run(code).stdout.splitlines()[1:] == without_user + [str(len(table))]


def test_a_lock_without_a_local_path_is_left_out_also_when_owned(run, control, film, home):
    control.add_lock(str(film["root"] / "mine.txt"), owner_id=film["ada"])
    with sqlite3.connect(home / "tolmare" / "state.db") as db:
        db.execute("UPDATE projects SET path = NULL WHERE id = ?", (film["pid"],))
    out = run(
        script(
            f"""
            project = qvsync.get_project_by_id({film["pid"]!r}, {film["ws"]!r})
            print(project.path, qvsync.get_locks({film["ws"]!r}, project))
            print([(l.path, l.owner_id == {film["ada"]!r}) for l in qvsync.get_locks({film["ws"]!r}, project, True)])
            """
        ),
        qv_email="ada@example.com",
    ).stdout.splitlines()
    assert out[1:] == ["None []", "[(None, True)]"]


def test_lock_record(run, control, film):
    control.add_lock(str(film["root"] / "shots"), folder=True, owner_id=film["ada"], metadata={"k": "v"})
    out = run(
        script(
            f"""
            project = qvsync.get_project_by_id({film["pid"]!r}, {film["ws"]!r})
            lock = qvsync.get_locks({film["ws"]!r}, project)[0]
            print(lock.type == qvsync.ObjectType.Folder, lock.project_id == project.id,
                  lock.workspace_id == project.workspace_id, lock.path == project.path + "/shots")
            d = lock.metadata
            d["k"] = "changed"
            print(lock.metadata, lock.description)
            lock.metadata = {{"n": "1"}}
            lock.description = "why"
            print(lock.metadata, lock.description)
            lock.description = None
            print(lock.description)
            for name in ("project_id", "workspace_id", "owner_id", "path", "type"):
                try:
                    setattr(lock, name, None)
                except AttributeError:
                    print("read-only", name)
            fresh = qvsync.Lock()
            print(repr((fresh.project_id, fresh.path, fresh.description, fresh.metadata)), fresh.type)
            try:
                qvsync.get_locks({film["ws"]!r}, None)
            except TypeError:
                print("None refused")
            """
        ),
        qv_email="ada@example.com",
    ).stdout.splitlines()
    assert out[1:] == [
        "True True True True",
        "{'k': 'v'} None",
        "{'n': '1'} why",
        "None",
    ] + [f"read-only {n}" for n in ("project_id", "workspace_id", "owner_id", "path", "type")] + [
        "('', None, None, {}) ObjectType.File",
        "None refused",
    ]


def test_commit_trailer_lifecycle(run, film):
    out = run(
        script(
            f"""
            ws, pid = {film["ws"]!r}, {film["pid"]!r}
            issue = qvsync.LinkedIssue()
            issue.integration_tag, issue.issue_key, issue.issue_id = "tracker", "FILM-1", "1001"
            issue.issue_url, issue.issue_name, issue.issue_type = "https://t/FILM-1", "Fix the sky", "bug"
            issue.provider_data = {{"team": "sky"}}
            t = qvsync.create_commit_trailer(ws, pid, issue)
            got = qvsync.get_commit_trailer(ws, pid, t.id)
            li = got.props.linked_issue
            print(got.project_id == pid, li.issue_key, li.issue_name, li.provider_data)
            d = li.provider_data
            d["team"] = "changed"
            li.issue_name = "Fix the sea"                  # changes the Python object only
            print(got.props.linked_issue.issue_name, got.props.linked_issue.provider_data,
                  qvsync.get_commit_trailer(ws, pid, t.id).props.linked_issue.issue_name)
            qvsync.update_commit_trailer(ws, t.id, li)
            print(qvsync.get_commit_trailer(ws, pid, t.id).props.linked_issue.issue_name)
            empty = qvsync.create_commit_trailer(ws, pid, qvsync.LinkedIssue())
            print([x.id == y for x, y in zip(qvsync.get_commit_trailers(ws, pid, [empty.id, "unknown", t.id]),
                                              [empty.id, t.id])])
            print(qvsync.get_commit_trailers(ws, pid, []), qvsync.get_commit_trailer(ws, pid, "unknown"))
            props = qvsync.CommitTrailerProps()
            print(props.linked_issue)
            props.linked_issue = issue
            issue.issue_key = "other"                      # the props hold a copy
            print(props.linked_issue.issue_key)
            props.linked_issue = None
            print(props.linked_issue)
            for name in ("id", "project_id", "props"):
                try:
                    setattr(t, name, None)
                except AttributeError:
                    print("read-only", name)
            qvsync.delete_commit_trailer(ws, t.id)
            print(qvsync.get_commit_trailer(ws, pid, t.id))
            print_errors(lambda: qvsync.delete_commit_trailer(ws, t.id),
                         lambda: qvsync.update_commit_trailer(ws, t.id, issue),
                         lambda: qvsync.create_commit_trailer(ws, "no-such-project", issue),
                         lambda: qvsync.get_commit_trailer("other-workspace", pid, empty.id) or print("None"))
            for call in (lambda: qvsync.create_commit_trailer(ws, pid, None),
                         lambda: qvsync.get_commit_trailers(ws, pid, "abc")):
                try:
                    call()
                except TypeError:
                    print("TypeError")
            """
        )
    ).stdout.splitlines()
    assert out[1:] == [
        "True FILM-1 Fix the sky {'team': 'sky'}",
        "Fix the sea {'team': 'sky'} Fix the sky",
        "Fix the sea",
        "[True, True]",
        "[] None",
        "None",
        "FILM-1",
        "None",
        "read-only id",
        "read-only project_id",
        "read-only props",
        "None",
        "raised: not found",
        "raised: not found",
        "raised: not found",
        "None",
        "TypeError",
        "TypeError",
    ]


def test_a_linked_issue_read_before_its_owner_lets_go_stays_usable(run):
    # Each case reads the issue, has its owner drop or replace it (or go
    # away), then writes long texts through what it read: that must neither
    # crash nor reach an owner that no longer holds it.
    out = run(
        """
        def issue(key):
            li = qvsync.LinkedIssue()
            li.issue_key, li.provider_data = key * 40, {"k": key * 40}
            return li

        def props_of(li):
            p = qvsync.CommitTrailerProps()
            p.linked_issue = li
            return p

        p = props_of(issue("a")); view = p.linked_issue
        p.linked_issue = None
        view.issue_key, view.provider_data = "b" * 400, {"x": "y" * 400}
        print("cleared", p.linked_issue, view.issue_key[:1], len(view.issue_key))

        p = props_of(issue("a")); view = p.linked_issue
        p.linked_issue = issue("c")
        view.issue_key = "d" * 400
        print("replaced", p.linked_issue.issue_key[:1])

        p = props_of(issue("a")); view = p.linked_issue
        del p
        view.issue_key = "e" * 400
        print("owner gone", view.issue_key[:1])

        t = qvsync.CommitTrailer(); t.props.linked_issue = issue("a")
        view = t.props.linked_issue
        t.props.linked_issue = None
        view.issue_name = "f" * 400
        print("trailer cleared", t.props.linked_issue, view.issue_name[:1])
        """
    ).stdout.splitlines()
    assert out == ["cleared None b 400", "replaced d", "owner gone e", "trailer cleared None f"]
