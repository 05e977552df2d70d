"""Attribute filters and the lazy attribute search from Python: building
filters and their errors, searching real project folders batch by batch,
by iteration, with a callback and as a context manager, warnings, the
checks of `search`, and cancelling a search another thread waits in."""

from conftest import studio_prelude

SEARCH_OP = "AttributeSearch::nextBatch"


def outcome_lines(calls):
    """Script lines that run each call and print "accepted", or the raised
    type with its text (TypeError and RuntimeError texts only when empty:
    the binding layer words them)."""
    return "\n".join(
        f"try:\n    {call}\n    print('accepted')\nexcept Exception as e:\n"
        f"    print(type(e).__name__ + (': ' + str(e) if type(e).__name__ not in ('TypeError', 'RuntimeError') "
        f"or str(e) == '' else ''))"
        for call in calls
    )


def test_filters_build_combine_and_refuse_bad_arguments(run):
    cases = [
        ("qvsync.attr('S').contains([])", "ValueError: values must not be empty"),
        ("qvsync.attr('S').contains([], scope='bad')", "ValueError: values must not be empty"),
        ("qvsync.attr('S').contains(['a', 1])", "ValueError: values must be a str or a list of str"),
        ("qvsync.attr('S').contains(5)", "ValueError: values must be a str or a list of str"),
        ("qvsync.attr('S').contains('a', scope='ALL')", "ValueError: scope must be \"all\" or \"at_least_one\", got \"ALL\""),
        ("qvsync.attr('S').equals(None)", "ValueError: value must be a str, a bool, an int, or a datetime.datetime"),
        ("qvsync.attr('S').equals(datetime.date(2020, 1, 1))", "ValueError: value must be a str, a bool, an int, or a datetime.datetime"),
        ("qvsync.attr('S').before(True)", "ValueError: date must be a datetime.datetime or a unix timestamp"),
        ("qvsync.attr('S').before(datetime.date(2020, 1, 1))", "ValueError: date must be a datetime.datetime or a unix timestamp"),
        ("qvsync.attr('S').between(1, 'x')", "ValueError: end must be a datetime.datetime or a unix timestamp"),
        ("qvsync.attr('S').min(3.5)", "TypeError"),
        ("qvsync.attr('S').contains('a') & 1", "TypeError"),
        ("qvsync.attr('S').contains('a') | 'x'", "TypeError"),
        ("qvsync.attr('S').contains('a') & None", "RuntimeError: "),
        ("qvsync.AttributeFilter()", "TypeError"),
    ]
    lines = outcome_lines(call for call, _ in cases)
    proc = run(
        "import datetime\n"
        + lines
        + """
b = qvsync.attr('')
print(repr(b), repr(b.name))
f = qvsync.attr('Status').contains('Review')
print(repr(f), repr((f | f) & f), repr(qvsync.attr('S').min(-1)), repr(qvsync.attr('S').before(-5)))
print(qvsync.attr('S').today() is not qvsync.attr('S').today())
"""
    )
    expected = [text for _, text in cases] + [
        "qvsync.AttributeFilterBuilder(name='') ''",
        "qvsync.AttributeFilter() qvsync.AttributeFilter() qvsync.AttributeFilter() qvsync.AttributeFilter()",
        "True",
    ]
    assert proc.stdout.splitlines() == expected


def test_search_pages_items_values_and_callbacks(run, studio, control):
    proc = run(
        studio_prelude(studio)
        + """
a = api.attributes
for name in ["a.png", "b.png", "c.png"]:
    open(root + "/shots/" + name, "w").write("x")
a.set_attribute_value(root + "/shots/a.png", "Status", qvsync.AttributeTag("Review", "green"))
a.set_attribute_value(root + "/shots/b.png", "Status", qvsync.AttributeTag("Review", "green"))
a.set_attribute_value(root + "/shots/c.png", "Status", qvsync.AttributeTag("Final", "green"))
a.create_attribute("Link", qvsync.AttributeType.hyperlink)
a.set_attribute_value(root + "/shots/a.png", "Link", "../refs/x.png")
a.set_attribute_value(root + "/shots/a.png", "Artist", "ada@example.com")
a.set_attribute_value(root + "/shots", "Status", qvsync.AttributeTag("Review", "green"))
task = api.tasks.create_task(root + "/shots", "Todo", "Model")
a.set_attribute_value(task, "Status", qvsync.AttributeTag("Review", "green"))

review = qvsync.attr("status").contains("Review")
project = qvsync.get_project(root)
search = a.search(review, projects=[project, "Film"], batch_size=2, attributes=["Status", "Link", "Artist"])
print(search.progress, search.next_changed_since)
batches = list(search)
print([repr(b) for b in batches], [len(b) for b in batches], search.progress)
print([repr(i) for b in batches for i in b.items])
first = batches[0].items[0]
print(first.name, first.absolute_path == root + "/shots/a.png", batches[0].project_path == root)
print(sorted(first.attributes.items()), first.matched_attributes, first.attributes is first.attributes)
print(batches[0].items is not batches[0].items, batches[0].items[0].object_id == first.object_id)
t = batches[1].items[1]
print(t.type, t.name, repr(t.path), t.task_list_id is not None, t.parent_folder_id is not None)
print(search.next_changed_since == search.max_synced_at + 1, search.max_synced_at > 0, search.warnings)
print(search.next_batch(), search.next_batch())
try:
    next(search)
except StopIteration:
    print("stopped")

seen = []
s = a.search(review, batch_size=1, types="file")
s.run(lambda b: seen.append(len(b)) or False)
print(seen, len(s.next_batch()))
seen = []
a.search(review, batch_size=1, types=["folder", "task", "task"]).run(lambda b: seen.append(b.items[0].type))
print(seen)
try:
    a.search(review).run(lambda b: 1 / 0)
except ZeroDivisionError:
    print("callback error passed on")
with a.search(review, batch_size=1) as s:
    print(s.next_batch().items[0].name)
print(s.next_batch())
try:
    with a.search(review, batch_size=1) as s:
        raise KeyError("inside")
except KeyError:
    print(s.next_batch())

changed = a.search(review, changed_since=search.next_changed_since)
print(list(changed))
lenient = a.search(qvsync.attr("Ghost").is_not_empty() | review, strict=False, attributes=["Nowhere"])
print(list(lenient), lenient.warnings)
strict = a.search(qvsync.attr("Ghost").is_not_empty(), batch_size=1)
print_errors(strict.next_batch)
""",
        qv_email="ada@example.com",
    )
    lines = proc.stdout.splitlines()[1:]
    assert lines[0] == "(0, 0) 0"
    assert lines[1] == (
        "[\"qvsync.AttributeSearchBatch(project_name='Film', items=2)\", "
        "\"qvsync.AttributeSearchBatch(project_name='Film', items=2)\"] [2, 2] (1, 1)"
    )
    assert lines[2] == (
        "[\"qvsync.AttributeSearchItem(type='file', path='shots/a.png')\", "
        "\"qvsync.AttributeSearchItem(type='file', path='shots/b.png')\", "
        "\"qvsync.AttributeSearchItem(type='folder', path='shots')\", "
        "\"qvsync.AttributeSearchItem(type='task', path='shots')\"]"
    )
    root = studio["root"]
    assert lines[3] == "a.png True True"
    assert lines[4] == (
        f"[('Artist', ['ada@example.com']), ('Link', '{root}/refs/x.png'), ('Status', 'Review')] ['Status'] True"
    )
    assert lines[5:] == [
        "True True",
        "task Model 'shots' True True",
        "True True []",
        "None None",
        "stopped",
        "[1] 1",
        "['folder', 'task']",
        "callback error passed on",
        "a.png",
        "None",
        "None",
        "[]",
        "[] [\"No searched project has an attribute named 'Ghost'\", "
        "\"No searched project has the listed attribute 'Nowhere'\"]",
        "raised: No searched project has an attribute named 'Ghost'",
    ]


def test_search_checks_its_arguments_in_order(run, studio, control):
    control.add_project(studio["ws"], "Twin", None)
    control.add_project(studio["ws"], "Twin", None)
    cases = [
        ("a.search(f, batch_size=0)", "ValueError: batch_size must be greater than 0"),
        ("a.search(f, workspace_id=3)", "ValueError: workspace_id must be a str or None"),
        ("a.search(f, workspace_id='')", "SyncError: No workspace is set on the API. Pass workspace_id explicitly"),
        ("a.search(f, projects='Film')",
         "ValueError: projects must be a list of project ids, project names, Project objects, or None"),
        ("a.search(f, projects=[3])",
         "ValueError: projects must be a list of project ids, project names, Project objects, or None"),
        ("a.search(f, projects=())", "ValueError: projects must not be an empty list; pass None to search every project"),
        ("a.search(f, projects=['Nope'], types=5)",
         "SyncError: No project with the id or name 'Nope' exists in this workspace"),
        ("a.search(f, projects=['Twin'])", "SyncError: 'Twin' matches 2 projects. Pass the project id instead"),
        ("a.search(f, types=[])", "ValueError: types must not be empty"),
        ("a.search(f, types=5)", "ValueError: types must be a str or a list of str"),
        ("a.search(f, types=['File'])", "ValueError: types may only contain \"file\", \"folder\" or \"task\", got \"File\""),
        ("a.search(f, changed_since=True)", "ValueError: changed_since must be an int or None"),
        ("a.search(f, changed_since=2**70)", "RuntimeError"),
        ("a.search(f, attributes='All')", "ValueError: attributes must be \"all\", a list of attribute names, or None"),
        ("a.search(f, attributes=[1])", "ValueError: attributes must be a str or a list of str"),
        ("a.search(f, attributes=[])", "ValueError: attributes must not be an empty list"),
        ("a.search(None)", "RuntimeError: "),
        ("a.search(f, batch_size=-1)", "TypeError"),
        ("a.search(f).run(3)", "ValueError: callback must be callable"),
        ("a.search(f, projects=[pid], changed_since=-4, attributes=('x',), types='task')", "accepted"),
    ]
    lines = outcome_lines(call for call, _ in cases)
    proc = run(studio_prelude(studio) + "a = api.attributes\nf = qvsync.attr('Status').contains('x')\n" + lines,
               qv_email="ada@example.com")
    assert proc.stdout.splitlines()[1:] == [text for _, text in cases]


def test_cancel_from_another_thread_ends_the_waiting_search(run, studio):
    proc = run(
        studio_prelude(studio)
        + f"""
import threading
a = api.attributes
a.set_attribute_value(root + "/shots/a.png", "Stars", 4)
search = a.search(qvsync.attr("Stars").min(1))
control.hold({SEARCH_OP!r})
got = []
worker = threading.Thread(target=lambda: got.append(search.next_batch()))
worker.start()
print(control.wait_held({SEARCH_OP!r}))  # the waiting search left the interpreter free
search.cancel()
worker.join()
control.release_all()
print(got, search.next_batch())
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["True", "[None] None"]
