// Module entry: creates `tovik_core` and registers its classes, then its functions, in a
// fixed order. `__all__` receives each name as it is registered. Nothing else happens at
// import: no thread starts and no file is read.
#include <Python.h>

#include "bus/bus_py.hpp"
#include "context/context_py.hpp"
#include "cron/job_py.hpp"
#include "cron/service_py.hpp"
#include "heartbeat/heartbeat_py.hpp"
#include "memory/memory_py.hpp"
#include "messages/messages_py.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "router/router_py.hpp"
#include "session/session_py.hpp"
#include "skills/skills_py.hpp"
#include "tools/base/web_tools_py.hpp"
#include "tools/filesystem/filesystem_py.hpp"
#include "tools/registry/registry_py.hpp"
#include "tools/shell/shell_py.hpp"

namespace {

using tovik::py::Ref;

bool g_initialised = false;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "tovik_core",
    "The native implementation of the tovik core modules.",
    // Not -1: a re-import after removal from sys.modules then calls the init function
    // again (instead of copying the first module), which refuses it.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void add(PyObject* module, PyObject* all, const char* name, Ref object) {
  tovik::py::check(object.get());
  Ref n = Ref::steal(tovik::py::check(PyUnicode_FromString(name)));
  if (PyList_Append(all, n.get()) < 0) throw tovik::py::ErrorAlreadySet{};
  if (PyModule_AddObjectRef(module, name, object.get()) < 0) throw tovik::py::ErrorAlreadySet{};
}

using TypeMaker = Ref (*)();
struct ClassEntry {
  const char* name;
  TypeMaker make;
};

// Registration order of the classes; later subsystems take their places in this list.
const ClassEntry kClasses[] = {
    {"InboundMessage", tovik::messages::make_inbound_message_type},
    {"OutboundMessage", tovik::messages::make_outbound_message_type},
    {"MessageBus", tovik::bus::make_message_bus_type},
    {"ToolRegistry", tovik::tools::make_tool_registry_type},
    {"ReadFileTool", tovik::tools::make_read_file_tool_type},
    {"WriteFileTool", tovik::tools::make_write_file_tool_type},
    {"EditFileTool", tovik::tools::make_edit_file_tool_type},
    {"ListDirTool", tovik::tools::make_list_dir_tool_type},
    {"ExecTool", tovik::tools::make_exec_tool_type},
    {"WebSearchTool", tovik::tools::make_web_search_tool_type},
    {"WebFetchTool", tovik::tools::make_web_fetch_tool_type},
    {"Session", tovik::session::make_session_type},
    {"SessionManager", tovik::session::make_session_manager_type},
    {"MemoryStore", tovik::memory::make_memory_store_type},
    {"SkillsLoader", tovik::skills::make_skills_loader_type},
    {"ContextBuilder", tovik::context::make_context_builder_type},
    {"HeartbeatService", tovik::heartbeat::make_heartbeat_service_type},
    {"CronService", tovik::cron::make_cron_service_type},
    {"CronJob", tovik::cron::make_cron_job_type},
    {"CronSchedule", tovik::cron::make_cron_schedule_type},
    {"CronPayload", tovik::cron::make_cron_payload_type},
    {"CronJobState", tovik::cron::make_cron_job_state_type},
};

PyObject* init_module() {
  if (g_initialised) {
    PyErr_SetString(PyExc_ImportError, "tovik_core can only be initialised once per process");
    return nullptr;
  }
  return tovik::py::guarded([]() -> PyObject* {
    Ref module = Ref::steal(tovik::py::check(PyModule_Create(&g_module_def)));
    if (!tovik::py::init_panic_types(module.get())) throw tovik::py::ErrorAlreadySet{};
    Ref all = Ref::steal(tovik::py::check(PyList_New(0)));
    if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) {
      throw tovik::py::ErrorAlreadySet{};
    }
    for (const ClassEntry& c : kClasses) add(module.get(), all.get(), c.name, c.make());
    // The router functions come after every class, in the order of their table.
    Ref module_name = Ref::steal(tovik::py::check(PyModule_GetNameObject(module.get())));
    for (PyMethodDef* def = tovik::router::function_defs(); def->ml_name != nullptr; ++def) {
      add(module.get(), all.get(), def->ml_name,
          Ref::steal(PyCFunction_NewEx(def, nullptr, module_name.get())));
    }
    g_initialised = true;
    return module.release();
  });
}

}  // namespace

PyMODINIT_FUNC PyInit_tovik_core() {
  return init_module();
}
