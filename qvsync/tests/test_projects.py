"""Projects, users and the small value classes, on real folders in a
temporary home. Every script runs in a fresh interpreter."""

import os
import sqlite3

import pytest


@pytest.fixture
def ada(control):
    user = control.add_user("ada@example.com", "Ada", "Lovelace", "ada", "https://pics/ada.png")
    return user


def test_project_lifecycle(run, ada, home):
    proc = run(
        f"""
        import os
        qvsync.configure_daemon("", "")
        root = {str(home / "film")!r}
        p = qvsync.create_project(root + "/./", "Film")
        marker = os.path.join(root, ".qv", "project.json")
        print(p.name, p.path == root, p.workspace_id == {ada["userspace_id"]!r}, os.path.isfile(marker))
        os.makedirs(os.path.join(root, "shots", "010"))
        print(qvsync.get_project(os.path.join(root, "shots", "010", "a.blend")).id == p.id)
        print(qvsync.is_project(root), qvsync.is_project(root + "/shots"), qvsync.is_project(root + "/shots", True))
        print([x.id for x in qvsync.get_projects(p.workspace_id)] == [p.id])
        p.update_metadata({{"client": "Quorvane"}})
        print(p.get_metadata(), qvsync.get_project_by_id(p.id, p.workspace_id).get_metadata())
        print_errors(lambda: qvsync.create_project(root, "Again"),
                     lambda: qvsync.get_project_by_id("no-such-id", p.workspace_id),
                     lambda: qvsync.create_project(marker, "In a file"),
                     lambda: qvsync.create_project(root + "2", ""))
        print(qvsync.get_project("/"), qvsync.is_project(""))
        qvsync.remove_project(p)
        print(qvsync.get_project(root), os.path.exists(marker), os.path.isdir(root), qvsync.get_projects(p.workspace_id))
        print_errors(lambda: qvsync.remove_project(p))
        """,
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "Film True True True",
        "True",
        "True False True",
        "True",
        "{'client': 'Quorvane'} {'client': 'Quorvane'}",
        "raised: already exists",
        "raised: not found",
        "raised: not a folder",
        "raised: invalid argument",
        "None False",
        "None False True []",
        "raised: not found",
    ]


def test_archived_projects_only_when_asked_in_the_librarys_order(run, control, ada, home):
    ws = ada["userspace_id"]
    ids = [
        control.add_project(ws, "A", str(home / "a")),
        control.add_project(ws, "B", str(home / "b"), archived=True),
        control.add_project(ws, "C"),
    ]
    proc = run(
        f"""
        qvsync.configure_daemon("", "")
        print([p.name for p in qvsync.get_projects({ws!r})])
        print([p.name for p in qvsync.get_projects({ws!r}, include_archived=True)])
        print([p.archived for p in qvsync.get_projects({ws!r}, True)])
        """,
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["['A', 'C']", "['A', 'B', 'C']", "[False, True, False]"]
    assert len(set(ids)) == 3


def test_project_file_marks_a_folder_and_force_replaces_it(run, control, ada, home):
    ws = ada["userspace_id"]
    pid = control.add_project(ws, "Seeded")
    (home / "elsewhere").mkdir()
    proc = run(
        f"""
        qvsync.configure_daemon("", "")
        path = {str(home / "elsewhere")!r}
        qvsync.create_project_file(path, {pid!r}, {ws!r})
        print(qvsync.get_project(path + "/x.blend").id == {pid!r}, qvsync.get_project(path).path == path)
        for force in (False, True):
            try:
                qvsync.create_project_file(path, {pid!r}, {ws!r}, force)
                print("written")
            except qvsync.SyncError as e:
                print("raised:", e)
        """,
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["True True", "raised: already exists", "written"]


def test_project_repr_and_default():
    import qvsync

    assert repr(qvsync.Project()) == "qvsync.Project(id='' workspace_id= name='', description='None')"
    assert qvsync.Project().path is None and qvsync.Project().get_metadata() == {}
    with pytest.raises(TypeError):
        qvsync.remove_project(None)


def test_users_of_a_workspace_and_of_a_project(run, control, ada, home):
    ws = ada["userspace_id"]
    bob = control.add_user("bob@example.com", "", "Builder", "bobby")
    cy = control.add_user("cy@example.com", "Cy", "")
    dee = control.add_user("dee@example.com")
    for user, pending in ((ada, False), (bob, False), (cy, True), (dee, False)):
        control.add_workspace_member(ws, user["id"], 64, pending)
    proc = run(
        f"""
        qvsync.configure_daemon("", "")
        for u in qvsync.get_users({ws!r}):
            print(repr(u.name), u.email, u.picture_url)
        team = qvsync.create_project({str(home / "team")!r}, "Team", auto_invite_all=True)
        solo = qvsync.create_project({str(home / "solo")!r}, "Solo")
        print([u.email for u in qvsync.get_users({ws!r}, team)])
        print([u.email for u in qvsync.get_users({ws!r}, solo)])
        u = qvsync.get_users({ws!r})[0]
        u.name = "changed"
        print(qvsync.get_users({ws!r})[0].name, qvsync.User().id == "")
        print_errors(lambda: qvsync.get_users("no-such-workspace"), lambda: qvsync.get_users({ws!r}, qvsync.Project()))
        """,
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "'Ada Lovelace' ada@example.com https://pics/ada.png",
        "'bobby' bob@example.com ",
        "'Cy ' cy@example.com ",
        "'dee@example.com' dee@example.com ",
        "['ada@example.com', 'bob@example.com', 'cy@example.com', 'dee@example.com']",
        "['ada@example.com']",
        "Ada Lovelace True",
        "raised: No Members Found",
        "raised: No Project Found",
    ]


def test_api_version_and_icon():
    import qvsync

    v = qvsync.get_api_version()
    assert v is not qvsync.get_api_version() and v == qvsync.ApiVersion(1, 39, 0)
    assert repr(v) == "1.39.0" and repr(qvsync.ApiVersion("1.0.2")) == "1.0.2"
    assert qvsync.ApiVersion("1.0.2") < v <= qvsync.ApiVersion(major=1, minor=39, patch=0) < qvsync.ApiVersion("2")
    assert (v == "1.39.0") is False and v != "1.39.0"
    with pytest.raises(TypeError):
        hash(v)
    with pytest.raises(TypeError):
        v < "2.0.0"

    icon = qvsync.Icon("qrc:/icons/multimedia/old video camera.svg", "green")
    assert icon.path == ":/icons/multimedia/old video camera.svg" and icon.color == "green"
    assert repr(icon) == ":/icons/multimedia/old video camera.svg: green"
    # Only a leading "qrc" before ":" is a resource scheme; elsewhere it stays.
    icon.path = "/icons/qrc/qrc:file.svg"
    icon.color = "qrc"
    assert (icon.path, icon.color) == ("/icons/qrc/qrc:file.svg", "qrc")
    icon.path = None
    assert icon.path is None and repr(icon) == "qrc"
    assert repr(qvsync.Icon()) == "" and qvsync.Icon().color is None
    assert repr(qvsync.Icon("a.svg")) == "a.svg"


def test_import_local_loads_from_the_starting_folder_and_reloads_a_changed_file(run, home):
    lib = home / "lib"
    lib.mkdir()
    (lib / "helper_mod.py").write_text("VALUE = 1\n")
    proc = run(
        f"""
        import os, sys
        os.chdir({str(home)!r})  # a script given with -c starts from the working folder
        first = qvsync.import_local("lib/helper_mod", False)
        print(first.VALUE, sys.path[0])
        with open("lib/helper_mod.py", "w") as f:
            f.write("VALUE = 2\\n")
        print(qvsync.import_local("lib/helper_mod", False).VALUE)
        print(qvsync.import_local("lib/helper_mod", True).VALUE, sys.path[:3].count("lib"))
        print(qvsync.import_local({str(lib / "helper_mod")!r}, False) is first, sys.path[0])
        """
    )
    assert proc.stdout.splitlines() == ["1 lib", "1", "2 3", f"True {lib}"]


def test_the_root_folder_and_the_library_home_are_refused_as_project_folders(run, home):
    # The library's home lies two folders down here, so that the folders
    # above it are ours to try.
    above = home / "above"
    lib = above / "lib"
    lib.mkdir(parents=True)
    (home / "link-above").symlink_to(above)
    (home / "link-root").symlink_to("/")
    places = ["/", "//", str(lib), str(lib) + "/", str(lib / "projects" / ".."), str(above), str(home / "link-above"),
              str(home / "link-root")]
    proc = run(
        f"""
        import os
        os.environ["TOLMARE_HOME"] = {str(lib)!r}
        import tolmare_control as control
        ws = control.add_user("ada@example.com")["userspace_id"]
        qvsync.configure_daemon("", "")
        p = qvsync.create_project({str(lib / "projects" / "film")!r}, "Film")   # inside the home
        data = qvsync.export_project(p)
        for place in {places!r}:
            print_errors(lambda: qvsync.create_project(place, "X"),
                         lambda: qvsync.import_project(data, place, ws),
                         lambda: qvsync.create_project_file(place, p.id, ws, True))
        """,
        qv_email="ada@example.com",
    )
    refused = "raised: a project cannot be made in the root folder, the library's home or a folder above it"
    assert proc.stdout.splitlines()[1:] == [refused] * (3 * len(places))
    for folder in ("/", lib, above, home):
        assert not os.path.exists(os.path.join(folder, ".qv"))


# (account, its membership of the workspace: level and pending, or None for
# none) -> what every project call of the workspace answers
MEMBERSHIP_CASES = [
    ("ada@example.com", (4, False), "raised: permission denied"),    # NoAccess
    ("ada@example.com", (2, True), "raised: permission denied"),     # invited, not yet a member
    ("ada@example.com", None, "raised: permission denied"),
    (None, None, "raised: no authenticated user"),
    ("nobody@example.com", None, "raised: no authenticated user"),   # an account the service does not know
    ("ada@example.com", (2, False), "ok"),                           # a Member
]


@pytest.mark.parametrize("account, membership, answer", MEMBERSHIP_CASES,
                         ids=["no-access", "pending", "not-a-member", "signed-out", "unknown-account", "member"])
def test_project_calls_need_a_member_of_the_workspace(run, control, ada, home, account, membership, answer):
    ws = control.add_workspace("Studio")
    pid = control.add_project(ws, "Film", str(home / "film"))
    if membership:
        level, pending = membership
        library_levels = [0, 32, 64, 96, 65535]
        control.add_workspace_member(ws, ada["id"], library_levels[level], pending)
    (home / "elsewhere").mkdir()
    proc = run(
        f"""
        import os
        qvsync.configure_daemon("", "")
        ws, pid, home = {ws!r}, {pid!r}, {str(home)!r}
        p = qvsync.get_project(home + "/film")      # by its folder: no membership needed
        calls = [lambda: qvsync.create_project(home + "/new", "New", ws),
                 lambda: qvsync.get_projects(ws),
                 lambda: qvsync.get_project_by_id(pid, ws),
                 lambda: qvsync.create_project_file(home + "/elsewhere", pid, ws, True),
                 lambda: p.update_metadata({{"client": "ACME"}}),
                 lambda: qvsync.remove_project(p)]
        for call in calls:
            try:
                call()
                print("ok")
            except qvsync.SyncError as e:
                print("raised:", e)
        """,
        qv_email=account,
    )
    assert proc.stdout.splitlines()[1:] == [answer] * 6
    if answer != "ok":
        # Nothing was changed.
        assert not (home / "new").exists() and not (home / "elsewhere" / ".qv").exists()
        assert (home / "film" / ".qv" / "project.json").exists()
        with sqlite3.connect(home / "tolmare" / "state.db") as db:
            assert db.execute("SELECT name, metadata FROM projects").fetchall() == [("Film", "{}")]
