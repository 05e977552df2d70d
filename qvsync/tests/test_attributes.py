"""The Attributes object: writing values of every kind and reading them
back, definitions, conversions by attribute type, the value classes, and
the fixed text of every failing step. Real project folders in a temporary
home; every script runs in a fresh interpreter."""

import datetime

from conftest import step_failures, studio_prelude

# (attribute name, Python value, type of the attribute made for it, value read back)
BY_KIND = [
    ("stars", "3", "rating", "3"),
    ("artist", "'ada@example.com'", "user", "['ada@example.com']"),
    ("site", "'www.example.org'", "hyperlink", "'www.example.org'"),
    ("notes", "'plain words'", "text", "'plain words'"),
    ("labels", "[]", "multiple_choice_tag", "None"),
    ("crew", "('ada@example.com', 'nobody@example.com')", "user", "['ada@example.com']"),
    ("labels2", "['a', 'b', 'a']", "multiple_choice_tag", "['a', 'b', 'a']"),
    ("state", "qvsync.AttributeTag('Done', 'green')", "single_choice_tag", "'Done'"),
    ("kinds", "qvsync.AttributeTagList([qvsync.AttributeTag('x'), qvsync.AttributeTag('y')])", "multiple_choice_tag", "['x', 'y']"),
    ("due", "datetime.datetime(2030, 1, 2, 3, 4, 5, 678)", "date", "datetime.datetime(2030, 1, 2, 3, 4, 5)"),
    ("approved", "True", "checkbox", "True"),
    ("ok", "False", "checkbox", "False"),
]


def test_values_of_every_kind_write_and_read_back(run, studio):
    lines = "\n".join(
        f"for target in targets:\n"
        f"    a.set_attribute_value(target, {name!r}, {value})\n"
        f"    got = a.get_attribute_value(target, {name!r})\n"
        f"    print({name!r}, repr(a.get_attribute({name!r}).type), got == {expected})"
        for name, value, _, expected in BY_KIND
    )
    proc = run(
        studio_prelude(studio)
        + """
a = api.attributes
task = api.tasks.create_task(root + "/shots", "Todo", "Model")
targets = [root + "/shots/a.png", root + "/shots", task]
"""
        + lines
        + """
# the second write finds the database and the definition made by the first
print(len(a.get_attributes()), a.get_attribute_value(root + "/shots/b.png", "notes"))
""",
        qv_email="ada@example.com",
    )
    expected = []
    for name, _, kind, _ in BY_KIND:
        expected += [f"{name} qvsync.AttributeType(type='{kind}') True"] * 3
    assert proc.stdout.splitlines()[1:] == expected + [f"{len(BY_KIND)} None"]


def test_values_convert_by_the_attribute_type(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
a = api.attributes
f = root + "/shots/a.png"
A = qvsync.AttributeType
for name, kind in [("check", A.checkbox), ("text", A.text), ("when", A.date), ("who", A.user),
                   ("link", A.hyperlink), ("stars", A.rating), ("tags", A.single_choice_tag), ("time", A.timestamp)]:
    a.create_attribute(name, kind)
# kinds a type does not take
print_errors(lambda: a.set_attribute_value(f, "check", 1), lambda: a.set_attribute_value(f, "text", 7),
             lambda: a.set_attribute_value(f, "who", True), lambda: a.set_attribute_value(f, "link", ["x"]))
a.set_attribute_value(f, "stars", 4); a.set_attribute_value(f, "stars", "five")
print(a.get_attribute_value(f, "stars"))
# dates: any int is Unix seconds (also past 2038); NaN, dates before 1970 and
# after the year 9999 refused
a.set_attribute_value(f, "when", 2**33)
print(qvsync.get_attribute_date(f, "when") == 2**33)
class At:
    def __init__(self, v): self.v = v
    def timestamp(self): return self.v
for value in (float("nan"), -5.5, float("inf"), 1e30, 99.9):
    try:
        a.set_attribute_value(f, "when", At(value))
        print(qvsync.get_attribute_date(f, "when"), end=" ")
    except ValueError:
        print("refused", end=" ")
print()
a.set_attribute_value(f, "when", "tomorrow")            # left as it was
print(qvsync.get_attribute_date(f, "when"))
print_errors(lambda: a.set_attribute_value(f, "when", 1.5))
# users: unknown addresses are dropped
a.set_attribute_value(f, "who", "nobody@example.com")
print(a.get_attribute_value(f, "who"))
# links: web addresses and relative paths as given, absolute paths relative to the file's folder
os.mkdir(root + "/refs")
for link in ("https://example.org/a", "docs/spec.pdf", root + "/refs", root + "/refs/missing.txt", "../refs/x"):
    a.set_attribute_value(f, "link", link)
    print(qvsync.get_attribute_link(f, "link"), a.get_attribute_value(f, "link").replace(root, "ROOT"))
# tags: missing names are added to the definition, existing ones reused
a.set_attribute_value(f, "tags", ["New", "New2"])
tags = a.get_attribute("tags").tags
print([t.name for t in tags], all(len(t.id) == 8 and int(t.id, 16) >= 0 for t in tags))
given = qvsync.AttributeTag("Given", qvsync.TagColor.blue)
a.set_attribute_value(f, "tags", given)
added = a.get_attribute("tags").tags[2]
print(added.id == given.id, repr(added.color), a.get_attribute_value(f, "tags"))
a.set_attribute_value(f, "tags", 3)                      # left as it was
print(a.get_attribute_value(f, "tags"))
# timestamps are kept but not read
a.set_attribute_value(f, "time", "x")
print_errors(lambda: a.get_attribute_value(f, "time"))
print(a.get_attribute_value(root + "/shots/b.png", "time"))
""",
        qv_email="ada@example.com",
    )
    out = proc.stdout.splitlines()[1:]
    assert out[:4] == [
        "raised: Attribute value does not match Attribute type checkbox",
        "raised: Attribute value does not match Attribute type text",
        "raised: Attribute value does not match Attribute type user",
        "raised: Attribute value does not match Attribute type hyperlink",
    ]
    assert out[4:8] == ["4", "True", "refused refused refused refused 99 ", "99"]
    # the failure's own text is printed before the date error
    assert "timestamp" in out[8]
    assert out[9:] == [
        "raised: Attribute value does not match Attribute type. To set a date use datetime.datetime or a unix timestamp",
        "[]",
        "https://example.org/a https://example.org/a",
        "docs/spec.pdf ROOT/shots/docs/spec.pdf",
        "../refs ROOT/refs",
        "../refs/missing.txt ROOT/refs/missing.txt",
        "../refs/x ROOT/refs/x",
        "['New', 'New2'] True",
        "True qvsync.TagColor(color='blue') Given",
        "Given",
        "raised: No support for timestamp attribute in Python",
        "None",
    ]


def test_definitions_create_find_rename_and_retag(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
a = api.attributes
A = qvsync.AttributeType
status = a.create_attribute("Status", A.single_choice_tag, [qvsync.AttributeTag("Open", "yellow")])
lower = a.create_attribute("status", A.text, qvsync.AttributeTagList(), rating_max=5)
bare = a.create_attribute("Bare", A.rating)
print(len(status.id), [t.name for t in status.tags], lower.rating_max, len(lower.tags), bare.rating_max)
print(a.get_attribute("Status").id == status.id, a.get_attribute("STATUS"), a.get_attribute("Status", A.text))
print([x.name for x in a.get_attributes()], [x.name for x in a.get_attributes(A.text)])
print(a.get_attribute_by_id(status.id).name)
try:
    a.create_attribute("T", A.text, (qvsync.AttributeTag("x"),))
except TypeError:
    print("tuple refused")
a.rename_attribute(status, "State")
print(status.name, a.get_attribute_by_id(status.id).name)
a.set_attribute_value(root + "/shots/a.png", status, "Open")
print(a.get_attribute_value(root + "/shots/a.png", status), a.get_attribute_value(root + "/shots/a.png", "Status"))
a.set_attribute_tags(status, qvsync.AttributeTagList([qvsync.AttributeTag("Closed")]))
print([t.name for t in status.tags], [t.name for t in a.get_attribute("State").tags])
a.set_attribute_rating_max(bare, 10)
print(bare.rating_max, a.get_attribute("Bare").rating_max)
control.fail("DatabaseApi::updateField", 3)
print_errors(lambda: a.rename_attribute(status, "Gone"), lambda: a.set_attribute_tags(status, qvsync.AttributeTagList()),
             lambda: a.set_attribute_rating_max(bare, 1))
print(status.name, len(status.tags), bare.rating_max)
# a definition of another workspace is copied in when it is written
other = qvsync.Attribute()
other.name = "Imported"
a.set_attribute_value(root + "/shots/a.png", other, "hi")
print(other.id, a.get_attribute_value(root + "/shots/a.png", "Imported"))
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "36 ['Open'] 5 0 None",
        "True None None",
        "['Status', 'status', 'Bare'] ['status']",
        "Status",
        "tuple refused",
        "State State",
        "Open None",
        "['Closed'] ['Closed']",
        "10 10",
        "raised: Could not update attribute",
        "raised: Could not update attribute",
        "raised: Could not update attribute",
        "State 1 10",
        " hi",
    ]


# (operation to fail, successes first, call, text)
STEP_FAILURES = [
    ("ProjectsApi::getProjectForPath", 0, "a.get_attribute_value(f, 'notes')", "Could not get project from server"),
    ("ObjectApi::getFileObject", 0, "a.get_attribute_value(f, 'notes')", "Could not get file object"),
    ("ObjectApi::getFolderObject", 0, "a.get_attribute_value(root + '/shots', 'notes')", "Could not get folder object"),
    ("ObjectApi::getFolderObject", 0, "a.get_attribute_value(f, 'notes')", "Could not get parent folder object"),
    ("DatabaseApi::getFolderDatabase", 0, "a.get_attribute_value(f, 'notes')", "Cannot get Database"),
    ("DatabaseApi::getFields", 0, "a.get_attribute_value(f, 'notes')", "Could not get attribute fields"),
    ("TaskApi::getTask", 0, "a.get_attribute_value(task, 'notes')", "Could not get task object"),
    ("DatabaseApi::getDatabase", 0, "a.get_attribute_value(task, 'notes')", "Cannot get Database"),
    ("ProjectsApi::getProject", 0, "a.get_attribute_value(task, 'notes')", "Cannot get Project"),
    ("WorkspacesApi::listMembers", 0, "a.get_attribute_value(f, 'who')", "Could not get workspace members"),
    ("ObjectApi::identifyFile", 0, "a.set_attribute_value(f, 'notes', 'x')", "Could not create file object"),
    ("ObjectApi::identifyFolder", 0, "a.set_attribute_value(root + '/shots', 'notes', 'x')", "Could not create folder object"),
    ("ObjectApi::identifyFolder", 0, "a.set_attribute_value(f, 'notes', 'x')", "Could not create parent folder object"),
    ("DatabaseApi::getFolderDatabase", 0, "a.set_attribute_value(f, 'notes', 'x')", "Cannot get Database"),
    ("DatabaseApi::createDatabase", 0, "a.set_attribute_value(root + '/shots', 'notes', 'x')", "Could not create database"),
    ("DatabaseApi::getActiveDatabaseView", 0, "a.set_attribute_value(f, 'notes', 'x')", "Database has no view"),
    ("DatabaseApi::getFields", 0, "a.set_attribute_value(f, 'notes', 'x')", "Could not get attribute fields"),
    ("DatabaseApi::addFieldToDatabase", 0, "a.set_attribute_value(f, 'notes', 'x')", "Could not add field to database"),
    ("DatabaseApi::createField", 0, "a.set_attribute_value(f, 'fresh', 'x')", "Attribute field could not be created"),
    ("DatabaseApi::copyField", 0, "a.set_attribute_value(f, qvsync.Attribute(), 'x')", "Attribute field could not be created"),
    ("DatabaseApi::addFieldToDatabase", 0, "a.set_attribute_value(f, 'fresh2', 'x')",
     "Attribute field could not be added to database view"),
    ("DatabaseApi::identifyCell", 0, "a.set_attribute_value(f, 'notes', 'x')", "Attribute cell could not be created"),
    ("DatabaseApi::updateCellAndTimeline", 0, "a.set_attribute_value(f, 'notes', 'x', True)",
     "Could not set value on attribute cell"),
    ("DatabaseApi::updateCell", 0, "a.set_attribute_value(f, 'notes', 'x')", "Could not update attribute"),
    ("DatabaseApi::updateField", 0, "a.set_attribute_value(f, 'tags', 'new')", "Could not update attribute"),
    ("WorkspacesApi::listMembers", 0, "a.set_attribute_value(f, 'who', 'ada@example.com')", "Could not get workspace members"),
    ("DatabaseApi::createField", 0, "a.create_attribute('x', qvsync.AttributeType.text)", "Could not create attribute"),
    ("DatabaseApi::getFields", 0, "a.get_attribute('notes')", "Could not get attributes"),
    ("DatabaseApi::getField", 0, "a.get_attribute_by_id('x')", "Could not get attribute by id"),
]


def test_each_step_fails_with_its_own_text(run, studio):
    cases, expected = step_failures(STEP_FAILURES)
    proc = run(
        studio_prelude(studio)
        + """
a = api.attributes
f = root + "/shots/a.png"
task = api.tasks.create_task(root + "/shots", "Todo", "Model")
a.set_attribute_value(task, "notes", "on task")
a.set_attribute_value(f, "notes", "kept")
a.set_attribute_value(f, "who", "ada@example.com")
a.set_attribute_value(f, "tags", ["old"])
"""
        + cases
        + """
print(a.get_attribute_value(f, "notes"), a.get_attribute_value(task, "notes"), a.get_attribute_value(f, "who"))
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == expected + ["kept on task ['ada@example.com']"]


def test_reading_finds_nothing_without_error(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
a = api.attributes
print(a.get_attribute_value(root + "/shots/a.png", "notes"),      # no database yet
      a.get_attribute_value(root + "/missing.png", "notes"),       # nothing there
      a.get_attribute_value("/", "notes"))                          # in no project
a.set_attribute_value(root + "/shots/a.png", "Notes", "x")
print(a.get_attribute_value(root + "/shots/a.png", "notes"),      # names are exact
      a.get_attribute_value(root + "/shots/b.png", "Notes"))       # no cell
control.fail("DatabaseApi::getCell", 1)
print(a.get_attribute_value(root + "/shots/a.png", "Notes"), a.get_attribute_value(root + "/shots/a.png", "Notes"))
print_errors(lambda: a.set_attribute_value(root + "/missing.png", "Notes", "x"))
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "None None None",
        "None None",
        "None x",
        "raised: Could not create file object",
    ]


def test_value_classes(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
T = qvsync.AttributeTimestamp()
print(repr(T)); T.date = 2**32; T.comment = "c"; print(repr(T))
for bad in ("T.date = -1", "T.seconds = 2**31", "qvsync.AttributeType()"):
    try:
        exec(bad)
    except TypeError:
        print("TypeError")
print(qvsync.AttributeType.text == qvsync.AttributeType.text, repr(qvsync.AttributeType("odd%s")))
print(repr(qvsync.TagColor("pink")), repr(qvsync.TagColor()) in [repr(getattr(qvsync.TagColor, c)) for c in
      ("red", "orange", "yellow", "green", "turk", "blue", "purple", "grey")])
done = qvsync.AttributeTag("Done", "green")
print(repr(done).endswith("name='Done' color='qvsync.TagColor(color='green')')"), done.id != qvsync.AttributeTag("Done").id)
view = done.color
done.color = qvsync.TagColor.blue
print(repr(view))
L = qvsync.AttributeTagList([qvsync.AttributeTag("a"), qvsync.AttributeTag("b")])
first = L[0]
L.append(qvsync.AttributeTag("c"))                      # elements are copies: nothing dangles
first.name = "changed"
print(first.name, L[0].name, L[-1].name, bool(L), bool(qvsync.AttributeTagList()), len(L[0:2]))
L[1] = qvsync.AttributeTag("B"); del L[0]; L.insert(0, qvsync.AttributeTag("z")); print([t.name for t in L], L.pop().name)
for bad in (lambda: L.__setitem__(slice(0, 2), qvsync.AttributeTagList()), lambda: qvsync.AttributeTagList([1])):
    try:
        bad()
    except RuntimeError as e:
        print("RuntimeError")
try:
    qvsync.AttributeTagList().pop()
except IndexError:
    print("IndexError")
at = qvsync.Attribute()
print(repr(at.type), at.rating_max, len(at.tags), at.id == "")
tags = at.tags
at.tags.append(qvsync.AttributeTag("x"))
print(len(at.tags), len(tags))
at.tags = qvsync.AttributeTagList()
print(len(tags))
try:
    at.id = "x"
except AttributeError:
    print("AttributeError")
print(repr(qvsync.DatabaseType("a%sb")), qvsync.DatabaseType.folder is not qvsync.DatabaseType.folder)
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "qvsync.AttributeTimestamp(user_id='' seconds=0 date=0 edited=0 comment='None')",
        "qvsync.AttributeTimestamp(user_id='' seconds=0 date=4294967296 edited=0 comment='c')",
        "TypeError",
        "TypeError",
        "TypeError",
        "False qvsync.AttributeType(type='odd%s')",
        "qvsync.TagColor(color='pink') True",
        "True True",
        "qvsync.TagColor(color='blue')",
        "changed a c True False 2",
        "['z', 'B', 'c'] c",
        "RuntimeError",
        "RuntimeError",
        "IndexError",
        "qvsync.AttributeType(type='single_choice_tag') None 0 True",
        "1 1",
        "0",
        "AttributeError",
        "qvsync.DatabaseType(type='a%sb') True",
    ]
