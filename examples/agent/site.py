"""The demo's surroundings: a local web server and a workspace with everything in it.

The server listens on 127.0.0.1 only, in a child process. It serves a page for the fetch tool, a search answer
in the web-search API's shape and a short model price list, so that fetching, searching and
routing run without any outside network.
"""

from __future__ import annotations

import json
import subprocess
import sys
import threading
import time
from datetime import date, timedelta
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlparse

SEARCH_KEY = "demo-search-key"

PAGE = """<!doctype html>
<html><head><title>tovik_core: the agent's core, natively</title></head>
<body>
<h1>tovik_core</h1>
<p>A native module that gives a Python agent its <b>message bus</b>, tools, sessions,
memory, skills, context, model router and scheduler.</p>
<h2>What a turn touches</h2>
<ul><li>the bus and the session</li><li>the context builder and the router</li>
<li>the tools, the memory and the scheduler</li></ul>
<p>See the <a href="/guide.html">guide</a>.</p>
<script>console.log("scripts are dropped");</script>
</body></html>
"""

MODELS = {"data": [
    {"id": "openai/gpt-4o", "context_length": 128000,
     "pricing": {"prompt": "0.0000025", "completion": "0.00001"}},
    {"id": "anthropic/claude-sonnet-4-5", "context_length": 200000,
     "pricing": {"prompt": "0.000003", "completion": "0.000015"}},
    {"id": "groq/llama-3.3-70b-versatile", "context_length": 131072,
     "pricing": {"prompt": "0.00000059", "completion": "0.00000079"}},
]}


class _Handler(BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        url = urlparse(self.path)
        if url.path in ("/", "/tovik.html"):
            self._send(200, "text/html; charset=utf-8", PAGE.encode())
        elif url.path == "/api/v1/models":
            self._send(200, "application/json", json.dumps(MODELS).encode())
        elif url.path == "/res/v1/web/search":
            if self.headers.get("X-Subscription-Token") != SEARCH_KEY:
                self._send(401, "application/json", b'{"error":"bad token"}')
                return
            query = parse_qs(url.query).get("q", [""])[0]
            base = f"http://{self.headers.get('Host')}"
            results = [{"title": f"{query} — result {n}", "url": f"{base}/tovik.html#{n}",
                        "description": f"A local search result {n} for <strong>{query}</strong>."}
                       for n in range(1, 4)]
            self._send(200, "application/json", json.dumps({"web": {"results": results}}).encode())
        else:
            self._send(404, "text/html", b"<html><title>Not found</title></html>")

    def _send(self, status: int, kind: str, body: bytes) -> None:
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:
        pass  # the transcript shows what the tools got


class LocalSite:
    """The server, run in a child process on 127.0.0.1 and a free port; `close()` ends it.

    A child process, not a thread: the router's first price lookup waits for the price list
    while holding the interpreter lock, so a server thread of this process could not answer.
    """

    def __init__(self) -> None:
        self._child = subprocess.Popen([sys.executable, __file__], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        assert self._child.stdout is not None
        self.base_url = self._child.stdout.readline().strip()
        if not self.base_url.startswith("http://127.0.0.1:"):
            self.close()
            raise RuntimeError("the demo web server did not start")

    def close(self) -> None:
        if self._child.poll() is None:
            self._child.terminate()
        self._child.wait(timeout=5)


def serve() -> None:
    """The child's side: serve until the parent closes our standard input or stops us."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True

    def watch_parent() -> None:
        sys.stdin.read()  # returns when the parent ends, however it ends
        server.shutdown()

    threading.Thread(target=watch_parent, daemon=True).start()
    print(f"http://127.0.0.1:{server.server_port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


HEARTBEAT = """# Heartbeat tasks

<!-- One task per line; the agent removes a task when it is done. -->
- [ ] Count the entries in memory/ and report the number
"""


def make_workspace(workspace: Path, site_url: str) -> list[str]:
    """Bootstrap files, two skills, memory notes and HEARTBEAT.md; returns what was written."""
    yesterday = (date.today() - timedelta(days=1)).isoformat()
    files = {
        "AGENTS.md": "Keep answers short. Use tools for facts about the workspace; never guess "
                     "file contents. Keep durable facts in memory/.",
        "SOUL.md": "Calm, precise and friendly.",
        "USER.md": "Name: Ana. Time zone: UTC. Likes concise answers.",
        "TOOLS.md": f"exec runs in the workspace with a 20-second limit. The demo web server is "
                    f"{site_url}/ (pages: tovik.html).",
        "IDENTITY.md": "tovik demo instance, started "
                       f"{time.strftime('%Y-%m-%d %H:%M:%S')}.",
        "HEARTBEAT.md": HEARTBEAT,
        "skills/notes/SKILL.md": "---\nname: notes\ndescription: How to keep notes in memory/\n"
                                 "always: true\n---\nWrite one fact per line; put notes about "
                                 "people and meetings in memory/, one file per topic.\n",
        "skills/system-report/SKILL.md": "---\nname: system-report\ndescription: Summarise the "
                                         "machine with uname and date\nmetadata: {\"tovik\": "
                                         "{\"requires.bins\": \"uname,date\"}}\n---\nRun `uname "
                                         "-sr` and `date -u`, then report both in one line.\n",
        "memory/MEMORY.md": "- Ana prefers short answers.\n- The project is tovik_core, the "
                            "native core of the tovik agent.",
        f"memory/{yesterday}.md": f"# {yesterday}\n\n- Set up the demo workspace.",
    }
    for name, text in files.items():
        path = workspace / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return list(files)


if __name__ == "__main__":
    serve()
