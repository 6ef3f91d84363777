"""WebSearchTool.execute against a search API stand-in on 127.0.0.1."""
import http.server
import json
import socket
import threading

import pytest

import tovik_core as t
from conftest import run


class SearchServer(http.server.ThreadingHTTPServer):
    """Answers every GET with `status` and `body`; records each request's path and headers."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SearchHandler)
        self.status, self.body = 200, b"{}"
        self.requests = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def answer(self, value, status=200):
        self.status = status
        self.body = value if isinstance(value, bytes) else json.dumps(value).encode()


class SearchHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests.append((self.path, self.headers))
        self.send_response(self.server.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.server.body)))
        self.end_headers()
        self.wfile.write(self.server.body)

    def log_message(self, *args):
        pass


@pytest.fixture
def api(monkeypatch):
    s = SearchServer()
    monkeypatch.setenv("TOVIK_BRAVE_BASE_URL", s.base)
    yield s
    s.shutdown()
    s.server_close()


def search(tool, *args, **kwargs):
    async def call():
        return await tool.execute(*args, **kwargs)

    return run(call())


def test_no_key_sends_nothing(api, monkeypatch):
    monkeypatch.delenv("BRAVE_API_KEY", raising=False)
    tool = t.WebSearchTool()
    monkeypatch.setenv("BRAVE_API_KEY", "late")  # read at construction only
    assert search(tool, "x") == "Error: BRAVE_API_KEY not configured"
    assert search(t.WebSearchTool(api_key=""), "x") == "Error: BRAVE_API_KEY not configured"
    assert api.requests == []
    # An explicit key wins over the environment; the environment is read at construction.
    api.answer({})
    search(t.WebSearchTool(), "x")
    search(t.WebSearchTool(api_key="given"), "x")
    assert [h["X-Subscription-Token"] for _, h in api.requests] == ["late", "given"]


def test_query_string_and_headers(api):
    api.answer({})
    search(t.WebSearchTool(api_key="k3y"), "weather today", count=3)
    search(t.WebSearchTool(api_key="k3y"), "a+b&c=d/\u00e9~*")
    (path1, headers), (path2, _) = api.requests
    assert path1 == "/res/v1/web/search?q=weather+today&count=3"
    assert path2 == "/res/v1/web/search?q=a%2Bb%26c%3Dd%2F%C3%A9%7E*&count=5"
    assert headers["Accept"] == "application/json"
    assert headers["X-Subscription-Token"] == "k3y"
    assert "User-Agent" not in headers


def test_base_url_is_read_at_the_call(api, monkeypatch):
    # The search runs in the background; the environment it uses is the one of the call.
    api.answer({})

    async def call():
        pending = t.WebSearchTool(api_key="k").execute("q")
        monkeypatch.setenv("TOVIK_BRAVE_BASE_URL", "http://127.0.0.1:9")
        return await pending

    assert run(call()) == "No results for: q"
    assert len(api.requests) == 1


@pytest.mark.parametrize(
    "max_results,count,sent",
    [(5, 0, 1), (5, 50, 10), (5, None, 5), (0, None, 1), (99, None, 10), (5, 10, 10), (5, 1, 1)],
)
def test_count_is_clamped(api, max_results, count, sent):
    api.answer({})
    search(t.WebSearchTool(api_key="k", max_results=max_results), "q", count)
    assert api.requests[0][0].endswith(f"&count={sent}")


def test_results_layout(api):
    api.answer(
        {
            "web": {
                "results": [
                    {"title": "First", "url": "https://a.example/"},
                    {"title": "Second <b>x</b>", "url": "https://b.example/", "description": "D\u00e9 <b>2</b>"},
                    {"title": 7, "description": ""},
                    {"title": "Fourth", "url": "https://d.example/", "description": "not shown"},
                ]
            }
        }
    )
    text = search(t.WebSearchTool(api_key="k"), "my query", count=3)
    assert text == (
        "Results for: my query\n\n"
        "1. First\n   https://a.example/\n"
        "2. Second <b>x</b>\n   https://b.example/\n   D\u00e9 <b>2</b>\n"
        "3. \n   \n   "
    )


@pytest.mark.parametrize(
    "answer",
    [{}, {"web": {}}, {"web": {"results": []}}, {"web": {"results": {}}}, {"web": []}],
)
def test_no_results(api, answer):
    api.answer(answer)
    assert search(t.WebSearchTool(api_key="k"), "nothing here") == "No results for: nothing here"


@pytest.mark.parametrize(
    "status,text",
    [
        (429, "Error: HTTP 429 Too Many Requests"),
        (401, "Error: HTTP 401 Unauthorized"),
        (500, "Error: HTTP 500 Internal Server Error"),
        (599, "Error: HTTP 599 <unknown status code>"),
        (302, "Error: HTTP 302 Found"),  # a redirect without a Location is a plain status
    ],
)
def test_error_status(api, status, text):
    api.answer({"web": {"results": [{"title": "x"}]}}, status=status)
    assert search(t.WebSearchTool(api_key="k"), "q") == text


def test_answer_that_is_not_json(api):
    api.answer(b"<html>oops</html>")
    with pytest.raises(RuntimeError, match="^error decoding response body$"):
        search(t.WebSearchTool(api_key="k"), "q")


def test_request_failure(monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("TOVIK_BRAVE_BASE_URL", f"http://127.0.0.1:{port}/")
    text = search(t.WebSearchTool(api_key="secret-key"), "a b", count=2)
    assert text == (
        f"Error: error sending request for url (http://127.0.0.1:{port}/res/v1/web/search?q=a+b&count=2)"
    )
    assert "secret-key" not in text
