"""Agent tools: ExecTool, ReadFileTool and ToolRegistry against the plain asyncio way.

Baselines, measured in the same run:
- exec: asyncio.create_subprocess_exec("sh", "-c", cmd) with pipes + communicate();
- read_file: await asyncio.to_thread(path.read_text);
- registry: the tool's own execute() (the overhead of dispatching by name);
- large output: the same asyncio subprocess + communicate() + decode, in a fresh process
  each, comparing how much the peak RSS grows.
"""
import asyncio
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import tovik_core

EXEC_RUNS = 1000
EXEC_CONCURRENCY = 8
BIG_FILE_MB = 100
SMALL_FILES = 10_000
REGISTRY_CALLS = 8000
OUTPUT_BYTES = 1_000_000_000


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def interleaved(native_fn, python_fn, rounds):
    """Best time of each side over alternating rounds, so other load hits both alike."""
    native, python = [], []
    for _ in range(rounds):
        native.append(best(native_fn, 1))
        python.append(best(python_fn, 1))
    return min(native), min(python)


def limited(n, concurrency, make):
    async def main():
        sem = asyncio.Semaphore(concurrency)

        async def one():
            async with sem:
                return await make()

        return await asyncio.gather(*(one() for _ in range(n)))

    return lambda: asyncio.run(main())


def bench_exec():
    tool = tovik_core.ExecTool(60)

    async def py_exec():
        proc = await asyncio.create_subprocess_exec(
            "sh", "-c", "true", stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        await proc.communicate()
        return proc.returncode

    async def native_exec():
        return await tool.execute("true")

    assert asyncio.run(native_exec()) == "(no output)"
    native, python = interleaved(limited(EXEC_RUNS, EXEC_CONCURRENCY, lambda: tool.execute("true")),
                                 limited(EXEC_RUNS, EXEC_CONCURRENCY, py_exec), 2)
    print(f"exec 'true', {EXEC_RUNS} runs {EXEC_CONCURRENCY} at a time: native "
          f"{native / EXEC_RUNS * 1e6:.0f} us/run, python {python / EXEC_RUNS * 1e6:.0f} us/run, "
          f"ratio {python / native:.2f}x")


def bench_read(tmp):
    big = tmp / "big.txt"
    line = ("The quick brown fox jumps over the lazy dog. \u00e9\u00e8 " * 4 + "\n").encode()
    with open(big, "wb") as f:
        f.write(line * (BIG_FILE_MB * 1024 * 1024 // len(line)))
    tool = tovik_core.ReadFileTool()

    async def native_big():
        return await tool.execute(str(big))

    async def python_big():
        return await asyncio.to_thread(big.read_text)

    assert asyncio.run(native_big()) == asyncio.run(python_big())
    native, python = interleaved(lambda: asyncio.run(native_big()),
                                 lambda: asyncio.run(python_big()), 5)
    print(f"read_file {BIG_FILE_MB} MB: native {native * 1e3:.0f} ms, python {python * 1e3:.0f} ms, "
          f"ratio {python / native:.2f}x")

    small = tmp / "small"
    small.mkdir()
    paths = []
    for i in range(SMALL_FILES):
        p = small / f"{i}.txt"
        p.write_text(f"file {i}\n" * 20)
        paths.append(p)

    async def native_many():
        return await asyncio.gather(*(tool.execute(str(p)) for p in paths))

    async def python_many():
        return await asyncio.gather(*(asyncio.to_thread(p.read_text) for p in paths))

    assert asyncio.run(native_many()) == asyncio.run(python_many())
    native, python = interleaved(lambda: asyncio.run(native_many()),
                                 lambda: asyncio.run(python_many()), 3)
    print(f"read_file {SMALL_FILES:,} small files concurrently: native {native * 1e3:.0f} ms, "
          f"python {python * 1e3:.0f} ms, ratio {python / native:.2f}x")
    return paths[0]


def bench_registry(path):
    tool = tovik_core.ReadFileTool()
    reg = tovik_core.ToolRegistry()
    reg.register_read_file(tool)
    params = {"path": str(path)}
    text = str(path)

    # 16 calls in flight at a time, so the figure is the cost per call rather than the
    # wake-up latency of the threads involved.
    async def direct():
        for _ in range(REGISTRY_CALLS // 16):
            await asyncio.gather(*(tool.execute(text) for _ in range(16)))

    async def via_registry():
        for _ in range(REGISTRY_CALLS // 16):
            await asyncio.gather(*(reg.execute("read_file", params) for _ in range(16)))

    async def results(call):
        return await asyncio.gather(*(call() for _ in range(4)))

    # Both sides give the same text before they are timed.
    assert asyncio.run(results(lambda: tool.execute(text))) == asyncio.run(
        results(lambda: reg.execute("read_file", params)))
    asyncio.run(direct())
    # Interleaved rounds, the median of each, so that other load on the machine hits both
    # alike.
    d, r = [], []
    for _ in range(9):
        d.append(best(lambda: asyncio.run(direct()), 1))
        r.append(best(lambda: asyncio.run(via_registry()), 1))
    direct_t, reg_t = statistics.median(d), statistics.median(r)
    print(f"ToolRegistry.execute('read_file') vs ReadFileTool.execute, {REGISTRY_CALLS} calls: "
          f"registry {reg_t / REGISTRY_CALLS * 1e6:.1f} us/call, direct "
          f"{direct_t / REGISTRY_CALLS * 1e6:.1f} us/call, overhead "
          f"{(reg_t / direct_t - 1) * 100:+.1f}% (ratio {direct_t / reg_t:.2f}x)")


LARGE_OUTPUT = textwrap.dedent("""
    import asyncio, resource, sys, time
    kind, n = sys.argv[1], int(sys.argv[2])
    cmd = f"head -c {n} /dev/zero"
    def peak_kb():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    async def native():
        import tovik_core
        return await tovik_core.ExecTool(60).execute(cmd)
    async def python():
        proc = await asyncio.create_subprocess_exec(
            "sh", "-c", cmd, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await proc.communicate()
        text = out.decode("utf-8", "replace")
        if len(text) > 10000:
            text = text[:10000] + f"... (truncated, {len(text) - 10000} more chars)"
        return text
    import tovik_core  # loaded before measuring, on both sides
    before = peak_kb()
    start = time.perf_counter()
    result = asyncio.run(native() if kind == "native" else python())
    elapsed = time.perf_counter() - start
    expected = "\\0" * 10000 + f"... (truncated, {n - 10000} more chars)"
    print(peak_kb() - before, elapsed, result == expected)
""")


def bench_large_output():
    def run(kind):
        out = subprocess.run([sys.executable, "-c", LARGE_OUTPUT, kind, str(OUTPUT_BYTES)],
                             capture_output=True, text=True, check=True).stdout.split()
        return int(out[0]), float(out[1]), out[2] == "True"

    native_kb, native_s, native_ok = run("native")
    python_kb, python_s, python_ok = run("python")
    assert native_ok and python_ok
    # The native peak often does not move at all (the output is never held whole).
    ratio = (f"{python_kb / native_kb:,.0f}x less" if native_kb * 1000 >= python_kb
             else "over 1,000x less")
    print(f"exec writing {OUTPUT_BYTES / 1e9:.0f} GB to stdout, peak RSS growth: native "
          f"{native_kb:,} kB, python {python_kb:,} kB, ratio {ratio} (limit 65,536 kB); "
          f"time native {native_s:.2f} s, python {python_s:.2f} s, ratio "
          f"{python_s / native_s:.2f}x; both result texts exact")


def main():
    with tempfile.TemporaryDirectory() as d:
        os.environ["HOME"] = d
        tmp = pathlib.Path(d)
        bench_exec()
        small = bench_read(tmp)
        bench_registry(small)
    bench_large_output()


if __name__ == "__main__":
    main()
