/*
 * Exposes the shell tool to Python as class ExecTool, whose instances box an ExecConfig.
 * Construction reads the timeout and default working directory, and `execute` packs its arguments
 * into a ParamMap and spawns the call with an entry built from the boxed configuration.
 * `make_exec_tool_type` builds the class and announces it along with `exec_entry`, the function
 * that turns an instance into a ToolEntry.
 */
#include "tools/shell/shell_py.hpp"

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/types.hpp"
#include "tools/base/tool_py.hpp"
#include "tools/dispatch/dispatch_py.hpp"
#include "tools/shell/exec.hpp"

namespace tovik::tools {
namespace {

using py::Ref;

// The trailing count is the number of required parameters: none for construction, so timeout keeps
// its default of 60.
const py::ParamList<2> kNew{"ExecTool.__new__", {"timeout", "working_dir"}, 0};
// Only `command` is required; `working_dir` may be omitted.
const py::ParamList<2> kExecute{"ExecTool.execute", {"command", "working_dir"}, 1};

Ref exec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<2> a(kNew, args, kwargs);
  ExecConfig config;
  // An explicit None is refused like any other non-integer.
  if (a[0] != nullptr) config.timeout = py::as_u64(a[0], "timeout");
  config.working_dir = py::optional_of(a[1], "working_dir", py::as_string);
  return Ref::steal(py::box(type, std::move(config)));
}

ToolEntry exec_entry(PyObject* tool) {
  // Each call builds a fresh entry from the configuration boxed in the instance.
  return ToolEntry{ToolKind::Exec, py::unbox<ExecConfig>(tool)};
}

Ref exec_execute(PyObject* self, py::Call call) {
  py::Args<2> a(kExecute, call);
  ParamMap params;
  params.emplace("command", py::as_string(a[0], "command"));
  // An omitted working_dir adds no key, so the command runs in the configured directory, or in the
  // inherited one when none is configured.
  if (a.given(1)) params.emplace("working_dir", py::as_string(a[1], "working_dir"));
  return spawn_tool_call(exec_entry(self), std::move(params));
}

PyMethodDef g_methods[] = {
    py::method<exec_execute>("execute", "execute($self, command, working_dir=None)\n--\n\n"),
    TOVIK_TOOL_TO_SCHEMA(ToolKind::Exec), py::kEndMethods};

PyGetSetDef g_getset[] = {TOVIK_TOOL_GETSET(ToolKind::Exec), py::kEndProperties};

}  // namespace

Ref make_exec_tool_type() {
  auto spec = py::class_spec<ExecConfig>(
      "ExecTool", "ExecTool(timeout=60, working_dir=None)\n--\n\nTool to execute shell commands.",
      &py::new_entry<exec_new>);
  spec.methods = g_methods;
  spec.getset = g_getset;
  Ref t = py::make_class(spec);
  // Announcing the type together with `exec_entry` gives other code the way to turn an ExecTool
  // instance into a ToolEntry.
  announce_tool_class(ToolKind::Exec, reinterpret_cast<PyTypeObject*>(t.get()), &exec_entry);
  return t;
}

}  // namespace tovik::tools
