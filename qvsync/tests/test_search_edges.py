"""Edges of values and searches: regular expressions beyond their length
limit, dates outside the range a date may have, absent member names, tags
named twice and the roots of projects searched without naming them."""

from conftest import studio_prelude


def test_long_patterns_are_refused_at_once_and_the_regex_library_stays_quiet(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
a = api.attributes
f = root + "/shots/a.png"
a.set_attribute_value(f, "Notes", "take")
a.set_attribute_value(f, "Status", qvsync.AttributeTag("Review"))
a.set_attribute_value(f, "Artist", "ada@example.com")
for pattern in ["\\u00e9" * 3_000_000, "x" * 1001]:
    try:
        qvsync.attr("Notes").matches_regex(pattern)
    except ValueError as e:
        print(e)
# Patterns at the limit, some too large for the regex library to compile:
# they match or not, refuse where a pattern is compiled up front, and write
# nothing of the regex library's own.
for pattern in ["\\u00e9" * 1000, "\\\\pL|" * 250, "x{1000}" * 142, "(?:a*)*" * 142]:
    for name in ["Notes", "Status", "Artist"]:
        try:
            found = sum(len(b) for b in a.search(qvsync.attr(name).matches_regex(pattern)))
            print(name, found)
        except qvsync.SyncError as e:
            print(name, e)
""",
        qv_email="ada@example.com",
    )
    invalid = "Invalid regular expression for attribute '{}'"
    assert proc.stdout.splitlines()[1:] == [
        "pattern has more than 1000 characters, the most a regular expression may have",
        "pattern has more than 1000 characters, the most a regular expression may have",
        "Notes 0", "Status 0", "Artist 0",
        "Notes 1", "Status 1", "Artist 1",
        "Notes 0", "Status " + invalid.format("Status"), "Artist " + invalid.format("Artist"),
        "Notes 1", "Status 1", "Artist 1",
    ]
    assert proc.stderr == ""


# (expression, what it prints): a value, or the type and text raised.
SMALL_RESULTS = [
    # A date before the epoch is refused, naming it, whatever form it has.
    ("a.set_attribute_value(f, 'Due', datetime.datetime(1, 1, 1))",
     "ValueError: The date datetime.datetime(1, 1, 1, 0, 0) is out of range: a date is at least 0 seconds since the "
     "epoch (1970-01-01 00:00:00 UTC)"),
    ("a.set_attribute_value(f, 'Due', datetime.datetime(1969, 12, 31, 12, tzinfo=utc))",
     "ValueError: The date datetime.datetime(1969, 12, 31, 12, 0, tzinfo=datetime.timezone.utc) is out of range: a "
     "date is at least 0 seconds since the epoch (1970-01-01 00:00:00 UTC)"),
    ("a.set_attribute_value(f, 'Due', -1)",
     "ValueError: The date -1 is out of range: a date is at least 0 seconds since the epoch (1970-01-01 00:00:00 UTC)"),
    ("a.set_attribute_value(f, 'Due', -2**40)",
     "ValueError: The date -1099511627776 is out of range: a date is at least 0 seconds since the epoch "
     "(1970-01-01 00:00:00 UTC)"),
    ("a.get_attribute_value(f, 'Due')", "2001-09-09 01:46:40+00:00"),
    ("a.set_attribute_value(f, 'Due', datetime.datetime(1970, 1, 1, tzinfo=utc))", "None"),
    ("a.get_attribute_value(f, 'Due')", "1970-01-01 00:00:00+00:00"),
    # An absent nickname or name is no empty text.
    ("found(qvsync.attr('Artist').matches_regex('^$'))", "[]"),
    ("found(qvsync.attr('Artist').matches_regex('^ada'))", "['a.png']"),
    # Two texts naming one tag ask for that tag.
    ("found(qvsync.attr('Colour').contains(['red', 'RED'], scope='all'))", "['a.png']"),
    ("found(qvsync.attr('Colour').contains(['red', 'blue'], scope='all'))", "['a.png']"),
    ("found(qvsync.attr('Colour').contains(['red', 'green'], scope='all'))", "[]"),
    # A project searched without being named has its folder as root.
    ("[i.absolute_path == f for b in a.search(qvsync.attr('Notes').is_not_empty()) for i in b.items]", "[True]"),
]


def test_small_results_are_right(run, studio):
    lines = "\n".join(
        f"try:\n    print(show({expression}))\nexcept Exception as e:\n    print(type(e).__name__ + ': ' + str(e))"
        for expression, _ in SMALL_RESULTS
    )
    proc = run(
        studio_prelude(studio)
        + """
utc = datetime.timezone.utc
a = api.attributes
f = root + "/shots/a.png"
a.create_attribute("Due", qvsync.AttributeType.date)
a.set_attribute_value(f, "Due", 1_000_000_000)
a.set_attribute_value(f, "Notes", "take")
a.set_attribute_value(f, "Artist", "ada@example.com")
a.set_attribute_value(f, "Colour", ["red", "blue"])
a.set_attribute_value(root + "/shots/b.png", "Colour", ["green"])

def show(value):
    return value.astimezone(utc) if isinstance(value, datetime.datetime) else value

def found(filter):
    return sorted(i.name for b in a.search(filter) for i in b.items)
"""
        + lines,
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [text for _, text in SMALL_RESULTS]
    assert proc.stderr == ""  # no stray error printed on the way
