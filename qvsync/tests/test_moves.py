"""Files and folders moved or copied with their attribute values: within a
project, into another project (whose attributes may differ) and out of
every project; reads and searches follow them."""

from conftest import studio_prelude


def test_moves_carry_values_and_searches_follow(run, studio, control, home):
    ads = home / "ads"
    control.add_project(studio["ws"], "Ads", str(ads))
    (home / "outside").mkdir()
    proc = run(
        studio_prelude(studio)
        + f"""
ads, outside = {str(ads)!r}, {str(home / "outside")!r}
a = api.attributes
ads_api = qvsync.get_api(qvsync.get_project(ads))
os.makedirs(root + "/other")
os.makedirs(root + "/shots/deep")
for name in ["c.png", "d.png", "deep/e.png"]:
    open(root + "/shots/" + name, "w").write("x")
# Attributes made by the first value belong to the project they were set in.
for name, value in [("a.png", "alpha"), ("b.png", "beta"), ("c.png", "gamma"), ("deep/e.png", "epsilon")]:
    a.set_attribute_value(root + "/shots/" + name, "Notes", value)
    a.set_attribute_value(root + "/shots/" + name, "Status", qvsync.AttributeTag("Review", "green"))
a.set_attribute_value(root + "/shots", "Notes", "the folder")
# Ads already has a Status of its own, with a Review tag of another id.
open(ads + "/seed.png", "w").write("s")
ads_api.attributes.set_attribute_value(ads + "/seed.png", "Status", qvsync.AttributeTag("Review", "red"))

def show(api_, path):
    return [api_.attributes.get_attribute_value(path, n) for n in ("Notes", "Status")]

def listed(api_, name):
    out = []
    for batch in api_.attributes.search(qvsync.attr("Notes").is_not_empty(), projects=[name],
                                        types=["file", "folder"]):
        out += [(batch.project_name, i.path, i.attributes.get("Notes")) for i in batch.items]
    return sorted(out)

# Within the project, into another folder.
qvsync.rename_file(root + "/shots/b.png", root + "/other/b.png")
print("within:", show(api, root + "/other/b.png"))
# Into another project: a file, then a folder with what it holds.
qvsync.rename_file(root + "/shots/a.png", ads + "/a.png")
print("file:", show(ads_api, ads + "/a.png"))
qvsync.rename_folder(root + "/shots", ads + "/shots")
print("folder:", show(ads_api, ads + "/shots/c.png"), show(ads_api, ads + "/shots/deep/e.png"),
      ads_api.attributes.get_attribute_value(ads + "/shots", "Notes"))
# Copies into another project carry them too.
qvsync.copy_file(root + "/other/b.png", ads + "/b-copy.png")
print("copy:", show(ads_api, ads + "/b-copy.png"))
print(listed(api, "Film"))
print(listed(ads_api, "Ads"))
# One Review tag in Ads, that of its own Status: the seed and the four moved or copied files.
print(len(ads_api.attributes.search(qvsync.attr("Status").contains("Review"), projects=["Ads"]).next_batch()))
# Out of every project: said, and gone.
qvsync.rename_file(ads + "/a.png", outside + "/a.png")
qvsync.rename_file(outside + "/a.png", ads + "/a.png")
print("back:", show(ads_api, ads + "/a.png"))
""",
        qv_email="ada@example.com",
    )
    lines = proc.stdout.splitlines()[1:]
    assert lines == [
        "within: ['beta', 'Review']",
        "file: ['alpha', 'Review']",
        "folder: ['gamma', 'Review'] ['epsilon', 'Review'] the folder",
        "copy: ['beta', 'Review']",
        "[('Film', 'other/b.png', 'beta')]",
        "[('Ads', 'a.png', 'alpha'), ('Ads', 'b-copy.png', 'beta'), ('Ads', 'shots', 'the folder'), "
        "('Ads', 'shots/c.png', 'gamma'), ('Ads', 'shots/deep/e.png', 'epsilon')]",
        "5",
        "back: [None, None]",
    ]
    assert proc.stderr.count("lies in no project: the attribute values of") == 1, proc.stderr
