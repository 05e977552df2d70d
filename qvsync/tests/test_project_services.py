"""Templates, thumbnails, settings, project configuration, the timeline and
project export and import, through the built module in fresh interpreters,
on real folders, store files and PNG images."""

import json
import os
import sqlite3
import struct
import zlib


def script(body):
    return "import os, json, tolmare_control as control\nqvsync.configure_daemon('', '')\n" + body


def decode_png(path):
    """Width and height of a PNG file, after checking every chunk's CRC and
    inflating its image data to the size the header promises."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, header = 8, b"", None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length : at + 12 + length])
        assert zlib.crc32(kind + body) == crc
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour = header[:4]
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    assert len(zlib.decompress(idat)) == height * (1 + (width * channels * depth + 7) // 8)
    return width, height


def test_settings_round_trip_between_processes_with_every_value_kind(run, user, home):
    writer = run(
        script(
            """
s = qvsync.Settings("tool", "shot")
print(repr(s.get("missing")), s.get("missing", None), s.get("missing", 5))
for key, value in [("b", True), ("i", 1), ("max", 2147483647), ("f", 0.1), ("inf", 1e39),
                   ("l", ["a", "b"]), ("d", {"a": "b"}), ("t", "text")]:
    s.set(key, value)
for value in [2147483648, -2147483649, ["a", 1], {"a": 1}, "\\ud800"]:
    try:
        s.set("bad", value)
    except RuntimeError as e:
        print("cast:", str(e).startswith("Unable to cast Python instance of type "))
print_errors(lambda: s.set("bad", None), lambda: s.set("bad", ("a",)), lambda: s.set("bad", b"x"))
s.set("gone", "x"); s.remove("gone")
s.store()
unsaved = qvsync.Settings("tool", "shot")
unsaved.set("never", "stored")
"""
        ),
        qv_email="ada@example.com",
    )
    out = writer.stdout.splitlines()[1:]
    assert out[0] == "'' None 5"
    assert out[1:6] == ["cast: True"] * 5
    assert out[6:] == ["raised: Could not set settings, invalid type. Allowed types: str, bool, int, float, list[str], dict[str,str]"] * 3

    reader = run(
        script(
            """
s = qvsync.Settings("tool", "shot")
print(sorted(s.keys()))
for key in ["b", "i", "max", "f", "inf", "l", "d", "t"]:
    print(key, repr(s.get(key)))
print(s.contains("gone"), s.contains("never"), qvsync.Settings("tool").keys())
s.clear(); s.store()
print(qvsync.Settings("tool", "shot").keys())
"""
        ),
        qv_email="ada@example.com",
    )
    assert reader.stdout.splitlines()[1:] == [
        "['b', 'd', 'f', 'i', 'inf', 'l', 'max', 't']",
        "b True",
        "i 1",
        "max 2147483647",
        "f 0.10000000149011612",
        "inf inf",
        "l ['a', 'b']",
        "d {'a': 'b'}",
        "t 'text'",
        "False False []",
        "[]",
    ]
    files = list((home / "tolmare" / "settings").rglob("settings.json"))
    assert len(files) == 1 and files[0].stat().st_mode & 0o777 == 0o600
    assert files[0].parent.stat().st_mode & 0o777 == 0o700


def test_settings_that_cannot_load_are_inert_and_shared_settings_differ(run, user, project):
    proc = run(
        script(
            f"""
s = qvsync.Settings("..")                      # no folder name: not loaded
s.set("k", "v"); s.store(); s.clear()
print(s.get("k", 5), s.contains("k"), s.keys())
shared = qvsync.SharedSettings({user["userspace_id"]!r}, "pipe")
shared.set("k", {{"a": "b"}}); shared.store()
print(qvsync.SharedSettings({user["userspace_id"]!r}, "pipe").get("k"))
print(hasattr(shared, "keys"))
try:
    qvsync.SharedSettings("only-one")
except TypeError:
    print("TypeError")
"""
        ),
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["5 False []", "{'a': 'b'}", "False", "TypeError"]
    assert "Could not load settings.json invalid argument" in proc.stderr


def test_config_is_read_from_the_project_folder(run, project):
    (project / "quorvane").mkdir()
    (project / "quorvane" / "config.ini").write_text(
        "[git]\nauto_lock = true\nlock_patterns = content/*, assets/temp/*\n[General]\nname = film\n"
    )
    (project / "broken").mkdir()
    (project / "broken" / ".qv").mkdir()
    (project / "broken" / ".qv" / "config.ini").write_text("[git\n")
    proc = run(
        script(
            f"""
for root in [{str(project)!r}, {str(project / "shots")!r}, {str(project / "broken")!r}]:
    c = qvsync.Config(root)
    print(c.is_valid, c.config_path.replace(root, "<root>"), c.get("auto_lock", "git", "false"), repr(c.get("name")),
          c.get_list("lock_patterns", "git"), c.keys(), c.sections(), c.contains("name"))
try:
    c.is_valid = True
except AttributeError:
    print("read-only")
"""
        )
    )
    # No library handle is needed: the file is read straight from disk.
    assert proc.stdout.splitlines() == [
        "True <root>/quorvane/config.ini true 'film' ['content/*', 'assets/temp/*'] ['name'] ['git', 'General'] True",
        "False  false '' [] [] [] False",
        "False <root>/.qv/config.ini false '' [] [] [] False",
        "read-only",
    ]


def test_timeline_channels_and_entries(run, project, home):
    (project / "link").symlink_to(project / "shots")
    proc = run(
        script(
            f"""
root = {str(project)!r}
p = qvsync.get_project(root)
c = qvsync.TimelineChannel()
print(repr(c.id), repr(c.name), c.icon, c.metadata, c.features.changed_files, c.features.version)
features = c.features
features.sparse = True
c.icon = qvsync.Icon("qrc:/i.svg", "green")
c.icon.path = "ignored"
c.metadata = {{"a": "1"}}; c.metadata = {{"b": "2"}}
c.id, c.name = "git", "Git"
del c
print_errors(lambda: qvsync.get_timeline_channel(qvsync.Project(), "git"))
ch = qvsync.TimelineChannel(); ch.id = "git"; ch.name = "Git"; ch.icon = qvsync.Icon("qrc:/i.svg", "green")
ch.metadata = {{"b": "2"}}; ch.features.sparse = True; ch.features.version = 7
print(features.sparse, qvsync.get_timeline_channel(p, "git"))
qvsync.add_timeline_channel(p, ch)
print_errors(lambda: qvsync.add_timeline_channel(p, ch))
got = qvsync.get_timeline_channel(p, "git")
print(got.name, got.icon, got.metadata, got.features.sparse, got.features.version, qvsync.get_timeline_channel(p, "GIT"))
ch.icon = None; ch.name = "Renamed"
qvsync.update_timeline_channel(p, ch)
print(qvsync.get_timeline_channel(p, "git").name, qvsync.get_timeline_channel(p, "git").icon)
print_errors(lambda: qvsync.remove_timeline_channel(p, "GIT"))
qvsync.remove_timeline_channel(p, "git")
print(qvsync.get_timeline_channel(p, "git"))

qvsync.add_timeline_entry(root + "/shots", "folder")
qvsync.add_timeline_entry(root + "/link", "linked folder")
qvsync.add_timeline_entry(root + "/shots/a.blend", "file")
print_errors(lambda: qvsync.add_timeline_entry(root + "/missing", "nothing there"))
print(qvsync.add_timeline_entry("/", "outside"))
"""
        ),
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "'' '' None {} False 0",
        "raised: not found",
        "True None",
        "raised: already exists",
        "Git :/i.svg: green {'b': '2'} True 7 None",
        "Renamed None",
        "raised: not found",
        "None",
        "raised: not found",
        "None",
    ]
    db = sqlite3.connect(home / "tolmare" / "state.db")
    rows = db.execute(
        "SELECT e.text, e.object_type, o.path FROM timeline_entries e JOIN objects o ON o.id = e.object_id ORDER BY e.rowid"
    ).fetchall()
    assert rows == [("folder", 1, "shots"), ("linked folder", 1, "link"), ("file", 0, "shots/a.blend")]


def test_export_then_import_into_another_folder(run, project, user, home):
    copy = home / "copy"
    proc = run(
        script(
            f"""
root = {str(project)!r}
p = qvsync.get_project(root)
p.update_metadata({{"client": "ACME"}})
qvsync.comment_file(root + "/shots/a.blend", "first cut")
data = qvsync.export_project(p)
print(json.loads(data)["name"], len(json.loads(qvsync.export_project(p, []))["members"]))
print(qvsync.export_project(p, None) == qvsync.export_project(project=p, userIds=None))
qvsync.import_project(data, {str(copy)!r}, {user["userspace_id"]!r})
q = qvsync.get_project({str(copy)!r})
print(q.name, q.id != p.id, q.get_metadata())
print_errors(lambda: qvsync.export_project(qvsync.Project()),
             lambda: qvsync.import_project(data, {str(copy)!r}, {user["userspace_id"]!r}),
             lambda: qvsync.import_project("{{}}", {str(home / "other")!r}, {user["userspace_id"]!r}))
try:
    qvsync.import_project(data=data, path="x", workspace_id="y")
except TypeError:
    print("TypeError")
"""
        ),
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "Film 0",
        "True",
        "Film True {'client': 'ACME'}",
        "raised: Cannot export the project: it has no local path",
        "raised: already exists",
        "raised: invalid argument",
        "TypeError",
    ]
    # The comment went with the imported records, to the same place in the copy.
    (copy / "shots").mkdir()
    (copy / "shots" / "a.blend").write_text("a")
    import tolmare_control

    assert tolmare_control.comments(str(copy / "shots" / "a.blend")) == ["first cut"]


def test_templates_copy_into_the_templates_folder_and_refuse_names_that_leave_it(run, project, user, home, control):
    (home / "brief.txt").write_text("brief")
    ws = user["userspace_id"]
    control.fail("ProjectsApi::createProject", 1, after=3)
    proc = run(
        script(
            f"""
T = qvsync.TemplateType
print([(m, int(getattr(T, m))) for m in ("File", "Folder", "Project")], hasattr(qvsync, "File"))
qvsync.create_template({str(project)!r}, "film", {ws!r}, T.Project)
qvsync.create_template({str(project / "shots")!r} + "//", "shots", {ws!r}, T.Folder)
qvsync.create_template({str(home / "brief.txt")!r}, "brief", {ws!r}, T.File)
print_errors(lambda: qvsync.create_template({str(project)!r}, "later", {ws!r}, T.Folder),
             *[lambda n=n: qvsync.create_template({str(project)!r}, n, {ws!r}, T.Folder)
               for n in ["", ".", "..", "a/b", "../up", "a\\0b"]])
try:
    qvsync.create_template({str(project)!r}, "x", {ws!r}, None)
except TypeError:
    print("TypeError")
"""
        ),
        qv_email="ada@example.com",
    )
    assert [line for line in proc.stdout.splitlines() if not line.startswith("Daemon path:")] == [
        "[('File', 2), ('Folder', 1), ('Project', 0)] False",
        "raised: internal error in the sync library",
    ] + ["raised: Invalid template name: it must name a single folder"] * 6 + ["TypeError"]
    templates = home / "templates"
    assert (templates / "film" / "film" / "shots" / "a.blend").read_text() == "a"
    assert (templates / "shots" / "a.blend").read_text() == "a"  # a trailing separator: no last element
    assert (templates / "brief" / "brief.txt").read_text() == "brief"
    assert sorted(p.name for p in templates.iterdir()) == ["brief", "film", "shots"]
    assert not (home / "up").exists()
    types = sqlite3.connect(home / "tolmare" / "state.db").execute(
        "SELECT name, template_type FROM projects WHERE template_type IS NOT NULL ORDER BY name"
    ).fetchall()
    assert types == [("brief", 2), ("film", 0), ("shots", 1)]


def write_png(path, width, height):
    """A plain RGB PNG file of one colour."""
    row = b"\x00" + b"\x10\x80\xf0" * width
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    path.write_bytes(
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(row * height))
        + chunk(b"IEND", b"")
    )


def test_thumbnails_attach_read_back_and_generate(run, project, home):
    write_png(home / "preview.png", 120, 60)
    write_png(project / "shots" / "big.png", 600, 300)
    (project / "shots" / "notes.txt").write_text("no image")
    out = home / "out"
    proc = run(
        script(
            f"""
root = {str(project)!r}
scene = root + "/shots/a.blend"
print(qvsync.get_thumbnail(scene, False), qvsync.get_thumbnail(scene, True))
qvsync.attach_thumbnail(scene, {str(home / "preview.png")!r}, False)
print(qvsync.get_thumbnail(scene, False) is not None, qvsync.get_thumbnail(scene, True))
qvsync.attach_thumbnails(scene, {str(home / "preview.png")!r}, {str(project / "shots" / "big.png")!r})
print(os.path.basename(qvsync.get_thumbnail(scene, True)))
print_errors(lambda: qvsync.attach_thumbnail(scene, root + "/shots/notes.txt"),
             lambda: qvsync.attach_thumbnail(root + "/missing", {str(home / "preview.png")!r}))
paths = [root + "/shots/big.png", root + "/shots/notes.txt"]
print(qvsync.generate_thumbnails(paths, {str(out)!r}, with_detail=True) == paths[:1])
print(qvsync.generate_thumbnails([], {str(out)!r}), qvsync.generate_thumbnails(["/nowhere/x.png"], {str(out)!r}))
print(qvsync.generate_thumbnail(root + "/shots/notes.txt", {str(out)!r}))
print(qvsync.get_thumbnail(root + "/shots/big.PNG", False))
"""
        ),
        qv_email="ada@example.com",
    )
    lines = proc.stdout.splitlines()[1:]
    assert lines == ["None None", "True None", "detail.png", "raised: invalid argument", "raised: not found", "True", "[] []", "False",
                         str(project / "shots" / "big.PNG")]
    cache = home / "tolmare" / "thumbnails" / "attached"
    (attached,) = list(cache.iterdir())
    assert decode_png(attached / "preview.png") == (120, 60)
    assert decode_png(attached / "detail.png") == (600, 300)
    assert decode_png(out / "big.png_pt.png") == (256, 128)
    assert decode_png(out / "big.png_dt.png") == (600, 300)
    assert not (out / "notes.txt_pt.png").exists()


def test_image_paths_are_their_own_thumbnail_without_starting_the_daemon(run, home):
    proc = run(
        """
for name in ["/x/a.PNG", "/x/b.JpEg", "/x/c.svg", "/x/.png"]:
    try:
        print(qvsync.get_thumbnail(name, False))
    except qvsync.SyncError as e:
        print("library:", name)
"""
    )
    assert proc.stdout.splitlines()[:3] == ["/x/a.PNG", "/x/b.JpEg", "/x/c.svg"]
    # Only the last one reached the library, which took the API object first.
    assert "Daemon path: " in proc.stdout.splitlines()[3]


def test_thumbnails_of_paths_that_are_no_regular_files(run, project, home):
    # A folder and a FIFO named like images give no thumbnail (as an
    # unreadable image would), the image among them still gets one, and
    # nothing waits for a writer on the FIFO.
    shots = project / "shots"
    write_png(shots / "good.png", 40, 20)
    (shots / "folder.png").mkdir()
    os.mkfifo(shots / "fifo.png")
    os.symlink(shots / "fifo.png", shots / "link-to-fifo.png")
    out = home / "out"
    proc = run(
        script(
            f"""
shots = {str(shots)!r}
paths = [shots + "/folder.png", shots + "/fifo.png", shots + "/good.png", shots + "/link-to-fifo.png"]
print(qvsync.generate_thumbnails(paths, {str(out)!r}, with_detail=True) == [shots + "/good.png"])
print([qvsync.generate_thumbnail(p, {str(out)!r}) for p in paths])
print_errors(*[lambda p=p: qvsync.attach_thumbnail(shots + "/a.blend", p) for p in paths[:2]])
"""
        ),
        qv_email="ada@example.com",
        timeout=60,
    )
    assert proc.stdout.splitlines()[1:] == ["True", "[False, False, True, False]"] + ["raised: not found"] * 2
    assert sorted(p.name for p in out.iterdir()) == ["good.png_dt.png", "good.png_pt.png"]
