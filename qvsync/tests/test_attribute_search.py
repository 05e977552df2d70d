"""Attribute filters and the lazy attribute search from Python: building
filters and their errors, searching real project folders batch by batch,
by iteration, with a callback and as a context manager, warnings, the
checks of `search`, and cancelling a search another thread waits in."""

from conftest import SIGINT_REACHES_PYTHON, studio_prelude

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


def check_searches(run, studio, setup, cases):
    """Runs `setup` in the studio (`a` is its Attributes object), then each
    (expected, filter expression) case: the search's sorted item names, or
    "raised: " and the SyncError's text, must be as expected."""
    lines = "\n".join(
        f"try:\n    print(sorted(i.name for b in a.search({expr}) for i in b.items))\n"
        f"except qvsync.SyncError as e:\n    print('raised:', e)"
        for _, expr in cases
    )
    proc = run(studio_prelude(studio) + "a = api.attributes\n" + setup + "\n" + lines, qv_email="ada@example.com")
    assert proc.stdout.splitlines()[1:] == [str(expected) for expected, _ in cases]


def test_regexes_take_linear_time_ignore_case_and_never_crash(run, studio):
    # Values and names that made a backtracking engine recurse per character
    # (a 100 KB value, a 100,000-character tag) or take exponential time.
    cases = [
        (["a.png"], "qvsync.attr('Notes').matches_regex('.*final')"),
        ([], "qvsync.attr('Notes').matches_regex('(a+)+$')"),
        (["b.png"], "qvsync.attr('Notes').matches_regex('^(a+)+!$')"),
        (["c.png"], "qvsync.attr('Notes').matches_regex('ÄRGER IM büro')"),
        ([], "qvsync.attr('Notes').matches_regex('(a)\\\\1')"),  # no backreferences: matches nothing
        ([], "qvsync.attr('Status').matches_regex('(a|b)*c')"),
        (["b.png"], "qvsync.attr('Status').matches_regex('^(a|b)*$')"),
        ("raised: Invalid regular expression for attribute 'Status'", "qvsync.attr('Status').matches_regex('(x)\\\\1')"),
        (["a.png"], "qvsync.attr('Artist').matches_regex('LOVELACE$')"),
    ]
    check_searches(run, studio, """
open(root + "/shots/c.png", "w").write("c")
a.set_attribute_value(root + "/shots/a.png", "Notes", "x" * 100_000 + "final")
a.set_attribute_value(root + "/shots/b.png", "Notes", "a" * 40 + "!")
a.set_attribute_value(root + "/shots/c.png", "Notes", "Ärger im Büro")
a.set_attribute_value(root + "/shots/b.png", "Status", qvsync.AttributeTag("a" * 100_000, "green"))
a.set_attribute_value(root + "/shots/a.png", "Artist", "ada@example.com")
""", cases)


def test_a_running_query_stops_on_cancel_and_on_ctrl_c(run, studio):
    proc = run(
        SIGINT_REACHES_PYTHON
        + studio_prelude(studio)
        + """
import signal, threading
QUERY = "AttributeSearch::query"  # held while the search's query runs
a = api.attributes
for i in range(300):
    open(root + f"/shots/f{i}.png", "w").write("x")
    a.set_attribute_value(root + f"/shots/f{i}.png", "Stars", 4)

# cancel() from another thread ends the query in flight: no page
search = a.search(qvsync.attr("Stars").min(1))
control.hold(QUERY)
got = []
worker = threading.Thread(target=lambda: got.append(search.next_batch()))
worker.start()
print(control.wait_held(QUERY, timeout=20))
search.cancel()
worker.join()
control.release_all()
print(got)

# Ctrl-C while the main thread waits in next_batch: KeyboardInterrupt, the
# search cancelled
search = a.search(qvsync.attr("Stars").min(1))
control.hold(QUERY)
caught = threading.Event()
def interrupt():
    if control.wait_held(QUERY, timeout=20):
        os.kill(os.getpid(), signal.SIGINT)
    if not caught.wait(20):
        print("no KeyboardInterrupt")
        control.release_all()
helper = threading.Thread(target=interrupt)
helper.start()
try:
    print(search.next_batch())
except KeyboardInterrupt:
    caught.set()
    print("KeyboardInterrupt")
helper.join()
control.release_all()
print(search.next_batch(), len(a.search(qvsync.attr("Stars").min(1), batch_size=1000).next_batch()))
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["True", "[None]", "KeyboardInterrupt", "None 300"]


def test_deep_and_wide_filters_are_flattened_or_refused_by_their_limit(run, studio):
    too_many = "raised: The filter has more than 1000 conditions, the most one search takes"
    too_deep = "raised: The filter nests & and | more than 32 levels deep, the most one search takes"
    cases = [
        (["a.png"], "chain(lambda f, g: f | g, [miss] * 99 + [hit])"),
        (["a.png"], "chain(lambda f, g: f | g, [tag_miss] * 99 + [tag_hit])"),
        (["a.png"], "chain(lambda f, g: f & g, [hit] * 1000)"),
        (too_many, "chain(lambda f, g: f | g, [miss] * 1000 + [hit])"),
        (too_many, "chain(lambda f, g: f & g, [hit] * 100_000)"),
        (too_many, "doubled(hit, 64)"),
        (["a.png"], "nested(chain(lambda f, g: f | g, [miss] * 960 + [hit]), 31)"),
        (too_deep, "nested(hit, 33)"),
    ]
    check_searches(run, studio, """
a.set_attribute_value(root + "/shots/a.png", "Notes", "hello")
a.set_attribute_value(root + "/shots/a.png", "Status", qvsync.AttributeTag("Review", "green"))
a.set_attribute_value(root + "/shots/b.png", "Notes", "other")
hit, miss = qvsync.attr("Notes").contains("hell"), qvsync.attr("Notes").contains("nothing")
tag_hit, tag_miss = qvsync.attr("Status").contains("Review"), qvsync.attr("Status").contains(["Final", "Old"])

def chain(op, filters):
    out = filters[0]
    for f in filters[1:]:
        out = op(out, f)
    return out

def doubled(f, times):  # one node shared twice at every level: 2**times conditions
    for _ in range(times):
        f = f & f
    return f

def nested(f, levels):  # each level the other operator: (((f & hit) | hit) & hit) ...
    for i in range(levels):
        f = (f | hit) if i % 2 else (f & hit)
    return f
""", cases)


def test_dates_datetime_cannot_show_are_refused_and_never_fail_a_read(run, studio):
    out_of_range = ("ValueError: The date {} is out of range: a date is at most 253402214399 seconds since the epoch "
                    "(9999-12-30 23:59:59 UTC), the last that datetime shows in every time zone")
    cases = [
        ("a.set_attribute_value(f, 'Due', 2**62)", out_of_range.format(2**62)),
        ("qvsync.set_attribute_date(f, 'Due', 2**64 - 1)", out_of_range.format(2**64 - 1)),
        ("a.set_attribute_value(f, 'Due', At(float('inf')))", out_of_range.format("inf")),
        ("a.set_attribute_value(f, 'Due', 253402214400)", out_of_range.format(253402214400)),
        ("a.set_attribute_value(f, 'Due', 253402214399)", "accepted"),
        ("qvsync.set_attribute_date(g, 'Due', 1_700_000_000)", "accepted"),
    ]
    proc = run(
        studio_prelude(studio)
        + """
import sqlite3, warnings
a = api.attributes
f, g = root + "/shots/a.png", root + "/shots/b.png"
class At:
    def __init__(self, v): self.v = v
    def timestamp(self): return self.v
a.create_attribute("Due", qvsync.AttributeType.date)
"""
        + outcome_lines(call for call, _ in cases)
        + """
# A date stored before writes were checked: that one value reads as None, with
# a warning; the page keeps its other items.
store = sqlite3.connect(os.environ["TOLMARE_HOME"] + "/tolmare/state.db")
store.execute("UPDATE cells SET date = ? WHERE date = 1700000000", (2**62,))
store.commit()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    print(a.get_attribute_value(g, "Due"))
    items = [i for b in a.search(qvsync.attr("Due").is_not_empty()) for i in b.items]
    print([(i.name, i.attributes["Due"] and i.attributes["Due"].year) for i in items])
print([(w.category.__name__, str(w.message)) for w in caught])
""",
        qv_email="ada@example.com",
    )
    warning = ("RuntimeWarning", f"qvsync: the stored date {2**62} is out of the range of datetime and reads as None")
    assert proc.stdout.splitlines()[1:] == [text for _, text in cases] + [
        "None",
        "[('a.png', 9999), ('b.png', None)]",
        str([warning, warning]),
    ]


def test_conditions_satisfied_by_absence_hold_without_the_cell(run, studio):
    # c.png has no Done, Status or Link cell; d.png has no cell at all and
    # is no candidate.
    cases = [
        (["b.png", "c.png"], "qvsync.attr('Done').equals(False)"),
        (["a.png"], "qvsync.attr('Done').equals(True)"),
        (["b.png", "c.png"], "qvsync.attr('Done').not_equals(True)"),
        (["a.png"], "qvsync.attr('Done').not_equals(False)"),
        (["c.png"], "qvsync.attr('Done').is_empty()"),
        (["a.png", "b.png"], "qvsync.attr('Done').is_not_empty()"),
        (["b.png", "c.png"], "qvsync.attr('Status').not_contains('Review')"),
        (["a.png"], "qvsync.attr('Status').contains('Review')"),
        (["a.png", "c.png"], "qvsync.attr('Link').is_empty()"),
        (["a.png", "c.png"], "qvsync.attr('Link').not_contains('example')"),
        (["a.png", "c.png"], "qvsync.attr('Link').not_equals('http://example.org')"),
    ]
    check_searches(run, studio, """
for name in ("c.png", "d.png"):
    open(root + "/shots/" + name, "w").write("x")
a.set_attribute_value(root + "/shots/a.png", "Done", True)
a.set_attribute_value(root + "/shots/b.png", "Done", False)
a.set_attribute_value(root + "/shots/a.png", "Status", qvsync.AttributeTag("Review", "green"))
a.set_attribute_value(root + "/shots/b.png", "Link", "http://example.org")
a.set_attribute_value(root + "/shots/c.png", "Notes", "only notes")
""", cases)


def test_items_carry_the_revision_of_their_newest_cell(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
a = api.attributes
def revisions():
    return {i.name: i.revision for b in a.search(qvsync.attr("Notes").is_not_empty()) for i in b.items}
a.set_attribute_value(root + "/shots/a.png", "Notes", "one")
a.set_attribute_value(root + "/shots/b.png", "Notes", "two")
first = revisions()
a.set_attribute_value(root + "/shots/a.png", "Stars", 3)  # another attribute of a.png
second = revisions()
print(all(isinstance(r, int) for r in first.values()), first["a.png"] < first["b.png"])
print(second["a.png"] > first["b.png"], second["b.png"] == first["b.png"])
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["True True", "True True"]


def test_names_tags_and_texts_fold_case_by_unicode_rules(run, studio):
    cases = [
        (["a.png", "c.png"], "qvsync.attr('Notes').contains('ärger')"),
        (["a.png"], "qvsync.attr('Notes').contains('ÄRGER IM BÜRO')"),
        (["b.png"], "qvsync.attr('Notes').contains('STRASSE')"),
        (["a.png", "c.png"], "qvsync.attr('Notes').contains('Ärger')"),  # c.png: A and a combining diaeresis
        (["a.png"], "qvsync.attr('ärger').is_not_empty()"),
        (["b.png"], "qvsync.attr('Status').contains('überarbeiten')"),
        (["a.png"], "qvsync.attr('Notes').matches_regex('ärger')"),
    ]
    check_searches(run, studio, """
open(root + "/shots/c.png", "w").write("c")
a.set_attribute_value(root + "/shots/a.png", "Notes", "ÄRGER im Büro")
a.set_attribute_value(root + "/shots/b.png", "Notes", "Hauptstraße")
a.set_attribute_value(root + "/shots/c.png", "Notes", "A\\u0308rger")
a.set_attribute_value(root + "/shots/a.png", "Ärger", "ja")
a.set_attribute_value(root + "/shots/b.png", "Status", qvsync.AttributeTag("ÜBERARBEITEN", "green"))
""", cases)


def test_an_empty_link_reads_back_empty(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
a = api.attributes
f = root + "/shots/a.png"
a.create_attribute("Link", qvsync.AttributeType.hyperlink)
a.set_attribute_value(f, "Link", "")
search = a.search(qvsync.attr("Link").is_empty(), projects=[qvsync.get_project(root)], attributes=["Link"])
print(repr(a.get_attribute_value(f, "Link")), [i.attributes["Link"] for b in search for i in b.items])
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["'' ['']"]


def test_relative_dates_follow_the_clock_the_test_sets(run, studio):
    # Now: Wednesday 2026-03-11 12:00 in Berlin (summer time from 03-29).
    cases = {
        "today": ["0311"],
        "yesterday": ["0310"],
        "tomorrow": ["0312"],
        "this_week": ["0309", "0310", "0311", "0312", "0315"],
        "last_week": ["0302", "0308"],
        "next_week": ["0316"],
        "this_month": ["0302", "0308", "0309", "0310", "0311", "0312", "0315", "0316", "0331"],
        "last_month": ["0228"],
        "next_month": ["0401"],
    }
    proc = run(
        studio_prelude(studio)
        + """
import time
os.environ["TZ"] = "Europe/Berlin"
time.tzset()
a = api.attributes
dates = {"0228": (2, 28, 12, 0), "0302": (3, 2, 0, 0), "0308": (3, 8, 23, 59), "0309": (3, 9, 0, 0),
         "0310": (3, 10, 9, 0), "0311": (3, 11, 23, 30), "0312": (3, 12, 0, 0), "0315": (3, 15, 23, 59),
         "0316": (3, 16, 8, 0), "0331": (3, 31, 23, 0), "0401": (4, 1, 0, 0)}
for name, (month, day, hour, minute) in dates.items():
    open(root + "/shots/" + name, "w").write("x")
    a.set_attribute_value(root + "/shots/" + name, "Due", datetime.datetime(2026, month, day, hour, minute))
control.set_clock(int(datetime.datetime(2026, 3, 11, 12, 0).timestamp()))
"""
        + "\n".join(
            f"print(sorted(i.name for b in a.search(qvsync.attr('Due').{op}()) for i in b.items))" for op in cases
        ),
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [str(expected) for expected in cases.values()]
