#include "tools/shell/shell_py.hpp"

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/types.hpp"
#include "tools/base/tool_py.hpp"
#include "tools/registry/dispatch_py.hpp"

namespace tovik::tools {
namespace {

PyTypeObject* g_exec = nullptr;

const py::ParamList<2> kNew{"ExecTool.__new__", {"timeout", "working_dir"}, 0};
const py::ParamList<2> kExecute{"ExecTool.execute", {"command", "working_dir"}, 1};

PyObject* exec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&] {
    py::Args<2> a(kNew, args, kwargs);
    ExecConfig config;
    // An explicit None is refused like any other non-integer.
    if (a[0] != nullptr) config.timeout = py::as_u64(a[0], "timeout");
    config.working_dir = py::optional_of(a[1], "working_dir", py::as_string);
    return py::box(type, std::move(config));
  });
}

TOVIK_METHOD(exec_execute, {
  py::Args<2> a(kExecute, args, nargs, kwnames);
  ParamMap params;
  params.emplace("command", py::as_string(a[0], "command"));
  if (a.given(1)) params.emplace("working_dir", py::as_string(a[1], "working_dir"));
  return spawn_tool_call(ToolEntry{ToolKind::Exec, py::unbox<ExecConfig>(self)}, std::move(params));
})

PyMethodDef g_methods[] = {{"execute", TOVIK_FASTCALL(exec_execute), METH_FASTCALL | METH_KEYWORDS,
                            "execute($self, command, working_dir=None)\n--\n\n"},
                           TOVIK_TOOL_TO_SCHEMA(ToolKind::Exec),
                           {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_getset[] = {TOVIK_TOOL_GETSET(ToolKind::Exec),
                          {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

py::Ref make_exec_tool_type() {
  auto spec = py::class_spec<ExecConfig>(
      "ExecTool", "ExecTool(timeout=60, working_dir=None)\n--\n\nTool to execute shell commands.",
      exec_new);
  spec.methods = g_methods;
  spec.getset = g_getset;
  py::Ref t = py::make_class(spec);
  g_exec = reinterpret_cast<PyTypeObject*>(t.get());
  return t;
}

const ExecConfig* exec_config_of(PyObject* o) {
  if (g_exec == nullptr || !py::is_instance(o, g_exec)) return nullptr;
  return &py::unbox<ExecConfig>(o);
}

}  // namespace tovik::tools
