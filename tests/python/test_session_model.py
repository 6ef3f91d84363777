"""Session: construction, messages, history, metadata and the Python-to-JSON conversion."""

import datetime
import decimal
import inspect
import re

import pytest

import tovik_core
from tovik_core import Session

TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}$")


def last(session):
    return session.messages[-1]


def test_new_session_defaults():
    s = Session("k")
    assert s.messages == []
    assert s.metadata == {}
    assert s.get_history() == []
    assert TIMESTAMP.match(s.created_at)
    assert s.created_at == s.updated_at


def test_constructor_messages_share_the_creation_timestamp_and_keep_extras():
    s = Session("k", messages=[
        {"role": "user", "content": "hi"},
        {"role": "user", "content": "x", "tool_call_id": "c1", "n": 3},
        {"role": "assistant", "content": "y", "timestamp": "given"},
    ])
    first, second, third = s.messages
    assert first["timestamp"] == s.created_at == s.updated_at
    assert list(second) == ["role", "content", "timestamp", "tool_call_id", "n"]
    assert second["tool_call_id"] == "c1" and second["n"] == 3
    assert third["timestamp"] == "given"


def test_constructor_takes_given_timestamps_and_metadata():
    s = Session("k", messages=[], created_at="c", updated_at="u", metadata={"a": [1]})
    assert (s.created_at, s.updated_at, s.metadata) == ("c", "u", {"a": [1]})


def test_constructor_accepts_list_and_dict_subclasses():
    class L(list):
        pass

    class D(dict):
        pass

    s = Session("k", messages=L([D(role="u", content="c")]), metadata=D(a=1))
    assert s.messages[0]["content"] == "c"
    assert s.metadata == {"a": 1}


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(messages=[{"content": "x"}]), KeyError, "missing 'role'"),
    (dict(messages=[{"role": "user"}]), KeyError, "missing 'content'"),
    (dict(messages=({"role": "u", "content": "c"},)), TypeError, "argument 'messages': "),
    (dict(messages=[("role", "content")]), TypeError, "'tuple' object cannot be converted to 'dict'"),
    (dict(messages=[{"role": 1, "content": "c"}]), TypeError, "'int' object cannot be converted"),
    (dict(messages=[{"role": "u", "content": None}]), TypeError, "'NoneType' object cannot"),
    (dict(messages=[{"role": "u", "content": "c", "timestamp": None}]), TypeError, "'NoneType'"),
    (dict(messages=[{"role": "u", "content": "c", 5: "x"}]), TypeError, "'int' object cannot"),
    (dict(metadata=[("a", 1)]), TypeError, "argument 'metadata': "),
    (dict(metadata={1: "a"}), TypeError, "'int' object cannot be converted to 'str'"),
    (dict(created_at=1), TypeError, "argument 'created_at': "),
    (dict(updated_at=b"x"), TypeError, "argument 'updated_at': "),
])
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        Session("k", **kwargs)
    text = info.value.args[0]
    assert text.startswith(message) if message.startswith("argument") else message in text
    if exc is TypeError and not message.startswith("argument"):
        assert "argument" not in text


def test_constructor_key_must_be_str():
    with pytest.raises(TypeError, match=r"^argument 'key': "):
        Session(1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'key'"):
        Session()


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 11


class BadStr:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("value, stored", [
    (True, True),
    (False, False),
    (1.5, 1.5),
    (7, 7),
    (-2**63, -2**63),
    (2**63 - 1, 2**63 - 1),
    (2**70, float(2**70)),
    (2**5000, str(2**5000)),
    (("a", "b"), "('a', 'b')"),
    ({1, }, "{1}"),
    (None, None),
    (float("nan"), None),
    (float("-inf"), None),
    ("text", "text"),
    ([1, [2.0, None], {"b": 1, "a": True}], [1, [2.0, None], {"a": True, "b": 1}]),
    (FloatLike(), 2.5),
    (IndexLike(), 11),
    (decimal.Decimal("0.25"), 0.25),
    (datetime.date(2025, 3, 7), "2025-03-07"),
])
def test_add_message_converts_keyword_values(value, stored):
    s = Session("k")
    s.add_message("user", "hi", v=value)
    got = last(s)["v"]
    assert got == stored and type(got) is type(stored)
    if isinstance(stored, dict):
        assert list(got) == sorted(got)


def test_add_message_appends_in_order_and_sets_updated_at():
    s = Session("k", created_at="2000-01-01T00:00:00.000000")
    s.add_message("user", "a", flag=True, score=1.5, n=7)
    s.add_message("assistant", "b")
    a, b = s.messages
    assert list(a) == ["role", "content", "timestamp", "flag", "score", "n"]
    assert (b["role"], b["content"]) == ("assistant", "b")
    assert TIMESTAMP.match(b["timestamp"]) and b["timestamp"] == s.updated_at
    assert a["timestamp"] <= b["timestamp"]
    assert s.created_at == "2000-01-01T00:00:00.000000"


@pytest.mark.parametrize("kwargs, exc", [
    (dict(d={1: "a"}), TypeError),
    (dict(ok=1, d={"x": {2: "a"}}), TypeError),
    (dict(bad=BadStr()), ValueError),
    (dict(timestamp=1.5), TypeError),
])
def test_failed_add_message_changes_nothing(kwargs, exc):
    s = Session("k", created_at="c", updated_at="u")
    with pytest.raises(exc):
        s.add_message("user", "x", **kwargs)
    assert s.messages == [] and s.updated_at == "u"


def test_add_message_argument_errors():
    s = Session("k")
    with pytest.raises(TypeError, match=r"^argument 'content': "):
        s.add_message("user", 5)
    with pytest.raises(TypeError, match=r"Session.add_message\(\) missing 1 required"):
        s.add_message("user")
    with pytest.raises(TypeError, match="multiple values for argument 'role'"):
        s.add_message("user", "x", role="again")


def test_timestamp_keyword_sets_the_message_timestamp():
    s = Session("k", updated_at="old")
    s.add_message("user", "x", timestamp="2024-01-01T00:00:00.000000", other=1)
    m = last(s)
    assert m == {"role": "user", "content": "x", "timestamp": "2024-01-01T00:00:00.000000",
                 "other": 1}
    assert TIMESTAMP.match(s.updated_at)
    with pytest.raises(TypeError, match=r"^argument 'timestamp': "):
        s.add_message("user", "y", timestamp=None)


def test_self_containing_list_raises_recursion_error():
    s = Session("k")
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        s.add_message("user", "x", v=loop)
    assert s.messages == []


def test_list_shrunk_by_a_str_during_conversion_does_not_crash():
    items = []

    class Shrinker:
        def __str__(self):
            items.clear()
            return "shrunk"

    items.extend([Shrinker(), 1, 2, 3])
    s = Session("k")
    s.add_message("user", "x", v=items)
    assert last(s)["v"] == ["shrunk"]


def test_get_history():
    s = Session("k")
    for i in range(1, 61):
        s.add_message("user" if i % 2 else "assistant", f"m{i}", extra=i)
    assert s.get_history(0) == []
    history = s.get_history()
    assert [h["content"] for h in history] == [f"m{i}" for i in range(11, 61)]
    assert all(list(h) == ["role", "content"] for h in history)
    assert s.get_history(max_messages=2) == [
        {"role": "user", "content": "m59"}, {"role": "assistant", "content": "m60"}]
    small = Session("k", messages=[{"role": "u", "content": str(i)} for i in range(3)])
    assert len(small.get_history(100)) == 3
    assert len(small.get_history(True)) == 1


@pytest.mark.parametrize("arg, exc", [(-1, OverflowError), (1.0, TypeError), ("1", TypeError)])
def test_get_history_refuses_bad_counts(arg, exc):
    with pytest.raises(exc):
        Session("k").get_history(arg)


def test_clear_empties_messages_only():
    s = Session("k", metadata={"a": 1})
    s.add_message("user", "x")
    created, before = s.created_at, s.updated_at
    s.clear()
    assert s.messages == []
    assert s.created_at == created and s.updated_at >= before
    assert s.metadata == {"a": 1}


def test_returned_lists_and_dicts_are_copies():
    s = Session("k", metadata={"a": {"b": [1]}})
    s.add_message("user", "x", tags=["t"])
    s.messages[0]["content"] = "changed"
    s.messages[0]["tags"].append("u")
    s.messages.clear()
    s.metadata["a"]["b"].append(2)
    s.get_history()[0]["role"] = "other"
    assert s.messages == [{"role": "user", "content": "x", "timestamp": s.updated_at,
                           "tags": ["t"]}]
    assert s.metadata == {"a": {"b": [1]}}


def test_metadata_property():
    s = Session("k", updated_at="u")
    s.metadata = {"b": {"z": 1, "a": 2}, "n": 2**70, "huge": 2**5000, "t": True}
    md = s.metadata
    assert list(md["b"]) == ["a", "z"]
    assert md["n"] == float(2**70) and isinstance(md["n"], float)
    assert md["huge"] == str(2**5000)
    assert md["t"] is True
    assert s.updated_at == "u"
    with pytest.raises(TypeError, match="^argument 'value': "):
        s.metadata = [("a", 1)]
    with pytest.raises(TypeError):
        s.metadata = {"ok": 1, 2: "bad"}
    assert s.metadata == md
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del s.metadata


@pytest.mark.parametrize("name", ["created_at", "updated_at", "messages"])
def test_read_only_properties(name):
    s = Session("k")
    with pytest.raises(AttributeError):
        setattr(s, name, "x")
    with pytest.raises(AttributeError):
        delattr(s, name)


def test_class_shape():
    assert str(inspect.signature(Session)) == (
        "(key, messages=None, created_at=None, updated_at=None, metadata=None)")
    assert Session.__doc__ == "A conversation session."
    assert str(inspect.signature(Session.add_message)) == "(self, /, role, content, **kwargs)"
    assert str(inspect.signature(Session.get_history)) == "(self, /, max_messages=50)"
    assert Session.get_history.__doc__ == "Get message history for LLM context."
    with pytest.raises(TypeError):
        type("Sub", (Session,), {})
    with pytest.raises(AttributeError):
        Session("k").key = "x"
    assert not hasattr(Session("k"), "key")


class TestReentrancy:
    """Python code run while a session converts values must not see or change it mid-update."""

    def run_during_add(self, action):
        s = Session("k", updated_at="u")
        seen = {}

        class Probe:
            def __str__(self):
                try:
                    action(s)
                except RuntimeError as e:
                    seen["error"] = e
                    raise
                return "probe"

        with pytest.raises(RuntimeError):
            s.add_message("user", "x", p=Probe())
        assert s.messages == [] and s.updated_at == "u"
        return seen["error"]

    @pytest.mark.parametrize("action", [
        lambda s: s.messages,
        lambda s: s.get_history(),
        lambda s: s.metadata,
        lambda s: s.updated_at,
        lambda s: s.add_message("user", "inner"),
        lambda s: s.clear(),
        lambda s: setattr(s, "metadata", {}),
    ])
    def test_conflicting_access_fails(self, action):
        self.run_during_add(action)

    def test_save_during_add_fails(self, tmp_path, monkeypatch):
        monkeypatch.setenv("HOME", str(tmp_path))
        manager = tovik_core.SessionManager(tmp_path)
        self.run_during_add(manager.save)
        assert manager.list_sessions() == []

    def test_metadata_setter_is_exclusive(self):
        s = Session("k", metadata={"keep": 1})

        class Probe:
            def __str__(self):
                return str(s.metadata)

        with pytest.raises(RuntimeError):
            s.metadata = {"p": Probe()}
        assert s.metadata == {"keep": 1}

    def test_other_sessions_stay_usable(self):
        other = Session("other")

        class Probe:
            def __str__(self):
                other.add_message("user", "inner")
                return str(len(other.messages))

        s = Session("k")
        s.add_message("user", "x", p=Probe())
        assert last(s)["p"] == "1"
