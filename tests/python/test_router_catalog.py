"""The model catalogue against a local model-list server.

The catalogue is built once per process, so every case runs in a fresh interpreter whose
TOVIK_OPENROUTER_BASE_URL points at a server on 127.0.0.1.
"""
import http.server
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

os.environ["TOVIK_OPENROUTER_BASE_URL"] = "http://127.0.0.1:9"


class ModelListServer(http.server.ThreadingHTTPServer):
    """Answers every GET with `self.status` and `self.body`; records the requests."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.status, self.body, self.redirect = 200, b"", None
        self.requests = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests.append((self.path, dict(self.headers)))
        if self.server.redirect and self.path == "/api/v1/models":
            self.send_response(302)
            self.send_header("Location", self.server.redirect)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(self.server.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.server.body)))
        self.end_headers()
        self.wfile.write(self.server.body)

    def log_message(self, *args):
        pass


@pytest.fixture
def server():
    s = ModelListServer()
    yield s
    s.shutdown()
    s.server_close()


def in_fresh_process(base_url, code, home):
    env = dict(os.environ, TOVIK_OPENROUTER_BASE_URL=base_url, HOME=str(home),
               NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    script = "import json, tovik_core as t\n" + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # a failed download is silent
    return json.loads(done.stdout)


QUERY = """
models = ["x/completion", "x/prompt-only", "x/bad-completion", "x/null-pricing",
          "x/no-pricing", "x/dup", "openai/gpt-4o-mini", "openai/gpt-4o",
          "meta-llama/Llama-3.1-8B-Instruct", "moonshotai/kimi-k2.5"]
print(json.dumps({m: [t.get_model_cost(m), t.get_context_length(m)] for m in models}))
"""

MODEL_LIST = {
    "data": [
        {"id": "x/completion", "context_length": 1000,
         "pricing": {"prompt": "0.000001", "completion": "0.00001"}},
        {"id": "x/prompt-only", "pricing": {"prompt": "0.000003"}},
        {"id": "x/bad-completion", "pricing": {"prompt": "0.000003", "completion": " 0.1"}},
        {"id": "x/null-pricing", "context_length": 4242, "pricing": None},
        {"id": "x/no-pricing", "context_length": 77, "name": "ignored", "extra": [1, {}]},
        {"id": "x/dup", "context_length": 1},
        {"id": "x/dup", "context_length": 2, "pricing": {"completion": "0.0000005"}},
        {"id": "openai/gpt-4o-mini", "context_length": 5,
         "pricing": {"completion": "0.001"}},
        {"id": "meta-llama/Llama-3.1-8B-Instruct", "context_length": 8192,
         "pricing": {"completion": "0.0000002"}},
    ],
    "other": "ignored",
}

BUILT_IN_ONLY = {
    "x/completion": [1.0, 0], "x/prompt-only": [1.0, 0], "x/bad-completion": [1.0, 0],
    "x/null-pricing": [1.0, 0], "x/no-pricing": [1.0, 0], "x/dup": [1.0, 0],
    "openai/gpt-4o-mini": [0.6, 128000], "openai/gpt-4o": [1.0, 0],
    "meta-llama/Llama-3.1-8B-Instruct": [0.0, 131072], "moonshotai/kimi-k2.5": [1.4, 131072],
}


def test_downloaded_entries_merge_under_the_built_in_values(server, tmp_path):
    server.body = json.dumps(MODEL_LIST).encode()
    got = in_fresh_process(server.url, QUERY, tmp_path)
    assert got.pop("x/completion")[1] == 1000
    assert got.pop("x/dup") == [pytest.approx(0.5), 2]  # a later entry overwrites
    assert got.pop("meta-llama/Llama-3.1-8B-Instruct") == [pytest.approx(0.2), 8192]
    assert got == {
        "x/prompt-only": [pytest.approx(3.0), 0],
        "x/bad-completion": [1.0, 0],  # a malformed completion does not fall back to prompt
        "x/null-pricing": [1.0, 4242],
        "x/no-pricing": [1.0, 77],
        "openai/gpt-4o-mini": [0.6, 128000],
        "openai/gpt-4o": [1.0, 0],
        "moonshotai/kimi-k2.5": [1.4, 131072],
    }
    # One plain GET of the list, however many queries followed.
    assert [path for path, _ in server.requests] == ["/api/v1/models"]
    headers = {k.lower() for k in server.requests[0][1]}
    assert "authorization" not in headers


def test_completion_price_is_per_token_times_a_million(server, tmp_path):
    server.body = json.dumps({"data": [
        {"id": "x/a", "pricing": {"completion": "0.00001"}}]}).encode()
    got = in_fresh_process(server.url, "print(json.dumps(t.get_model_cost('x/a')))", tmp_path)
    assert got == pytest.approx(10.0, rel=1e-15)


@pytest.mark.parametrize("bad_entry", [
    {"id": "x/bad", "context_length": 4096.5},
    {"id": "x/bad", "context_length": -1},
    {"id": "x/bad", "pricing": {"completion": 0.00001}},
    {"context_length": 5},
])
def test_one_malformed_entry_discards_the_whole_body(server, tmp_path, bad_entry):
    body = dict(MODEL_LIST, data=MODEL_LIST["data"] + [bad_entry])
    server.body = json.dumps(body).encode()
    assert in_fresh_process(server.url, QUERY, tmp_path) == BUILT_IN_ONLY


@pytest.mark.parametrize("status, body, priced", [
    (503, {"data": [{"id": "x/completion", "pricing": {"completion": "0.000002"}}]}, 2.0),
    (500, {"data": []}, 1.0),
    (200, b"<html>busy</html>", 1.0),
    (200, b"", 1.0),
])
def test_status_is_not_examined_and_failures_are_silent(server, tmp_path, status, body, priced):
    server.status = status
    server.body = body if isinstance(body, bytes) else json.dumps(body).encode()
    got = in_fresh_process(server.url, QUERY, tmp_path)
    assert got["x/completion"][0] == pytest.approx(priced)
    assert got["openai/gpt-4o-mini"] == [0.6, 128000]
    assert len(server.requests) == 1  # never retried


def test_redirects_are_followed_over_http_only(server, tmp_path):
    server.body = json.dumps(MODEL_LIST).encode()
    server.redirect = "/elsewhere"
    got = in_fresh_process(server.url, QUERY, tmp_path)
    assert got["x/no-pricing"] == [1.0, 77]
    assert [p for p, _ in server.requests] == ["/api/v1/models", "/elsewhere"]

    server.requests.clear()
    server.redirect = "file:///etc/hostname"
    assert in_fresh_process(server.url, QUERY, tmp_path) == BUILT_IN_ONLY


def test_routing_uses_downloaded_prices_and_sorts_non_finite_last(server, tmp_path):
    server.body = json.dumps({"data": [
        {"id": "groq/llama-3.3-70b-versatile", "pricing": {"completion": "inf"}},
        {"id": "openai/gpt-4o", "pricing": {"completion": "0.00003"}},
        {"id": "anthropic/claude-sonnet-4-5", "pricing": {"completion": "0.0000015"}},
        {"id": "groq/other", "pricing": {"completion": "0.00000079"}},
    ]}).encode()
    got = in_fresh_process(server.url, """
        first = json.loads(t.get_router_metrics())
        alternatives = t.get_tier_alternatives("COMPLEX")
        t.configure_providers(["groq"])
        routed = json.loads(t.route_text("", 0))
        print(json.dumps([first, alternatives, routed["model"], routed["cost_estimate"],
                          t.get_model_cost("groq/other")]))
    """, tmp_path)
    fresh, alternatives, model, cost, other = got
    assert fresh == {"escalation_count": 0, "last_decision": None, "model_counts": {},
                     "tier_counts": {}, "total_calls": 0, "total_estimated_cost": 0.0}
    assert alternatives == (
        '[{"cost":1.5,"model":"anthropic/claude-sonnet-4-5"},'
        '{"cost":25.0,"model":"anthropic/claude-opus-4-5"},'
        '{"cost":30.0,"model":"openai/gpt-4o"},'
        '{"cost":null,"model":"groq/llama-3.3-70b-versatile"}]')
    assert model == "groq/llama-3.3-70b-versatile" and cost is None
    assert other == pytest.approx(0.79)


def test_concurrent_first_callers_share_one_download(server, tmp_path):
    server.body = json.dumps(MODEL_LIST).encode()
    got = in_fresh_process(server.url, """
        import threading
        results = []
        def ask():
            results.append(t.get_context_length("x/null-pricing"))
        threads = [threading.Thread(target=ask) for _ in range(8)]
        for th in threads: th.start()
        for th in threads: th.join()
        print(json.dumps(results))
    """, tmp_path)
    assert got == [4242] * 8
    assert len(server.requests) == 1
