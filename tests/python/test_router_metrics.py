"""Routing metrics: the JSON summary before and after activity, escalations and reset."""
import json
import os
import re
import threading
import time

import pytest

os.environ["TOVIK_OPENROUTER_BASE_URL"] = "http://127.0.0.1:9"

from tovik_core import (  # noqa: E402
    configure_providers, get_router_metrics, get_router_metrics_count, record_escalation,
    reset_providers, reset_router_metrics, route_text)

FRESH = ('{"escalation_count":0,"last_decision":null,"model_counts":{},"tier_counts":{},'
         '"total_calls":0,"total_estimated_cost":0.0}')
REASONING_PROMPT = "First import the function and class, then build json schema output..."


@pytest.fixture(autouse=True)
def clean_metrics():
    reset_providers()
    reset_router_metrics()
    yield
    reset_router_metrics()
    reset_providers()


def test_reset_gives_the_fresh_summary():
    assert get_router_metrics() == FRESH
    assert get_router_metrics_count() == 0


def test_one_decision_exact_text():
    before = time.time_ns() // 1_000_000
    route_text("", 0)
    after = time.time_ns() // 1_000_000
    text = get_router_metrics()
    stamp = re.search(r'"timestamp_ms":(\d+)\}', text)
    assert before <= int(stamp.group(1)) <= after
    assert text.replace(stamp.group(1), "T") == (
        '{"escalation_count":0,"last_decision":{"confidence":0.020000001415610313,'
        '"cost_estimate":1.5,"model":"openai/gpt-3.5-turbo","tier":"SIMPLE","timestamp_ms":T},'
        '"model_counts":{"openai/gpt-3.5-turbo":1},"tier_counts":{"SIMPLE":1},'
        '"total_calls":1,"total_estimated_cost":1.5}')
    assert get_router_metrics_count() == 1


def test_counts_accumulate_and_the_last_decision_is_the_latest():
    route_text("", 0)
    route_text(REASONING_PROMPT, 0)
    configure_providers(["openai"])
    route_text("", 0)
    route_text(REASONING_PROMPT, 0)
    m = json.loads(get_router_metrics())
    assert m["tier_counts"] == {"REASONING": 2, "SIMPLE": 2}
    assert m["model_counts"] == {"openai/gpt-3.5-turbo": 2, "openai/o3": 2}
    assert m["total_calls"] == 4 and m["total_estimated_cost"] == 19.0
    last = m["last_decision"]
    assert (last["model"], last["tier"], last["cost_estimate"]) == ("openai/o3", "REASONING", 8.0)
    assert last["confidence"] == json.loads(route_text(REASONING_PROMPT, 0))["confidence"]


def test_escalations_change_only_their_count():
    route_text("", 0)
    before = json.loads(get_router_metrics())
    assert record_escalation() is None
    record_escalation()
    after = json.loads(get_router_metrics())
    assert after.pop("escalation_count") == 2
    before.pop("escalation_count")
    assert after == before
    assert get_router_metrics_count() == 1


def test_reset_after_activity():
    route_text(REASONING_PROMPT, 0)
    record_escalation()
    reset_router_metrics()
    assert get_router_metrics() == FRESH
    assert get_router_metrics_count() == 0


@pytest.mark.parametrize("bad_call", [
    lambda: route_text("x", -1),
    lambda: route_text(1, 0),
    lambda: route_text("x"),
    lambda: get_router_metrics(1),
    lambda: record_escalation(x=1),
])
def test_failed_calls_record_nothing(bad_call):
    route_text("", 0)
    before = get_router_metrics()
    with pytest.raises((TypeError, OverflowError)):
        bad_call()
    assert get_router_metrics() == before


def test_threads_lose_no_decision():
    def work():
        for _ in range(2000):
            route_text("why?", 0)
        record_escalation()

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    m = json.loads(get_router_metrics())
    assert (m["total_calls"], m["escalation_count"]) == (8000, 4)
    assert m["tier_counts"] == {"SIMPLE": 8000}
    assert m["total_estimated_cost"] == 12000.0
