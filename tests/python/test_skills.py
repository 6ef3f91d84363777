"""SkillsLoader: discovery, front matter, settings, requirement checks, summary and loading."""

import os
import subprocess
import sys
import textwrap

import pytest

from tovik_core import SkillsLoader


def write_skill(base, name, text):
    d = base / name
    d.mkdir(parents=True, exist_ok=True)
    p = d / "SKILL.md"
    if isinstance(text, bytes):
        p.write_bytes(text)
    else:
        p.write_bytes(text.encode())
    return p


@pytest.fixture
def ws(tmp_path):
    w = tmp_path / "ws"
    (w / "skills").mkdir(parents=True)
    return w


def skill(ws, name, text):
    return write_skill(ws / "skills", name, text)


def test_empty_workspace_has_nothing(tmp_path):
    loader = SkillsLoader(tmp_path / "nothing")
    assert loader.list_skills() == []
    assert loader.list_skills(False) == []
    assert loader.build_skills_summary() == ""
    assert loader.get_always_skills() == []
    assert loader.load_skill("x") is None
    assert loader.get_skill_metadata("x") is None
    assert loader.load_skills_for_context(["x"]) == ""
    assert not (tmp_path / "nothing").exists()  # construction touches nothing


def test_workspace_skill_shadows_builtin(ws, tmp_path):
    builtin = tmp_path / "builtin"
    skill(ws, "git", "workspace git")
    write_skill(builtin, "git", "builtin git")
    write_skill(builtin, "docker", "builtin docker")
    (ws / "skills" / "notes").mkdir()  # no SKILL.md
    (ws / "skills" / "readme.md").write_text("not a skill")
    loader = SkillsLoader(str(ws), str(builtin))
    listed = loader.list_skills(False)
    assert listed == [
        {"name": "git", "path": str(ws / "skills" / "git" / "SKILL.md"), "source": "workspace"},
        {"name": "docker", "path": str(builtin / "docker" / "SKILL.md"), "source": "builtin"},
    ]
    assert list(listed[0]) == ["name", "path", "source"]
    assert loader.load_skill("git") == "workspace git"
    assert loader.load_skill("docker") == "builtin docker"
    assert loader.load_skill("notes") is None
    # No built-in directory given: the built-in skills do not exist.
    assert [s["name"] for s in SkillsLoader(ws).list_skills()] == ["git"]


def test_unreadable_workspace_copy_does_not_fall_back(ws, tmp_path):
    builtin = tmp_path / "builtin"
    skill(ws, "x", b"\xff\xfe not utf-8")
    write_skill(builtin, "x", "builtin x")
    loader = SkillsLoader(ws, builtin)
    assert loader.load_skill("x") is None
    assert [s["source"] for s in loader.list_skills(False)] == ["workspace"]


@pytest.mark.parametrize(
    "line, key, value",
    [
        ("name: plain", "name", "plain"),
        ("quoted: \"'x'\"", "quoted", "x"),  # double quotes go first, then single
        ("quoted: '\"x\"'", "quoted", '"x"'),
        ("time: 10:30", "time", "10:30"),  # only the first colon separates
        ('many: ""x""', "many", "x"),  # every quote at either end
        ("  spaced  :   v  w  ", "spaced", "v  w"),
        ("empty:", "empty", ""),
        ("unicode: \u00a0Grüße 日本\u3000", "unicode", "Grüße 日本"),  # Unicode white space
        ("crlf: value\r", "crlf", "value"),
        ("inner: ' x '", "inner", " x "),  # no trimming after the quotes go
    ],
)
def test_front_matter_values(ws, line, key, value):
    skill(ws, "s", f"---\n{line}\n---\nbody")
    assert SkillsLoader(ws).get_skill_metadata("s") == {key: value}


def test_front_matter_lines_and_duplicates(ws):
    skill(ws, "s", "---\r\nb: 1\r\nno colon here\r\na: 2\r\nb: 3\r\n---\r\nbody")
    # The file starts with "---\r\n", not "---\n": it has no front matter.
    assert SkillsLoader(ws).get_skill_metadata("s") is None
    skill(ws, "s", "---\nb: 1\r\nno colon here\r\na: 2\r\nb: 3\r\n---\r\nbody")
    meta = SkillsLoader(ws).get_skill_metadata("s")
    assert meta == {"b": "3", "a": "2"}
    assert list(meta) == ["b", "a"]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("no front matter", None),
        ("--", None),
        ("---", None),
        ("---\nname: x\n", None),  # never closed
        ("---\n---\nbody", None),  # the opening line's break cannot close it too
        ("---\n\n---\nbody", {}),
        ("---\nname: x\n---", {"name": "x"}),
        ("---\nname: x\n----more\nbody", {"name": "x"}),
    ],
)
def test_front_matter_presence(ws, text, expected):
    skill(ws, "s", text)
    assert SkillsLoader(ws).get_skill_metadata("s") == expected


@pytest.fixture
def bin_dir(tmp_path, monkeypatch):
    d = tmp_path / "bin"
    d.mkdir()
    (d / "tool").write_text("")  # no execute bit: existence is enough
    monkeypatch.setenv("PATH", str(d))
    return d


def meta_skill(ws, name, tovik, extra=""):
    import json

    skill(ws, name, f"---\n{extra}metadata: {json.dumps({'tovik': tovik})}\n---\nbody of {name}\n")


def test_requirement_checks(ws, bin_dir, monkeypatch, tmp_path):
    meta_skill(ws, "ok", {"requires.bins": "tool", "requires.env": "SET_EMPTY"})
    meta_skill(ws, "nobin", {"requires.bins": "tool, no-such-program"})
    meta_skill(ws, "noenv", {"requires.env": "A, ,B"})
    monkeypatch.setenv("SET_EMPTY", "")
    monkeypatch.setenv("A", "1")
    monkeypatch.delenv("B", raising=False)
    loader = SkillsLoader(ws)
    assert sorted(s["name"] for s in loader.list_skills()) == ["ok"]
    assert sorted(s["name"] for s in loader.list_skills(False)) == ["nobin", "noenv", "ok"]
    summary = loader.build_skills_summary()
    assert "    <requires>CLI: no-such-program</requires>" in summary
    assert "    <requires>ENV: B</requires>" in summary
    assert summary.count('available="false"') == 2
    # PATH and the environment are read at each call.
    monkeypatch.setenv("B", "")
    monkeypatch.setenv("PATH", "/nonexistent:" + str(bin_dir))
    assert sorted(s["name"] for s in loader.list_skills()) == ["noenv", "ok"]
    monkeypatch.delenv("PATH")
    assert sorted(s["name"] for s in loader.list_skills()) == ["noenv"]
    # An empty PATH entry is the current directory.
    monkeypatch.setenv("PATH", "/nonexistent::")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "no-such-program").write_text("")
    (tmp_path / "tool").mkdir()  # a directory is not a program
    assert sorted(s["name"] for s in loader.list_skills()) == ["noenv"]
    (tmp_path / "tool").rmdir()
    (tmp_path / "tool").write_text("")
    assert sorted(s["name"] for s in loader.list_skills()) == ["nobin", "noenv", "ok"]


def test_absolute_program_name_and_bad_metadata(ws, bin_dir):
    meta_skill(ws, "abs", {"requires.bins": str(bin_dir / "tool")})
    meta_skill(ws, "absmissing", {"requires.bins": str(bin_dir / "gone")})
    skill(ws, "badjson", "---\nmetadata: {not json\n---\n")
    skill(ws, "notobject", '---\nmetadata: {"tovik": "x", "requires.bins": "gone"}\n---\n')
    meta_skill(ws, "nested", {"requires": {"bins": "gone"}, "requires.env": 5})
    names = sorted(s["name"] for s in SkillsLoader(ws).list_skills())
    assert names == ["abs", "badjson", "nested", "notobject"]


def test_always_skills(ws, bin_dir):
    meta_skill(ws, "meta", {"always": True})
    skill(ws, "front", "---\nalways: true\n---\nfront body")
    skill(ws, "quoted", "---\nalways: \"true\"\n---\n")
    skill(ws, "capital", "---\nalways: True\n---\n")
    meta_skill(ws, "metastring", {"always": "true"})
    meta_skill(ws, "metafalse", {"always": False}, extra="always: true\n")
    meta_skill(ws, "unmet", {"always": True, "requires.bins": "gone"})
    skill(ws, "plain", "no front matter")
    always = SkillsLoader(ws).get_always_skills()
    assert sorted(always) == ["front", "meta", "metafalse", "metastring", "quoted"]
    order = [s["name"] for s in SkillsLoader(ws).list_skills()]
    assert always == [n for n in order if n in always]


def test_summary_exact(ws):
    skill(ws, "solo", "just a body")
    path = ws / "skills" / "solo" / "SKILL.md"
    assert SkillsLoader(str(ws)).build_skills_summary() == (
        "<skills>\n"
        '  <skill available="true">\n'
        "    <name>solo</name>\n"
        "    <description>solo</description>\n"
        f"    <location>{path}</location>\n"
        "  </skill>\n"
        "</skills>"
    )


def test_summary_escaping(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", "")
    ws = tmp_path / "w&<x>"
    skill(ws, "a&b<c>", '---\ndescription: a<b & c > "d" \'e\' end\nmetadata: {"tovik": {"requires.bins": "x<y&z"}}\n---\n')
    path = ws / "skills" / "a&b<c>" / "SKILL.md"
    assert SkillsLoader(ws).build_skills_summary() == (
        "<skills>\n"
        '  <skill available="false">\n'
        "    <name>a&amp;b&lt;c&gt;</name>\n"
        "    <description>a&lt;b &amp; c &gt; \"d\" 'e' end</description>\n"
        f"    <location>{path}</location>\n"
        "    <requires>CLI: x&lt;y&amp;z</requires>\n"
        "  </skill>\n"
        "</skills>"
    )


def test_load_skills_for_context(ws):
    skill(ws, "a", "---\nname: a\n---\n\n  Body of a.\n\n")
    skill(ws, "b", "plain b\n")
    skill(ws, "open", "---\nname: open\n---")  # closing line without a line feed
    skill(ws, "crlf", "---\r\nname: c\r\n---\r\nbody\r\n")
    loader = SkillsLoader(ws)
    assert loader.load_skills_for_context(["a", "missing", "b"]) == (
        "### Skill: a\n\nBody of a.\n\n---\n\n### Skill: b\n\nplain b\n"
    )
    assert loader.load_skills_for_context(["open"]) == "### Skill: open\n\n---\nname: open\n---"
    assert loader.load_skills_for_context(["crlf"]) == "### Skill: crlf\n\n---\r\nname: c\r\n---\r\nbody\r\n"
    assert loader.load_skills_for_context(("a", "a")).count("### Skill: a") == 2
    assert loader.load_skills_for_context([]) == ""
    with pytest.raises(TypeError, match="argument 'skill_names'"):
        loader.load_skills_for_context("a")
    with pytest.raises(TypeError, match="argument 'skill_names'"):
        loader.load_skills_for_context(["a", 1])


def test_unsafe_names_find_nothing(tmp_path):
    ws = tmp_path / "ws"
    outside = tmp_path / "outside"
    # Every unsafe name below would reach a readable SKILL.md if it were joined as given.
    for d in (ws / "skills", ws, tmp_path, outside):
        d.mkdir(parents=True, exist_ok=True)
        (d / "SKILL.md").write_text("---\nalways: true\n---\nsecret")
    loader = SkillsLoader(ws)
    for name in ["", ".", "..", "../outside", "../../outside", str(outside), "a/..", "x\0y"]:
        assert loader.load_skill(name) is None, name
        assert loader.get_skill_metadata(name) is None, name
        assert loader.load_skills_for_context([name]) == "", name
    assert loader.list_skills(False) == []


def test_fifo_skill_file_does_not_block(ws):
    fifo_dir = ws / "skills" / "pipe"
    fifo_dir.mkdir()
    os.mkfifo(fifo_dir / "SKILL.md")
    script = textwrap.dedent(
        f"""
        from tovik_core import SkillsLoader
        l = SkillsLoader({str(ws)!r})
        assert l.load_skill("pipe") is None
        assert [s["name"] for s in l.list_skills(False)] == ["pipe"]
        assert "<name>pipe</name>" in l.build_skills_summary()
        assert l.load_skills_for_context(["pipe"]) == ""
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=20)
    assert out.stdout.strip() == "ok", out.stderr


def test_arguments(ws):
    with pytest.raises(TypeError, match="argument 'workspace'"):
        SkillsLoader(3)
    with pytest.raises(TypeError, match="argument 'builtin_skills_dir'"):
        SkillsLoader(ws, 3)
    loader = SkillsLoader(ws, None)
    with pytest.raises(TypeError, match="argument 'filter_unavailable'"):
        loader.list_skills(1)
    with pytest.raises(TypeError, match="argument 'name'"):
        loader.load_skill(b"x")
    with pytest.raises(TypeError):
        loader.build_skills_summary(1)


@pytest.mark.parametrize("name", ["build_skills_summary", "get_always_skills"])
def test_methods_without_parameters_refuse_arguments(ws, name):
    loader = SkillsLoader(ws)
    with pytest.raises(TypeError, match=rf"^SkillsLoader\.{name}\(\) takes 0 positional "):
        getattr(loader, name)(1)
    with pytest.raises(TypeError, match=rf"^SkillsLoader\.{name}\(\) got an unexpected keyword"):
        getattr(loader, name)(x=1)
