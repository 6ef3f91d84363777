"""Sessions loaded from a file keep their message lines as text until the messages are first
asked for: every member must behave as if the messages had been built at load time, and the
rules of lenient loading must hold for large files read in several parts too."""

import json

import pytest

from tovik_core import Session, SessionManager

TEXTS = ["plain ascii", "déjà vu – façade", "Ελληνικά λόγος", "Привет, мир", "日本語の文章",
         "emoji 😀🚀✨", "quote \" backslash \\ newline \n tab \t", "\u2028\u0000"]


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    return tmp_path / "home"


@pytest.fixture
def sdir(home):
    return home / ".tovik" / "sessions"


def saved(home, n=len(TEXTS)):
    s = Session("k:1", metadata={"lang": "mixed"})
    for i in range(n):
        s.add_message("user" if i % 2 == 0 else "assistant", TEXTS[i % len(TEXTS)], turn=i,
                      nested={"a": [1, 2.5, None]})
    SessionManager(home).save(s)
    return s


def fresh(home):
    return SessionManager(home).get_or_create("k:1")


def test_loaded_messages_equal_saved_ones_through_every_member(home):
    s = saved(home)
    loaded = fresh(home)
    # get_history first, before anything else has asked for the messages.
    assert loaded.get_history(3) == [{"role": m["role"], "content": m["content"]}
                                     for m in s.messages[-3:]]
    assert loaded.messages == s.messages
    assert loaded.metadata == {"lang": "mixed"}


@pytest.mark.parametrize("first", ["add_message", "clear", "save"])
def test_changing_a_loaded_session_before_reading_it(home, sdir, first):
    s = saved(home)
    manager = SessionManager(home)
    loaded = manager.get_or_create("k:1")
    if first == "add_message":
        loaded.add_message("user", "new", extra=1)
        assert [m["content"] for m in loaded.messages] == TEXTS + ["new"]
        assert loaded.messages[:-1] == s.messages
    elif first == "clear":
        loaded.clear()
        assert loaded.messages == []
        assert loaded.get_history() == []
    manager.save(loaded)
    # The file and the cache both hold what the session held.
    assert manager.get_or_create("k:1").messages == loaded.messages
    assert fresh(home).messages == loaded.messages
    lines = (sdir / "k_1.jsonl").read_text(encoding="utf-8").split("\n")[:-1]
    assert len(lines) == 1 + len(loaded.messages)


def test_cached_copies_are_independent(home):
    saved(home)
    manager = SessionManager(home)
    a = manager.get_or_create("k:1")
    b = manager.get_or_create("k:1")
    a.add_message("user", "only in a")
    assert len(a.messages) == len(TEXTS) + 1
    assert b.messages == fresh(home).messages
    assert len(manager.get_or_create("k:1").messages) == len(TEXTS)


def test_wide_integer_line_keeps_its_place(home, sdir):
    saved(home)
    path = sdir / "k_1.jsonl"
    lines = path.read_text(encoding="utf-8").split("\n")[:-1]
    lines.insert(3, '{"role":"user","content":"wide","timestamp":"t","n":123456789012345678901234}')
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    contents = [m["content"] for m in fresh(home).messages]
    assert contents == TEXTS[:2] + ["wide"] + TEXTS[2:]
    assert fresh(home).messages[2]["n"] == 1.2345678901234568e23


# Large enough to be read in several parts; the damaged line is near the end, in another part
# than the first.
BIG = 12_000


@pytest.fixture
def big_file(home, sdir):
    saved(home, 1)
    path = sdir / "k_1.jsonl"
    header = path.read_text(encoding="utf-8").split("\n")[:-1][0]
    record = {"role": "user", "content": "x" * 900 + " Ελληνικά 日本語 😀", "timestamp": "t"}
    lines = [header] + [json.dumps({**record, "i": i}, ensure_ascii=False) for i in range(BIG)]
    return path, lines


@pytest.mark.parametrize("damage, kept", [
    (None, BIG),
    ('{"role":"user","content":"x"}', 0),            # no timestamp: nothing is kept
    ('{"role":"user","content":"x","timestamp":"t"', 0),  # not JSON
    ('{"role":"user","content":"\\q","timestamp":"t"}', 0),  # bad escape
    ("   ", BIG),                                    # blank: skipped
])
def test_large_file_rules(big_file, home, damage, kept):
    path, lines = big_file
    if damage is not None:
        lines = lines[:-5] + [damage] + lines[-5:]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    messages = fresh(home).messages
    assert len(messages) == kept
    if kept:
        assert [m["i"] for m in messages] == list(range(BIG))


def test_large_file_skips_a_line_that_is_not_utf8(big_file, home):
    path, lines = big_file
    data = "\n".join(lines[:-5]).encode() + b"\n\xff\xfe{}\n" + "\n".join(lines[-5:]).encode()
    path.write_bytes(data)
    assert [m["i"] for m in fresh(home).messages] == list(range(BIG))
