"""MemoryStore index and search: chunking, local SHA-256 embeddings, the index file format,
strict reading, scoring and ranking, remote embeddings and their fallbacks, and a failed
build leaving the previous index."""

import hashlib
import http.server
import json
import math
import os
import re
import struct
import subprocess
import sys
import threading
import time

import pytest

from tovik_core import MemoryStore

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def local_vector(text):
    """The local embedding computed step by step in single precision (each operation on
    single-precision operands done in double and rounded once is exactly the float result)."""
    d = hashlib.sha256(text.encode()).digest()
    v = [f32(f32(d[i % 32] / 127.5) - 1.0) for i in range(64)]
    total = 0.0
    for x in v:
        total = f32(total + f32(x * x))
    n = max(f32(math.sqrt(total)), f32(1e-6))
    return [f32(x / n) for x in v]


def shortest(x):
    """Shortest decimal text that reads back to the same single-precision value."""
    for digits in range(1, 10):
        text = repr(float(f"{x:.{digits}g}"))
        if f32(float(text)) == x:
            return text
    raise AssertionError(x)


@pytest.fixture(autouse=True)
def no_keys(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    monkeypatch.delenv("OPENROUTER_API_KEY", raising=False)


@pytest.fixture
def ws(tmp_path):
    return tmp_path / "ws"


@pytest.fixture
def store(ws):
    return MemoryStore(ws)


def note(ws, name, text):
    path = ws / "memory" / name
    (path.write_text if isinstance(text, str) else path.write_bytes)(text)


def index(ws):
    return json.loads((ws / "memory" / ".index.json").read_text())


def stored_vector(ws, i=0):
    """Entry i's vector as single-precision values (None for a null)."""
    return [None if x is None else f32(x) for x in index(ws)[i]["vector"]]


def test_local_embedding_of_abc(ws, store):
    note(ws, "a.md", "abc")
    assert store.build_index() == 1
    text = (ws / "memory" / ".index.json").read_text()
    assert "\n      0.09216588,\n      -0.011816137,\n      -0.16621368,\n      0.100043304,\n" in text
    vector = stored_vector(ws)
    assert len(vector) == 64 and vector[32:36] == vector[:4]
    assert vector == local_vector("abc")
    total = 0.0
    for x in vector:
        total = f32(total + f32(x * x))
    assert abs(total - 1.0) < 1e-6


def test_index_file_layout(ws, store):
    note(ws, "n.md", 'héllo "w"\n\t\x01')
    assert store.build_index() == 1
    raw = (ws / "memory" / ".index.json").read_text()
    entry_id = index(ws)[0]["id"]
    assert UUID4.match(entry_id)
    vector = ",\n      ".join(shortest(x) for x in local_vector('héllo "w"\n\t\x01'))
    assert raw == (
        '[\n  {\n    "id": "' + entry_id + '",\n    "path": "memory/n.md",\n'
        '    "start_line": 0,\n    "end_line": 0,\n'
        '    "text": "héllo \\"w\\"\\n\\t\\u0001",\n'
        '    "vector": [\n      ' + vector + "\n    ]\n  }\n]")


@pytest.mark.parametrize("size,ranges", [
    (1, [(0, 1)]),
    (800, [(0, 800)]),
    (801, [(0, 800), (700, 801)]),
    (1000, [(0, 800), (700, 1000)]),
    (1500, [(0, 800), (700, 1500)]),
    (1600, [(0, 800), (700, 1500), (1400, 1600)]),
])
def test_ascii_chunks(ws, store, size, ranges):
    text = "".join(chr(ord("a") + i % 26) for i in range(size))
    note(ws, "a.md", text)
    assert store.build_index() == len(ranges)
    entries = index(ws)
    assert [e["text"] for e in entries] == [text[b:e] for b, e in ranges]
    assert {(e["path"], e["start_line"], e["end_line"]) for e in entries} == {("memory/a.md", 0, 0)}
    assert len({e["id"] for e in entries}) == len(entries)


def floor_boundary(data, i):
    i = min(i, len(data))
    while i < len(data) and (data[i] & 0xC0) == 0x80:
        i -= 1
    return i


@pytest.mark.parametrize("text", [
    "a" * 799 + "é" + "b" * 400,            # a boundary inside a 2-byte character
    "a" * 698 + "😀" * 30,                  # 4-byte characters over the second start
    "日本語のテキスト" * 200,                 # 3-byte characters throughout
    "Ελληνικά кириллица עברית " * 90,
])
def test_chunk_boundaries_move_back_to_character_starts(ws, store, text):
    note(ws, "m.md", text)
    data = text.encode()
    starts = [0]
    while starts[-1] + 800 < len(data):
        starts.append(starts[-1] + 700)
    expected = [data[floor_boundary(data, s):floor_boundary(data, s + 800)].decode()
                for s in starts]
    assert store.build_index() == len(starts)
    assert [e["text"] for e in index(ws)] == expected


def test_what_is_indexed(ws, store):
    note(ws, "empty.md", "")
    note(ws, "notes.txt", "text")
    note(ws, "bad.md", b"\xff\xfe")
    note(ws, "UPPER.MD", "upper")
    (ws / "memory" / "dir.md").mkdir()
    assert store.build_index() == 0
    assert (ws / "memory" / ".index.json").read_text() == "[]"
    assert store.search("x") == []
    note(ws, "MEMORY.md", "long")
    (ws / "target").write_text("linked")
    os.symlink(ws / "target", ws / "memory" / "link.md")
    assert store.build_index() == 2
    assert sorted((e["path"], e["text"]) for e in index(ws)) == [
        ("memory/MEMORY.md", "long"), ("memory/link.md", "linked")]


def test_no_memory_directory_writes_nothing(ws, store):
    os.rename(ws / "memory", ws / "elsewhere")
    assert store.build_index() == 0
    assert store.search("x") == []
    assert not (ws / "memory").exists()


def test_search_ranks_the_exact_chunk_first(ws, store):
    assert store.search("x") == []
    for i in range(8):
        note(ws, f"{i}.md", f"note number {i}")
    store.build_index()
    hits = store.search("note number 3")
    assert len(hits) == 5
    assert list(hits[0]) == ["path", "snippet", "score"]
    assert hits[0]["path"] == "memory/3.md" and hits[0]["snippet"] == "note number 3"
    assert abs(hits[0]["score"] - 1.0) < 1e-6
    scores = [h["score"] for h in hits]
    assert scores == sorted(scores, reverse=True)
    assert all(f32(s) == s for s in scores)
    assert store.search("note number 3", max_results=0) == []
    assert len(store.search("zzz", min_score=-1.0)) == 5
    assert len(store.search("zzz", max_results=100, min_score=-1.0)) == 8
    assert [h["path"] for h in store.search("note number 3", min_score=0.5)] == ["memory/3.md"]
    with pytest.raises(OverflowError):
        store.search("x", max_results=-1)
    with pytest.raises(TypeError, match="^argument 'max_results': "):
        store.search("x", max_results=1.0)
    with pytest.raises(TypeError, match="^argument 'query': "):
        store.search(b"x")


def test_equal_scores_keep_index_order(ws, store):
    for name in ["c.md", "a.md", "d.md", "b.md"]:
        note(ws, name, "same text")
    store.build_index()
    order = [e["path"] for e in index(ws)]
    assert [h["path"] for h in store.search("same text", max_results=10)] == order
    assert [h["path"] for h in store.search("other", max_results=3)] == order[:3]


def write_index(ws, entries):
    (ws / "memory" / ".index.json").write_text(json.dumps(entries))


def entry(vector, text="t", **extra):
    return {"id": "i", "path": "p", "start_line": 0, "end_line": 0, "text": text,
            "vector": vector, **extra}


def test_reading_accepts_integers_and_other_members(ws, store):
    q = local_vector("q")
    write_index(ws, [entry([1] + [0] * 63, extra=True, start_line=7), entry(q)])
    assert [h["snippet"] for h in store.search("q")] == ["t", "t"]
    assert store.search("q")[0]["score"] == pytest.approx(1.0, abs=1e-6)
    assert store.search("q")[1]["score"] == q[0]


@pytest.mark.parametrize("content", [
    "", "not json", "{}", "[1]", '[{"id": "i"}]',
    json.dumps([{k: v for k, v in entry([0.5]).items() if k != "vector"}]),
    json.dumps([entry([0.5], start_line=-1)]),
    json.dumps([entry([0.5], end_line=1.5)]),
    json.dumps([entry([0.5], id=3)]),
    json.dumps([entry([0.5], text=None)]),
    json.dumps([entry("0.5")]),
    json.dumps([entry([0.5, None])]),
    json.dumps([entry([0.5, "1"])]),
    '[{"id": "i", "id": "j", "path": "p", "start_line": 0, "end_line": 0, "text": "t",'
    ' "vector": []}]',
])
def test_strict_index_reading(ws, store, content):
    (ws / "memory" / ".index.json").write_text(content)
    with pytest.raises(ValueError, match="^Failed to parse index: .+"):
        store.search("x")


def test_unreadable_index(ws, store):
    (ws / "memory" / ".index.json").mkdir()
    with pytest.raises(OSError) as e:
        store.search("x")
    assert str(e.value) == "Failed to read index file: Is a directory (os error 21)"
    with pytest.raises(OSError) as e:
        store.build_index()
    assert str(e.value) == "Failed to create index file: Is a directory (os error 21)"


def test_vectors_of_other_lengths_score_zero(ws, store):
    write_index(ws, [entry([0.5] * 63, text="short"), entry(local_vector("q"), text="same"),
                     entry([], text="empty"), entry([0.5] * 65, text="long")])
    hits = store.search("q")
    assert [(h["snippet"], h["score"]) for h in hits] == [
        ("same", pytest.approx(1.0, abs=1e-6)), ("short", 0.0), ("empty", 0.0), ("long", 0.0)]
    assert [h["snippet"] for h in store.search("q", min_score=0.1)] == ["same"]


# ---- build failures ----------------------------------------------------------------------

FAILING_BUILD = """
import resource, signal, sys
from tovik_core import MemoryStore
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    MemoryStore(sys.argv[1]).build_index()
except OSError as e:
    print(e)
"""


def test_a_failed_build_keeps_the_previous_index(ws, store):
    note(ws, "a.md", "remember the milk")
    store.build_index()
    before = (ws / "memory" / ".index.json").read_bytes()
    note(ws, "b.md", "x" * 20000)  # the new index is larger than the file size limit
    out = subprocess.run([sys.executable, "-c", FAILING_BUILD, str(ws)], capture_output=True,
                         text=True, timeout=60)
    assert out.stdout == "Failed to write index file: File too large (os error 27)\n"
    assert (ws / "memory" / ".index.json").read_bytes() == before
    assert sorted(os.listdir(ws / "memory")) == [".index.json", "a.md", "b.md"]
    assert store.search("remember the milk")[0]["snippet"] == "remember the milk"


# ---- remote embeddings ---------------------------------------------------------------------

class EmbeddingServer(http.server.ThreadingHTTPServer):
    """Answers every POST with `self.status` and `self.body`; records the requests."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), EmbeddingHandler)
        self.status, self.body, self.stall = 200, b"", None
        self.on_request = None  # called in the server thread as each request arrives
        self.requests = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def answer(self, embedding, status=200):
        self.status = status
        self.body = json.dumps({"data": [{"embedding": embedding}]}).encode()


class EmbeddingHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.requests.append((self.path, dict(self.headers), body))
        if self.server.on_request is not None:
            self.server.on_request()
        if self.server.stall is not None:
            self.server.stall.wait()
        self.send_response(self.server.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.server.body)))
        self.end_headers()
        self.wfile.write(self.server.body)

    def log_message(self, *args):
        pass


@pytest.fixture
def server():
    s = EmbeddingServer()
    yield s
    if s.stall is not None:
        s.stall.set()
    s.shutdown()
    s.server_close()


CLIENT = """
import json, sys
from tovik_core import MemoryStore
store = MemoryStore(sys.argv[1])
if sys.argv[2] == "build":
    print(json.dumps(store.build_index()))
else:
    print(json.dumps(store.search(sys.argv[3], **json.loads(sys.argv[4]))))
"""


def remote(ws, env, *args):
    """Runs build_index or search in a fresh interpreter, with its own environment."""
    full = {k: v for k, v in os.environ.items()
            if k not in ("OPENAI_API_KEY", "OPENROUTER_API_KEY")}
    full.update(env)
    out = subprocess.run([sys.executable, "-c", CLIENT, str(ws), *args], env=full,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_remote_embedding_request_and_vector(ws, store, server):
    note(ws, "a.md", "héllo")
    server.answer([1, 0.1, "skip", None, -2.5e-3, 1e40])
    assert remote(ws, {"OPENAI_API_KEY": "sk-1", "OPENROUTER_API_KEY": "or",
                       "OPENAI_API_BASE": server.url + "//"}, "build") == 1
    assert stored_vector(ws) == [1.0, f32(0.1), f32(-2.5e-3), None]  # inf written as null
    [(path, headers, body)] = server.requests
    assert path == "/v1/embeddings"
    assert headers["Authorization"] == "Bearer sk-1"
    assert headers["Content-Type"] == "application/json"
    assert body == '{"input":"héllo","model":"text-embedding-3-small"}'.encode()


@pytest.mark.parametrize("env,auth", [
    ({"OPENAI_API_KEY": ""}, "Bearer "),
    ({"OPENROUTER_API_KEY": "or-key"}, "Bearer or-key"),
])
def test_key_choice(ws, store, server, env, auth):
    server.answer([0.25, 0.5])
    write_index(ws, [entry([1.0, 1.0], text="a"), entry([0.0, 4.0], text="b")])
    hits = remote(ws, {"OPENAI_API_BASE": server.url, **env}, "search", "q", "{}")
    assert [(h["snippet"], h["score"]) for h in hits] == [("b", 2.0), ("a", 0.75)]
    assert server.requests[0][1]["Authorization"] == auth


@pytest.mark.parametrize("status,body", [
    (500, json.dumps({"data": [{"embedding": [1.0]}]})),
    (301, json.dumps({"data": [{"embedding": [1.0]}]})),
    (200, "not json"),
    (200, json.dumps({"data": []})),
    (200, json.dumps({"data": {"embedding": [1.0]}})),
    (200, json.dumps({"data": [{"embedding": "1.0"}]})),
    (200, json.dumps({"data": [{"embedding": ["a", None]}]})),
    (200, json.dumps({"data": [{"vector": [1.0]}, {"embedding": [1.0]}]})),
    (200, json.dumps([1.0])),
])
def test_service_failures_fall_back_to_the_local_embedding(ws, store, server, status, body):
    note(ws, "a.md", "abc")
    server.status, server.body = status, body.encode()
    assert remote(ws, {"OPENAI_API_KEY": "k", "OPENAI_API_BASE": server.url}, "build") == 1
    assert stored_vector(ws) == local_vector("abc")
    assert len(server.requests) == 1


@pytest.mark.parametrize("env", [
    {},                                                   # no key: no request at all
    {"OPENAI_API_KEY": "k", "OPENAI_API_BASE": "http://127.0.0.1:9"},  # connection refused
    {"OPENAI_API_KEY": "k\r\nX-Injected: 1"},             # not usable in a header
])
def test_no_request_or_unreachable_service_uses_local(ws, store, server, env):
    note(ws, "a.md", "abc")
    env = {"OPENAI_API_BASE": server.url, **env}
    assert remote(ws, env, "build") == 1
    assert stored_vector(ws) == local_vector("abc")
    assert server.requests == []


def test_remote_query_against_local_vectors_scores_zero(ws, store, server):
    for i in range(7):
        note(ws, f"{i}.md", f"n{i}")
    store.build_index()
    order = [e["text"] for e in index(ws)]
    server.answer([0.5, 0.5, 0.5])
    env = {"OPENAI_API_KEY": "k", "OPENAI_API_BASE": server.url}
    hits = remote(ws, env, "search", "n1", "{}")
    assert [(h["snippet"], h["score"]) for h in hits] == [(t, 0.0) for t in order[:5]]
    assert remote(ws, env, "search", "n1", '{"min_score": 0.1}') == []


def test_scores_start_from_negative_zero(ws, store, server):
    write_index(ws, [entry([0.0, 0.0], text="z")])
    server.answer([-0.0, -1.0])
    out = subprocess.run(
        [sys.executable, "-c", CLIENT.replace("json.dumps(store.search", "repr(store.search"),
         str(ws), "search", "q", "{}"],
        env={**os.environ, "OPENAI_API_KEY": "k", "OPENAI_API_BASE": server.url},
        capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "[{'path': 'p', 'snippet': 'z', 'score': -0.0}]"


def test_a_build_killed_midway_keeps_the_previous_index(ws, store, server):
    note(ws, "a.md", "old note")
    store.build_index()
    before = (ws / "memory" / ".index.json").read_bytes()
    note(ws, "b.md", "new note")
    server.stall = threading.Event()
    env = {**os.environ, "OPENAI_API_KEY": "k", "OPENAI_API_BASE": server.url}
    proc = subprocess.Popen([sys.executable, "-c", CLIENT, str(ws), "build"], env=env,
                            stdout=subprocess.DEVNULL)
    try:
        for _ in range(600):
            if server.requests:
                break
            threading.Event().wait(0.05)
        assert server.requests
    finally:
        proc.kill()
        proc.wait()
    assert (ws / "memory" / ".index.json").read_bytes() == before
    assert store.search("old note")[0]["snippet"] == "old note"


def test_build_index_uses_the_environment_of_the_call(ws, store, server, monkeypatch):
    # The build runs without the interpreter lock; a thread that changes the environment
    # meanwhile (here the server, at the first request) does not redirect later requests.
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    monkeypatch.setenv("OPENAI_API_BASE", server.url)
    note(ws, "a.md", "first")
    note(ws, "b.md", "second")
    server.answer([0.5, 0.25])
    server.on_request = lambda: os.environ.__setitem__("OPENAI_API_BASE", "http://127.0.0.1:9")
    assert store.build_index() == 2
    assert len(server.requests) == 2
    assert [stored_vector(ws, i) for i in range(2)] == [[0.5, 0.25], [0.5, 0.25]]


def test_build_index_lets_other_threads_run(ws, store, server, monkeypatch):
    # build_index releases the interpreter lock around its file and network work: a server
    # thread of this very process answers its embedding request, and a ticker keeps ticking.
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    monkeypatch.setenv("OPENAI_API_BASE", server.url)
    note(ws, "a.md", "hello")
    server.answer([0.5, 0.25])
    # The answer waits for a tick of the other thread taken while the request is pending, so
    # the call can only finish if that thread ran meanwhile (however loaded the machine is).
    server.stall = threading.Event()
    ticks, done = [], threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            if server.requests:
                server.stall.set()
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        started = time.monotonic()
        assert store.build_index() == 1
        took = time.monotonic() - started
    finally:
        done.set()
        thread.join()
    assert stored_vector(ws) == [0.5, 0.25]
    assert took < 10
    assert len([t for t in ticks if started <= t <= started + took]) >= 1
