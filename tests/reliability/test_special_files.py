"""A FIFO, a socket or a device under the name of a file the module reads never blocks or
crashes a call: it is read as an unreadable file. Every case runs in a child process with a
time limit, so a call that blocks fails the test instead of hanging the run."""

import datetime
import os
import socket
import subprocess
import sys
import textwrap

import pytest

TODAY = datetime.date.today().isoformat()

# Where each file lives under the workspace ("~" is HOME), and a check run in the child
# against the workspace `ws` and the store path `store`, with the special file in place.
CASES = {
    "session": ("~/.tovik/sessions/chat_1.jsonl", """
        m = SessionManager(ws)
        assert m.get_or_create("chat:1").messages == []
        assert m.list_sessions() == []
    """),
    "daily note": (f"ws/memory/{TODAY}.md", """
        m = MemoryStore(ws)
        assert m.read_today() == "" and m.get_recent_memories() == ""
        assert m.get_memory_context() == ""
        try:
            m.append_today("x")
        except OSError as e:
            assert str(e).startswith("Failed to read today's file: "), e
        else:
            raise AssertionError("append over an unreadable note succeeded")
        assert m.build_index() == 0
    """),
    "MEMORY.md": ("ws/memory/MEMORY.md", """
        m = MemoryStore(ws)
        assert m.read_long_term() == "" and m.get_memory_context() == ""
        assert m.build_index() == 0
        ContextBuilder(ws).build_system_prompt()
    """),
    "memory index": ("ws/memory/.index.json", """
        try:
            MemoryStore(ws).search("x")
        except OSError as e:
            assert str(e).startswith("Failed to read index file: "), e
        else:
            raise AssertionError("an unreadable index was searched")
    """),
    "skill": ("ws/skills/demo/SKILL.md", """
        loader = SkillsLoader(ws)
        assert loader.load_skill("demo") is None
        assert loader.get_skill_metadata("demo") is None
        loader.list_skills(filter_unavailable=False)
        loader.build_skills_summary()
        ContextBuilder(ws).build_system_prompt(["demo"])
    """),
    "bootstrap file": ("ws/AGENTS.md", """
        assert "AGENTS.md" not in ContextBuilder(ws).build_system_prompt()
    """),
    "store": ("store/jobs.json", """
        async def main():
            svc = CronService(store)
            assert await svc.list_jobs(include_disabled=True) == []
        asyncio.run(main())
    """),
}


def make_special(path, kind):
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)  # nobody ever opens the writing end
    elif kind == "socket":
        # A socket address is short: bind by a relative name from the directory.
        here = os.getcwd()
        os.chdir(path.parent)
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(path.name)
        finally:
            os.chdir(here)
    else:  # a device that never ends
        os.symlink("/dev/zero", path)


@pytest.mark.parametrize("kind", ["fifo", "socket", "device"])
@pytest.mark.parametrize("case", list(CASES))
def test_special_file_is_unreadable_and_never_blocks(tmp_path, temp_home, case, kind):
    where, check = CASES[case]
    path = (temp_home / where[2:]) if where.startswith("~/") else tmp_path / where
    make_special(path, kind)
    script = "\n".join([
        "import asyncio, sys",
        "from tovik_core import *",
        "ws, store = sys.argv[1], sys.argv[2]",
        textwrap.dedent(check),
        "print('ok')",
    ])
    try:
        done = subprocess.run(
            [sys.executable, "-c", script, str(tmp_path / "ws"), str(tmp_path / "store/jobs.json")],
            capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"a {kind} as the {case} blocked the call")
    assert done.returncode == 0 and done.stdout.endswith("ok\n"), done.stderr
