"""The typed stubs (stubs/tovik_core.pyi) against the built module, and the examples under
mypy --strict with them."""
import ast
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tovik_core

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "stubs" / "tovik_core.pyi"
ALLOWLIST = ROOT / "stubs" / "stubtest-allowlist.txt"

pytest.importorskip("mypy", reason="mypy comes with scripts/requirements-dev.txt")


def module_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(tovik_core.__file__)
    return env


def run_tool(args, tmp_path, timeout=300):
    """Runs a tool from the repository root with the built module importable."""
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, env=module_env(),
                          capture_output=True, text=True, timeout=timeout)


def test_stubtest_finds_the_stubs_and_the_module_agree(tmp_path):
    args = ["mypy.stubtest", "tovik_core", "--mypy-config-file", "pyproject.toml"]
    if ALLOWLIST.exists():
        args += ["--allowlist", str(ALLOWLIST)]
    proc = run_tool(args, tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_examples_pass_mypy_strict(tmp_path):
    proc = run_tool(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "examples"],
                    tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# What a host writes, with the types the checker must infer; and misuses it must refuse.
TYPED_HOST = """
    import asyncio
    from typing import Any
    from typing_extensions import assert_type
    import tovik_core as t

    async def turn(bus: t.MessageBus, ws: str) -> None:
        msg = await bus.consume_inbound()
        assert_type(msg, t.InboundMessage)
        session = t.SessionManager(ws).get_or_create(msg.session_key)
        ctx = t.ContextBuilder(ws)
        messages = ctx.build_messages(session.get_history(), msg.content, media=msg.media)
        assert_type(messages, list[dict[str, Any]])
        registry = t.ToolRegistry()
        registry.register_read_file(t.ReadFileTool())
        assert_type(await registry.execute("read_file", {"path": "x"}), str)
        assert_type(await t.WebFetchTool().execute("http://127.0.0.1/", maxChars=100), str)
        assert_type(registry.execute("list_dir", {}), asyncio.Future[str])
        jobs = await t.CronService(ws).list_jobs()
        assert_type(jobs, list[t.CronJob])
        assert_type(jobs[0].state.last_status, str | None)
        assert_type(await t.HeartbeatService(ws).trigger_now(), str | None)
        msg.media = ("a.png",)
        await bus.publish_outbound(t.OutboundMessage(msg.channel, msg.chat_id, "hi"))
"""

MISUSES = [
    ("bus.publish_inbound(t.OutboundMessage('c', 'c', 'x'))", "arg-type"),
    ("t.InboundMessage('c', 's', 'c', 'x').session_key = 'k'", "misc"),
    ("t.CronJob('i', 'n').schedule = t.CronSchedule('every')", "misc"),
    ("class Mine(t.MessageBus): pass", "misc"),
    ("t.ExecTool(timeout=1.5)", "arg-type"),
    ("t.Session('k').add_message('user')", "call-arg"),
]


def check_source(tmp_path, source):
    path = tmp_path / "host.py"
    path.write_text(textwrap.dedent(source))
    return run_tool(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(path)],
                    tmp_path)


def test_stubs_give_a_host_the_types_it_expects(tmp_path):
    proc = check_source(tmp_path, TYPED_HOST)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stubs_refuse_misuse(tmp_path):
    body = "\n".join(f"    {line}  # {code}" for line, code in MISUSES)
    source = "import tovik_core as t\n\ndef misuse(bus: t.MessageBus) -> None:\n" + body + "\n"
    proc = check_source(tmp_path, source)
    flagged = {int(line.split(":")[1]) for line in proc.stdout.splitlines() if ": error:" in line}
    missed = [line for i, (line, _) in enumerate(MISUSES, start=4) if i not in flagged]
    assert missed == [], proc.stdout


def stub_tree():
    return ast.parse(STUB.read_text())


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


def decorator_names(func):
    names = []
    for dec in func.decorator_list:
        names.append(ast.unparse(dec))
    return names


def stub_properties(cls_node):
    """{name: writable} for the properties a stub class declares."""
    props = {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            decs = decorator_names(node)
            if "property" in decs:
                props.setdefault(node.name, False)
            if f"{node.name}.setter" in decs:
                props[node.name] = True
    return props


def test_stub_names_are_the_module_names():
    tree = stub_tree()
    declared = [n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))]
    assert declared == tovik_core.__all__
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            assert "final" in decorator_names(node), node.name


def stub_docstrings():
    """{qualified name: docstring} for every documented class, function, method, property."""
    docs = {}
    for node in stub_tree().body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and ast.get_docstring(node):
            docs[node.name] = ast.get_docstring(node)
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and ast.get_docstring(member):
                    docs.setdefault(f"{node.name}.{member.name}", ast.get_docstring(member))
    return docs


def test_stub_docstrings_match_the_module_where_it_has_one():
    docs = stub_docstrings()
    checked = 0
    for qualname, stub_doc in docs.items():
        obj = tovik_core
        for part in qualname.split("."):
            obj = getattr(obj, part)
        runtime_doc = obj.__doc__
        if isinstance(obj, type) or runtime_doc is None:
            # A class's __doc__ at run time is its docstring; members without one at run time
            # are documented in the stubs only.
            runtime_doc = runtime_doc if isinstance(obj, type) else None
        if runtime_doc is None:
            continue
        assert stub_doc == runtime_doc.strip(), qualname
        checked += 1
    assert checked > 100
    # Every public member is documented in the stubs.
    for name in tovik_core.__all__:
        obj = getattr(tovik_core, name)
        assert name in docs
        if isinstance(obj, type):
            for member in vars(obj):
                if not member.startswith("_"):
                    assert f"{name}.{member}" in docs, f"{name}.{member}"


# One instance of each class, to find out which properties accept assignment.
def instances(tmp_path):
    ws = str(tmp_path)
    return {
        "InboundMessage": tovik_core.InboundMessage("c", "s", "chat", "x"),
        "OutboundMessage": tovik_core.OutboundMessage("c", "chat", "x"),
        "Session": tovik_core.Session("k"),
        "SessionManager": tovik_core.SessionManager(ws),
        "MemoryStore": tovik_core.MemoryStore(ws),
        "SkillsLoader": tovik_core.SkillsLoader(ws),
        "ContextBuilder": tovik_core.ContextBuilder(ws),
        "HeartbeatService": tovik_core.HeartbeatService(ws),
        "CronService": tovik_core.CronService(os.path.join(ws, "jobs.json")),
        "CronJob": tovik_core.CronJob("id", "name"),
        "CronSchedule": tovik_core.CronSchedule("every"),
    }


def test_stub_properties_are_read_only_exactly_where_the_module_is(tmp_path):
    made = instances(tmp_path)
    for name, cls_node in stub_classes().items():
        cls = getattr(tovik_core, name)
        obj = made[name] if name in made else cls()
        runtime_props = {k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"
                         and not k.startswith("__")}
        declared = stub_properties(cls_node)
        assert set(declared) == runtime_props, name
        for prop, writable in declared.items():
            try:
                setattr(obj, prop, getattr(obj, prop))
                runtime_writable = True
            except AttributeError:
                runtime_writable = False
            assert writable == runtime_writable, f"{name}.{prop}"


def test_reference_builds_with_every_name_and_the_guide(tmp_path):
    pytest.importorskip("pdoc", reason="pdoc comes with scripts/requirements-dev.txt")
    out = tmp_path / "docs"
    proc = run_tool(["docs.build", str(out)], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    page = (out / "tovik_core.html").read_text()
    for name in tovik_core.__all__:
        assert f'id="{name}"' in page, name
    # Constructors show their typed signature; futures show the name a user imports.
    text = re.sub(r"<[^>]+>|\s+", "", page)
    assert "InboundMessage(channel:str,sender_id:str" in text
    assert "_asyncio" not in page
    assert "A typical turn" in (out / "guide.html").read_text()


def readme_example():
    text = (ROOT / "README.md").read_text()
    section = text.split("## A turn in thirty lines", 1)[1]
    return section.split("```python\n", 1)[1].split("```", 1)[0]


def test_readme_example_runs_and_passes_mypy_strict(tmp_path, temp_home):
    source = readme_example()
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path, env=module_env())
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("[") and "memory" in proc.stdout
    assert (temp_home / ".tovik" / "sessions" / "cli_chat1.jsonl").exists()
    proc = check_source(tmp_path, source)
    assert proc.returncode == 0, proc.stdout + proc.stderr
