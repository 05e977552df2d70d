"""Files and folders: ids both ways, folder icons, copies and renames with
what the library keeps of them, template copies, versions, and the
interpreter lock around copies. Real folders in a temporary home; every
script runs in a fresh interpreter."""

import os
import sqlite3
import subprocess
import sys

import pytest

from conftest import CONTROL_DIR, MODULE_DIR, OK_LINE


def script(body):
    return "import os, tolmare_control as control\nqvsync.configure_daemon('', '')\n" + body


def test_ids_map_both_ways_and_survive_renames(run, project):
    proc = run(
        script(
            f"""
root = {str(project)!r}
a = root + "/shots/a.blend"
fid = qvsync.get_file_id(a)
folder = qvsync.get_folder_id(root + "/shots")
print(len(fid), fid == qvsync.get_file_id(root + "/shots/../shots/a.blend"), fid != folder)
print(qvsync.get_file_by_id(fid) == a, qvsync.get_folder_by_id(folder) == root + "/shots")
qvsync.rename_file(a, root + "/shots/b.blend")
print(qvsync.get_file_id(root + "/shots/b.blend") == fid, qvsync.get_file_by_id(fid) == root + "/shots/b.blend")
qvsync.rename_folder(root + "/shots", root + "/seq")
project = qvsync.get_project(root)
print(qvsync.get_file_by_id(fid, project) == root + "/seq/b.blend", qvsync.get_folder_by_id(id=folder, project=project) == root + "/seq")
print_errors(lambda: qvsync.get_file_by_id(folder),          # a folder's id is no file's
             lambda: qvsync.get_folder_id(root + "/seq/b.blend"),
             lambda: qvsync.get_file_id(root + "/nothing"),
             lambda: qvsync.get_file_id("/"),
             lambda: qvsync.rename_file(root + "/seq/b.blend", root + "/seq/b.blend"))
"""
        ),
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "36 True True",
        "True True",
        "True True",
        "True True",
        "raised: not found",
        "raised: not a folder",
        "raised: not found",
        "raised: not a file",
        "raised: already exists",
    ]


def test_folder_icons(run, project):
    proc = run(
        script(
            f"""
shots = {str(project / "shots")!r}
print(qvsync.get_folder_icon(shots))
qvsync.set_folder_icon(shots, qvsync.Icon("qrc:/icons/cam.svg", "green"))
icon = qvsync.get_folder_icon(folder_path=shots)
print(icon.path, icon.color)
qvsync.set_folder_icon(shots, None)
print(qvsync.get_folder_icon(shots))
print_errors(lambda: qvsync.set_folder_icon(shots + "/a.blend", qvsync.Icon("x")))
"""
        )
    )
    assert proc.stdout.splitlines()[1:] == ["None", ":/icons/cam.svg green", "None", "raised: not a folder"]


def test_copies_carry_what_the_library_keeps(run, project, control):
    proc = run(
        script(
            f"""
root = {str(project)!r}
a = root + "/shots/a.blend"
qvsync.comment_file(a, "first")
qvsync.comment_file(a, None)
qvsync.set_folder_icon(root + "/shots", qvsync.Icon("qrc:/i.svg", "red"))
qvsync.toggle_version_control(root + "/shots", True)
qvsync.copy_file(a, root + "/b.blend")
print(control.comments(root + "/b.blend"), qvsync.get_file_id(root + "/b.blend") != qvsync.get_file_id(a))
qvsync.copy_folder(root + "/shots", root + "/shots2")
print(control.comments(root + "/shots2/a.blend"), qvsync.get_folder_icon(root + "/shots2").color,
      control.version_controlled(root + "/shots2"))
open(root + "/c.blend", "w").write("c")
print_errors(lambda: qvsync.copy_file(root + "/c.blend", root + "/b.blend"),
             lambda: qvsync.copy_folder(root + "/shots", root + "/shots2"),
             lambda: qvsync.copy_folder(root + "/shots", root + "/shots/inner"),
             lambda: qvsync.copy_file(root + "/c.blend", root + "/no-folder/c.blend"))
qvsync.copy_file(root + "/c.blend", root + "/b.blend", True)
print(open(root + "/b.blend").read(), control.comments(root + "/b.blend"))
"""
        ),
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "['first', None] True",
        "['first', None] red True",
        "raised: already exists",
        "raised: already exists",
        "raised: invalid argument",
        "raised: not found",
        # An unregistered source carries nothing: the target keeps its own.
        "c ['first', None]",
    ]


def test_template_copies_resolve_variables_in_every_name(run, project, home):
    template = home / "tpl" / "[client]"
    (template / "[project]_shots").mkdir(parents=True)
    (template / "[project]_shots" / "[project].blend").write_text("t")
    proc = run(
        script(
            f"""
v = {{"[project]": "Commercial", "[client]": "Quorvane"}}
root = {str(project)!r}
print(qvsync.resolve_variables("C:/Projects/[client]_[project]", v), qvsync.resolve_variables("[x]{{project}}", {{}}))
made = qvsync.copy_from_template({str(template)!r}, root + "/[client]", v)
print(made == root + "/Quorvane", sorted(os.listdir(made)), os.listdir(made + "/Commercial_shots"))
os.mkdir(root + "/jobs")
made = qvsync.copy_from_template({str(template)!r}, root + "/jobs", v, skip_root=False)
print(made == root + "/jobs/Quorvane", os.path.isfile(made + "/Commercial_shots/Commercial.blend"))
for call in (lambda: qvsync.copy_from_template({str(template)!r}, root + "/[client]", v),
             lambda: qvsync.copy_from_template({str(template)!r}, root + "/bad", {{"[project]": "../up"}}),
             lambda: qvsync.copy_from_template({str(template)!r}, root + "/v", {{"[project]": 1}})):
    try:
        call()
    except (qvsync.SyncError, TypeError) as e:
        print(type(e).__name__, str(e).splitlines()[0][:40])
print(os.path.exists(root + "/bad"), os.path.exists(root + "/v"))
"""
        )
    )
    assert proc.stdout.splitlines()[1:] == [
        "C:/Projects/Quorvane_Commercial [x]{project}",
        "True ['Commercial_shots'] ['Commercial.blend']",
        "True True",
        "SyncError already exists",
        "SyncError invalid argument",
        "TypeError copy_from_template(): incompatible funct",
        "False False",
    ]


@pytest.mark.parametrize(
    "existing, asked, expected",
    [
        (["monkey_v001.blend"], "monkey_v001.blend", "monkey_v002.blend"),
        (["shot_v009.blend"], "shot_v009.blend", "shot_v010.blend"),
        (["shot_v999.blend"], "shot_v999.blend", "shot_v1000.blend"),
        (["take3_final.ma"], "take3_final.ma", "take4_final.ma"),
        (["plain.txt"], "plain.txt", "plain_v001.txt"),
        (["a_v1.blend", "a_v2.blend"], "a_v1.blend", "a_v3.blend"),  # taken names are passed over
        ([".hidden"], ".hidden", ".hidden_v001"),
    ],
)
def test_next_version_names(run, project, existing, asked, expected):
    for name in existing:
        (project / name).write_text(name)
    proc = run(
        script(
            f"""
root = {str(project)!r}
print(os.path.basename(qvsync.get_next_version_path(root + "/" + {asked!r})))
"""
        )
    )
    assert proc.stdout.splitlines()[1:] == [expected]


def test_create_next_version_copies_the_file_with_its_comments(run, project, control):
    proc = run(
        script(
            f"""
root = {str(project)!r}
open(root + "/monkey_v001.blend", "w").write("v1")
qvsync.comment_file(root + "/monkey_v001.blend", "ok")
made = qvsync.create_next_version(root + "/monkey_v001.blend")
print(made == root + "/monkey_v002.blend", open(made).read(), control.comments(made))
print_errors(lambda: qvsync.create_next_version(root + "/none_v001.blend"),
             lambda: qvsync.toggle_version_control(made, True))
"""
        ),
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["True v1 ['ok']", "raised: not found", "raised: not a folder"]


def test_a_comment_needs_a_signed_in_account(run, project):
    proc = run(
        script(
            f"""
print_errors(lambda: qvsync.comment_file({str(project / "shots" / "a.blend")!r}, "x"))
"""
        )
    )
    assert proc.stdout.splitlines()[1:] == ["raised: no authenticated user"]


def test_a_held_copy_leaves_other_threads_free_to_call_the_module(run, project):
    proc = run(
        script(
            f"""
import threading
root = {str(project)!r}
control.hold("CopyService::copyFile")
copy = threading.Thread(target=qvsync.copy_file, args=(root + "/shots/a.blend", root + "/b.blend"))
copy.start()
print(control.wait_held("CopyService::copyFile"))
# The copy waits at its gate without the interpreter lock: this thread calls on.
print(len(qvsync.get_file_id(root + "/shots/a.blend")), os.path.exists(root + "/b.blend"))
control.release("CopyService::copyFile")
copy.join()
print(os.path.exists(root + "/b.blend"))
"""
        )
    )
    assert proc.stdout.splitlines()[1:] == ["True", "36 False", "True"]


def test_a_thread_waiting_for_the_api_object_lets_other_threads_run(run, fake_daemon, home):
    # The daemon's start blocks until the test lets it answer; meanwhile a
    # thread that holds the interpreter lock asks for the API object.
    ready, go = home / "ready", home / "go"
    fake_daemon.install(f"echo started > '{ready}'\nread line < '{go}'\necho '{OK_LINE}'\n")
    (home / "shots").mkdir()
    (home / "shots" / "a").write_text("a")
    proc = run(
        f"""
import os, threading
os.mkfifo({str(ready)!r})
os.mkfifo({str(go)!r})
# Starts the API object with the interpreter lock released.
copy = threading.Thread(target=lambda: qvsync.copy_file({str(home / "shots" / "a")!r}, {str(home / "shots" / "b")!r}))
copy.start()
print(open({str(ready)!r}).read().strip())
# Waits for the start running in the copy's thread.
asking = threading.Thread(target=lambda: print(qvsync.get_client_name()))
asking.start()
asking.join(0.2)
print(asking.is_alive())
# Only runs when the asking thread waits without the interpreter lock.
with open({str(go)!r}, "w") as f:
    f.write("go\\n")
copy.join()
asking.join()
print(os.path.exists({str(home / "shots" / "b")!r}))
"""
    )
    lines = proc.stdout.splitlines()
    assert lines[0] == f"Daemon path: {fake_daemon.path}"
    assert lines[1:] == ["started", "True", "Unknown Client", "True"]


def _snapshot(path):
    """What stands at `path`: None, a file's text, or a folder's entries."""
    if not os.path.lexists(path):
        return None
    if os.path.isfile(path):
        return open(path).read()
    entries = {}
    for folder, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(folder, name)
            entries[os.path.relpath(full, path)] = open(full).read() if os.path.isfile(full) else "folder"
    return entries


# (the call, run in a folder of its own holding src/ (with x.txt and y.txt)
# and b.txt; what stands at the target before it) -> the store refuses its
# part, and the target is as it was before
UNDO_CASES = [
    ("qvsync.copy_file(here + '/b.txt', here + '/z.txt')", None),
    ("qvsync.copy_file(here + '/b.txt', here + '/z.txt', True)", "old z"),
    ("qvsync.copy_folder(here + '/src', here + '/dst')", None),
    ("qvsync.copy_folder(here + '/src', here + '/dst', True)", {"x.txt": "old x", "keep.txt": "kept"}),
    ("qvsync.copy_from_template(here + '/src', here + '/dst')", None),
]


def test_a_copy_the_store_cannot_follow_is_taken_back_on_disk(project, home):
    targets = []
    for i, (call, before) in enumerate(UNDO_CASES):
        here = project / f"case{i}"
        (here / "src").mkdir(parents=True)
        (here / "src" / "x.txt").write_text("new x")
        (here / "src" / "y.txt").write_text("new y")
        (here / "b.txt").write_text("new b")
        target = here / ("dst" if "dst" in call else "z.txt")
        if isinstance(before, str):
            target.write_text(before)
        elif before:
            target.mkdir()
            for name, text in before.items():
                (target / name).write_text(text)
        targets.append((target, _snapshot(target)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(MODULE_DIR), str(CONTROL_DIR)]), TOLMARE_HOME=str(home))
    env.pop("QV_EMAIL", None)
    # Another connection holds the store's write lock for as long as the
    # copies run; each waits for it in its own process, all at once.
    db = sqlite3.connect(home / "tolmare" / "state.db", isolation_level=None)
    db.execute("BEGIN IMMEDIATE")
    try:
        procs = [
            subprocess.Popen([sys.executable, "-c", "import qvsync\nqvsync.configure_daemon('', '')\n"
                              f"here = {str(project / f'case{i}')!r}\n"
                              f"try:\n    {call}\nexcept qvsync.SyncError as e:\n    print('raised:', e)\n"],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for i, (call, _) in enumerate(UNDO_CASES)
        ]
        # The limit only keeps a hang from stalling the suite.
        outputs = [p.communicate(timeout=120) for p in procs]
    finally:
        db.execute("ROLLBACK")
        db.close()
    for (out, err), (target, before) in zip(outputs, targets):
        assert out.splitlines()[1:] == ["raised: The library's store is busy: another process or thread kept it "
                                        "locked for longer than a call waits; try again"], err
        assert _snapshot(target) == before
        assert not [n for n in os.listdir(target.parent) if n.endswith((".undo", ".tmp"))]
