import inspect
import subprocess
import sys
import textwrap

import pytest

import tovik_core

FIRST_CLASSES = ["InboundMessage", "OutboundMessage", "MessageBus"]
# Every public name in registration order: the 22 classes, then the 12 router functions.
ALL_NAMES = FIRST_CLASSES + [
    "ToolRegistry", "ReadFileTool", "WriteFileTool", "EditFileTool", "ListDirTool", "ExecTool",
    "WebSearchTool", "WebFetchTool", "Session", "SessionManager", "MemoryStore", "SkillsLoader",
    "ContextBuilder", "HeartbeatService", "CronService", "CronJob", "CronSchedule", "CronPayload",
    "CronJobState",
    "route_text", "get_context_length", "get_fallback_model", "get_tier_default_model",
    "get_model_cost", "get_tier_alternatives", "configure_providers", "reset_providers",
    "get_router_metrics", "reset_router_metrics", "get_router_metrics_count", "record_escalation",
]


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60, **kwargs)


def test_all_lists_registered_names_in_order():
    assert tovik_core.__all__[:3] == FIRST_CLASSES
    # Whatever is registered keeps its place in the full order, each name once.
    assert tovik_core.__all__ == [n for n in ALL_NAMES if n in tovik_core.__all__]
    assert set(tovik_core.__all__) <= set(ALL_NAMES)
    for name in tovik_core.__all__:
        assert getattr(tovik_core, name).__name__ == name
    assert "native implementation" in tovik_core.__doc__


def classes():
    return [getattr(tovik_core, n) for n in tovik_core.__all__ if isinstance(getattr(tovik_core, n), type)]


@pytest.mark.parametrize("cls", classes(), ids=lambda c: c.__name__)
def test_classes_are_final_and_signed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__.startswith("(")
    inspect.signature(cls)  # readable
    assert cls.__doc__
    # Immutable like the built-in types: methods cannot be replaced on the class.
    with pytest.raises(TypeError):
        cls.__repr__ = lambda self: "patched"
    with pytest.raises(TypeError):
        cls.extra = 1


def test_instances_have_no_dict_and_refuse_unknown_attributes():
    msg = tovik_core.InboundMessage("c", "s", "chat", "hi")
    with pytest.raises(AttributeError):
        msg.foo = 1
    assert not hasattr(msg, "__dict__")


def test_property_deletion_and_read_only_assignment():
    msg = tovik_core.InboundMessage("c", "s", "chat", "hi")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del msg.channel
    with pytest.raises(AttributeError):
        msg.session_key = "x"
    with pytest.raises(AttributeError):
        del msg.session_key


def test_instances_cannot_be_pickled():
    import pickle
    with pytest.raises(TypeError):
        pickle.dumps(tovik_core.MessageBus())


def test_method_signatures():
    bus = tovik_core.MessageBus()
    assert str(inspect.signature(bus.publish_inbound)) == "(msg)"
    assert str(inspect.signature(bus.stop)) == "()"
    assert bus.stop.__doc__ == "Stop the dispatcher loop."


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda b: b.publish_inbound(), "MessageBus.publish_inbound() missing 1 required positional argument: 'msg'"),
        (lambda b: b.publish_inbound(1, 2), "MessageBus.publish_inbound() takes 1 positional argument but 2 were given"),
        (lambda b: b.publish_inbound(1, msg=2), "MessageBus.publish_inbound() got multiple values for argument 'msg'"),
        (lambda b: b.publish_inbound(mesg=2), "MessageBus.publish_inbound() got an unexpected keyword argument 'mesg'"),
        (lambda b: b.stop(1), "MessageBus.stop() takes 0 positional arguments but 1 was given"),
        (lambda b: b.stop(x=1), "MessageBus.stop() got an unexpected keyword argument 'x'"),
        (lambda b: tovik_core.InboundMessage("a"), "InboundMessage.__new__() missing 3 required positional arguments: 'sender_id', 'chat_id', and 'content'"),
        (lambda b: tovik_core.OutboundMessage("a", "b"), "OutboundMessage.__new__() missing 1 required positional argument: 'content'"),
    ],
)
def test_argument_errors_use_the_interpreters_wording(call, message):
    with pytest.raises(TypeError) as info:
        call(tovik_core.MessageBus())
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"channel": b"x"}, "argument 'channel': 'bytes' object cannot be converted to 'str'"),
        ({"timestamp": "now"}, "argument 'timestamp': 'str' object cannot be converted to 'float'"),
        ({"media": "a"}, "argument 'media': a str cannot be taken as a list of str"),
        ({"media": ["a", 1]}, "argument 'media': 'int' object cannot be converted to 'str'"),
        ({"media": 5}, "argument 'media': 'int' object cannot be converted to 'Sequence'"),
        ({"metadata": [("a", 1)]}, "argument 'metadata': 'list' object cannot be converted to 'dict'"),
    ],
)
def test_conversion_errors_name_argument_and_types(kwargs, message):
    args = {"channel": "c", "sender_id": "s", "chat_id": "chat", "content": "x"}
    args.update(kwargs)
    with pytest.raises(TypeError) as info:
        tovik_core.InboundMessage(**args)
    assert str(info.value) == message


def test_import_starts_no_thread_and_second_initialisation_fails():
    result = run_python("""
        import threading, sys
        before = threading.active_count()
        import os
        n = len(os.listdir('/proc/self/task'))
        import tovik_core
        assert len(os.listdir('/proc/self/task')) == n, 'import started a thread'
        del sys.modules['tovik_core']
        try:
            import tovik_core
        except ImportError as e:
            print('ImportError', e)
    """)
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout


@pytest.mark.parametrize(
    "text, rendered",
    [
        ('a"b\\c', '"a\\"b\\\\c"'),
        ("t\tr\rn\nz\0", '"t\\tr\\rn\\nz\\0"'),
        ("it's é ünï 中", "\"it's é ünï 中\""),
        ("e\u0301", '"e\\u{301}"'),          # combining acute accent
        ("\x7f\u200b\u00a0 ", '"\\u{7f}\\u{200b}\\u{a0} "'),  # control, format, no-break space
        ("\U0001F600", '"\U0001F600"'),
    ],
)
def test_quoted_rendering_in_representations(text, rendered):
    msg = tovik_core.OutboundMessage("c", "chat", text)
    assert repr(msg) == f'OutboundMessage(channel="c", chat_id="chat", content={rendered})'


def test_import_in_a_sub_interpreter_is_refused():
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import tovik_core")
        except Exception as e:
            print(type(e).__name__, e)
        import tovik_core  # the main interpreter still can
        print("main ok")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert "does not support sub-interpreters" in result.stdout
    assert result.stdout.strip().endswith("main ok")
