"""Names and values that are not text: bytes that are not UTF-8 are refused
where the module would store them, text already stored that is not UTF-8
never fails a read or a search page, and message bodies that are not text
travel as bytes while topics that cannot be sent are refused at once."""


import pytest

from conftest import MIRREND, studio_prelude

# (call, what it prints): "accepted", or the refusal.
REFUSALS = [
    ("a.set_attribute_value(odd, 'Notes', 'x')",
     "ValueError: target must be text: b'{root}/shots/caf\\xe9.png' is not UTF-8"),
    ("a.set_attribute_value(f, 'Notes', b'\\xff\\xfe')", "ValueError: value must be text: b'\\xff\\xfe' is not UTF-8"),
    ("a.set_attribute_value(f, b'No\\xfftes', 'x')", "ValueError: attribute must be text: b'No\\xfftes' is not UTF-8"),
    ("a.set_attribute_value(f, 'Labels', ['ok', b'\\xff'])", "ValueError: value must be text: b'\\xff' is not UTF-8"),
    ("a.create_attribute(b'\\xff', qvsync.AttributeType.text)", "ValueError: name must be text: b'\\xff' is not UTF-8"),
    ("qvsync.AttributeTag(b'\\xff')", "ValueError: name must be text: b'\\xff' is not UTF-8"),
    ("qvsync.copy_file(f, odd)", "ValueError: target must be text: b'{root}/shots/caf\\xe9.png' is not UTF-8"),
    ("qvsync.rename_file(f, odd)", "ValueError: target must be text: b'{root}/shots/caf\\xe9.png' is not UTF-8"),
    ("qvsync.set_attribute_text(odd, 'Notes', 'x', ws)",
     "ValueError: absolute_path must be text: b'{root}/shots/caf\\xe9.png' is not UTF-8"),
    ("api.tasks.create_task_list(root + '/shots', b'\\xff')", "ValueError: name must be text: b'\\xff' is not UTF-8"),
    ("qvsync.ipc_has_messages(b'\\xff')", "ValueError: topic must be text: b'\\xff' is not UTF-8"),
    ("qvsync.ipc_unsubscribe(b'\\xfe')", "ValueError: topic must be text: b'\\xfe' is not UTF-8"),
    ("setattr(qvsync.IpcMessage(), 'topic', b'\\xff')", "ValueError: value must be text: b'\\xff' is not UTF-8"),
    ("a.set_attribute_value(f, 'Notes', 'caf\\xe9'.encode())", "accepted"),
]


def test_bytes_that_are_not_text_are_refused_where_they_would_be_stored(run, studio):
    lines = "\n".join(
        f"try:\n    {call}\n    print('accepted')\nexcept Exception as e:\n    print(type(e).__name__ + ': ' + str(e))"
        for call, _ in REFUSALS
    )
    proc = run(
        studio_prelude(studio)
        + """
a = api.attributes
f = root + "/shots/a.png"
odd = os.fsencode(root) + b"/shots/caf\\xe9.png"
open(odd, "wb").write(b"x")
"""
        + lines
        + """
print(a.get_attribute_value(f, "Notes"), os.listdir(root + "/shots") == os.listdir(root + "/shots"))
m = qvsync.IpcMessage()
m.body = b"\\xff\\xfe"
print(repr(m.body))
m.body = "caf\\xe9"
print(repr(m.body))
""",
        qv_email="ada@example.com",
    )
    expected = [text.format(root=studio["root"]) for _, text in REFUSALS]
    assert proc.stdout.splitlines()[1:] == expected + ["café True", "b'\\xff\\xfe'", "'café'"]


def test_stored_text_that_is_not_utf8_never_fails_a_read_or_a_page(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
import sqlite3, warnings
a = api.attributes
for name in ["a.png", "b.png", "c.png"]:
    open(root + "/shots/" + name, "w").write("x")
    a.set_attribute_value(root + "/shots/" + name, "Notes", "note " + name)
a.set_attribute_value(root + "/shots/b.png", "Status", qvsync.AttributeTag("Review"))
# Written by another client or an older version: a value, a tag name and a
# path that are not UTF-8.
store = sqlite3.connect(os.environ["TOLMARE_HOME"] + "/tolmare/state.db")
store.execute("UPDATE cells SET text = CAST(x'6e6f7465ff' AS TEXT) WHERE text = 'note a.png'")
store.execute("UPDATE attribute_tags SET name = CAST(x'526576ff' AS TEXT)")
store.execute("UPDATE objects SET path = CAST(x'73686f74732f63e92e706e67' AS TEXT) WHERE path = 'shots/c.png'")
store.commit()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    print(a.get_attribute_value(root + "/shots/a.png", "Notes"), a.get_attribute_value(root + "/shots/b.png", "Status"))
    items = [i for b in a.search(qvsync.attr("Notes").is_not_empty(), attributes="all") for i in b.items]
    print([(i.path, i.attributes.get("Notes"), i.attributes.get("Status")) for i in items])
    print(items[2].path == os.fsdecode(b"shots/c\\xe9.png"),
          repr(items[2]) == "qvsync.AttributeSearchItem(type='file', path='shots/c\\udce9.png')")
print(sorted({str(w.message) for w in caught}))
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "None None",
        "[('shots/a.png', None, None), ('shots/b.png', 'note b.png', None), ('shots/c\\udce9.png', 'note c.png', None)]",
        "True True",
        "[\"qvsync: a stored value of the attribute 'Notes' is not UTF-8 text and reads as None\", "
        "\"qvsync: a stored value of the attribute 'Status' is not UTF-8 text and reads as None\"]",
    ]


@pytest.mark.skipif(not MIRREND.exists(), reason=f"daemon not built at {MIRREND}")
def test_message_bodies_that_are_not_text_arrive_as_bytes(run, daemon_root):
    proc = run(
        """
import time
def wait_message(topic):
    end = time.monotonic() + 60
    while time.monotonic() < end:
        m = qvsync.ipc_get_message(topic)
        if m is not None:
            return m
        time.sleep(0.01)
    raise SystemExit("no message")
print(qvsync.ipc_get_message("Bin"))
for body in [b"\\x89PNG\\r\\n\\x1a\\n\\xff", "text body", b""]:
    m = qvsync.IpcMessage()
    m.topic, m.body = "Bin", body
    qvsync.ipc_publish(m)
    print(repr(wait_message("Bin").body))
"""
    )
    assert proc.stdout.splitlines()[1:] == ["None", "b'\\x89PNG\\r\\n\\x1a\\n\\xff'", "'text body'", "''"]
