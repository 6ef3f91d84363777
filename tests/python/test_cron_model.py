import inspect

import pytest

from tovik_core import CronJob, CronJobState, CronPayload, CronSchedule

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)


def test_job_defaults():
    job = CronJob("a1", "x")
    s, p, st = job.schedule, job.payload, job.state
    assert (s.kind, s.at_ms, s.every_ms, s.expr, s.tz) == ("every", None, None, None, None)
    assert (p.kind, p.message, p.deliver, p.channel, p.to) == ("agent_turn", "", False, None, None)
    assert (st.next_run_at_ms, st.last_run_at_ms, st.last_status, st.last_error) == (None,) * 4
    assert (job.id, job.name, job.enabled, job.created_at_ms, job.updated_at_ms) == ("a1", "x", True, 0, 0)
    assert job.delete_after_run is False
    assert type(job.created_at_ms) is int and type(job.enabled) is bool


def test_constructors_take_every_field_by_keyword_and_position():
    s = CronSchedule("cron", 1, 2, "0 0 9 * * *", "Europe/Paris")
    assert (s.kind, s.at_ms, s.every_ms, s.expr, s.tz) == ("cron", 1, 2, "0 0 9 * * *", "Europe/Paris")
    p = CronPayload(kind="other", message="héllo 日本", deliver=True, channel="chat", to="1234")
    assert (p.kind, p.message, p.deliver, p.channel, p.to) == ("other", "héllo 日本", True, "chat", "1234")
    st = CronJobState(INT64_MAX, INT64_MIN, "error", "ValueError: bad input")
    assert (st.next_run_at_ms, st.last_run_at_ms) == (INT64_MAX, INT64_MIN)
    assert (st.last_status, st.last_error) == ("error", "ValueError: bad input")
    job = CronJob("i", "n", False, s, p, st, -5, 7, True)
    assert (job.enabled, job.created_at_ms, job.updated_at_ms, job.delete_after_run) == (False, -5, 7, True)
    assert job.schedule.tz == "Europe/Paris" and job.payload.to == "1234"
    assert job.state.last_error == "ValueError: bad input"
    # None means "not given" for the nested records.
    job = CronJob("i", "n", schedule=None, payload=None, state=None)
    assert job.schedule.kind == "every" and job.payload.kind == "agent_turn"
    # Unknown kinds, negative intervals and malformed expressions are stored as given.
    s = CronSchedule("weekly", every_ms=-1, expr="nonsense")
    assert (s.kind, s.every_ms, s.expr) == ("weekly", -1, "nonsense")


@pytest.mark.parametrize(
    "cls, signature",
    [
        (CronJob, "(id, name, enabled=True, schedule=None, payload=None, state=None, "
                  "created_at_ms=0, updated_at_ms=0, delete_after_run=False)"),
        (CronSchedule, "(kind, at_ms=None, every_ms=None, expr=None, tz=None)"),
        (CronPayload, "(kind='agent_turn', message='', deliver=False, channel=None, to=None)"),
        (CronJobState, "(next_run_at_ms=None, last_run_at_ms=None, last_status=None, last_error=None)"),
    ],
)
def test_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature


def test_nested_records_are_copies_both_ways():
    s = CronSchedule("cron", expr="0 0 9 * * *")
    p = CronPayload(message="m")
    st = CronJobState(last_status="ok")
    job = CronJob("a", "b", schedule=s, payload=p, state=st)
    s.kind, p.message, st.last_status = "at", "changed", "error"
    assert job.schedule.kind == "cron" and job.payload.message == "m" and job.state.last_status == "ok"

    assert job.schedule is not job.schedule
    job.schedule.kind = "at"
    job.payload.deliver = True
    job.state.next_run_at_ms = 5
    assert job.schedule.kind == "cron" and job.payload.deliver is False
    assert job.state.next_run_at_ms is None


@pytest.mark.parametrize("name", ["schedule", "payload", "state"])
def test_nested_properties_are_read_only(name):
    job = CronJob("a", "b")
    value = getattr(job, name)
    with pytest.raises(AttributeError) as info:
        setattr(job, name, value)
    assert str(info.value) != "can't delete attribute"
    with pytest.raises(AttributeError) as info:
        delattr(job, name)
    assert str(info.value) != "can't delete attribute"


READ_WRITE = [
    (CronSchedule("every"), "kind", "at", 1),
    (CronSchedule("every"), "at_ms", INT64_MAX, "1"),
    (CronSchedule("every"), "every_ms", -1, 1.5),
    (CronSchedule("every"), "expr", "0 0 9 * * *", b"x"),
    (CronSchedule("every"), "tz", "UTC", 0),
    (CronPayload(), "kind", "x", None),
    (CronPayload(), "message", "", None),
    (CronPayload(), "deliver", True, 1),
    (CronPayload(), "channel", "chat", 2),
    (CronPayload(), "to", "someone", 2),
    (CronJobState(), "next_run_at_ms", 1, 1.0),
    (CronJobState(), "last_run_at_ms", INT64_MIN, "0"),
    (CronJobState(), "last_status", "ok", 1),
    (CronJobState(), "last_error", "E: x", 1),
    (CronJob("a", "b"), "id", "c", None),
    (CronJob("a", "b"), "name", "n", None),
    (CronJob("a", "b"), "enabled", False, 0),
    (CronJob("a", "b"), "created_at_ms", 5, None),
    (CronJob("a", "b"), "updated_at_ms", 6, 6.0),
    (CronJob("a", "b"), "delete_after_run", True, "yes"),
]


@pytest.mark.parametrize("obj, name, good, bad", READ_WRITE, ids=lambda v: v if isinstance(v, str) else None)
def test_read_write_properties(obj, name, good, bad):
    setattr(obj, name, good)
    assert getattr(obj, name) == good
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        setattr(obj, name, bad)
    assert getattr(obj, name) == good  # a failed assignment changes nothing
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, name)


@pytest.mark.parametrize(
    "obj, name",
    [(CronSchedule("every"), n) for n in ("at_ms", "every_ms", "expr", "tz")]
    + [(CronPayload(), n) for n in ("channel", "to")]
    + [(CronJobState(1, 2, "ok", "e"), n) for n in ("next_run_at_ms", "last_run_at_ms", "last_status", "last_error")],
)
def test_optional_fields_are_cleared_by_none(obj, name):
    setattr(obj, name, 1 if name.endswith("_ms") else "v")
    setattr(obj, name, None)
    assert getattr(obj, name) is None


def test_integers_accept_index_objects_and_overflow_with_the_interpreters_error():
    class Index:
        def __index__(self):
            return 42

    assert CronSchedule("every", every_ms=Index()).every_ms == 42
    assert CronJob("a", "b", created_at_ms=True).created_at_ms == 1
    for bad in (2**63, INT64_MIN - 1):
        with pytest.raises(OverflowError) as info:
            CronJobState(next_run_at_ms=bad)
        assert not str(info.value).startswith("argument")
        job = CronJob("a", "b")
        with pytest.raises(OverflowError):
            job.updated_at_ms = bad
        assert job.updated_at_ms == 0


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda: CronSchedule(5), "kind"),
        (lambda: CronSchedule("at", at_ms=1.0), "at_ms"),
        (lambda: CronSchedule("at", tz=b"UTC"), "tz"),
        (lambda: CronPayload(deliver=None), "deliver"),
        (lambda: CronPayload(message=None), "message"),
        (lambda: CronJobState(last_status=1), "last_status"),
        (lambda: CronJob(1, "n"), "id"),
        (lambda: CronJob("i", "n", enabled=1), "enabled"),
        (lambda: CronJob("i", "n", schedule="every"), "schedule"),
        (lambda: CronJob("i", "n", schedule=CronPayload()), "schedule"),
        (lambda: CronJob("i", "n", payload=CronSchedule("at")), "payload"),
        (lambda: CronJob("i", "n", state={}), "state"),
        (lambda: CronJob("i", "n", created_at_ms=None), "created_at_ms"),
        (lambda: CronJob("i", "n", delete_after_run=None), "delete_after_run"),
    ],
)
def test_conversion_errors_name_the_argument(call, arg):
    with pytest.raises(TypeError, match=f"^argument '{arg}': "):
        call()


def test_conversion_errors_come_in_argument_order_and_name_the_types():
    with pytest.raises(TypeError) as info:
        CronJob(1, 2, schedule="x")
    assert str(info.value).startswith("argument 'id': ")
    with pytest.raises(TypeError) as info:
        CronJob("a", "b", schedule="x", payload=1)
    message = str(info.value)
    assert message.startswith("argument 'schedule': ") and "'str'" in message and "CronSchedule" in message


@pytest.mark.parametrize(
    "call, pattern",
    [
        (lambda: CronJob("a"), r"CronJob.*missing.*'name'"),
        (lambda: CronSchedule(), r"CronSchedule.*missing.*'kind'"),
        (lambda: CronJobState(1, 2, 3, 4, 5), r"CronJobState.*"),
        (lambda: CronPayload(kind="a", nope=1), r"CronPayload.*'nope'"),
        (lambda: CronJob("a", "b", id="c"), r"CronJob.*'id'"),
    ],
)
def test_argument_count_and_name_errors(call, pattern):
    with pytest.raises(TypeError, match=pattern):
        call()


def test_reprs():
    assert repr(CronJob("3f2a9c01", "daily summary")) == 'CronJob(id="3f2a9c01", name="daily summary", enabled=true)'
    job = CronJob('i"d', 'say "hi"\n\\ é\u0301\x00', enabled=False)
    assert repr(job) == 'CronJob(id="i\\"d", name="say \\"hi\\"\\n\\\\ é\\u{301}\\0", enabled=false)'
    assert repr(CronSchedule("every")) == 'CronSchedule(kind="every")'
    assert repr(CronSchedule("we'ekly\t")) == 'CronSchedule(kind="we\'ekly\\t")'
    for obj in (CronPayload(), CronJobState()):
        assert repr(obj) == object.__repr__(obj)


@pytest.mark.parametrize("cls", [CronJob, CronSchedule, CronPayload, CronJobState])
def test_classes_are_final_without_instance_dict(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = cls("a", "b") if cls is CronJob else cls("every") if cls is CronSchedule else cls()
    with pytest.raises(AttributeError):
        obj.foo = 1
    assert cls.__module__ == "tovik_core"
