"""Router functions: module surface, prompt scoring, tiers, providers and catalogue queries."""
import inspect
import json
import os
import struct

import pytest

# The catalogue is fetched once per process at the first price query: a closed local port
# makes that fail at once, leaving the built-in values.
os.environ["TOVIK_OPENROUTER_BASE_URL"] = "http://127.0.0.1:9"

import tovik_core  # noqa: E402
from tovik_core import (  # noqa: E402
    configure_providers, get_context_length, get_fallback_model, get_model_cost,
    get_tier_alternatives, get_tier_default_model, reset_providers, route_text)

FUNCTIONS = [
    ("route_text", "(prompt, _max_tokens)"),
    ("get_context_length", "(model)"),
    ("get_fallback_model", "(current_tier)"),
    ("get_tier_default_model", "(tier)"),
    ("get_model_cost", "(model)"),
    ("get_tier_alternatives", "(tier)"),
    ("configure_providers", "(providers)"),
    ("reset_providers", "()"),
    ("get_router_metrics", "()"),
    ("reset_router_metrics", "()"),
    ("get_router_metrics_count", "()"),
    ("record_escalation", "()"),
]
ZERO = dict.fromkeys(["code", "creative", "format", "imperative", "multistep", "negation",
                      "question", "reasoning", "technical", "token_count"], 0.0)


def f32(x):
    """The double a single-precision value widens to."""
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.fixture(autouse=True)
def no_provider_config():
    reset_providers()
    yield
    reset_providers()


def route(prompt):
    return json.loads(route_text(prompt, 0))


def scores(prompt):
    return route(prompt)["scores"]


def padded(text, size):
    out = text + " " * (size - len(text.encode()))
    assert len(out.encode()) == size
    return out


# ---- module surface ---------------------------------------------------------------------

def test_functions_registered_last_in_order_with_signatures():
    assert tovik_core.__all__[-12:] == [name for name, _ in FUNCTIONS]
    for name, sig in FUNCTIONS:
        fn = getattr(tovik_core, name)
        assert fn.__module__ == "tovik_core"
        assert str(inspect.signature(fn)) == sig


def test_docstrings():
    assert route_text.__doc__ is None
    assert get_fallback_model.__doc__ == (
        "Returns a JSON object with the next tier's model for escalation, or empty string if "
        "at top.\n"
        'JSON: {"model": "...", "tier": "...", "cost": ...}')
    assert get_tier_alternatives.__doc__ == (
        "Returns a JSON array of alternative models for a tier, sorted by cost ascending.\n"
        'Each entry: {"model": "...", "cost": ...}\n'
        "Used for billing fallback: try same-tier alternatives before escalating.")
    assert configure_providers.__doc__ == (
        "Configure which providers are available (have API keys).\n"
        "Models from unavailable providers will be filtered out of routing decisions.")
    assert tovik_core.get_router_metrics_count.__doc__ == (
        "Lightweight: return just the total call count.")


@pytest.mark.parametrize("call, exc, message", [
    (lambda: route_text(b"x", 0), TypeError, "argument 'prompt': "),
    (lambda: route_text("x", 1.0), TypeError, "argument '_max_tokens': "),
    (lambda: route_text("x", -1), OverflowError, ""),
    (lambda: route_text("x", 2**64), OverflowError, ""),
    (lambda: route_text("x"), TypeError, "route_text() missing 1 required positional argument"),
    (lambda: route_text("x", 0, 1), TypeError, "route_text() takes 2 positional arguments"),
    (lambda: route_text(prompt="x", max_tokens=0), TypeError,
     "route_text() got an unexpected keyword argument 'max_tokens'"),
    (lambda: get_model_cost(None), TypeError, "argument 'model': "),
    (lambda: configure_providers("openai"), TypeError, "argument 'providers': "),
    (lambda: configure_providers(["openai", 1]), TypeError, "argument 'providers': "),
    (lambda: configure_providers(5), TypeError, "argument 'providers': "),
    (lambda: reset_providers(1), TypeError, "reset_providers() takes 0 positional"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(message)


def test_arguments_by_keyword_and_any_unsigned_max_tokens():
    expected = route_text("hello", 0)
    for max_tokens in (True, 10**6, 2**64 - 1):
        assert route_text(prompt="hello", _max_tokens=max_tokens) == expected
    assert get_tier_default_model(tier="SIMPLE") == "openai/gpt-3.5-turbo"


# ---- route_text output and scoring ---------------------------------------------------------

def test_empty_prompt_exact_text():
    assert route_text("", 0) == (
        '{"confidence":0.020000001415610313,"cost_estimate":1.5,'
        '"explain":"weighted_score=0.020","model":"openai/gpt-3.5-turbo","scores":{'
        '"code":0.0,"creative":0.0,"format":0.0,"imperative":0.0,"multistep":0.0,'
        '"negation":0.0,"question":0.0,"reasoning":0.0,"technical":0.0,'
        '"token_count":0.20000000298023224},"tier":"SIMPLE"}')


def test_documented_example_scores():
    question = "Is it going to rain in Paris??"
    assert len(question) == 30
    r = route(question)
    assert r["scores"] == {**ZERO, "question": 1.0, "token_count": f32(0.2)}
    assert r["explain"] == "weighted_score=0.070" and r["tier"] == "SIMPLE"

    r = route("Please prove this theorem step by step.")
    assert r["scores"] == {**ZERO, "reasoning": 1.0, "token_count": f32(0.2)}
    assert r["explain"] == "weighted_score=0.240" and r["tier"] == "MEDIUM"

    text = "First import the function and class, then build json schema output..."
    assert len(text) == 69
    r = route(text)
    assert r["scores"] == {**ZERO, "code": 1.0, "multistep": 1.0, "imperative": 1.0,
                           "format": 1.0, "token_count": f32(0.2)}
    assert r["confidence"] == f32(0.43)
    assert r["explain"] == "weighted_score=0.430"
    assert (r["tier"], r["model"], r["cost_estimate"]) == ("REASONING", "openai/o3", 8.0)


@pytest.mark.parametrize("prompt, feature, value", [
    ("PROVE it", "reasoning", f32(1 / 3)),
    ("Step 3 is next", "multistep", 1.0),
    ("step \u0663 is next", "multistep", 1.0),       # a Unicode decimal digit
    ("step three", "multistep", 0.0),
    ("step  3", "multistep", 0.0),                   # exactly one space
    ("we strengthen our case", "multistep", 1.0),    # "then" ending a longer word
    ("and then", "multistep", 1.0),                  # at the very end
    ("first, the plan", "multistep", 1.0),
    ("firstly the plan", "multistep", 0.0),
    ("thenceforth", "multistep", 0.0),
    ("first_step", "multistep", 0.0),                # connector punctuation is a word character
    ("first\u00e9", "multistep", 0.0),               # so are non-ASCII letters
    ("first\u0663", "multistep", 0.0),               # and Unicode digits
    ("then\u24d0", "multistep", 0.0),                # and circled letters (Alphabetic)
    ("then\u2019s", "multistep", 1.0),               # punctuation is a boundary
    ("FIRST\u00c9", "multistep", 0.0),
    ("a classic", "code", f32(1 / 3)),
    ("important", "code", f32(1 / 3)),
    ("class class class", "code", f32(1 / 3)),
    ("function import async class ```", "code", 1.0),
    ("async import", "code", f32(2 / 3)),
    ("rebuild it", "imperative", 1.0),
    ("\u00c9CLASS", "code", f32(1 / 3)),             # non-ASCII text takes the Unicode path
    ("don't go", "negation", 1.0),
    ("don\u2019t go", "negation", 0.0),              # typographic apostrophe
    ("DON'T", "negation", 1.0),
    ("a poem", "creative", 1.0),
    ("YAML", "format", 1.0),
    ("Distributed", "technical", 1.0),
    ("why?", "question", 1.0),
    ("why\uff1f", "question", 0.0),                  # only the ASCII question mark
])
def test_feature_table(prompt, feature, value):
    assert scores(prompt)[feature] == value


@pytest.mark.parametrize("size, value", [
    (99, f32(0.2)), (100, 0.0), (101, f32(1 / 900)), (550, 0.5), (1000, 1.0), (1001, 1.0),
])
def test_token_count_ramp(size, value):
    assert scores("x" * size)["token_count"] == value


def test_length_is_that_of_the_lowercased_text():
    # U+0130 is two bytes; its lowercase form (i + combining dot above) is three.
    text = "\u0130" + "x" * 97
    assert len(text.encode()) == 99
    assert scores(text)["token_count"] == 0.0
    assert scores("x" * 99)["token_count"] == f32(0.2)


@pytest.mark.parametrize("words, tier", [
    # Scores exactly equal to a threshold fall to the lower tier (100 bytes: token_count 0).
    ("kubernetes", "SIMPLE"),                                      # == 0.12
    ("prove theorem formal json", "MEDIUM"),                       # == 0.26
    ("prove theorem formal class json build", "COMPLEX"),          # == 0.36
])
def test_thresholds_are_strict(words, tier):
    r = route(padded(words, 100))
    assert r["tier"] == tier
    above = route(padded(words, 101))  # token_count 1/900 tips it over
    order = ["SIMPLE", "MEDIUM", "COMPLEX", "REASONING"]
    assert order.index(above["tier"]) == order.index(tier) + 1


def test_explanation_rounds_the_single_precision_value():
    r = route(padded("kubernetes", 100))
    assert r["confidence"] == f32(0.12)
    assert r["explain"] == "weighted_score=0.120"
    for prompt in ["", "x" * 550, "prove theorem step 1 function import", "x" * 1000]:
        r = route(prompt)
        assert r["explain"] == "weighted_score=" + format(r["confidence"], ".3f")


def test_routing_follows_the_provider_configuration():
    text = "First import the function and class, then build json schema output..."
    configure_providers(["openai"])
    r = route(text)
    assert (r["tier"], r["model"], r["cost_estimate"]) == ("REASONING", "openai/o3", 8.0)
    configure_providers(["deepseek"])
    complex_prompt = padded("prove theorem formal class json build", 101)
    r = route(complex_prompt)
    assert (r["tier"], r["model"], r["cost_estimate"]) == (
        "REASONING", "deepseek/deepseek-reasoner", 1.0)
    r = route(padded("prove theorem formal json", 101))
    assert (r["tier"], r["model"], r["cost_estimate"]) == (
        "COMPLEX", "anthropic/claude-opus-4-5", 25.0)


# ---- tiers and providers -----------------------------------------------------------------

TIERS = ["SIMPLE", "MEDIUM", "COMPLEX", "REASONING"]
DEFAULTS = ["openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "anthropic/claude-opus-4-5",
            "openai/o3"]


def tier_models():
    """The available model of each tier, as routing and escalation see it."""
    simple = route("")["model"]
    rest = [json.loads(get_fallback_model(t))["model"] for t in TIERS[:3]]
    return [simple] + rest


@pytest.mark.parametrize("providers, models", [
    (None, DEFAULTS),
    (["openai"], ["openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "openai/gpt-4o", "openai/o3"]),
    (["anthropic"], ["anthropic/claude-haiku-3-5", "anthropic/claude-haiku-3-5",
                     "anthropic/claude-opus-4-5", "anthropic/claude-opus-4-5"]),
    (["groq"], ["groq/llama-3.3-70b-versatile"] * 4),
    (["deepseek"], ["deepseek/deepseek-chat", "deepseek/deepseek-chat",
                    "anthropic/claude-opus-4-5", "deepseek/deepseek-reasoner"]),
    (["gemini"], DEFAULTS),
    (["nvidia"], DEFAULTS),
    (["minimax"], ["openai/gpt-3.5-turbo", "minimax/minimax-m2", "anthropic/claude-opus-4-5",
                   "openai/o3"]),
    ([], DEFAULTS),
    (["OpenAI"], DEFAULTS),
    ([" openai"], DEFAULTS),
    (["openrouter", "zzz"], DEFAULTS),
    (("groq", "groq", "openai"),  # any sequence; duplicates collapse
     ["openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "groq/llama-3.3-70b-versatile",
      "openai/o3"]),
])
def test_tier_models_per_provider_set(providers, models):
    if providers is not None:
        configure_providers(providers)
    assert tier_models() == models


REASONING_ALTERNATIVES = [  # by price; the three unpriced ones keep their list order
    "groq/llama-3.3-70b-versatile", "deepseek/deepseek-reasoner", "openai/o3-mini", "openai/o3",
    "anthropic/claude-opus-4-5"]


@pytest.mark.parametrize("providers, listed", [
    (None, REASONING_ALTERNATIVES),
    (["openrouter", "x"], REASONING_ALTERNATIVES),
    (["openai"], ["openai/o3-mini", "openai/o3"]),
    (["deepseek", " anthropic", "Groq"], ["deepseek/deepseek-reasoner"]),
    (["gemini", "nvidia", "zhipu", "moonshotai", "unknown"], []),
    ([], []),
])
def test_alternatives_follow_availability(providers, listed):
    if providers is not None:
        configure_providers(providers)
    assert [e["model"] for e in json.loads(get_tier_alternatives("REASONING"))] == listed


def test_configuring_twice_replaces_and_reset_restores():
    configure_providers(["groq"])
    configure_providers(["openai"])
    assert tier_models()[2] == "openai/gpt-4o"
    assert "groq/" not in get_tier_alternatives("SIMPLE")
    reset_providers()
    assert tier_models() == DEFAULTS


# ---- escalation, alternatives, defaults, catalogue ----------------------------------------

@pytest.mark.parametrize("tier, expected", [
    ("SIMPLE", '{"cost":0.6,"model":"openai/gpt-4o-mini","tier":"MEDIUM"}'),
    ("MEDIUM", '{"cost":25.0,"model":"anthropic/claude-opus-4-5","tier":"COMPLEX"}'),
    ("COMPLEX", '{"cost":8.0,"model":"openai/o3","tier":"REASONING"}'),
    ("REASONING", ""),
    ("simple", ""),
    ("SIMPLE ", ""),
    ("", ""),
])
def test_fallback_model(tier, expected):
    assert get_fallback_model(tier) == expected


def test_tier_alternatives_sorted_by_price():
    assert get_tier_alternatives("COMPLEX") == (
        '[{"cost":1.0,"model":"groq/llama-3.3-70b-versatile"},'
        '{"cost":1.0,"model":"openai/gpt-4o"},'
        '{"cost":1.0,"model":"anthropic/claude-sonnet-4-5"},'
        '{"cost":25.0,"model":"anthropic/claude-opus-4-5"}]')
    configure_providers(["openai"])
    assert get_tier_alternatives("SIMPLE") == (
        '[{"cost":0.6,"model":"openai/gpt-4o-mini"},{"cost":1.5,"model":"openai/gpt-3.5-turbo"}]')
    assert get_tier_alternatives("UNKNOWN") == "[]"
    configure_providers([])
    assert get_tier_alternatives("SIMPLE") == "[]"


def test_tier_default_model_ignores_providers():
    configure_providers(["groq"])
    assert [get_tier_default_model(t) for t in TIERS] == DEFAULTS
    for other in ["complex", "", "REASONING\0", "TOP"]:
        assert get_tier_default_model(other) == ""


@pytest.mark.parametrize("model, cost, context", [
    ("openai/gpt-4o-mini", 0.6, 128000),
    ("openai/gpt-3.5-turbo", 1.5, 16384),
    ("anthropic/claude-opus-4-5", 25.0, 200000),
    ("deepseek/deepseek-chat", 0.42, 128000),
    ("minimax/minimax-m2", 1.2, 1000000),
    ("moonshotai/kimi-k2.5", 1.4, 131072),
    ("meta-llama/Llama-3.1-8B-Instruct", 0.0, 131072),
    ("openai/gpt-4o", 1.0, 0),
    ("OPENAI/GPT-4O-MINI", 1.0, 0),
    ("openai/gpt-4o-mini ", 1.0, 0),
])
def test_offline_catalogue(model, cost, context):
    assert get_model_cost(model) == cost
    assert get_context_length(model) == context
    assert type(get_context_length(model)) is int
