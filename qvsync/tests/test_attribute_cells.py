"""The attribute cell functions by path: one cell of a file or folder read
and written in one call, their argument conversions and defaults, and the
library's own error texts. Real project folders in a temporary home."""

from conftest import studio_prelude


def test_cells_write_and_read_back_by_kind(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
f, d = root + "/shots/a.png", root + "/shots"
for target in (f, d):
    # nothing written yet
    print(qvsync.get_attribute_text(target, "Notes"), qvsync.get_attribute_link(target, "Link"),
          qvsync.get_attribute_checked(target, "Done"), qvsync.get_attribute_date(target, "Due"),
          qvsync.get_attribute_rating(target, "Stars"), qvsync.get_attribute_tag(target, "State"),
          qvsync.get_attribute_tags(target, "Labels"))
    qvsync.set_attribute_text(target, "Notes", "hello")
    qvsync.set_attribute_link(target, "Link", "https://example.org")
    qvsync.set_attribute_checked(target, "Done", None)      # None is False
    qvsync.set_attribute_checked(target, "Done", 1)
    qvsync.set_attribute_date(target, "Due", 253402214399)  # the latest date
    qvsync.set_attribute_rating(target, "Stars", -2**31)
    qvsync.set_attribute_tag(target, "State", "Open", tag_color=qvsync.TagColor.red)
    qvsync.set_attribute_tags(target, "Labels", ("a", "b"))
    qvsync.add_attribute_tag(target, "Labels", "c")
    qvsync.add_attribute_tags(target, "Labels", ["b", "d"])
    qvsync.remove_attribute_tag(target, "Labels", "a")
    tag = qvsync.get_attribute_tag(target, "State")
    print(qvsync.get_attribute_text(target, "Notes"), qvsync.get_attribute_link(target, "Link"),
          qvsync.get_attribute_checked(target, "Done"), qvsync.get_attribute_date(target, "Due") == 253402214399,
          qvsync.get_attribute_rating(target, "Stars"), tag.name, repr(tag.color),
          [t.name for t in qvsync.get_attribute_tags(target, "Labels")])
A = qvsync.AttributeType
print([(x.name, repr(x.type).split("'")[1]) for x in api.attributes.get_attributes()])
# the same definitions, read through the Attributes object
print(api.attributes.get_attribute_value(f, "Labels"), api.attributes.get_attribute_value(f, "Stars"))
qvsync.set_attribute_text(f, "Notes", "logged", update_timeline=True)
print(qvsync.get_attribute_text(f, "Notes"))
""",
        qv_email="ada@example.com",
    )
    out = proc.stdout.splitlines()[1:]
    nothing = "None None False 0 0 None []"
    written = "hello https://example.org True True -2147483648 Open qvsync.TagColor(color='red') ['b', 'c', 'd']"
    assert out[:4] == [nothing, written, nothing, written]
    assert out[4:] == [
        "[('Notes', 'text'), ('Link', 'hyperlink'), ('Done', 'checkbox'), ('Due', 'date'), ('Stars', 'rating'), "
        "('State', 'single_choice_tag'), ('Labels', 'multiple_choice_tag')]",
        "['b', 'c', 'd'] -2147483648",
        "logged",
    ]


def test_arguments_are_converted_or_refused(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
f = root + "/shots/a.png"
calls = [
    lambda: qvsync.set_attribute_date(f, "Due", 1.0),
    lambda: qvsync.set_attribute_date(f, "Due", -1),
    lambda: qvsync.set_attribute_date(f, "Due", 2**64),
    lambda: qvsync.set_attribute_rating(f, "Stars", 2**31),
    lambda: qvsync.set_attribute_checked(f, "Done", "yes"),
    lambda: qvsync.set_attribute_tags(f, "Labels", "ab"),
    lambda: qvsync.remove_attribute_tag(f, "Labels", "a", None),
    lambda: qvsync.get_attribute_text(f),
]
for call in calls:
    try:
        call()
        print("accepted")
    except TypeError:
        print("TypeError")
qvsync.set_attribute_text(f, attribute_title="Notes", text=b"raw", workspace_id=ws)
print(qvsync.get_attribute_text(f, "Notes", ws))
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["TypeError"] * 8 + ["raw"]


def test_library_failures_pass_their_own_text(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
f = root + "/shots/a.png"
qvsync.set_attribute_text(f, "Notes", "kept")
control.fail("DatabaseApiHelper::setCell", 1, message="the disk is full")
control.fail("DatabaseApiHelper::getCell", 1, after=1)
print_errors(lambda: qvsync.set_attribute_text(f, "Notes", "lost"),
             lambda: qvsync.get_attribute_text(f, "Notes"),
             lambda: qvsync.get_attribute_text(f, "Notes"),
             lambda: qvsync.set_attribute_text(f, "Other", "x", auto_create=False),
             lambda: qvsync.set_attribute_text(f, "Notes", "x", workspace_id="another"),
             lambda: qvsync.set_attribute_rating(f, "Notes", 3),
             lambda: qvsync.remove_attribute_tag(f, "Nothing", "a"),
             lambda: qvsync.get_attribute_text(root + "/missing.png", "Notes"),
             lambda: qvsync.get_attribute_text("/", "Notes"))
print(qvsync.get_attribute_text(f, "Notes"))
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "raised: the disk is full",
        "raised: internal error in the sync library",
        "raised: not found",
        "raised: invalid argument",
        "raised: invalid argument",
        "raised: not found",
        "raised: not found",
        "raised: path in no project",
        "kept",
    ]
