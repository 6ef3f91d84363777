"""A write that cannot happen fails cleanly: on a full file system, one out of inodes and in a
read-only directory, every writer of a durable file (sessions, MEMORY.md, today's note, the
memory index, the scheduler's store, the write and edit tools) raises or reports the failure
as documented (the scheduler's store fails silently), the previous file keeps its exact bytes
and no temporary file is left beside it.

Each breakage runs in one child process (failed_write_child.py): the full file system is a
small tmpfs mounted in a mount namespace of the child's own, the read-only case a child that
permission bits bind (failing_fs.py)."""

import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from tovik_core import WriteFileTool

from failing_fs import can_mount_tmpfs, on_small_tmpfs, unprivileged_prefix

HERE = Path(__file__).parent
NO_SPACE = "No space left on device (os error 28)"
DENIED = "Permission denied (os error 13)"

# What each writer raises or returns, per breakage. The scheduler's store is written silently:
# its calls succeed while the file keeps the previous jobs. The file tools report in their
# result text and name the path they were given.
EXPECTED = {
    "SessionManager.save": {
        "no space": f"raised OSError: Failed to write message: {NO_SPACE}",
        "no inodes": f"raised OSError: Failed to create session file: {NO_SPACE}",
        "read-only": f"raised OSError: Failed to create session file: {DENIED}",
    },
    "MemoryStore.write_long_term": {
        "no space": f"raised OSError: Failed to write long-term memory: {NO_SPACE}",
        "no inodes": f"raised OSError: Failed to write long-term memory: {NO_SPACE}",
        "read-only": f"raised OSError: Failed to write long-term memory: {DENIED}",
    },
    "MemoryStore.append_today": {
        "no space": f"raised OSError: Failed to write today's file: {NO_SPACE}",
        "no inodes": f"raised OSError: Failed to write today's file: {NO_SPACE}",
        "read-only": f"raised OSError: Failed to write today's file: {DENIED}",
    },
    "MemoryStore.build_index": {
        "no space": f"raised OSError: Failed to write index file: {NO_SPACE}",
        "no inodes": f"raised OSError: Failed to create index file: {NO_SPACE}",
        "read-only": f"raised OSError: Failed to create index file: {DENIED}",
    },
    "CronService.add_job": dict.fromkeys(["no space", "no inodes", "read-only"],
                                         "returned CronJob"),
    "CronService.remove_job": dict.fromkeys(["no space", "no inodes", "read-only"],
                                            "returned True"),
    # The tools rewrite a file in place, which takes no new inode: "no inodes" does not apply.
    "WriteFileTool.execute": {
        "no space": f"returned Error writing file: {NO_SPACE}",
        "read-only": "returned Error: Permission denied: {path}",
    },
    "EditFileTool.execute": {
        "no space": f"returned Error writing file: {NO_SPACE}",
        "read-only": "returned Error: Permission denied: {path}",
    },
}


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """The child's report for a breakage, run once per breakage."""
    reports = {}

    def report_for(breakage):
        if breakage not in reports:
            root = tmp_path_factory.mktemp(breakage.replace(" ", "-"))
            if breakage == "read-only":
                prefix = unprivileged_prefix()
                if prefix is None:
                    pytest.skip("root ignores permission bits and cannot drop them here")
            else:
                if not can_mount_tmpfs():
                    pytest.skip("a private tmpfs cannot be mounted here (needs root and unshare)")
                inodes = 64 if breakage == "no inodes" else 1000
                prefix = on_small_tmpfs(root, "2m", inodes)
            done = subprocess.run(
                [*prefix, sys.executable, str(HERE / "failed_write_child.py"), str(root),
                 breakage], capture_output=True, text=True, timeout=120)
            assert done.returncode == 0, done.stderr
            reports[breakage] = json.loads(done.stdout.splitlines()[-1])
        return reports[breakage]

    return report_for


@pytest.mark.parametrize("breakage,writer", [
    (breakage, writer) for writer, cases in EXPECTED.items() for breakage in cases])
def test_failed_write_keeps_the_previous_file(outcomes, breakage, writer):
    got = outcomes(breakage)[writer]
    assert got["outcome"] == EXPECTED[writer][breakage].format(path=got["path"])
    assert got["kept"], "the previous content changed"
    assert got["appeared"] == [] and got["vanished"] == [], "the directory changed"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full here")
def test_write_tool_reports_a_full_device():
    """Runs without root as well: a device is written as it is (never reserved or cut)."""
    async def write():
        return await WriteFileTool().execute("/dev/full", "x")
    assert asyncio.run(write()) == f"Error writing file: {NO_SPACE}"
