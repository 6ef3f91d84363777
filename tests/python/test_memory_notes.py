"""MemoryStore notes: daily notes by local date, MEMORY.md, recent memories, the file list,
the memory context, error texts, atomic writes and appends from two processes."""

import datetime
import os
import stat
import subprocess
import sys

import pytest

from tovik_core import MemoryStore


def day(back=0):
    return (datetime.date.today() - datetime.timedelta(days=back)).isoformat()


@pytest.fixture
def ws(tmp_path):
    return tmp_path / "ws"


@pytest.fixture
def store(ws):
    return MemoryStore(ws)


def note(ws, name, text):
    (ws / "memory" / name).write_text(text, encoding="utf-8")


def test_new_store_creates_the_directory_and_reads_nothing(ws, store):
    assert (ws / "memory").is_dir()
    assert store.workspace == str(ws)
    assert store.memory_dir == str(ws / "memory")
    assert store.memory_file == str(ws / "memory" / "MEMORY.md")
    assert store.get_today_file() == str(ws / "memory" / f"{day()}.md")
    assert [store.read_today(), store.read_long_term(), store.get_recent_memories(),
            store.get_memory_context()] == ["", "", "", ""]
    assert store.list_memory_files() == []
    assert os.listdir(ws / "memory") == []


def test_paths_are_given_back_as_text_also_when_not_utf8(tmp_path):
    raw = os.fsencode(tmp_path) + b"/w\xff"
    store = MemoryStore(raw)
    assert store.workspace == str(tmp_path) + "/w\ufffd"
    assert store.memory_dir.endswith("/w\ufffd/memory")
    assert store.memory_file.endswith("/w\ufffd/memory/MEMORY.md")
    assert store.get_today_file() == f"{store.memory_dir}/{day()}.md"
    assert os.path.isdir(raw + b"/memory")
    store.append_today("x")
    assert store.list_memory_files() == [store.get_today_file()]


def test_append_today_heading_then_line_breaks(ws, store):
    store.append_today("first")
    assert store.read_today() == f"# {day()}\n\nfirst"
    store.append_today("second")
    assert (ws / "memory" / f"{day()}.md").read_bytes() == f"# {day()}\n\nfirst\nsecond".encode()
    note(ws, f"{day()}.md", "ends\n")
    store.append_today("x")
    assert store.read_today() == "ends\n\nx"
    store.append_today("")
    assert store.read_today() == "ends\n\nx\n"


def test_long_term_memory_and_context(ws, store):
    store.append_today("B")
    assert store.get_memory_context() == f"## Today's Notes\n# {day()}\n\nB"
    note(ws, f"{day()}.md", "B")
    store.write_long_term("A")
    assert store.read_long_term() == "A"
    assert store.get_memory_context() == "## Long-term Memory\nA\n\n## Today's Notes\nB"
    store.write_long_term("")
    assert (ws / "memory" / "MEMORY.md").read_bytes() == b""
    assert store.get_memory_context() == "## Today's Notes\nB"
    os.remove(ws / "memory" / f"{day()}.md")
    store.write_long_term(" \n")
    assert store.get_memory_context() == "## Long-term Memory\n \n"


def test_unreadable_notes_count_as_absent(ws, store):
    (ws / "memory" / f"{day()}.md").write_bytes(b"caf\xe9")
    (ws / "memory" / "MEMORY.md").mkdir()
    assert store.read_today() == ""
    assert store.read_long_term() == ""
    assert store.get_memory_context() == ""
    assert store.get_recent_memories() == ""


def test_recent_memories_order_and_window(ws, store):
    note(ws, f"{day(0)}.md", "today")
    note(ws, f"{day(2)}.md", "two days ago")
    note(ws, f"{day(-1)}.md", "tomorrow")
    assert store.get_recent_memories(3) == "today\n\n---\n\ntwo days ago"
    assert store.get_recent_memories(2) == "today"
    assert store.get_recent_memories(1) == "today"
    assert store.get_recent_memories(0) == ""
    assert store.get_recent_memories(-5) == ""
    assert store.get_recent_memories(days=True) == "today"
    assert store.get_recent_memories() == "today\n\n---\n\ntwo days ago"


def test_recent_memories_with_a_huge_window_returns_promptly(ws, store):
    note(ws, f"{day(0)}.md", "now")
    note(ws, "1970-01-01.md", "epoch")
    note(ws, "0001-01-01.md", "first year")
    note(ws, "2023-02-29.md", "no such day")
    note(ws, "2024-02-29.md", "leap day")
    (ws / "memory" / "2020-01-01.md").mkdir()
    # A walk over the days themselves would never end: a time-out here means it is back.
    code = f"import sys, tovik_core; print(repr(tovik_core.MemoryStore({str(ws)!r})" \
           ".get_recent_memories(sys.maxsize)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert out.stdout == repr("now\n\n---\n\nleap day\n\n---\n\nepoch\n\n---\n\nfirst year") + "\n"
    with pytest.raises(OverflowError):
        store.get_recent_memories(1 << 64)


def test_list_memory_files_shape_and_order(ws, store):
    for name in ["2025-03-05.md", "2025-03-07.md", "MEMORY.md", "notes.md", "2025-3-7.md",
                 ".index.json", "abcd-ef-gh.md", "2025-03-07.txt", "2025-03-077.md"]:
        note(ws, name, "x")
    assert store.list_memory_files() == [
        str(ws / "memory" / "abcd-ef-gh.md"),
        str(ws / "memory" / "2025-03-07.md"),
        str(ws / "memory" / "2025-03-05.md"),
    ]
    os.rename(ws / "memory", ws / "gone")
    assert store.list_memory_files() == []


def test_list_memory_files_counts_characters_not_bytes(ws, store):
    # 13 bytes: "é" takes two, so the 5th and 8th characters are at bytes 5 and 8.
    note(ws, "é12-45-78.md", "x")
    note(ws, "é123-56-8.md", "x")
    assert store.list_memory_files() == [str(ws / "memory" / "é123-56-8.md")]


def test_relative_workspace_gives_relative_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store = MemoryStore("rel")
    store.append_today("x")
    assert store.list_memory_files() == [f"rel/memory/{day()}.md"]


def test_error_texts(tmp_path, ws, store):
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError) as e:
        MemoryStore(tmp_path / "file")
    assert str(e.value) == "Failed to create memory directory: Not a directory (os error 20)"
    with pytest.raises(OSError) as e:
        MemoryStore("a\0b")
    assert str(e.value) == (
        "Failed to create memory directory: file name contained an unexpected NUL byte")

    today = ws / "memory" / f"{day()}.md"
    today.write_bytes(b"\xff")
    with pytest.raises(OSError) as e:
        store.append_today("x")
    assert str(e.value) == "Failed to read today's file: stream did not contain valid UTF-8"
    os.remove(today)
    today.mkdir()
    with pytest.raises(OSError) as e:
        store.append_today("x")
    assert str(e.value) == "Failed to read today's file: Is a directory (os error 21)"

    (ws / "memory" / "MEMORY.md").mkdir()
    with pytest.raises(OSError) as e:
        store.write_long_term("x")
    assert str(e.value) == "Failed to write long-term memory: Is a directory (os error 21)"

    os.rename(ws / "memory", ws / "gone")
    with pytest.raises(OSError) as e:
        store.append_today("x")
    assert str(e.value) == "Failed to write today's file: No such file or directory (os error 2)"


@pytest.mark.parametrize("call", [
    lambda s: s.append_today(1),
    lambda s: s.write_long_term(b"x"),
    lambda s: s.get_recent_memories(1.0),
    lambda s: s.get_recent_memories("7"),
])
def test_argument_types(store, call):
    with pytest.raises(TypeError, match="^argument '(content|days)': "):
        call(store)


@pytest.mark.parametrize("name", ["get_today_file", "read_today", "read_long_term",
                                  "list_memory_files", "get_memory_context", "build_index"])
def test_methods_without_parameters_refuse_arguments(store, name):
    with pytest.raises(TypeError, match=rf"^MemoryStore\.{name}\(\) takes 0 positional "):
        getattr(store, name)(1)
    with pytest.raises(TypeError, match=rf"^MemoryStore\.{name}\(\) got an unexpected keyword"):
        getattr(store, name)(x=1)


def test_writes_replace_files_and_keep_their_mode(ws, store):
    memory = ws / "memory" / "MEMORY.md"
    memory.write_text("old")
    os.chmod(memory, 0o640)
    inode = os.stat(memory).st_ino
    store.write_long_term("new")
    assert memory.read_text() == "new"
    assert stat.S_IMODE(os.stat(memory).st_mode) == 0o640
    assert os.stat(memory).st_ino != inode  # replaced by rename, never truncated in place
    store.append_today("x")
    assert sorted(os.listdir(ws / "memory")) == sorted(["MEMORY.md", f"{day()}.md"])


APPENDER = """
import sys
from tovik_core import MemoryStore
store = MemoryStore(sys.argv[1])
for i in range(int(sys.argv[3])):
    store.append_today(f"{sys.argv[2]}-{i}")
"""


def test_two_processes_appending_keep_every_note(ws, store):
    count = 150
    procs = [subprocess.Popen([sys.executable, "-c", APPENDER, str(ws), tag, str(count)])
             for tag in ("a", "b")]
    for p in procs:
        assert p.wait(timeout=120) == 0
    lines = store.read_today().split("\n")
    assert lines[:2] == [f"# {day()}", ""]
    body = lines[2:]
    assert sorted(body) == sorted([f"{t}-{i}" for t in "ab" for i in range(count)])
    for tag in "ab":  # each writer's notes stay in its own order
        assert [x for x in body if x.startswith(tag)] == [f"{tag}-{i}" for i in range(count)]
