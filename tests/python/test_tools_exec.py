"""The shell tool: sh -c, combined output, limits, time-outs and children left running."""
import asyncio
import os
import signal
import time

import pytest

import tovik_core as t


def call(method, *args, **kwargs):
    async def go():
        return await method(*args, **kwargs)
    return asyncio.run(go())


def sh(command, timeout=10, working_dir=None, **kwargs):
    return call(t.ExecTool(timeout, working_dir).execute, command, **kwargs)


def state_of(pid):
    """The process state letter from /proc, or None when the pid is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def wait_gone(pid, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if state_of(pid) is None:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("command,expected", [
    ("echo hi", "hi\n"),
    ("true", "(no output)"),
    ("echo '  ' >&2", "(no output)"),
    ("printf '\\n\\n'", "\n\n"),
    ("echo out; echo err >&2; exit 1", "out\n\nSTDERR:\nerr\n\n\nExit code: 1"),
    ("echo oops >&2; exit 2", "STDERR:\noops\n\n\nExit code: 2"),
    ("exit 3", "\nExit code: 3"),
    ("echo '  ' >&2; exit 4", "\nExit code: 4"),
    ("kill -9 $$", "\nExit code: -1"),
    ("printf 'a\\377b\\342\\202'", "a\ufffdb\ufffd"),
    ("printf '%s' \"$0\"", "sh"),
])
def test_combined_output(command, expected):
    assert sh(command) == expected


def test_truncation_counts_characters():
    out = sh("head -c 15000 /dev/zero | tr '\\0' x")
    assert out == "x" * 10000 + "... (truncated, 5000 more chars)"
    # Two-byte characters: the cut and the count are in characters, not bytes.
    out = sh("i=0; while [ $i -lt 12000 ]; do printf '\\303\\251'; i=$((i+1)); done")
    assert out == "\u00e9" * 10000 + "... (truncated, 2000 more chars)"
    # The notice counts everything after the cut: stderr and the exit line included.
    out = sh("head -c 9995 /dev/zero | tr '\\0' x; echo abcdefghij >&2; exit 7")
    assert out == ("x" * 9995 + "\nSTDE... (truncated, "
                   + str(9995 + 1 + 8 + 11 + 1 + len("\nExit code: 7") - 10000) + " more chars)")


def test_large_output_on_both_streams_does_not_block():
    out = sh("head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero | tr '\\0' y")
    assert out.startswith("y" * 10000 + "... (truncated, ")
    assert out.endswith(f" {3000000 + 1 + 8 + 3000000 - 10000} more chars)")


def test_working_directory_choice(tmp_path, temp_home):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    assert sh("pwd", working_dir=str(tmp_path / "a")) == f"{tmp_path / 'a'}\n"
    assert call(t.ExecTool(5, str(tmp_path / "a")).execute, "pwd",
                working_dir=str(tmp_path / "b")) == f"{tmp_path / 'b'}\n"
    assert sh("pwd", working_dir="~/") == f"{temp_home}\n"
    assert sh("pwd") == f"{os.getcwd()}\n"


def test_home_working_directory_is_read_at_the_call(tmp_path, monkeypatch):
    """"~/" is expanded against HOME as the host had it at the call, even when the host
    changes HOME before the command starts."""
    homes = [tmp_path / "a", tmp_path / "b"]
    for home in homes:
        home.mkdir()
    registry = t.ToolRegistry()
    registry.register_exec(t.ExecTool(10))

    async def go():
        pending = []
        for i in range(20):
            monkeypatch.setenv("HOME", str(homes[i % 2]))
            if i % 4 < 2:
                pending.append(t.ExecTool(10).execute("pwd", working_dir="~/"))
            else:
                pending.append(registry.execute("exec", {"command": "pwd", "working_dir": "~/"}))
        monkeypatch.setenv("HOME", str(tmp_path / "nowhere"))
        return await asyncio.gather(*pending)

    assert asyncio.run(go()) == [f"{homes[i % 2]}\n" for i in range(20)]


@pytest.mark.parametrize("working_dir,expected", [
    ("/definitely/not/here", "Error executing command: No such file or directory (os error 2)"),
    ("", "Error executing command: No such file or directory (os error 2)"),
    ("/tmp\x00x", "Error executing command: file name contained an unexpected NUL byte"),
])
def test_start_failures(working_dir, expected):
    assert sh("echo never", working_dir=working_dir) == expected


def test_command_with_nul_is_refused_not_cut_short():
    assert sh("echo cut\x00; echo rest") == (
        "Error executing command: command contained an unexpected NUL byte")


def test_environment_and_path_at_the_time_of_the_call(tmp_path, monkeypatch):
    monkeypatch.setenv("TOVIK_PROBE", "set by the host")
    assert sh('printf "%s" "$TOVIK_PROBE"') == "set by the host"
    fake = tmp_path / "sh"
    fake.write_text('#!/bin/sh\necho "fake sh: $*"\n')
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    assert sh("echo hi") == "fake sh: -c echo hi\n"
    reg = t.ToolRegistry()
    reg.register_exec(t.ExecTool(5))
    assert call(reg.execute, "exec", {"command": "true"}) == "fake sh: -c true\n"


def test_timeout_returns_on_time_and_the_child_is_reaped_later(tmp_path):
    pidfile = tmp_path / "pid"
    start = time.monotonic()
    out = sh(f"echo $$ > {pidfile}; sleep 4", timeout=1)
    elapsed = time.monotonic() - start
    assert out == "Error: Command timed out after 1 seconds"
    assert 0.9 < elapsed < 3.5  # well before the command's own end

    pid = int(pidfile.read_text())
    assert state_of(pid) not in (None, "Z")  # still running, not killed
    assert wait_gone(pid)  # reaped when it exits: no zombie is left behind


def test_timeout_zero_starts_the_command(tmp_path):
    marker = tmp_path / "ran"
    assert sh(f"touch {marker}", timeout=0) == "Error: Command timed out after 0 seconds"
    end = time.monotonic() + 5
    while not marker.exists() and time.monotonic() < end:
        time.sleep(0.02)
    assert marker.exists()


def test_background_child_holding_the_pipes_does_not_hold_the_call(tmp_path):
    pidfile = tmp_path / "bg"
    start = time.monotonic()
    out = sh(f"echo hi; sleep 30 & echo $! > {pidfile}; exit 5", timeout=20)
    elapsed = time.monotonic() - start
    os.kill(int(pidfile.read_text()), signal.SIGKILL)
    assert out == "hi\n\n\nExit code: 5"
    assert 0.9 < elapsed < 10  # the grace, not the 20 s limit or the 30 s child


@pytest.mark.parametrize("command,timeout,expected", [
    # time-out: the command runs on and writes after the call has returned
    ("sleep 2; echo late; echo late >&2; touch {marker}", 1,
     "Error: Command timed out after 1 seconds"),
    # grace: sh is gone, its background child writes after the call has returned
    ("(sleep 2; echo late; echo late >&2; touch {marker}) & echo started", 20, "started\n"),
])
def test_child_left_running_may_still_write(tmp_path, command, timeout, expected):
    marker = tmp_path / "done"
    assert sh(command.format(marker=marker), timeout=timeout) == expected
    end = time.monotonic() + 10
    while not marker.exists() and time.monotonic() < end:
        time.sleep(0.05)
    assert marker.exists()  # its writes went nowhere, but it was not ended by them


def test_cancelled_call_leaves_the_child_running_and_it_is_reaped(tmp_path):
    pidfile = tmp_path / "pid"

    async def main():
        task = asyncio.ensure_future(
            t.ExecTool(30).execute(f"echo $$ > {pidfile}; sleep 1"))
        while not pidfile.exists() or not pidfile.read_text().strip():
            await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    pid = int(pidfile.read_text())
    assert state_of(pid) not in (None, "Z")
    assert wait_gone(pid)


def test_no_zombies_after_many_runs():
    async def main():
        tool = t.ExecTool(10)
        return await asyncio.gather(*(tool.execute(f"echo {i}") for i in range(50)))

    assert asyncio.run(main()) == [f"{i}\n" for i in range(50)]
    time.sleep(0.2)
    zombies = [p for p in os.listdir("/proc") if p.isdigit()
               and state_of(p) == "Z" and _parent_of(p) == os.getpid()]
    assert zombies == []


def _parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (FileNotFoundError, IndexError, ValueError):
        return None


def test_argument_errors():
    tool = t.ExecTool()
    with pytest.raises(TypeError, match="argument 'command'"):
        tool.execute(None)
    with pytest.raises(TypeError, match="argument 'working_dir'"):
        tool.execute("true", 5)
    with pytest.raises(RuntimeError):
        tool.execute("true")
