"""route_text against a plain Python router, and its throughput from 4 threads against 1.

The Python baseline does the same work the obvious way: str.lower, 24 `in` tests and a `?`
test, one `re` search, the weighted sum and json.dumps of the same object. Both are checked to
agree (tier, model, explanation, features) before anything is timed.
"""
import json
import os
import re
import socket
import sys
import threading
import time

# The model catalogue is fetched once per process: point it at a closed local port so the
# bench never touches the network (the built-in prices are the same ones the baseline uses).
with socket.socket() as _s:
    _s.bind(("127.0.0.1", 0))
    _closed_port = _s.getsockname()[1]
os.environ["TOVIK_OPENROUTER_BASE_URL"] = f"http://127.0.0.1:{_closed_port}"

import tovik_core  # noqa: E402

# ---- the pure-Python router ---------------------------------------------------------------

MULTISTEP = re.compile(r"first\b|then\b|step \d")
WEIGHTS = {
    "reasoning": 0.22, "code": 0.18, "multistep": 0.15, "technical": 0.12,
    "token_count": 0.10, "creative": 0.06, "question": 0.05, "imperative": 0.04,
    "format": 0.04, "negation": 0.04,
}
COUNTED = {
    "reasoning": ("prove", "theorem", "step by step", "formal"),
    "code": ("function", "import", "async", "```", "class"),
}
ANY = {
    "creative": ("story", "poem", "brainstorm"),
    "imperative": ("build", "create", "implement"),
    "format": ("json", "yaml", "schema"),
    "technical": ("kubernetes", "algorithm", "distributed"),
    "negation": ("don't", "avoid", "without"),
}
TIER_MODEL = {"SIMPLE": "openai/gpt-3.5-turbo", "MEDIUM": "openai/gpt-4o-mini",
              "COMPLEX": "anthropic/claude-opus-4-5", "REASONING": "openai/o3"}
PRICES = {"openai/gpt-3.5-turbo": 1.5, "openai/gpt-4o-mini": 0.6,
          "anthropic/claude-opus-4-5": 25.0, "openai/o3": 8.0}
METRICS = {"total_calls": 0, "tier_counts": {}, "model_counts": {}, "cost": 0.0, "last": None}
METRICS_LOCK = threading.Lock()


def py_route_text(prompt):
    text = prompt.lower()
    length = len(text.encode())
    scores = {}
    for name, words in COUNTED.items():
        scores[name] = min(sum(w in text for w in words), 3) / 3
    for name, words in ANY.items():
        scores[name] = 1.0 if any(w in text for w in words) else 0.0
    scores["question"] = 1.0 if "?" in text else 0.0
    scores["multistep"] = 1.0 if MULTISTEP.search(text) else 0.0
    if length < 100:
        scores["token_count"] = 0.2
    elif length <= 1000:
        scores["token_count"] = (length - 100) / 900
    else:
        scores["token_count"] = 1.0
    total = weighted = 0.0
    for name, w in WEIGHTS.items():
        total += w
        weighted += w * scores[name]
    score = weighted / total if total > 0 else weighted
    return decide(score, dict(sorted(scores.items())))


def decide(score, scores):
    """The tier, model, metrics update and JSON answer for a score: the part of the Python
    router that does not depend on how the features were found. `scores` is in key order."""
    if score > 0.36:
        tier = "REASONING"
    elif score > 0.26:
        tier = "COMPLEX"
    elif score > 0.12:
        tier = "MEDIUM"
    else:
        tier = "SIMPLE"
    model = TIER_MODEL[tier]
    cost = PRICES.get(model, 1.0)
    with METRICS_LOCK:
        METRICS["total_calls"] += 1
        METRICS["tier_counts"][tier] = METRICS["tier_counts"].get(tier, 0) + 1
        METRICS["model_counts"][model] = METRICS["model_counts"].get(model, 0) + 1
        METRICS["cost"] += cost
        METRICS["last"] = (model, tier, cost, time.time_ns() // 1_000_000, score)
    return json.dumps({
        "confidence": score, "cost_estimate": cost, "explain": f"weighted_score={score:.3f}",
        "model": model, "scores": scores, "tier": tier,
    }, separators=(",", ":"))


# ---- prompts ----------------------------------------------------------------------------

WORDS = ("the user asked whether we could build a small service that reads the data and "
         "writes a short summary for each customer please keep answers brief and clear "
         "about costs timing and risks with the current plan").split()


def make_prompt(size):
    out, n, i = [], 0, 0
    while n < size:
        w = WORDS[(i * 7 + i // 3) % len(WORDS)]
        out.append(w)
        n += len(w) + 1
        i += 1
    return (" ".join(out) + "?")[-size:]


def same_decision(a, b):
    a, b = json.loads(a), json.loads(b)
    return (a["tier"] == b["tier"] and a["model"] == b["model"] and a["explain"] == b["explain"]
            and all(abs(a["scores"][k] - b["scores"][k]) < 1e-6 for k in b["scores"]))


def per_call(fn, prompt, budget):
    """Best time per call over a few rounds of about `budget` seconds in total."""
    n = 1
    while True:  # calibrate a round of ~budget/5 seconds
        start = time.perf_counter()
        for _ in range(n):
            fn(prompt)
        took = time.perf_counter() - start
        if took > budget / 25:
            break
        n *= 2
    n = max(1, int(n * (budget / 5) / took))
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(n):
            fn(prompt)
        best = min(best, (time.perf_counter() - start) / n)
    return best


def native(prompt):
    return tovik_core.route_text(prompt, 0)


def throughput(fn, threads, prompt, seconds):
    stop = threading.Event()
    counts = [0] * threads

    def worker(slot):
        n = 0
        while not stop.is_set():
            for _ in range(50):
                fn(prompt)
            n += 50
        counts[slot] = n

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in pool:
        t.join()
    return sum(counts) / seconds


def scaling(fn, prompt):
    """Total calls/s from 4 threads over calls/s from 1 (best of interleaved rounds)."""
    one = four = 0.0
    for _ in range(3):
        one = max(one, throughput(fn, 1, prompt, 0.5))
        four = max(four, throughput(fn, 4, prompt, 0.5))
    return four / one


def main():
    tovik_core.route_text("", 0)  # builds the catalogue (fails fast on the closed port)
    sizes = [(100, "100 B"), (2048, "2 KB"), (50 * 1024, "50 KB")]
    for size, label in sizes:
        prompt = make_prompt(size)
        assert len(prompt.encode()) == size
        if not same_decision(native(prompt), py_route_text(prompt)):
            sys.exit(f"outputs differ at {label}: {native(prompt)} / {py_route_text(prompt)}")
        t_native = per_call(native, prompt, 3.0)
        t_python = per_call(py_route_text, prompt, 3.0)
        print(f"route_text {label}: native {t_native * 1e6:.2f} us, "
              f"python {t_python * 1e6:.2f} us, ratio {t_python / t_native:.1f}x", flush=True)

    for size, label in [(100, "100 B"), (2048, "2 KB")]:
        prompt = make_prompt(size)
        n, p = scaling(native, prompt), scaling(py_route_text, prompt)
        print(f"route_text {label}, throughput of 4 threads over 1 thread: native {n:.2f}, "
              f"python {p:.2f}, ratio {n / p:.1f}x", flush=True)
    tovik_core.reset_router_metrics()


if __name__ == "__main__":
    main()
