"""The file tools: read_file, write_file, edit_file, list_dir."""
import asyncio
import os
import sys
from pathlib import Path

import pytest

import tovik_core as t

sys.path.append(str(Path(__file__).resolve().parents[1] / "reliability"))
from failing_fs import needs_non_root  # noqa: E402  (root runs these in a child bound by permissions)

def call(method, *args):
    """Awaits method(*args) on a fresh event loop."""
    async def go():
        return await method(*args)
    return asyncio.run(go())


def read(path):
    return call(t.ReadFileTool().execute, str(path))


def write(path, content):
    return call(t.WriteFileTool().execute, str(path), content)


def edit(path, old, new):
    return call(t.EditFileTool().execute, str(path), old, new)


def listing(path):
    return call(t.ListDirTool().execute, str(path))


# ---- read_file --------------------------------------------------------------------------


def test_read_returns_contents_unchanged(tmp_path):
    f = tmp_path / "a.txt"
    f.write_bytes("h\u00e9llo\r\n\x00end".encode())
    assert read(f) == "h\u00e9llo\r\n\x00end"
    (tmp_path / "empty").write_bytes(b"")
    assert read(tmp_path / "empty") == ""


@pytest.mark.parametrize("setup,expected", [
    (lambda p: p.write_bytes(b"ok \xff\xfe"), "Error reading file: stream did not contain valid UTF-8"),
    (lambda p: p.mkdir(), "Error reading file: Is a directory (os error 21)"),
    (lambda p: None, "Error: File not found: {path}"),
])
def test_read_failures(tmp_path, setup, expected):
    p = tmp_path / "target"
    setup(p)
    assert read(p) == expected.format(path=p)


def test_read_expands_home_and_reports_the_given_path(temp_home):
    (temp_home / "notes.txt").write_text("from home")
    assert read("~/notes.txt") == "from home"
    assert read("~/missing.txt") == "Error: File not found: ~/missing.txt"
    # Only a leading "~/" is expanded.
    assert read("~") == "Error: File not found: ~"
    assert read("~x/notes.txt") == "Error: File not found: ~x/notes.txt"


@needs_non_root
def test_read_permission_denied(tmp_path):
    f = tmp_path / "secret"
    f.write_text("x")
    f.chmod(0)
    assert read(f) == f"Error: Permission denied: {f}"


def test_path_with_nul_is_refused_not_cut_short(tmp_path):
    (tmp_path / "a").write_text("must not be read")
    nul = str(tmp_path / "a") + "\x00rest"
    msg = "file name contained an unexpected NUL byte"
    assert read(nul) == f"Error reading file: {msg}"
    assert write(nul, "x") == f"Error writing file: {msg}"
    assert write(str(tmp_path / "d\x00ir" / "f"), "x") == f"Error creating directories: {msg}"
    assert edit(nul, "must", "x") == f"Error reading file: {msg}"
    assert listing(str(tmp_path) + "\x00") == f"Error: {msg}"
    assert (tmp_path / "a").read_text() == "must not be read"

# ---- write_file -------------------------------------------------------------------------


def test_write_creates_nested_directories_and_counts_bytes(tmp_path):
    target = tmp_path / "x" / "y" / "f.txt"
    assert write(target, "hello") == f"Successfully wrote 5 bytes to {target}"
    assert target.read_text() == "hello"
    assert write(target, "\u00e9\u00e9") == f"Successfully wrote 4 bytes to {target}"
    assert target.read_bytes() == "\u00e9\u00e9".encode()


def test_write_replaces_longer_file_in_place(tmp_path):
    target = tmp_path / "f.txt"
    target.write_text("a much longer original content")
    link = tmp_path / "link"
    os.link(target, link)
    inode = target.stat().st_ino
    assert write(target, "short") == f"Successfully wrote 5 bytes to {target}"
    assert target.read_text() == "short"
    # Written in place: the same file, so a hard link sees the new content too.
    assert target.stat().st_ino == inode and link.read_text() == "short"


def test_write_relative_and_home_paths(tmp_path, temp_home, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert write("rel.txt", "r") == "Successfully wrote 1 bytes to rel.txt"
    assert (tmp_path / "rel.txt").read_text() == "r"
    assert write("~/deep/h.txt", "h") == "Successfully wrote 1 bytes to ~/deep/h.txt"
    assert (temp_home / "deep" / "h.txt").read_text() == "h"


def test_write_failures(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    assert write(blocker / "sub" / "f", "x") == (
        "Error creating directories: Not a directory (os error 20)")
    assert write(tmp_path, "x") == "Error writing file: Is a directory (os error 21)"


@needs_non_root
def test_write_permission_denied(tmp_path):
    ro = tmp_path / "ro"
    ro.mkdir()
    ro.chmod(0o500)
    try:
        assert write(ro / "f", "x") == f"Error: Permission denied: {ro / 'f'}"
    finally:
        ro.chmod(0o700)

# ---- edit_file --------------------------------------------------------------------------


@pytest.mark.parametrize("content,old,new,result,after", [
    ("hello world", "world", "there", "Successfully edited {path}", "hello there"),
    ("aaa", "aa", "X", "Successfully edited {path}", "Xa"),
    ("ab ab", "ab", "X",
     "Warning: old_text appears 2 times. Please provide more context to make it unique.", "ab ab"),
    ("hello", "bye", "X",
     "Error: old_text not found in file. Make sure it matches exactly.", "hello"),
    ("", "", "new", "Successfully edited {path}", "new"),
    ("h\u00e9!", "", "X",
     "Warning: old_text appears 4 times. Please provide more context to make it unique.",
     "h\u00e9!"),
    ("x\u00e9y", "\u00e9", "", "Successfully edited {path}", "xy"),
])
def test_edit_cases(tmp_path, content, old, new, result, after):
    f = tmp_path / "f.txt"
    f.write_text(content)
    assert edit(f, old, new) == result.format(path=f)
    assert f.read_text() == after


def test_edit_missing_file_and_invalid_utf8(tmp_path):
    missing = tmp_path / "nope"
    assert edit(missing, "", "") == f"Error: File not found: {missing}"
    bad = tmp_path / "bad"
    bad.write_bytes(b"\xff")
    assert edit(bad, "x", "y") == "Error reading file: stream did not contain valid UTF-8"
    assert not missing.exists()

# ---- list_dir ---------------------------------------------------------------------------


def test_list_orders_by_name_with_hidden_entries(tmp_path):
    (tmp_path / "b.txt").write_text("")
    (tmp_path / "a").mkdir()
    (tmp_path / ".hidden").write_text("")
    (tmp_path / "Z").write_text("")
    (tmp_path / "dirlink").symlink_to(tmp_path / "a")
    assert listing(tmp_path) == "\n".join([
        "\U0001F4C4 .hidden", "\U0001F4C4 Z", "\U0001F4C1 a", "\U0001F4C4 b.txt",
        "\U0001F4C4 dirlink",  # a symbolic link to a directory counts as a file
    ])


def test_list_follows_a_symlinked_directory_and_decodes_names(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    os.close(os.open(os.path.join(os.fsencode(real), b"bad\xffname"), os.O_CREAT | os.O_WRONLY))
    (tmp_path / "link").symlink_to(real)
    assert listing(tmp_path / "link") == "\U0001F4C4 bad\ufffdname"


def test_list_failures(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    assert listing(empty) == f"Directory {empty} is empty"
    f = tmp_path / "f"
    f.write_text("")
    assert listing(f) == f"Error: Not a directory: {f}"
    assert listing(tmp_path / "missing") == f"Error: Directory not found: {tmp_path / 'missing'}"
    assert listing(f / "sub") == "Error: Not a directory (os error 20)"


@needs_non_root
def test_list_permission_denied(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o300)
    try:
        assert listing(locked) == f"Error: Permission denied: {locked}"
    finally:
        locked.chmod(0o700)

# ---- calling convention -----------------------------------------------------------------


def test_argument_errors_raise_at_the_call_without_a_loop(tmp_path):
    target = tmp_path / "never"
    with pytest.raises(TypeError, match="argument 'content'"):
        t.WriteFileTool().execute(str(target), b"bytes")
    with pytest.raises(TypeError):
        t.ReadFileTool().execute()
    with pytest.raises(RuntimeError):  # no running loop: nothing starts
        t.WriteFileTool().execute(str(target), "x")
    assert not target.exists()


def test_many_concurrent_reads(tmp_path):
    for i in range(200):
        (tmp_path / f"{i}.txt").write_text(str(i))

    async def main():
        tool = t.ReadFileTool()
        return await asyncio.gather(*(tool.execute(str(tmp_path / f"{i}.txt")) for i in range(200)))

    assert asyncio.run(main()) == [str(i) for i in range(200)]
