"""ToolRegistry: registration, definitions, dispatch and parameter conversion."""
import asyncio

import pytest

import tovik_core as t


def call(method, *args):
    async def go():
        return await method(*args)
    return asyncio.run(go())


def test_fresh_registry():
    reg = t.ToolRegistry()
    assert len(reg) == 0
    assert reg.tool_names() == [] and reg.get_definitions() == []
    assert repr(reg) == "ToolRegistry(tools=0)"
    assert "read_file" not in reg and not reg.has("read_file")


def test_registration_by_kind_and_generic():
    reg = t.ToolRegistry()
    reg.register_read_file(t.ReadFileTool())
    reg.register_read_file(t.ReadFileTool())
    assert len(reg) == 1 and reg.has("read_file") and "read_file" in reg
    assert reg.register(t.WebSearchTool()) is None
    assert reg.register(t.WebFetchTool()) is None
    assert reg.register(object()) is None
    assert len(reg) == 1
    for tool in (t.WriteFileTool(), t.EditFileTool(), t.ListDirTool(), t.ExecTool()):
        assert reg.register(tool) is None
    assert sorted(reg.tool_names()) == ["edit_file", "exec", "list_dir", "read_file", "write_file"]
    assert repr(reg) == "ToolRegistry(tools=5)"
    # Definitions come in the order of the names, each as the tool's own would be.
    names = reg.tool_names()
    assert [d["function"]["name"] for d in reg.get_definitions()] == names
    assert reg.get_definitions()[names.index("exec")] == t.ExecTool().to_schema_py()
    assert reg.unregister("exec") is None and reg.unregister("never") is None
    assert "exec" not in reg and len(reg) == 4
    assert not reg.has("READ_FILE")


@pytest.mark.parametrize("method,tool", [
    ("register_read_file", t.WriteFileTool()),
    ("register_write_file", t.ReadFileTool()),
    ("register_edit_file", t.ListDirTool()),
    ("register_list_dir", "list_dir"),
    ("register_exec", t.WebSearchTool()),
])
def test_kind_registration_refuses_other_classes(method, tool):
    reg = t.ToolRegistry()
    with pytest.raises(TypeError, match="argument 'tool'"):
        getattr(reg, method)(tool)
    assert len(reg) == 0


@pytest.mark.parametrize("call_it", [
    lambda r: r.has(1), lambda r: r.unregister(None), lambda r: 3 in r,
    lambda r: r.execute(b"exec", {}),
], ids=["has", "unregister", "in", "execute"])
def test_name_must_be_str(call_it):
    with pytest.raises(TypeError, match="argument 'name'"):
        call_it(t.ToolRegistry())


def test_params_errors_raise_at_the_call(tmp_path):
    reg = t.ToolRegistry()
    reg.register_write_file(t.WriteFileTool())
    target = str(tmp_path / "never")
    with pytest.raises(TypeError, match="argument 'params'"):
        reg.execute("write_file", [("path", target)])
    with pytest.raises(TypeError, match="'int'"):
        reg.execute("write_file", {"path": target, 1: "x"})

    class Bad:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        reg.execute("write_file", {"path": target, "content": Bad()})
    assert not (tmp_path / "never").exists()


def test_not_found_and_missing_parameter(tmp_path):
    reg = t.ToolRegistry()
    assert call(reg.execute, "read_file", {}) == "Error: Tool 'read_file' not found"
    reg.register_write_file(t.WriteFileTool())
    assert call(reg.execute, "write_file", {"path": str(tmp_path / "x")}) == (
        "Error: Missing required parameter 'content'")
    assert not (tmp_path / "x").exists()
    assert call(reg.execute, "write_file", {}) == "Error: Missing required parameter 'path'"


def test_dispatch_matches_the_tools_own_execute(tmp_path):
    f = tmp_path / "f.txt"
    f.write_text("contents")
    reg = t.ToolRegistry()
    reg.register(t.ReadFileTool())
    reg.register(t.ListDirTool())
    reg.register(t.EditFileTool())
    for path in (str(f), str(tmp_path / "missing")):
        assert call(reg.execute, "read_file", {"path": path, "extra": 1}) == \
            call(t.ReadFileTool().execute, path)
    assert call(reg.execute, "list_dir", {"path": str(tmp_path)}) == "\U0001F4C4 f.txt"
    assert call(reg.execute, "edit_file", {"path": str(f), "old_text": "con", "new_text": "CON"}) \
        == f"Successfully edited {f}"
    assert f.read_text() == "CONtents"


@pytest.mark.parametrize("value,text", [
    (True, "1"), (False, "0"), (42, "42"), (-7, "-7"), (2.0, "2.0"), (1.5, "1.5"),
    (None, "None"), ([1, "a"], "[1, 'a']"), (2**70, str(2**70)), ("a\ud800b", "a\ufffdb"),
    ("\U0001F600\udfff\u00e9", "\U0001F600\ufffd\u00e9"), ("plain", "plain"),
])
def test_parameter_values_become_text(tmp_path, value, text):
    reg = t.ToolRegistry()
    reg.register_write_file(t.WriteFileTool())
    f = tmp_path / "out.txt"
    result = call(reg.execute, "write_file", {"path": str(f), "content": value})
    assert result.startswith("Successfully wrote")
    assert f.read_text() == text


class bool_:  # noqa: N801 - stands in for NumPy's bool scalar, which is found by name
    __module__ = "numpy"

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value

    def __str__(self):
        return "True" if self.value else "False"


def test_numpy_bool_becomes_true_false(tmp_path):
    reg = t.ToolRegistry()
    reg.register_write_file(t.WriteFileTool())
    f = tmp_path / "out.txt"
    for value, text in ((bool_(True), "true"), (bool_(False), "false")):
        call(reg.execute, "write_file", {"path": str(f), "content": value})
        assert f.read_text() == text


def test_real_numpy_bool_and_lookalikes(tmp_path):
    np = pytest.importorskip("numpy")
    reg = t.ToolRegistry()
    reg.register_write_file(t.WriteFileTool())
    f = tmp_path / "out.txt"
    for value, text in ((np.bool_(True), "true"), (np.bool_(False), "false")):
        call(reg.execute, "write_file", {"path": str(f), "content": value})
        assert f.read_text() == text
    assert t.CronPayload(deliver=np.bool_(True)).deliver is True
    assert t.CronPayload(deliver=bool_(False)).deliver is False

    class Lookalike(bool_):  # named like NumPy's bool, but from another module
        __module__ = "elsewhere"
    Lookalike.__name__ = "bool_"
    call(reg.execute, "write_file", {"path": str(f), "content": Lookalike(True)})
    assert f.read_text() == "True"
    with pytest.raises(TypeError):
        t.CronPayload(deliver=Lookalike(True))


def test_reregistering_exec_replaces_its_configuration(tmp_path):
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    reg = t.ToolRegistry()
    reg.register_exec(t.ExecTool(5, str(tmp_path / "one")))
    reg.register(t.ExecTool(5, str(tmp_path / "two")))
    assert len(reg) == 1
    assert call(reg.execute, "exec", {"command": "pwd"}) == f"{tmp_path / 'two'}\n"
    assert call(reg.execute, "exec", {"command": "pwd", "working_dir": str(tmp_path / "one")}) \
        == f"{tmp_path / 'one'}\n"
    reg.register_exec(t.ExecTool(0))
    assert call(reg.execute, "exec", {"command": "true"}) == (
        "Error: Command timed out after 0 seconds")


def test_registration_during_a_running_call_neither_waits_nor_changes_it(tmp_path):
    reg = t.ToolRegistry()
    reg.register_exec(t.ExecTool(10, str(tmp_path)))

    async def main():
        pending = reg.execute("exec", {"command": "sleep 0.5; pwd"})
        await asyncio.sleep(0.1)
        reg.unregister("exec")  # must not wait for the running command
        reg.register_exec(t.ExecTool(10, "/"))
        assert "exec" in reg
        return await pending

    assert asyncio.run(main()) == f"{tmp_path}\n"


def test_pending_call_outlives_the_registry(tmp_path):
    f = tmp_path / "f"
    f.write_text("kept")

    async def main():
        reg = t.ToolRegistry()
        reg.register_read_file(t.ReadFileTool())
        pending = reg.execute("read_file", {"path": str(f)})
        del reg
        return await pending

    assert asyncio.run(main()) == "kept"


def test_concurrent_calls_and_registration_from_threads(tmp_path):
    import threading

    reg = t.ToolRegistry()
    reg.register_read_file(t.ReadFileTool())
    f = tmp_path / "f"
    f.write_text("x")
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            reg.register_list_dir(t.ListDirTool())
            reg.unregister("list_dir")
            len(reg), reg.tool_names()

    thread = threading.Thread(target=churn)
    thread.start()

    async def main():
        return await asyncio.gather(*(reg.execute("read_file", {"path": str(f)})
                                      for _ in range(300)))

    try:
        assert asyncio.run(main()) == ["x"] * 300
    finally:
        stop.set()
        thread.join()
