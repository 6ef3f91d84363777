"""The example agent in examples/agent runs whole turns through every subsystem, offline.

One scripted run (a child process with HOME in a temporary directory) is shared by the
checks of what it left behind; a second, interactive run is ended with Ctrl-C.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tovik_core

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
NOTE = "The demo meeting with Ana is on Friday at 10:00."


def demo_env(home: Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if k not in ("OPENAI_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_BASE", "BRAVE_API_KEY")}
    module_dir = str(Path(tovik_core.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join([module_dir, str(EXAMPLES)])
    env["HOME"] = str(home)
    return env


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    root = tmp_path_factory.mktemp("demo")
    home = tmp_path_factory.mktemp("home")
    proc = subprocess.run(
        [sys.executable, "-m", "agent", "--dir", str(root), "--cron-delay", "2",
         "--heartbeat-interval", "1"],
        env=demo_env(home), capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr
    return root, home, proc


def test_every_user_line_gets_its_reply_and_the_job_reports_unprompted(run):
    _, _, proc = run
    users = re.findall(r"\bcli\s+user> (.*)", proc.stdout)
    replies = re.findall(r"\bcli\s+agent> (.*)", proc.stdout)
    assert len(users) == 5 and len(replies) == 5
    assert len(re.findall(r"agent \(unprompted\)> \[workspace check\]", proc.stdout)) == 1
    # The price list, the fetched page and the search answer came from the example's server.
    assert "model catalogue: openai/gpt-4o $10.0/M tokens" in proc.stdout
    assert '"status":200' in proc.stdout and "Results for: tovik agent" in proc.stdout
    # The stand-in refuses the routed MEDIUM model, so the cheapest alternative answers.
    assert "openai/gpt-4o-mini unavailable: 402" in proc.stdout
    assert "deepseek/deepseek-chat (scripted stand-in)" in proc.stdout


def test_session_reloads_with_every_turn_and_the_real_home_stays_clean(run, monkeypatch):
    root, home, _ = run
    assert not (home / ".tovik").exists()
    monkeypatch.setenv("HOME", str(root / "home"))
    messages = tovik_core.SessionManager(str(root / "workspace")).get_or_create("cli:demo").messages
    assert [m["role"] for m in messages] == ["user", "assistant"] * 5
    assert messages[0]["content"] == "Hello! What is in my workspace?"
    assert messages[3]["tools_used"] == ["write_file", "read_file"]
    assert messages[7]["model"] == "deepseek/deepseek-chat"
    assert "1.000 memory/meeting.md" in messages[9]["content"]


def test_note_written_by_the_tool_is_found_by_memory_search(run):
    root, _, _ = run
    workspace = root / "workspace"
    assert (workspace / "memory" / "meeting.md").read_text() == NOTE
    hits = tovik_core.MemoryStore(str(workspace)).search(NOTE, max_results=1)
    assert hits[0]["path"] == "memory/meeting.md"
    assert hits[0]["score"] == pytest.approx(1.0, abs=1e-5)
    # Every turn left a line in today's note: five chat turns, the job and the tick.
    today = tovik_core.MemoryStore(str(workspace)).read_today()
    assert today.count("[cli:demo]") == 5
    assert "[heartbeat:main]" in today and "[cron:" in today


def test_scheduled_job_ran_once_and_its_state_says_ok(run):
    root, _, proc = run
    store = json.loads((root / "cron" / "jobs.json").read_text())
    (job,) = store["jobs"]
    assert job["name"] == "workspace check"
    assert job["state"]["lastStatus"] == "ok" and job["state"]["lastError"] is None
    assert job["enabled"] is False and job["state"]["lastRunAtMs"] is not None
    assert proc.stderr.count("[cron] Job 'workspace check' completed") == 1
    assert (root / "home" / ".tovik" / "sessions" / f"cron_{job['id']}.jsonl").is_file()


def test_heartbeat_tick_ran_the_task_and_removed_it(run):
    root, _, proc = run
    # One tick found the task; the later ticks found a file without tasks and stayed silent.
    assert proc.stderr.count("[heartbeat] Checking for tasks...") == 1
    assert "[heartbeat] Completed task" in proc.stderr
    heartbeat = (root / "workspace" / "HEARTBEAT.md").read_text()
    assert heartbeat.startswith("# Heartbeat tasks") and "Count the entries" not in heartbeat
    assert (root / "home" / ".tovik" / "sessions" / "heartbeat_main.jsonl").is_file()


def test_router_metrics_count_every_turn(run):
    _, _, proc = run
    assert "total_calls: 7" in proc.stdout
    assert 'tier_counts: {"MEDIUM": 1, "SIMPLE": 6}' in proc.stdout


def test_ctrl_c_in_interactive_mode_ends_cleanly(tmp_path):
    # Ctrl-C as in a terminal: a test runner started in the background of a script inherits
    # SIGINT ignored, and Python then leaves it ignored in the child.
    proc = subprocess.Popen(
        [sys.executable, "-m", "agent", "--dir", str(tmp_path / "demo"), "--interactive"],
        env=demo_env(tmp_path), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert proc.stdin is not None and proc.stdout is not None
        proc.stdin.write("What is in my workspace?\n")
        proc.stdin.flush()
        seen = ""
        deadline = time.monotonic() + 20
        while "agent> " not in seen and time.monotonic() < deadline:
            seen += proc.stdout.readline()
        assert "list_dir(" in seen and "agent> " in seen
        proc.send_signal(signal.SIGINT)
        # Wait before reading the rest: communicate() would also close stdin, and an end of
        # input that the agent sees before the interrupt is a normal end (status 0).
        proc.wait(timeout=15)
        out, err = proc.communicate()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, err
    assert "Traceback" not in err and "interrupted" in err
    # The web server child went with it.
    port = int(re.search(r"web server http://127\.0\.0\.1:(\d+)", seen).group(1))
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=1).close()


# Every model of the MEDIUM tier, in the order the host tries them: the routed one, then the
# alternatives by price (offline catalogue).
MEDIUM = ["openai/gpt-4o-mini", "deepseek/deepseek-chat", "groq/llama-3.3-70b-versatile",
          "anthropic/claude-haiku-3-5", "minimax/minimax-m2"]


class _FakeChat:
    """An OpenAI-compatible endpoint on 127.0.0.1: a tool call first, then text; it refuses
    every MEDIUM model with 402 and answers nothing else (embeddings, model list) but 404."""

    def __init__(self):
        import http.server
        import threading

        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                if self.path != "/v1/chat/completions":
                    return self._send(404, {})
                owner.requests.append((self.headers["Authorization"], body))
                if body["model"] in MEDIUM:
                    return self._send(402, {"error": "no credit"})
                last = body["messages"][-1]
                if last["role"] == "tool":
                    message = {"role": "assistant",
                               "content": f"{body['model']} saw {last['content'][:20]!r}"}
                else:
                    call = {"id": f"c{len(owner.requests)}", "type": "function",
                            "function": {"name": "list_dir", "arguments": '{"path": "."}'}}
                    message = {"role": "assistant", "content": None, "tool_calls": [call]}
                self._send(200, {"choices": [{"message": message}]})

            def do_GET(self):
                self._send(404, {})

            def _send(self, status, payload):
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_with_an_api_key_the_same_loop_calls_a_chat_completions_endpoint(tmp_path):
    fake = _FakeChat()
    try:
        env = demo_env(tmp_path)
        env.update(OPENAI_API_KEY="test-key", OPENAI_API_BASE=fake.url + "/",
                   TOVIK_OPENROUTER_BASE_URL=fake.url)
        proc = subprocess.run(
            [sys.executable, "-m", "agent", "--dir", str(tmp_path / "demo"), "--cron-delay",
             "1", "--heartbeat-interval", "1"],
            env=env, capture_output=True, text=True, timeout=60)
    finally:
        fake.close()
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert all(auth == "Bearer test-key" for auth, _ in fake.requests)
    names = {t["function"]["name"] for t in fake.requests[0][1]["tools"]}
    assert names == {"read_file", "write_file", "edit_file", "list_dir", "exec", "web_fetch",
                     "web_search", "memory_search"}
    # The routed names go out unchanged (the endpoint is not OpenAI's own); a refused model
    # is followed by the tier's alternatives by price, then by the next tier's model.
    models = [body["model"] for _, body in fake.requests]
    assert "openai/gpt-3.5-turbo" in models
    first = models.index(MEDIUM[0])
    assert models[first:first + 6] == [*MEDIUM, "anthropic/claude-opus-4-5"]
    assert "escalate MEDIUM → COMPLEX: anthropic/claude-opus-4-5" in proc.stdout
    assert "escalation_count: 1" in proc.stdout
    # The tool call and its result went back to the endpoint in the chat format.
    follow_up = fake.requests[1][1]["messages"]
    assert follow_up[-2]["tool_calls"][0]["id"] == follow_up[-1]["tool_call_id"] == "c1"
    assert follow_up[-1]["role"] == "tool" and follow_up[-1]["name"] == "list_dir"
    replies = re.findall(r"\bcli\s+agent> (.*)", proc.stdout)
    assert len(replies) == 5 and replies[0].startswith("openai/gpt-3.5-turbo saw")
    assert "[heartbeat] Completed task" in proc.stderr
