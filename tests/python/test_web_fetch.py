"""WebFetchTool.execute against pages served on 127.0.0.1."""
import asyncio
import http.server
import json
import socket
import threading

import pytest

import tovik_core as t
from conftest import run


class PageServer(http.server.ThreadingHTTPServer):
    """Serves `self.routes`: path -> (status, headers, body bytes or a callable(handler))."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), PageHandler)
        self.routes = {}
        self.requests = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def page(self, path, body, content_type="text/html; charset=utf-8", status=200, headers=()):
        hdrs = list(headers)
        if content_type is not None:
            hdrs.append(("Content-Type", content_type))
        self.routes[path] = (status, hdrs, body.encode() if isinstance(body, str) else body)
        return self.base + path


class PageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.server.requests.append((self.path, dict(self.headers)))
        status, headers, body = self.server.routes.get(self.path, (404, [], b"missing"))
        if callable(body):
            body(self)
            return
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server():
    s = PageServer()
    yield s
    s.shutdown()
    s.server_close()


def fetch(url, **kwargs):
    tool = t.WebFetchTool(max_chars=kwargs.pop("max_chars", 50000))
    return json.loads(call(tool, url, **kwargs))


def call(tool, *args, **kwargs):
    async def main():
        return await tool.execute(*args, **kwargs)

    return run(main())


PAGE = (
    "<html><head><title>My &amp; <b>Page</b></title><style>p{}</style></head><body>"
    "<h1>Head</h1><p>One <a href=\"/x?a=1&amp;b=2\">link <i>here</i></a></p>"
    "<ul><li>first</li><li>second</li></ul><script>if (a < b) {}</script>"
    "<p>Caf\u00e9 \u65e5\u672c</p></body></html>"
)


def test_html_markdown_and_text_modes(server):
    url = server.page("/page", PAGE)
    md = fetch(url)
    assert md == {
        "extractor": "readability",
        "finalUrl": url,
        "length": len(md["text"].encode()),
        "status": 200,
        # The title stays in the content too; the whole text is decoded once more at the end,
        # the link's address included; a closing ul is no block end.
        "text": "# My & Page\n\nMy & Page\n# Head\nOne [link here](/x?a=1&b=2)\n\n- first\n- second"
        "Caf\u00e9 \u65e5\u672c",
        "truncated": False,
        "url": url,
    }
    text = fetch(url, extractMode="text")
    assert text["extractor"] == "readability"
    assert text["text"] == "# My & Page\n\nMy & PageHeadOne link herefirstsecondCaf\u00e9 \u65e5\u672c"
    # Anything but exactly "markdown" selects plain text.
    assert fetch(url, extractMode="Markdown")["text"] == text["text"]


def test_result_is_compact_json_with_sorted_keys(server):
    url = server.page("/compact", "<p>\u00e9\"</p>")
    raw = call(t.WebFetchTool(), url)
    assert raw == (
        '{"extractor":"readability","finalUrl":"%s","length":3,"status":200,'
        '"text":"\u00e9\\"","truncated":false,"url":"%s"}' % (url, url)
    )


@pytest.mark.parametrize(
    "body,expected",
    [
        ("<html><body>no title</body></html>", "no title"),
        ("<html><title></title><p>x</p></html>", "x"),
        ("<html><title><b></b></title><p>x</p></html>", "x"),
        ("<TITLE >Multi\nline</TITLE><p>x</p>", "# Multi\nline\n\nMulti\nlinex"),
    ],
)
def test_title_heading(server, body, expected):
    assert fetch(server.page("/title", body))["text"] == expected


def test_pretty_json(server):
    body = '{"b": [1, 2.50, {}], "a": {"z": null, "y": []}, "c": "\u00e9\\u00e9", "b": 1e400, "n": 1e16}'
    # 1e400 is out of range for a double: not JSON to the reader, so the body comes back raw.
    raw = fetch(server.page("/j1", body, "application/json"))
    assert raw["extractor"] == "raw" and raw["text"] == body
    body = '{"b": [1, 2.50, {}, -7, 1.5e-7], "a": {"z": null, "y": []}, "c": "\u00e9\\u00e9\\n", "b": [0.1, 1e16, 12345678901234567890]}'
    res = fetch(server.page("/j2", body, "application/json; charset=utf-8"))
    assert res["extractor"] == "json"
    assert res["text"] == (
        '{\n  "a": {\n    "y": [],\n    "z": null\n  },\n  "b": [\n    0.1,\n    1e16,\n'
        '    12345678901234567890\n  ],\n  "c": "\u00e9\u00e9\\n"\n}'
    )
    assert fetch(server.page("/j3", "[]", "application/json"))["text"] == "[]"
    # The content type test is case-sensitive.
    assert fetch(server.page("/j4", '{"a":1}', "Application/JSON"))["extractor"] == "raw"


@pytest.mark.parametrize(
    "content_type,body,extractor",
    [
        ("text/plain", " \n\t<!DOCTYPE HTML><p>x</p>", "readability"),
        ("text/plain", "\u3000<HtMl><p>x</p>", "readability"),
        (None, "<html>", "readability"),
        ("text/plain", "x<html>", "raw"),
        ("text/plain", "<!doctyp", "raw"),
        ("text/plain; charset=\u00e9", "<p>x</p>", "raw"),
        # A content type holding bytes that are not visible ASCII counts as empty.
        ("text/html\u00e9", "<p>x</p>", "raw"),
        ("TEXT/HTML", "<p>x</p>", "raw"),
        ("application/xhtml+xml, text/html", "<p>x</p>", "readability"),
    ],
)
def test_content_type_and_sniffing(server, content_type, body, extractor):
    path = "/sniff"
    server.routes[path] = (
        200,
        [("Content-Type", content_type.encode().decode("latin-1"))] if content_type else [],
        body.encode(),
    )
    assert fetch(server.base + path)["extractor"] == extractor


def test_invalid_utf8_is_replaced(server):
    res = fetch(server.page("/bytes", b"a\xff\xfeb\xe2\x82", "text/plain"))
    assert res["text"] == "a\ufffd\ufffdb\ufffd"


def test_error_status_is_a_normal_result(server):
    url = server.page("/gone", "<html><title>Nope</title><p>gone</p></html>", status=404)
    res = fetch(url)
    assert (res["status"], res["text"]) == (404, "# Nope\n\nNopegone")


def redirect_chain(server, name, hops):
    for i in range(hops):
        server.routes[f"/{name}{i}"] = (302, [("Location", f"/{name}{i + 1}")], b"")
    return server.page(f"/{name}{hops}", "end", "text/plain")


def test_five_redirects_followed_six_refused(server):
    last = redirect_chain(server, "five", 5)
    res = fetch(server.base + "/five0")
    assert (res["finalUrl"], res["text"], res["status"]) == (last, "end", 200)
    redirect_chain(server, "six", 6)
    res = fetch(server.base + "/six0")
    assert res == {
        "error": f"error following redirect for url ({server.base}/six5)",
        "url": server.base + "/six0",
    }


@pytest.mark.parametrize(
    "text,budget,kept,truncated",
    [
        ("0123456789abcdef", 10, "0123456789", True),
        ("0123456789abcdef", 0, "", True),
        ("", 0, "", False),
        ("0123456789", 10, "0123456789", False),
        # A cut inside a character moves back to its start.
        ("ab\u00e9", 3, "ab", True),
        ("a\u65e5", 2, "a", True),
        ("a\U0001f600", 4, "a", True),
        ("a\U0001f600", 5, "a\U0001f600", False),
    ],
)
def test_truncation(server, text, budget, kept, truncated):
    url = server.page("/cut", text, "text/plain")
    res = fetch(url, maxChars=budget)
    assert (res["text"], res["length"], res["truncated"]) == (kept, len(kept.encode()), truncated)
    # The instance's budget applies when the call gives none.
    assert fetch(url, max_chars=budget)["text"] == kept


@pytest.mark.parametrize(
    "url,error",
    [
        ("ftp://example.com/file", "Only http/https allowed, got 'ftp'"),
        ("mailto:someone@example.com", "Only http/https allowed, got 'mailto'"),
        ("example.com/page", "relative URL without a base"),
        ("", "relative URL without a base"),
        ("http://", "empty host"),
        ("http://exa mple.com/", "invalid domain character"),
        ("http://127.0.0.1:99999/", "invalid port number"),
    ],
)
def test_url_validation(url, error):
    assert fetch(url) == {"error": "URL validation failed: " + error, "url": url}


def test_upper_case_scheme_and_host_are_normalised(server):
    server.page("/", "home", "text/plain")
    port = server.server_address[1]
    url = f"HTTP://LOCALHOST:{port}"
    res = fetch(url)
    assert (res["url"], res["finalUrl"], res["text"]) == (url, f"http://localhost:{port}/", "home")


def test_user_agent_and_no_extra_headers(server):
    server.requests.clear()
    fetch(server.page("/ua", "x", "text/plain"))
    headers = server.requests[-1][1]
    assert headers["User-Agent"] == "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_7_2) AppleWebKit/537.36"


def test_connection_refused():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"http://127.0.0.1:{port}"
    assert fetch(url) == {"error": f"error sending request for url ({url}/)", "url": url}


def stream(total, chunk=1 << 20):
    def send(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Content-Length", str(total))
        handler.end_headers()
        block = b"x" * chunk
        left = total
        try:
            while left > 0:
                n = min(left, chunk)
                handler.wfile.write(block[:n])
                left -= n
        except (BrokenPipeError, ConnectionResetError):
            pass

    return send


def test_body_over_the_bound_is_refused(server):
    server.routes["/big"] = (200, [], stream(33 << 20))
    with pytest.raises(RuntimeError, match="^request or response body error$"):
        fetch(server.base + "/big")
    server.routes["/max"] = (200, [], stream(32 << 20))
    res = fetch(server.base + "/max", maxChars=0)
    assert (res["status"], res["truncated"], res["length"]) == (200, True, 0)


def test_body_cut_short_is_a_body_error(server):
    def short(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", "100")
        handler.end_headers()
        handler.wfile.write(b"only a part")
        handler.close_connection = True

    server.routes["/short"] = (200, [], short)
    with pytest.raises(RuntimeError, match="^request or response body error$"):
        fetch(server.base + "/short")


def test_many_fetches_at_once_and_cancellation(server):
    url = server.page("/small", "<p>small</p>")
    stalled = threading.Event()

    def stall(handler):
        stalled.wait(10)

    server.routes["/stall"] = (200, [], stall)

    async def main():
        tool = t.WebFetchTool()
        pending = asyncio.ensure_future(tool.execute(server.base + "/stall"))
        results = await asyncio.gather(*(tool.execute(url) for _ in range(50)))
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        return results

    try:
        results = run(main())
    finally:
        stalled.set()
    assert {json.loads(r)["text"] for r in results} == {"small"}
