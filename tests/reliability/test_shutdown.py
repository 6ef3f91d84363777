"""A host that exits with work in flight exits promptly with status 0: consumers waiting on
the bus, a running scheduler loop, a heartbeat asleep, a shell command and a web fetch still
running. Each exits in two ways: asyncio.run returning with the work pending (its tasks are
cancelled), and the process ending with a loop that was never closed (nothing cancelled)."""

import subprocess
import sys
import textwrap
import time

import pytest

# Each body is an `async def start(tmp)` that starts the work and returns without waiting for
# it; the child then exits the chosen way.
WORK = {
    "pending consumes": """
        bus = MessageBus()
        keep.extend(asyncio.ensure_future(bus.consume_inbound()) for _ in range(4))
        keep.extend(asyncio.ensure_future(bus.consume_outbound()) for _ in range(4))
    """,
    "cron loop": """
        svc = CronService(tmp + "/cron/jobs.json", on_job=lambda job: None)
        await svc.add_job("tick", CronSchedule("every", every_ms=200), "m")
        keep.extend([svc, asyncio.ensure_future(svc.start())])  # ends only when stopped
    """,
    "heartbeat sleep": """
        hb = HeartbeatService(tmp, on_heartbeat=lambda prompt: "HEARTBEAT_OK", interval_s=3600)
        keep.extend([hb, asyncio.ensure_future(hb.start())])
    """,
    "exec in flight": """
        keep.append(asyncio.ensure_future(ExecTool(timeout=60).execute("sleep 30")))
    """,
    "fetch in flight": """
        # A server that accepts connections (in the kernel's backlog) and never answers.
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(16)
        url = "http://127.0.0.1:%d/slow" % server.getsockname()[1]
        keep.append(server)
        keep.append(asyncio.ensure_future(WebFetchTool().execute(url)))
    """,
}

EXITS = {
    # asyncio.run cancels what is still pending, then closes the loop.
    "asyncio.run returns": """
        async def main():
            await start(sys.argv[1])
            await asyncio.sleep(0.3)
        asyncio.run(main())
    """,
    # The loop stays open with its futures pending when the interpreter exits.
    "loop left open": """
        loop = asyncio.new_event_loop()
        loop.run_until_complete(start(sys.argv[1]))
        loop.run_until_complete(asyncio.sleep(0.3))
    """,
}


@pytest.mark.parametrize("exit_way", list(EXITS))
@pytest.mark.parametrize("work", list(WORK))
def test_exit_with_work_in_flight(tmp_path, work, exit_way):
    script = "\n".join([
        "import asyncio, socket, sys",
        "from tovik_core import *",
        "keep = []",
        "async def start(tmp):",
        textwrap.indent(textwrap.dedent(WORK[work]), "    "),
        textwrap.dedent(EXITS[exit_way]),
    ])
    began = time.monotonic()
    try:
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path)],
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"exit with {work} hung")
    took = time.monotonic() - began
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr and "Fatal" not in done.stderr, done.stderr
    # Well under the work's own length (a 30 s command, a 60 s time limit, an hour's sleep).
    assert took < 20, f"exit with {work} took {took:.1f}s"


def test_module_threads_leave_process_signals_to_python_threads(tmp_path):
    # A signal sent to the process goes to a thread that does not block it. The module's own
    # threads block them, so Ctrl-C always reaches a thread whose signal handler wakes the
    # interpreter: a module thread taking it would leave an idle event loop asleep.
    script = textwrap.dedent("""
        import asyncio, os, signal, sys, threading
        from tovik_core import ExecTool, ReadFileTool, WebFetchTool

        async def main():
            path = os.path.join(sys.argv[1], "f.txt")
            with open(path, "w") as f:
                f.write("x")
            await asyncio.gather(*[ReadFileTool().execute(path) for _ in range(8)],
                                 ExecTool(timeout=5).execute("true"),
                                 WebFetchTool().execute("http://127.0.0.1:9/"))

        asyncio.run(main())
        python_threads = {t.native_id for t in threading.enumerate()}
        unblocked = []
        for tid in os.listdir("/proc/self/task"):
            if int(tid) in python_threads:
                continue
            with open(f"/proc/self/task/{tid}/status") as f:
                blocked = next(int(line.split()[1], 16) for line in f if line.startswith("SigBlk:"))
            if not all(blocked >> (sig - 1) & 1 for sig in (signal.SIGINT, signal.SIGTERM)):
                unblocked.append(tid)
        print(len(os.listdir("/proc/self/task")) - len(python_threads), unblocked)
    """)
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    module_threads, unblocked = out.stdout.split(" ", 1)
    assert int(module_threads) > 0
    assert unblocked.strip() == "[]"
