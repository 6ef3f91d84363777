"""Memory index: native MemoryStore.build_index / search against the same work in Python.

search: an index of 20,000 chunks with local vectors; the baseline reads it with json.load,
scores with a numpy float32 dot product and ranks with a stable sort.
build_index: 5 MB of daily notes in several scripts; the baseline chunks the same byte ranges,
embeds with hashlib + numpy float32, makes uuid4 ids and writes json.dump(indent=2) with the
shortest single-precision numbers. Outputs are compared before anything is timed.
"""

import hashlib
import json
import os
import random
import re
import shutil
import tempfile
import time
import uuid

import numpy as np

import tovik_core

REPEATS = 5
F127 = np.float32(127.5)
ONE = np.float32(1.0)
TINY = np.float32(1e-6)


def embed(text):
    d = np.frombuffer(hashlib.sha256(text.encode()).digest(), dtype=np.uint8)
    v = np.tile(d, 2).astype(np.float32) / F127 - ONE
    total = np.add.accumulate(v * v)[-1]  # summed in order, in float32
    return v / max(np.sqrt(total), TINY)


def floor_boundary(data, i):
    i = min(i, len(data))
    while i < len(data) and (data[i] & 0xC0) == 0x80:
        i -= 1
    return i


def chunks(text):
    data = text.encode()
    start = 0
    while True:
        end = min(start + 800, len(data))
        yield data[floor_boundary(data, start):floor_boundary(data, end)].decode()
        if start + 800 >= len(data):
            return
        start = end - 100


def py_build_index(memory_dir, index_file):
    entries = []
    for name in os.listdir(memory_dir):
        path = os.path.join(memory_dir, name)
        if not name.endswith(".md") or not os.path.isfile(path):
            continue
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError):
            continue
        if not text:
            continue
        for chunk in chunks(text):
            vector = [float(str(x)) for x in embed(chunk)]  # shortest single-precision text
            entries.append({"id": str(uuid.uuid4()), "path": "memory/" + name, "start_line": 0,
                            "end_line": 0, "text": chunk, "vector": vector})
    with open(index_file, "w", encoding="utf-8") as f:
        json.dump(entries, f, indent=2, ensure_ascii=False)
    return len(entries)


def py_search(index_file, query, max_results=5, min_score=0.0):
    with open(index_file, encoding="utf-8") as f:
        entries = json.load(f)
    if not entries:
        return []
    q = embed(query)
    matrix = np.array([e["vector"] for e in entries], dtype=np.float32)
    scores = matrix @ q
    order = np.argsort(-scores, kind="stable")
    hits = []
    for i in order:
        if len(hits) == max_results:
            break
        if scores[i] >= np.float32(min_score):
            e = entries[i]
            hits.append({"path": e["path"], "snippet": e["text"], "score": float(scores[i])})
    return hits


def make_notes(memory_dir, total_bytes, rng):
    words = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 9)))
             for _ in range(2000)]
    words += ["café", "naïve", "日本語", "Привет", "שלום", "😀", "Ελληνικά", "\"q\"", "a\tb"]
    written, day = 0, 0
    while written < total_bytes:
        day += 1
        size = rng.randint(20_000, 120_000)
        parts, n = [], 0
        while n < size:
            w = rng.choice(words) if rng.random() > 0.05 else "\n- "
            parts.append(w)
            n += len(w.encode()) + 1
        text = "# note\n\n" + " ".join(parts)
        name = f"2025-{1 + day // 28:02d}-{1 + day % 28:02d}.md"
        with open(os.path.join(memory_dir, name), "w", encoding="utf-8") as f:
            f.write(text)
        written += len(text.encode())
    return written


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def compare(what, native_fn, python_fn, repeats=REPEATS):
    native, python = [], []
    for _ in range(repeats):
        native.append(timed(native_fn))
        python.append(timed(python_fn))
    native, python = min(native), min(python)
    print(f"{what}: native {native * 1000:.1f} ms, python {python * 1000:.1f} ms, "
          f"ratio {python / native:.1f}x")


def masked(path):
    with open(path, encoding="utf-8") as f:
        return re.sub(r'"id": "[0-9a-f-]{36}"', '"id": ""', f.read())


def bench_build(root, rng):
    ws = os.path.join(root, "build")
    store = tovik_core.MemoryStore(ws)
    size = make_notes(store.memory_dir, 5_000_000, rng)
    py_index = os.path.join(root, "py-build-index.json")
    native_count = store.build_index()
    assert native_count == py_build_index(store.memory_dir, py_index)
    assert masked(os.path.join(store.memory_dir, ".index.json")) == masked(py_index), \
        "the two index files differ"
    print(f"build_index: {size / 1e6:.1f} MB of notes, {native_count} chunks "
          f"(native replaces the file durably: fsync + rename)")
    compare("build_index 5 MB", store.build_index,
            lambda: py_build_index(store.memory_dir, py_index), 3)


def bench_search(root, rng):
    ws = os.path.join(root, "search")
    store = tovik_core.MemoryStore(ws)
    make_notes(store.memory_dir, 700 * 20_000 + 100, rng)
    count = store.build_index()
    index_file = os.path.join(store.memory_dir, ".index.json")
    with open(index_file, encoding="utf-8") as f:
        entries = json.load(f)
    query = entries[count // 2]["text"]
    print(f"search: {count} chunks, index file {os.path.getsize(index_file) / 1e6:.1f} MB")
    for args in [(query, 5, 0.0), ("something else", 20, -1.0)]:
        native, python = store.search(*args), py_search(index_file, *args)
        assert [(h["path"], h["snippet"]) for h in native] == \
            [(h["path"], h["snippet"]) for h in python], "the rankings differ"
        assert all(abs(a["score"] - b["score"]) < 1e-6 for a, b in zip(native, python))
    compare(f"search over {count // 1000}k chunks", lambda: store.search(query),
            lambda: py_search(index_file, query))


def main():
    rng = random.Random(11)
    for var in ("OPENAI_API_KEY", "OPENROUTER_API_KEY"):
        os.environ.pop(var, None)
    root = tempfile.mkdtemp(prefix="bench-memory-")
    try:
        bench_search(root, rng)
        bench_build(root, rng)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
