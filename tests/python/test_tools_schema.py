"""Tool names, descriptions, parameter schemas and function definitions."""
import inspect

import pytest

import tovik_core as t

# class, name, required, {property: [member keys in order]}
SCHEMAS = [
    (t.ReadFileTool, "read_file", ["path"], {"path": ["description", "type"]}),
    (t.WriteFileTool, "write_file", ["path", "content"],
     {"content": ["description", "type"], "path": ["description", "type"]}),
    (t.EditFileTool, "edit_file", ["path", "old_text", "new_text"],
     {"new_text": ["description", "type"], "old_text": ["description", "type"],
      "path": ["description", "type"]}),
    (t.ListDirTool, "list_dir", ["path"], {"path": ["description", "type"]}),
    (t.ExecTool, "exec", ["command"],
     {"command": ["description", "type"], "working_dir": ["description", "type"]}),
    (t.WebFetchTool, "web_fetch", ["url"],
     {"extractMode": ["default", "enum", "type"], "maxChars": ["minimum", "type"],
      "url": ["description", "type"]}),
    (t.WebSearchTool, "web_search", ["query"],
     {"count": ["description", "maximum", "minimum", "type"], "query": ["description", "type"]}),
]


@pytest.mark.parametrize("cls,name,required,props", SCHEMAS, ids=[s[1] for s in SCHEMAS])
def test_schema_layout(cls, name, required, props):
    tool = cls()
    assert tool.name == name
    params = tool.parameters
    assert set(params) == {"type", "properties", "required"}
    assert params["type"] == "object"
    assert params["required"] == required
    assert list(params["properties"]) == list(props)
    for prop, keys in props.items():
        assert list(params["properties"][prop]) == keys

    definition = tool.to_schema_py()
    assert list(definition) == ["type", "function"]
    assert definition["type"] == "function"
    assert list(definition["function"]) == ["name", "description", "parameters"]
    assert definition["function"]["name"] == name
    assert definition["function"]["description"] == tool.description
    assert definition["function"]["parameters"] == params


def test_read_file_definition_exactly():
    assert t.ReadFileTool().to_schema_py() == {
        "type": "function",
        "function": {
            "name": "read_file",
            "description": "Read the contents of a file at the given path.",
            "parameters": {
                "type": "object",
                "properties": {"path": {"type": "string", "description": "The file path to read"}},
                "required": ["path"],
            },
        },
    }


def test_exact_values_of_the_web_schemas():
    fetch = t.WebFetchTool().parameters["properties"]
    assert fetch["extractMode"] == {"default": "markdown", "enum": ["markdown", "text"],
                                    "type": "string"}
    assert type(fetch["maxChars"]["minimum"]) is int and fetch["maxChars"]["minimum"] == 100
    count = t.WebSearchTool().parameters["properties"]["count"]
    assert count == {"description": "Results (1-10)", "maximum": 10, "minimum": 1,
                     "type": "integer"}
    assert type(count["minimum"]) is int and type(count["maximum"]) is int
    assert t.WebFetchTool().description == (
        "Fetch URL and extract readable content (HTML \u2192 markdown/text).")


def test_parameters_is_a_fresh_dict_each_read():
    tool = t.ExecTool()
    first, second = tool.parameters, tool.parameters
    assert first == second and first is not second
    first["properties"]["command"]["type"] = "changed"
    first["required"].append("x")
    assert tool.parameters == second
    d1, d2 = tool.to_schema_py(), tool.to_schema_py()
    assert d1 == d2 and d1["function"] is not d2["function"]


def test_registry_definitions_are_fresh_and_match_the_tools():
    reg = t.ToolRegistry()
    tools = [t.ReadFileTool(), t.WriteFileTool(), t.EditFileTool(), t.ListDirTool(), t.ExecTool()]
    for tool in tools:
        reg.register(tool)
    first, second = reg.get_definitions(), reg.get_definitions()
    assert first == second
    by_name = {d["function"]["name"]: d for d in first}
    for tool in tools:
        assert by_name[tool.name] == tool.to_schema_py()
        assert list(by_name[tool.name]["function"]["parameters"]["properties"]) == \
            list(tool.parameters["properties"])
    for a, b in zip(first, second):
        assert a["function"]["parameters"] is not b["function"]["parameters"]
        a["function"]["parameters"]["required"].append("x")
    assert reg.get_definitions() == second


def test_exec_definition_does_not_depend_on_configuration():
    assert t.ExecTool(5, "/tmp").to_schema_py() == t.ExecTool().to_schema_py()


@pytest.mark.parametrize("cls,signature", [
    (t.ReadFileTool, "(path)"),
    (t.WriteFileTool, "(path, content)"),
    (t.EditFileTool, "(path, old_text, new_text)"),
    (t.ListDirTool, "(path)"),
    (t.ExecTool, "(command, working_dir=None)"),
])
def test_execute_signatures(cls, signature):
    assert str(inspect.signature(cls().execute)) == signature
    assert str(inspect.signature(cls().to_schema_py)) == "()"
    assert not cls.execute.__doc__ and not cls.to_schema_py.__doc__


def test_web_tools_execute_signatures():
    fetch, search = t.WebFetchTool(), t.WebSearchTool()
    assert str(inspect.signature(fetch.execute)) == "(url, extractMode='markdown', maxChars=None)"
    assert str(inspect.signature(search.execute)) == "(query, count=None)"
    assert not t.WebFetchTool.execute.__doc__ and not t.WebSearchTool.execute.__doc__
    assert str(inspect.signature(t.WebSearchTool)) == "(api_key=None, max_results=5)"
    assert str(inspect.signature(t.WebFetchTool)) == "(max_chars=50000)"


@pytest.mark.parametrize("call,exc", [
    (lambda: t.ExecTool(timeout=None), TypeError),
    (lambda: t.ExecTool(timeout=1.5), TypeError),
    (lambda: t.ExecTool(timeout=-1), OverflowError),
    (lambda: t.ExecTool(timeout=2**64), OverflowError),
    (lambda: t.ExecTool(working_dir=3), TypeError),
    (lambda: t.WebFetchTool(max_chars=-1), OverflowError),
    (lambda: t.WebSearchTool(api_key=b"k"), TypeError),
    (lambda: t.WebSearchTool(max_results="5"), TypeError),
    (lambda: t.ReadFileTool(1), TypeError),
])
def test_constructor_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_constructors_accept_their_arguments():
    t.ExecTool(True, None)
    t.ExecTool(timeout=2**64 - 1, working_dir="~/x")
    t.WebSearchTool(api_key="", max_results=0)
    t.WebFetchTool(0)
