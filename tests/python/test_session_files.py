"""SessionManager: session files under ~/.tovik/sessions, the lenient loader, the cache,
atomic saves and keeping damaged files aside."""

import inspect
import json
import os
import re
import resource
import signal
import sys

import pytest

from tovik_core import Session, SessionManager

TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}$")
OLD = "2000-01-01T00:00:00.000000"


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    return tmp_path / "home"


@pytest.fixture
def sdir(home):
    return home / ".tovik" / "sessions"


@pytest.fixture
def manager(home, tmp_path):
    return SessionManager(tmp_path / "workspace")


def names(directory):
    return sorted(os.listdir(directory))


def write(sdir, name, lines):
    sdir.mkdir(parents=True, exist_ok=True)
    (sdir / name).write_bytes(b"".join(
        (x if isinstance(x, bytes) else x.encode()) + b"\n" for x in lines))


META = '{"_type":"metadata","created_at":"C","updated_at":"U","metadata":{"m":1}}'
MSG = '{"role":"user","content":"%s","timestamp":"t"}'


# ---- construction ------------------------------------------------------------------------

def test_constructor_creates_the_sessions_directory(home, sdir, tmp_path):
    assert not home.exists()
    SessionManager(str(tmp_path))
    assert sdir.is_dir()
    SessionManager(tmp_path)  # a second manager finds it there
    SessionManager(os.fsencode(tmp_path))


def test_constructor_errors(home, tmp_path):
    with pytest.raises(TypeError, match=r"^argument 'workspace': "):
        SessionManager(5)
    home.write_text("a file where the home directory should be")
    with pytest.raises(OSError, match=r"^Failed to create sessions directory: .*\(os error 20\)$"):
        SessionManager(tmp_path)


# ---- save and the file format ------------------------------------------------------------

def test_get_or_create_of_an_unknown_key(manager, sdir):
    s = manager.get_or_create("telegram:42")
    assert s.messages == [] and s.metadata == {}
    assert s.created_at == s.updated_at and TIMESTAMP.match(s.created_at)
    assert names(sdir) == []
    assert manager.list_sessions() == []


def test_saved_file_bytes(manager, sdir):
    s = Session("telegram:42", created_at="2025-03-07T09:15:02.048113",
                updated_at="2025-03-07T09:16:40.501277", metadata={"lang": "en"},
                messages=[{"role": "user", "content": "hello", "timestamp": "T1",
                           "channel": "cli"}])
    s.add_message("assistant", 'caf\u00e9 "x"\n\x01', timestamp="T2", n=3, f=3.0, big=1e100,
                  small=1.5e-7, d={"b": 1, "a": [True, None]})
    updated = s.updated_at
    manager.save(s)
    assert s.updated_at == updated  # saving does not touch the timestamps
    assert names(sdir) == ["telegram_42.jsonl"]
    data = (sdir / "telegram_42.jsonl").read_bytes().decode()
    assert data == (
        '{"_type":"metadata","created_at":"2025-03-07T09:15:02.048113","updated_at":"'
        + updated + '","metadata":{"lang":"en"}}\n'
        '{"role":"user","content":"hello","timestamp":"T1","channel":"cli"}\n'
        '{"role":"assistant","content":"caf\u00e9 \\"x\\"\\n\\u0001","timestamp":"T2",'
        '"n":3,"f":3.0,"big":1e100,"small":1.5e-7,"d":{"a":[true,null],"b":1}}\n')


def test_file_has_one_line_per_message(manager, sdir):
    s = manager.get_or_create("k")
    for i in range(5):
        s.add_message("user", f"line\n{i}")
    manager.save(s)
    raw = (sdir / "k.jsonl").read_bytes()
    lines = raw.split(b"\n")
    assert lines[-1] == b"" and len(lines) == 1 + 5 + 1
    assert lines[0].startswith(b'{"_type":"metadata","created_at":')


def test_round_trip_through_a_new_manager(manager, tmp_path):
    s = Session("chat:1", created_at=OLD, updated_at=OLD,
                metadata={"nested": {"z": 1, "a": [1, 2]}, "big": 2**70, "u": 2**63})
    s.add_message("user", "hi \u2603", flag=True, score=1.5, n=7, tags=("a", "b"), none=None,
                  u=2**64 - 1)
    s.add_message("assistant", "", tool_calls=[{"id": "c1", "args": {"b": 2, "a": 1}}])
    manager.save(s)
    loaded = SessionManager(tmp_path).get_or_create("chat:1")
    assert loaded.messages == s.messages
    assert loaded.metadata == s.metadata
    assert loaded.metadata["u"] == float(2**63)
    assert loaded.messages[0]["flag"] is True
    assert loaded.messages[0]["u"] == float(2**64 - 1)
    assert loaded.created_at == OLD
    assert loaded.updated_at > OLD and TIMESTAMP.match(loaded.updated_at)


@pytest.fixture
def high_recursion_limit():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(20000)
    yield
    sys.setrecursionlimit(old)


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def test_deepest_storable_values_load_back(manager, tmp_path, high_recursion_limit):
    # Beyond the interpreter's default limit a value could be saved that the loader refuses:
    # the session then loaded back empty. The deepest value taken must survive a round trip.
    s = Session("deep", metadata={"d": nested(1000)})
    s.add_message("user", "x", d=nested(1000))
    manager.save(s)
    loaded = SessionManager(tmp_path).get_or_create("deep")
    assert loaded.metadata == s.metadata and loaded.messages == s.messages
    for too_deep in ({"d": nested(1001)}, {"d": {"e": nested(1000)}}):
        with pytest.raises(RecursionError):
            s.metadata = too_deep
        with pytest.raises(RecursionError):
            s.add_message("user", "y", **too_deep)
    assert s.metadata == {"d": nested(1000)} and len(s.messages) == 1


def test_key_of_spaces_uses_the_file_dot_jsonl(manager, sdir, tmp_path):
    s = Session("   ")
    s.add_message("user", "x")
    manager.save(s)
    assert names(sdir) == [".jsonl"]
    assert SessionManager(tmp_path).get_or_create(" ").messages == s.messages


def test_save_argument_must_be_a_session(manager):
    with pytest.raises(TypeError, match=r"^argument 'session': 'str' object"):
        manager.save("k")


def test_replaced_file_keeps_its_mode(manager, sdir):
    s = Session("k")
    manager.save(s)
    os.chmod(sdir / "k.jsonl", 0o600)
    s.add_message("user", "x")
    manager.save(s)
    assert (sdir / "k.jsonl").stat().st_mode & 0o777 == 0o600


# ---- the cache -----------------------------------------------------------------------------

def test_each_call_returns_a_distinct_copy(manager):
    a = manager.get_or_create("k")
    b = manager.get_or_create("k")
    assert a is not b
    a.add_message("user", "unsaved")
    assert manager.get_or_create("k").messages == []
    manager.save(a)
    c = manager.get_or_create("k")
    assert [m["content"] for m in c.messages] == ["unsaved"]
    c.add_message("user", "more")
    assert len(manager.get_or_create("k").messages) == 1


def test_cache_wins_over_the_file_until_deleted(manager, sdir):
    manager.save(Session("k", messages=[{"role": "u", "content": "cached"}]))
    write(sdir, "k.jsonl", [META, MSG % "on disk"])
    assert manager.get_or_create("k").messages[0]["content"] == "cached"
    assert manager.delete("k") is True
    assert manager.get_or_create("k").messages == []


def test_delete(manager, sdir):
    assert manager.delete("never") is False
    manager.save(Session("a:b"))
    assert manager.delete("a:b") is True
    assert names(sdir) == []
    assert manager.delete("a:b") is False


def test_delete_failure(manager, sdir):
    (sdir / "d.jsonl").mkdir()
    with pytest.raises(OSError, match=r"^Failed to delete session: .*\(os error 21\)$"):
        manager.delete("d")


# ---- the lenient loader --------------------------------------------------------------------

@pytest.mark.parametrize("lines", [
    [META, MSG % "a", "not json", MSG % "b"],
    [META, MSG % "a", '{"role":"user","content":"x"}'],
    [META, '{"role":"user","content":"x","timestamp":null}'],
    ['"just a string"'],
    [META, MSG % "a", '{"role":"user",'],
])
def test_malformed_files_load_as_new_sessions(manager, sdir, lines):
    write(sdir, "k.jsonl", lines)
    s = manager.get_or_create("k")
    assert s.messages == [] and s.metadata == {}
    assert s.created_at == s.updated_at


def test_blank_lines_are_skipped(manager, sdir):
    write(sdir, "k.jsonl", ["", META, "   ", "\t", MSG % "a", "\u3000", "  " + MSG % "b" + " "])
    s = manager.get_or_create("k")
    assert [m["content"] for m in s.messages] == ["a", "b"]
    assert s.created_at == "C" and s.metadata == {"m": 1}


@pytest.mark.parametrize("fields", [
    [("a", 1), ("b", 2), ("a", 3)],                                   # few fields
    [(f"f{i}", i) for i in range(40)] + [("f3", "last"), ("f0", 0.5)],  # many fields
    [("z", 1), ("wide", 2**70), ("a", 2), ("m", -2**80), ("z", 3)],   # integers beyond 64 bits
])
def test_repeated_members_keep_the_first_place_and_the_last_value(manager, sdir, fields):
    extras = ",".join(f'"{k}":{json.dumps(v)}' for k, v in fields)
    write(sdir, "k.jsonl", ['{"role":"user","content":"x","timestamp":"t",%s}' % extras])
    [message] = manager.get_or_create("k").messages
    expected = {}
    for k, v in fields:
        # A dict keeps the first insertion place and takes the last value; integers wider
        # than 64 bits read as floats.
        expected[k] = float(v) if isinstance(v, int) and abs(v) >= 2**64 else v
    assert list(message.items())[3:] == list(expected.items())


def test_file_order_of_extra_fields_survives_a_line_with_a_wide_integer(manager, sdir, tmp_path):
    write(sdir, "k.jsonl", [
        '{"role":"user","content":"x","timestamp":"t","zeta":1,"wide":%d,"alpha":2}' % 2**70])
    manager.save(manager.get_or_create("k"))
    line = (sdir / "k.jsonl").read_text().splitlines()[1]
    assert list(json.loads(line)) == ["role", "content", "timestamp", "zeta", "wide", "alpha"]


def test_metadata_records_merge(manager, sdir):
    write(sdir, "k.jsonl", [
        '{"_type":"metadata","created_at":"first","metadata":{"a":1,"b":1}}',
        MSG % "x",
        '{"_type":"metadata","created_at":"second","metadata":{"b":2}}',
    ])
    s = manager.get_or_create("k")
    assert s.metadata == {"a": 1, "b": 2} and s.created_at == "second"
    write(sdir, "j.jsonl", [
        '{"_type":"metadata","created_at":"first"}',
        '{"_type":"metadata","updated_at":"x"}',
    ])
    j = manager.get_or_create("j")
    assert j.created_at == j.updated_at and TIMESTAMP.match(j.created_at)


def test_long_lines_and_a_missing_final_line_break(manager, sdir, tmp_path):
    big = "\u00e9x\"\n" * 200_000  # one record far longer than the read buffer
    s = Session("k", messages=[{"role": "user", "content": "a"}])
    s.add_message("user", big)
    s.add_message("user", "z")
    manager.save(s)
    assert SessionManager(tmp_path).get_or_create("k").messages == s.messages
    write(sdir, "j.jsonl", [META, MSG % "a"])
    with open(sdir / "j.jsonl", "ab") as f:
        f.write((MSG % "last").encode())
    assert [m["content"] for m in manager.get_or_create("j").messages] == ["a", "last"]


def test_other_type_members_become_extra_fields(manager, sdir):
    write(sdir, "k.jsonl", ['{"_type":"note","role":"user","content":"x","timestamp":"t"}'])
    assert manager.get_or_create("k").messages == [
        {"role": "user", "content": "x", "timestamp": "t", "_type": "note"}]


# ---- damaged files are kept aside ----------------------------------------------------------

def aside_copies(sdir, name):
    return [n for n in names(sdir) if re.fullmatch(re.escape(name) + r"\.corrupt-\d+", n)]


def test_malformed_file_is_kept_aside_before_the_next_save(manager, sdir, tmp_path):
    write(sdir, "k.jsonl", [META, MSG % "precious", "{broken"])
    original = (sdir / "k.jsonl").read_bytes()
    s = manager.get_or_create("k")
    assert s.messages == []
    assert names(sdir) == ["k.jsonl"]  # loading alone changes nothing
    s.add_message("user", "new")
    manager.save(s)
    [aside] = aside_copies(sdir, "k.jsonl")
    assert (sdir / aside).read_bytes() == original
    assert [m["content"] for m in SessionManager(tmp_path).get_or_create("k").messages] == ["new"]
    manager.save(s)  # the file is sound now: no second copy
    assert len(aside_copies(sdir, "k.jsonl")) == 1


def test_file_with_unreadable_lines_is_kept_aside_too(manager, sdir):
    write(sdir, "k.jsonl", [META, MSG % "a", b"\xff" + (MSG % "lost").encode(), MSG % "b"])
    original = (sdir / "k.jsonl").read_bytes()
    s = manager.get_or_create("k")
    assert [m["content"] for m in s.messages] == ["a", "b"]
    manager.save(s)
    [aside] = aside_copies(sdir, "k.jsonl")
    assert (sdir / aside).read_bytes() == original


def test_sound_files_are_replaced_without_copies(manager, sdir):
    write(sdir, "k.jsonl", [META, MSG % "a"])
    manager.save(manager.get_or_create("k"))
    assert names(sdir) == ["k.jsonl"]


# ---- failed saves leave the previous file --------------------------------------------------

@pytest.fixture
def file_size_limit():
    """Lets a test cap the size of files this process writes (root is bound by it too)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        yield lambda n: resource.setrlimit(resource.RLIMIT_FSIZE, (n, hard))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, previous)


def test_save_failing_half_way_keeps_the_previous_file(manager, sdir, file_size_limit):
    s = manager.get_or_create("k")
    s.add_message("user", "first")
    manager.save(s)
    before = (sdir / "k.jsonl").read_bytes()
    for i in range(50):
        s.add_message("user", "x" * 100)
    file_size_limit(2000)
    with pytest.raises(OSError, match=r"^Failed to write message: .*\(os error 27\)$"):
        manager.save(s)
    file_size_limit(resource.RLIM_INFINITY)
    assert (sdir / "k.jsonl").read_bytes() == before
    assert names(sdir) == ["k.jsonl"]
    assert len(manager.get_or_create("k").messages) == 1  # the cache kept the saved state


def test_save_that_cannot_replace_the_target(manager, sdir):
    (sdir / "k.jsonl").mkdir()
    with pytest.raises(OSError, match=r"^Failed to create session file: .*\(os error 21\)$"):
        manager.save(Session("k"))
    assert names(sdir) == ["k.jsonl"]
    assert manager.get_or_create("k").messages == []


def test_save_with_nul_in_key(manager, sdir):
    with pytest.raises(OSError, match="^Failed to create session file: file name contained an "
                                      "unexpected NUL byte$"):
        manager.save(Session("a\0b"))
    assert manager.get_or_create("a\0b").messages == []
    assert manager.delete("a\0b") is False


# ---- list_sessions -------------------------------------------------------------------------

def test_list_sessions(manager, sdir):
    write(sdir, "older.jsonl", ['{"_type":"metadata","created_at":"c1",'
                                '"updated_at":"2025-01-01T00:00:00.000000"}'])
    write(sdir, "a_b.jsonl", ['{"_type":"metadata","created_at":"c2",'
                              '"updated_at":"2025-01-02T00:00:00.000000"}', MSG % "x"])
    write(sdir, "no_times.jsonl", ['{"_type":"metadata","created_at":5}'])
    write(sdir, "notes.txt", [META])
    write(sdir, "messages.jsonl", [MSG % "x", META])
    write(sdir, "bad.jsonl", ["{"])
    write(sdir, "upper.JSONL", [META])
    (sdir / "empty.jsonl").write_bytes(b"")
    (sdir / "dir.jsonl").mkdir()
    listed = manager.list_sessions()
    assert listed == [
        {"key": "a:b", "created_at": "c2", "updated_at": "2025-01-02T00:00:00.000000",
         "path": str(sdir / "a_b.jsonl")},
        {"key": "older", "created_at": "c1", "updated_at": "2025-01-01T00:00:00.000000",
         "path": str(sdir / "older.jsonl")},
        {"key": "no:times", "created_at": "", "updated_at": "", "path": str(sdir / "no_times.jsonl")},
    ]
    assert all(list(d) == ["key", "created_at", "updated_at", "path"] for d in listed)


def test_list_sessions_shows_saved_sessions_newest_first(manager):
    for key, updated in [("x:1", "2025-01-01"), ("x:2", "2025-03-01"), ("x:3", "2025-02-01")]:
        manager.save(Session(key, updated_at=updated))
    manager.get_or_create("never:saved")
    assert [d["key"] for d in manager.list_sessions()] == ["x:2", "x:3", "x:1"]


def test_list_sessions_non_utf8_name(manager, sdir):
    write(sdir, "x", [META])
    os.rename(sdir / "x", os.path.join(os.fsencode(sdir), b"\xff_a.jsonl"))
    [item] = manager.list_sessions()
    assert item["key"] == ""
    assert item["path"] == str(sdir) + "/\ufffd_a.jsonl"


def test_list_sessions_failure(manager, sdir):
    sdir.rmdir()
    with pytest.raises(OSError, match=r"^Failed to read sessions directory: .*\(os error 2\)$"):
        manager.list_sessions()


def test_class_shape():
    assert str(inspect.signature(SessionManager)) == "(workspace)"
    assert SessionManager.__doc__ == "Manages conversation sessions."
    assert SessionManager.save.__doc__ == "Save a session to disk."
    assert str(inspect.signature(SessionManager.list_sessions)) == "(self, /)"
    with pytest.raises(TypeError):
        type("Sub", (SessionManager,), {})


def test_other_threads_run_while_a_save_writes_to_disk(manager):
    """The durable write releases the GIL: a ticking thread keeps ticking during saves."""
    import threading
    import time
    s = manager.get_or_create("big")
    for i in range(40):
        s.add_message("user", f"{i} " + "x" * 500_000)
    stop = threading.Event()
    ticks = []

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.0005)

    thread = threading.Thread(target=ticker)
    thread.start()
    windows = []
    try:
        for _ in range(3):
            start = time.monotonic()
            manager.save(s)
            windows.append((start, time.monotonic()))
    finally:
        stop.set()
        thread.join()
    # Holding the GIL throughout, a save lets at most one tick in at each end of its window.
    inside = [t for t in ticks if any(a < t < b for a, b in windows)]
    assert len(inside) > 2 * len(windows), windows


def test_concurrent_saves_of_one_key_leave_file_and_cache_agreeing(manager, sdir, tmp_path):
    import threading
    sessions = []
    for i in range(8):
        s = Session("k")
        s.add_message("user", str(i) * 100_000)
        sessions.append(s)
    barrier = threading.Barrier(len(sessions))

    def save(s):
        barrier.wait()
        manager.save(s)

    threads = [threading.Thread(target=save, args=(s,)) for s in sessions]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cached = manager.get_or_create("k").messages[0]["content"]
    on_disk = SessionManager(tmp_path / "w2")  # a fresh manager reads the file
    assert on_disk.get_or_create("k").messages[0]["content"] == cached
