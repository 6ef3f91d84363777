"""ContextBuilder: the system prompt byte for byte, message lists, media, tool results."""

import base64
import os
import subprocess
import sys
import textwrap
import time

import pytest

from tovik_core import ContextBuilder

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from failing_fs import needs_non_root  # noqa: E402  (root runs it in a child bound by permissions)

SEP = "\n\n---\n\n"
WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]

IDENTITY = """# tovik \U0001F408

You are tovik, a helpful AI assistant. You have access to tools that allow you to:
- Read, write, and edit files
- Execute shell commands
- Search the web and fetch web pages
- Send messages to users on chat channels
- Spawn subagents for complex background tasks

## Current Time
{now}

## Workspace
Your workspace is at: {ws}
- Memory files: {ws}/memory/MEMORY.md
- Daily notes: {ws}/memory/YYYY-MM-DD.md
- Custom skills: {ws}/skills/{{skill-name}}/SKILL.md

IMPORTANT: When responding to direct questions or conversations, reply directly with your text response.
Only use the 'message' tool when you need to send a message to a specific chat channel (like WhatsApp).
For normal conversation, just respond with text - do not call the message tool.

Always be helpful, accurate, and concise. When using tools, explain what you're doing.
When remembering something, write to {ws}/memory/MEMORY.md"""

SKILLS_HEAD = (
    "# Skills\n\n"
    "The following skills extend your capabilities. To use a skill, read its SKILL.md file "
    "using the read_file tool.\n"
    'Skills with available="false" need dependencies installed first - you can try installing '
    "them with apt/brew.\n\n"
)


def local_now():
    t = time.localtime()
    return time.strftime("%Y-%m-%d %H:%M", t) + f" ({WEEKDAYS[t.tm_wday]})"


def prompt_with_time(build, expected_for):
    """Builds the prompt and compares it with the expected text for the minute it was built in
    (the minute may turn over during the call)."""
    before = local_now()
    prompt = build()
    after = local_now()
    assert prompt in (expected_for(before), expected_for(after))
    return prompt


def identity(ws):
    return lambda now: IDENTITY.format(now=now, ws=os.path.realpath(ws))


@pytest.fixture
def ws(tmp_path):
    w = tmp_path / "ws"
    w.mkdir()
    return w


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text if isinstance(text, bytes) else text.encode())


def test_empty_workspace_prompt_is_the_identity_text(ws):
    builder = ContextBuilder(ws)
    assert (ws / "memory").is_dir()
    prompt = prompt_with_time(builder.build_system_prompt, identity(ws))
    assert "---" not in prompt


def test_workspace_path_is_resolved(tmp_path, ws, monkeypatch):
    (tmp_path / "link").symlink_to(ws)
    monkeypatch.chdir(tmp_path)
    builder = ContextBuilder("link")
    assert builder.workspace == "link"
    prompt_with_time(builder.build_system_prompt, identity(ws))


def test_bootstrap_files_in_order(ws):
    write(ws / "SOUL.md", "calm")
    write(ws / "USER.md", "Ana")
    builder = ContextBuilder(str(ws))
    expect = lambda now: identity(ws)(now) + SEP + "## SOUL.md\n\ncalm\n\n## USER.md\n\nAna"
    prompt_with_time(builder.build_system_prompt, expect)

    for name in ["IDENTITY.md", "TOOLS.md", "AGENTS.md"]:
        write(ws / name, f"{name} text\n")
    write(ws / "USER.md", b"\xff not utf-8")  # unreadable as text: left out
    boot = "\n\n".join(
        f"## {n}\n\n{c}"
        for n, c in [("AGENTS.md", "AGENTS.md text\n"), ("SOUL.md", "calm"),
                     ("TOOLS.md", "TOOLS.md text\n"), ("IDENTITY.md", "IDENTITY.md text\n")]
    )
    prompt_with_time(builder.build_system_prompt, lambda now: identity(ws)(now) + SEP + boot)


def test_all_parts_order_and_separators(ws):
    write(ws / "AGENTS.md", "agents")
    write(ws / "memory" / "MEMORY.md", "X")
    write(ws / "skills" / "pinned" / "SKILL.md", "---\nalways: true\ndescription: Pinned\n---\nPinned body\n")
    builder = ContextBuilder(ws)
    loc = ws / "skills" / "pinned" / "SKILL.md"
    summary = (
        "<skills>\n"
        '  <skill available="true">\n'
        "    <name>pinned</name>\n"
        "    <description>Pinned</description>\n"
        f"    <location>{loc}</location>\n"
        "  </skill>\n"
        "</skills>"
    )
    expect = lambda now: SEP.join([
        identity(ws)(now),
        "## AGENTS.md\n\nagents",
        "# Memory\n\n## Long-term Memory\nX",
        "# Active Skills\n\n### Skill: pinned\n\nPinned body",
        SKILLS_HEAD + summary,
    ])
    prompt_with_time(builder.build_system_prompt, expect)
    # Without memory the memory part and its separator disappear.
    write(ws / "memory" / "MEMORY.md", "")
    prompt = builder.build_system_prompt()
    assert "# Memory" not in prompt
    assert "## AGENTS.md\n\nagents" + SEP + "# Active Skills\n\n" in prompt


def test_skill_names_join_the_active_skills(ws):
    write(ws / "skills" / "pinned" / "SKILL.md", "---\nalways: true\n---\npinned body")
    write(ws / "skills" / "asked" / "SKILL.md", "---\nname: asked\n---\nasked body")
    write(ws / "SKILL.md", "outside")
    builder = ContextBuilder(ws)
    base = builder.build_system_prompt()
    assert builder.build_system_prompt(None) == base == builder.build_system_prompt([])
    prompt = builder.build_system_prompt(["asked", "pinned", "asked", "missing", "..", ""])
    assert "# Active Skills\n\n### Skill: pinned\n\npinned body" + SEP + \
        "### Skill: asked\n\nasked body" + SEP + SKILLS_HEAD in prompt
    assert prompt.count("### Skill:") == 2
    assert "outside" not in prompt
    with pytest.raises(TypeError, match="argument 'skill_names'"):
        builder.build_system_prompt("asked")


def test_build_messages_shape_and_history_identity(ws):
    builder = ContextBuilder(ws)
    msgs = builder.build_messages([], "hi")
    assert len(msgs) == 2
    assert list(msgs[0]) == ["role", "content"] and msgs[0]["role"] == "system"
    assert msgs[0]["content"].startswith("# tovik")
    assert msgs[1] == {"role": "user", "content": "hi"}

    class Odd(list):
        pass

    h1, h2 = {"role": "user", "content": "a"}, object()  # items are passed through unchecked
    history = Odd([h1, h2])
    msgs = builder.build_messages(history, "hi", media=[])
    assert len(msgs) == 4 and msgs[1] is h1 and msgs[2] is h2
    assert msgs is not history and list(history) == [h1, h2]
    for bad in [(h1,), None, {"a": 1}]:
        with pytest.raises(TypeError, match="argument 'history'"):
            builder.build_messages(bad, "hi")
    with pytest.raises(TypeError, match="argument 'current_message'"):
        builder.build_messages([], b"hi")
    with pytest.raises(TypeError, match="argument 'media'"):
        builder.build_messages([], "hi", media="a.png")


def image_url(mime, data):
    return {"type": "image_url", "image_url": {"url": f"data:{mime};base64,{base64.b64encode(data).decode()}"}}


def test_media_become_image_parts_in_order(tmp_path, ws):
    png = bytes(range(256)) * 3 + b"\x00\x01"  # every byte value and a padded tail
    jpg = b"\xff\xd8\xff" + b"j" * 1000
    write(tmp_path / "a.PNG", png)
    write(tmp_path / "b.jpeg", jpg)
    write(tmp_path / "doc.pdf", b"%PDF")
    (tmp_path / "dir.png").mkdir()
    builder = ContextBuilder(ws)
    media = [str(tmp_path / "a.PNG"), str(tmp_path / "doc.pdf"), str(tmp_path / "missing.png"),
             str(tmp_path / "dir.png"), str(tmp_path / "b.jpeg"), str(tmp_path / "a.PNG")]
    user = builder.build_messages([], "look", media=media)[-1]
    assert list(user) == ["role", "content"]
    assert user["content"] == [
        image_url("image/png", png),
        image_url("image/jpeg", jpg),
        image_url("image/png", png),
        {"type": "text", "text": "look"},
    ]
    for part in user["content"]:
        assert list(part) == (["type", "image_url"] if part["type"] == "image_url" else ["type", "text"])
    # A larger image (encoded in several blocks) comes out as one unbroken Base64 text.
    big = os.urandom(3 * 65536 * 2 + 1)
    write(tmp_path / "big.gif", big)
    user = builder.build_messages([], "look", media=[str(tmp_path / "big.gif")])[-1]
    assert user["content"][0] == image_url("image/gif", big)
    # Nothing attachable: the plain text.
    for none in [[str(tmp_path / "doc.pdf")], [str(tmp_path / "missing.png")], [str(tmp_path / "dir.png")]]:
        assert builder.build_messages([], "look", media=none)[-1] == {"role": "user", "content": "look"}


@pytest.mark.parametrize(
    "name, mime",
    [("x.jpg", "image/jpeg"), ("x.JPEG", "image/jpeg"), ("x.gif", "image/gif"),
     ("x.WebP", "image/webp"), ("x.svg", "image/svg+xml"), ("x.bmp", "image/bmp"),
     ("x.ico", "image/x-icon"), ("x.tar.png", "image/png"), ("x.png.txt", None),
     ("x.tiff", None), ("x.", None), ("x.jpgx", None)],
)
def test_media_types_by_extension(tmp_path, ws, name, mime):
    write(tmp_path / name, b"data")
    content = ContextBuilder(ws).build_messages([], "t", media=[str(tmp_path / name)])[-1]["content"]
    if mime is None:
        assert content == "t"
    else:
        assert content[0] == image_url(mime, b"data")


def test_media_extension_is_taken_from_the_whole_path(tmp_path, ws, monkeypatch):
    # No dot anywhere: the whole path text is the extension.
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "png", b"p")
    builder = ContextBuilder(ws)
    assert builder.build_messages([], "t", media=["png"])[-1]["content"][0] == image_url("image/png", b"p")
    # A dot in a directory name and none in the file name: no image type.
    write(tmp_path / "d.png" / "file", b"p")
    assert builder.build_messages([], "t", media=[str(tmp_path / "d.png" / "file")])[-1]["content"] == "t"


@needs_non_root
def test_unreadable_media_is_left_out(tmp_path, ws):
    p = tmp_path / "secret.png"
    write(p, b"x")
    p.chmod(0)
    assert ContextBuilder(ws).build_messages([], "t", media=[str(p)])[-1]["content"] == "t"


def test_fifo_bootstrap_and_media_do_not_block(tmp_path, ws):
    os.mkfifo(ws / "SOUL.md")
    os.mkfifo(tmp_path / "pipe.png")
    script = textwrap.dedent(
        f"""
        from tovik_core import ContextBuilder
        b = ContextBuilder({str(ws)!r})
        assert "SOUL.md" not in b.build_system_prompt()
        m = b.build_messages([], "t", media=[{str(tmp_path / "pipe.png")!r}])
        assert m[-1]["content"] == "t"
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=20)
    assert out.stdout.strip() == "ok", out.stderr


def test_add_tool_result_and_assistant_message(ws):
    builder = ContextBuilder(ws)
    msgs = []
    assert builder.add_tool_result(msgs, "c1", "read_file", "ok") is msgs
    assert msgs == [{"role": "tool", "tool_call_id": "c1", "name": "read_file", "content": "ok"}]
    assert list(msgs[0]) == ["role", "tool_call_id", "name", "content"]
    assert builder.add_assistant_message(msgs, None) is msgs
    assert msgs[-1] == {"role": "assistant", "content": ""}
    calls = []
    builder.add_assistant_message(msgs, "done", tool_calls=calls)
    assert msgs[-1] == {"role": "assistant", "content": "done", "tool_calls": []}
    assert msgs[-1]["tool_calls"] is calls
    assert len(msgs) == 3
    with pytest.raises(TypeError, match="argument 'messages'"):
        builder.add_tool_result((), "c1", "n", "r")
    with pytest.raises(TypeError, match="argument 'result'"):
        builder.add_tool_result(msgs, "c1", "n", 3)
    with pytest.raises(TypeError, match="argument 'content'"):
        builder.add_assistant_message(msgs, 3)
    with pytest.raises(TypeError, match="argument 'tool_calls'"):
        builder.add_assistant_message(msgs, "x", ())
    assert len(msgs) == 3  # nothing appended by a refused call


def test_construction(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError, match="^Failed to create memory directory: .*os error 20"):
        ContextBuilder(tmp_path / "file")
    with pytest.raises(TypeError, match="argument 'workspace'"):
        ContextBuilder(None)
    b = ContextBuilder(tmp_path / "new" / "ws")
    assert (tmp_path / "new" / "ws" / "memory").is_dir()
    assert b.workspace == str(tmp_path / "new" / "ws")
    with pytest.raises(AttributeError):
        b.workspace = "x"
