"""Session files: native Session/SessionManager against a plain Python implementation.

The Python baseline keeps messages as dicts and reads and writes the same JSON Lines format
with json.dumps / json.loads per line. Both sides work on the same 10,000-message session
(contents of 200 to 2,000 characters with a few extra fields each) in a temporary HOME.
"""

import json
import os
import random
import shutil
import statistics
import string
import tempfile
import time
from datetime import datetime, timezone

import tovik_core

N_MESSAGES = 10_000
REPEATS = 9


def now_ts():
    return datetime.now(timezone.utc).replace(tzinfo=None).isoformat(timespec="microseconds")


class PySession:
    def __init__(self, key):
        self.key = key
        self.messages = []
        self.created_at = self.updated_at = now_ts()
        self.metadata = {}

    def add_message(self, role, content, **kwargs):
        ts = now_ts()
        self.messages.append({"role": role, "content": content, "timestamp": ts, **kwargs})
        self.updated_at = ts


class PySessionManager:
    def __init__(self, home):
        self.dir = os.path.join(home, ".tovik", "py-sessions")
        os.makedirs(self.dir, exist_ok=True)
        self.cache = {}

    def path(self, key):
        return os.path.join(self.dir, key.replace(":", "_").strip() + ".jsonl")

    def save(self, s):
        dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
        with open(self.path(s.key), "w", encoding="utf-8") as f:
            f.write(dumps({"_type": "metadata", "created_at": s.created_at,
                           "updated_at": s.updated_at, "metadata": s.metadata}) + "\n")
            for m in s.messages:
                f.write(dumps(m) + "\n")
        self.cache[s.key] = s

    def save_durable(self, s):
        """The same file, replaced the way the native save does: temporary file, fsync,
        rename over the target, fsync of the directory."""
        dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
        target = self.path(s.key)
        tmp = target + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(dumps({"_type": "metadata", "created_at": s.created_at,
                           "updated_at": s.updated_at, "metadata": s.metadata}) + "\n")
            for m in s.messages:
                f.write(dumps(m) + "\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
        fd = os.open(self.dir, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        self.cache[s.key] = s

    def get_or_create(self, key):
        if key in self.cache:
            return self.cache[key]
        s = PySession(key)
        try:
            with open(self.path(key), encoding="utf-8") as f:
                for line in f:
                    line = line.strip()
                    if not line:
                        continue
                    rec = json.loads(line)
                    if rec.get("_type") == "metadata":
                        s.metadata.update(rec.get("metadata") or {})
                        s.created_at = rec.get("created_at", s.created_at)
                    else:
                        s.messages.append(rec)
        except FileNotFoundError:
            pass
        self.cache[key] = s
        return s


MIXED_WORDS = ["déjà", "über", "façade", "niño", "Ελληνικά", "λόγος", "Привет", "мир",
               "日本語", "中文字符", "한국어", "😀", "🚀✨", "naïve", "\"quoted\"", "line\nbreak"]


def make_contents(rng, mixed=False):
    """Message texts of 200 to 2,000 characters: mostly ASCII words with a few accented and
    CJK ones and escapes, or (`mixed`) a third of the words in Latin with diacritics, Greek,
    Cyrillic, CJK and emoji."""
    words = ["".join(rng.choices(string.ascii_lowercase, k=rng.randint(2, 9)))
             for _ in range(500)]
    if mixed:
        words += MIXED_WORDS * 16
    else:
        words += ["naïve", "café", "日本語", "\"quoted\"", "line\nbreak", "tab\there"]
    out = []
    for _ in range(N_MESSAGES):
        target = rng.randint(200, 2000)
        parts, size = [], 0
        while size < target:
            w = rng.choice(words)
            parts.append(w)
            size += len(w) + 1
        out.append(" ".join(parts)[:target])
    return out


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t0
    del result  # released after the clock stops, on both sides alike
    return elapsed


def compare(what, native_fn, python_fn, repeats=REPEATS):
    """Median of `repeats` runs each, alternating the two sides so that a busy machine slows
    both alike."""
    native, python = [], []
    for _ in range(repeats):
        native.append(timed(native_fn))
        python.append(timed(python_fn))
    native, python = statistics.median(native), statistics.median(python)
    print(f"{what}: native {native * 1000:.2f} ms, python {python * 1000:.2f} ms, "
          f"ratio {python / native:.1f}x")


def main():
    rng = random.Random(7)
    contents = make_contents(rng)
    home = tempfile.mkdtemp(prefix="bench-session-")
    os.environ["HOME"] = home
    try:
        native = tovik_core.Session("bench:1", metadata={"lang": "en", "user": {"id": 42}})
        for i, c in enumerate(contents):
            role = "user" if i % 2 == 0 else "assistant"
            native.add_message(role, c, channel="cli", turn=i, tokens=len(c) // 4)
        # The same records, timestamps included, so both sides write the same bytes.
        python = PySession("bench:1")
        python.metadata = native.metadata
        python.messages = native.messages
        python.created_at, python.updated_at = native.created_at, native.updated_at
        size_mb = sum(len(c) for c in contents) / 1e6
        print(f"session: {N_MESSAGES} messages, {size_mb:.1f} MB of content")

        nm = tovik_core.SessionManager(home)
        pm = PySessionManager(home)
        compare("save 10k messages", lambda: nm.save(native), lambda: pm.save(python))
        compare("save 10k messages, python also fsync + rename", lambda: nm.save(native),
                lambda: pm.save_durable(python))

        # Both files must hold the same records before anything is compared by speed.
        with open(os.path.join(home, ".tovik", "sessions", "bench_1.jsonl"), "rb") as f:
            native_bytes = f.read()
        with open(pm.path("bench:1"), "rb") as f:
            assert native_bytes == f.read(), "the two files differ"

        def native_load():
            return tovik_core.SessionManager(home).get_or_create("bench:1")

        def python_load():
            return PySessionManager(home).get_or_create("bench:1")

        assert native_load().messages == python_load().messages
        assert native_load().metadata == python_load().metadata
        compare("get_or_create 10k from disk", native_load, python_load)
        compare("get_or_create 10k from disk + messages", lambda: native_load().messages,
                lambda: [dict(m) for m in python_load().messages])

        # The same again with a third of the words in other scripts.
        mixed = tovik_core.Session("bench:2", metadata={"lang": "el"})
        for i, c in enumerate(make_contents(random.Random(8), mixed=True)):
            mixed.add_message("user" if i % 2 == 0 else "assistant", c, channel="cli", turn=i)
        nm.save(mixed)

        def native_mixed():
            return tovik_core.SessionManager(home).get_or_create("bench:2")

        def python_mixed():
            return PySessionManager(home).get_or_create("bench:2")

        shutil.copy(os.path.join(home, ".tovik", "sessions", "bench_2.jsonl"),
                    pm.path("bench:2"))
        assert native_mixed().messages == python_mixed().messages
        compare("get_or_create 10k from disk, mixed scripts", native_mixed, python_mixed)

        n_add = 100_000
        content = contents[0]

        def native_add():
            s = tovik_core.Session("add")
            add = s.add_message
            for i in range(n_add):
                add("user", content, channel="cli", turn=i, score=0.5)

        def python_add():
            s = PySession("add")
            add = s.add_message
            for i in range(n_add):
                add("user", content, channel="cli", turn=i, score=0.5)

        compare(f"add_message x{n_add // 1000}k (3 keywords)", native_add, python_add, 3)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
