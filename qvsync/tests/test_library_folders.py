"""The library's own folders (its store's folder and the daemon's root) are
never a project's folder, nor a place a copy or rename writes to or takes
from, however a path reaches them."""

from conftest import studio_prelude

PROJECT = "a project cannot be made in the library's own folders (its store's folder or the daemon's root)"
ABOVE = "a project cannot be made in the root folder, the library's home or a folder above it"
COPY = "a copy or rename cannot write into the library's own folders (its store's folder or the daemon's root)"


def test_projects_copies_and_renames_stay_out_of_the_library_folders(run, studio, home):
    cases = [
        ("qvsync.create_project(store_dir, 'Store')", PROJECT),
        ("qvsync.create_project(store_dir + '/inner', 'Inner')", PROJECT),
        ("qvsync.create_project(daemon_dir, 'Daemon')", PROJECT),
        ("qvsync.create_project(daemon_dir + '/server', 'Server')", PROJECT),
        ("qvsync.create_project(link, 'Linked')", PROJECT),
        ("qvsync.create_project(home, 'Home')", ABOVE),
        ("qvsync.create_project_file(store_dir, pid, ws, True)", PROJECT),
        ("qvsync.import_project(qvsync.export_project(qvsync.get_project(root)), store_dir + '/film', ws)", PROJECT),
        ("qvsync.copy_file(root + '/shots/a.png', store_dir + '/state.db', overwrite=True)", COPY),
        ("qvsync.copy_file(root + '/shots/a.png', link + '/state.db', overwrite=True)", COPY),
        ("qvsync.copy_file(root + '/shots/a.png', daemon_dir + '/a.png')", COPY),
        ("qvsync.copy_folder(root + '/shots', store_dir + '/shots')", COPY),
        ("qvsync.copy_folder(root + '/shots', store_dir, overwrite=True)", COPY),
        ("qvsync.copy_from_template(root + '/shots', store_dir + '/[x]', {'[x]': 'y'})", COPY),
        ("qvsync.rename_file(store_dir + '/state.db', home + '/moved.db')", COPY),
        ("qvsync.rename_file(root + '/shots/b.png', store_dir + '/b.png')", COPY),
        ("qvsync.rename_folder(root + '/shots', daemon_dir + '/shots')", COPY),
    ]
    calls = "\n".join(f"print_errors(lambda: {call})" for call, _ in cases)
    proc = run(
        studio_prelude(studio)
        + f"""
home = os.environ["TOLMARE_HOME"]
store_dir, daemon_dir = home + "/tolmare", home + "/mirrend"
os.makedirs(store_dir + "/inner", exist_ok=True)
os.makedirs(daemon_dir + "/server", exist_ok=True)
os.makedirs(home + "/elsewhere")
link = home + "/elsewhere/lib"
os.symlink(store_dir, link)
api.attributes.set_attribute_value(root + "/shots/a.png", "Notes", "kept")
{calls}
# The store and everything in it are still there.
print(sorted(os.listdir(root + "/shots")), qvsync.get_project(root).name)
print(api.attributes.get_attribute_value(root + "/shots/a.png", "Notes"))
print([p.name for p in qvsync.get_projects(ws)])
""",
        qv_email="ada@example.com",
    )
    lines = proc.stdout.splitlines()[1:]
    assert lines == ["raised: " + text for _, text in cases] + ["['a.png', 'b.png'] Film", "kept", "['Film']"]
