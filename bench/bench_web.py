"""Web fetch: WebFetchTool.execute against the same steps in plain Python.

Baselines, measured in the same run:
- realistic page: urllib GET + the conversion steps with `re` + an entity decoder following
  the same rules (complete references only, scalar values only) + json.dumps, end to end;
  outputs compared before timing;
- hostile pages: the conversion time at size N and 2N (linear growth keeps the ratio near
  2); the `re` version beside it at smaller sizes, since it grows quadratically;
- 1,000 fetches at once of a small page: wall time, the process's peak thread count and RSS
  growth, against the same fetches made with asyncio streams.
The servers run in a child process, so their threads never count as ours.
"""
import asyncio
import html.entities
import json
import os
import random
import re
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request

import tovik_core

SERVER = textwrap.dedent(
    """
    import asyncio, sys
    pages = {}

    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\\r\\n\\r\\n")
                path = head.split(b" ", 2)[1].decode()
                if path.startswith("/set/"):
                    n = int(head.split(b"Content-Length: ")[1].split(b"\\r\\n")[0])
                    pages[path[4:]] = await reader.readexactly(n)
                    body, ctype = b"ok", b"text/plain"
                else:
                    body, ctype = pages.get(path, b""), b"text/html; charset=utf-8"
                writer.write(b"HTTP/1.1 200 OK\\r\\nContent-Type: " + ctype + b"\\r\\nContent-Length: "
                             + str(len(body)).encode() + b"\\r\\n\\r\\n" + body)
                await writer.drain()
                if b"Connection: close" in head:
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

    asyncio.run(main())
    """
)


class Server:
    def __enter__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.base = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"
        return self

    def put(self, path, body):
        req = urllib.request.Request(self.base + "/set" + path, data=body, method="POST")
        urllib.request.urlopen(req).read()
        return self.base + path

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(10)


# --- the same steps with `re` ------------------------------------------------------------

NAMED = {k[:-1]: v for k, v in html.entities.html5.items() if k.endswith(";")}
REFERENCE = re.compile(r"&(?:#([0-9]+)|#[xX]([0-9a-fA-F]+)|([A-Za-z][A-Za-z0-9]*));")


def decode_reference(m):
    if m.group(3) is not None:
        return NAMED.get(m.group(3), m.group(0))
    value = int(m.group(1), 10) if m.group(1) is not None else int(m.group(2), 16)
    if value > 0x10FFFF or 0xD800 <= value <= 0xDFFF:
        return m.group(0)
    return chr(value)


def py_strip_tags(s):
    s = re.sub(r"(?is)<script[\s\S]*?</script>", "", s)
    s = re.sub(r"(?is)<style[\s\S]*?</style>", "", s)
    s = re.sub(r"<[^>]+>", "", s)
    return REFERENCE.sub(decode_reference, s)


def py_markdown(s):
    s = re.sub(r"(?is)<a\s+[^>]*href=[\"']([^\"']+)[\"'][^>]*>([\s\S]*?)</a>",
               lambda m: f"[{py_strip_tags(m.group(2))}]({m.group(1)})", s)
    for level in range(1, 7):
        s = re.sub(rf"(?is)<h{level}[^>]*>([\s\S]*?)</h{level}>",
                   lambda m: f"\n{'#' * level} {py_strip_tags(m.group(1))}\n", s)
    s = re.sub(r"(?is)<li[^>]*>([\s\S]*?)</li>", lambda m: f"\n- {py_strip_tags(m.group(1))}", s)
    s = re.sub(r"(?i)</(p|div|section|article)>", "\n\n", s)
    s = re.sub(r"(?i)<(br|hr)\s*/?>", "\n", s)
    s = py_strip_tags(s)
    s = re.sub(r"[ \t]+", " ", s)
    s = re.sub(r"\n{3,}", "\n\n", s)
    return s.strip()


def py_fetch(url, budget=50000):
    with urllib.request.urlopen(url) as res:
        body = res.read().decode("utf-8", "replace")
        status, final = res.status, res.url
    text = py_markdown(body)
    m = re.search(r"(?is)<title[^>]*>(.*?)</title>", body)
    if m and py_strip_tags(m.group(1)):
        text = f"# {py_strip_tags(m.group(1))}\n\n{text}"
    raw = text.encode()
    truncated = len(raw) > budget
    if truncated:
        text = raw[:budget].decode("utf-8", "ignore")
    return json.dumps({"extractor": "readability", "finalUrl": final, "length": len(text.encode()),
                       "status": status, "text": text, "truncated": truncated, "url": url},
                      ensure_ascii=False, separators=(",", ":"), sort_keys=True)


# --- pages -------------------------------------------------------------------------------

WORDS = ("the quick brown fox jumps over lazy dog data river café naïve Straße "
         "日本語 テキスト Ελληνικά русский 한국어 emoji 🙂 values &amp; more").split()


def realistic_page(size):
    rnd = random.Random(7)
    words = lambda n: " ".join(rnd.choice(WORDS) for _ in range(n))
    parts = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>Bench &amp; Page — Ünïcode</title>"
             "<style>body{font:1em sans-serif} a>b{}</style></head><body>"]
    n = 0
    while sum(map(len, parts)) < size:
        n += 1
        parts.append(
            f"<nav><ul><li><a href=\"/n/{n}\">Home</a></li><li><a class='x' href='/n/{n}/about?a=1&amp;b=2'>"
            f"About <b>us</b></a></li></ul></nav>\n<h{1 + n % 3} id=\"s{n}\">Section {n} &mdash; {words(4)}</h{1 + n % 3}>\n"
            f"<div class=\"content\"><p>{words(40)} &copy; &#8212; &#x2019; &nbsp; &lt;tag&gt; &unknown; &amp</p>\n"
            f"<script>var a = {n}; if (a < 3 && a > 1) {{ document.write('<p>'); }}</script>\n"
            f"<ol><li>{words(6)}</li><li><i>{words(5)}</i> <a href=\"https://example.com/{n}\">{words(2)}</a></li></ol>\n"
            f"<p>{words(25)}<br>{words(10)}<br/>\t  {words(8)}</p></div>\n"
            f"<section><table><tr><td>{n}</td><td>{words(3)}</td></tr></table></section>\n")
    parts.append("</body></html>")
    return "".join(parts).encode()


def hostile_pages(scale):
    return {
        "unclosed <script": b"<script" * (100_000 * scale),
        'unclosed <a href="x">': b'<a href="x">' * (100_000 * scale),
        "1 MB of <": b"<" * (1_000_000 * scale),
        "nested <li>": b"<ul><li>" * (50_000 * scale) + b"x" + b"</li></ul>" * (50_000 * scale),
    }


# --- runs --------------------------------------------------------------------------------

def native_fetch(tool, url, **kw):
    async def main():
        return await tool.execute(url, **kw)

    return asyncio.run(main())


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def bench_realistic(server):
    url = server.put("/real", realistic_page(2_000_000))
    tool = tovik_core.WebFetchTool()
    native_out, python_out = native_fetch(tool, url), py_fetch(url)
    if native_out != python_out:
        a, b = json.loads(native_out)["text"], json.loads(python_out)["text"]
        i = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
        print(f"realistic page: OUTPUTS DIFFER at char {i}: native {a[i-40:i+40]!r} python {b[i-40:i+40]!r}")
        return False
    native = best_of(lambda: native_fetch(tool, url), 5)
    python = best_of(lambda: py_fetch(url), 3)
    print(f"realistic 2 MB page, markdown, end to end: native {native * 1e3:.1f} ms, "
          f"python re {python * 1e3:.1f} ms, ratio {python / native:.1f}x")
    return True


def bench_hostile(server):
    tool = tovik_core.WebFetchTool()
    small, large = hostile_pages(1), hostile_pages(2)
    py_small, py_large = hostile_pages_py(1), hostile_pages_py(2)
    for name in small:
        times = []
        for pages in (small, large):
            url = server.put("/h", pages[name])
            times.append(best_of(lambda: native_fetch(tool, url, maxChars=100), 3))
        py_times = [best_of(lambda: py_markdown(p[name].decode()), 1) for p in (py_small, py_large)]
        print(f"hostile {name}: native {times[0] * 1e3:.1f} ms at N, {times[1] * 1e3:.1f} ms at 2N, "
              f"growth {times[1] / times[0]:.2f}x; python re at N/{PY_DIVISOR} "
              f"{py_times[0] * 1e3:.1f} ms, at 2N/{PY_DIVISOR} {py_times[1] * 1e3:.1f} ms, "
              f"growth {py_times[1] / py_times[0]:.2f}x")


PY_DIVISOR = 50


def hostile_pages_py(scale):
    return {k: v[: len(v) // PY_DIVISOR] if k != "nested <li>" else
            b"<ul><li>" * (1000 * scale) + b"x" + b"</li></ul>" * (1000 * scale)
            for k, v in hostile_pages(scale).items()}


def threads_now():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


class Sampler:
    """Peak thread count and RSS, sampled every millisecond (the sampler itself not counted)."""

    def __enter__(self):
        self.stop = False
        self.threads, self.rss0, self.rss = 0, rss_kb(), 0
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        return self

    def run(self):
        while not self.stop:
            self.threads = max(self.threads, threads_now() - 1)
            self.rss = max(self.rss, rss_kb())
            time.sleep(0.001)

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def bench_concurrent(server, count=1000):
    url = server.put("/small", b"<html><title>t</title><p>small page</p></html>")
    tool = tovik_core.WebFetchTool()

    async def native():
        return await asyncio.gather(*(tool.execute(url) for _ in range(count)))

    port = int(url.split(":")[2].split("/")[0])

    async def streams_one():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = await reader.read()
        writer.close()
        return data

    async def streams():
        return await asyncio.gather(*(streams_one() for _ in range(count)))

    for name, fn in (("native WebFetchTool", native), ("asyncio streams", streams)):
        asyncio.run(fn())  # warm up: runtime threads started, pools filled
        before = threads_now()
        with Sampler() as s:
            start = time.perf_counter()
            results = asyncio.run(fn())
            wall = time.perf_counter() - start
        ok = sum(1 for r in results if (b"small page" in r if isinstance(r, bytes) else '"status":200' in r))
        print(f"{count} concurrent fetches, {name}: {wall * 1e3:.0f} ms, {ok} ok, threads before "
              f"{before}, peak {s.threads}, RSS growth {(s.rss - s.rss0) / 1024:.1f} MiB")


def main():
    with Server() as server:
        ok = bench_realistic(server)
        bench_hostile(server)
        bench_concurrent(server)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
