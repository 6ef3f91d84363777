// Python class MemoryStore over the plain C++ memory core (memory/notes.hpp, memory/index.hpp).
//
// Every member runs to completion on the caller's thread. The writers release the interpreter
// lock around their file work (which touches no Python object) and take it back before
// building results. The boxed value holds only paths fixed at construction, so no borrow flag
// is needed and concurrent calls from several threads are safe.
#include "memory/memory_py.hpp"

#include <optional>

#include "memory/index.hpp"
#include "memory/notes.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/types.hpp"

namespace tovik::memory {
namespace {

using py::Ref;

MemoryNotes& notes(PyObject* self) {
  return py::unbox<MemoryNotes>(self);
}

void raise_on_failure(const std::optional<Failure>& failure) {
  if (!failure) return;
  if (failure->kind == Failure::Kind::Value) py::raise(PyExc_ValueError, failure->message);
  py::raise_os_error(failure->message);
}

const py::ParamList<1> kNewParams{"MemoryStore.__new__", {"workspace"}, 1};

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    py::Args<1> a(kNewParams, args, kwargs);
    std::string workspace = py::as_path(a[0], "workspace");
    std::optional<MemoryNotes> opened;
    raise_on_failure(MemoryNotes::open(std::move(workspace), opened));
    return py::box(type, std::move(*opened));
  });
}

TOVIK_METHOD(get_today_file, {
  py::parse_no_args("MemoryStore.get_today_file", nargs, kwnames);
  (void)args;
  return py::str_lossy(notes(self).today_file()).release();
})

TOVIK_METHOD(read_today, {
  py::parse_no_args("MemoryStore.read_today", nargs, kwnames);
  (void)args;
  return py::str(notes(self).read_today()).release();
})

const py::ParamList<1> kAppendParams{"MemoryStore.append_today", {"content"}, 1};
TOVIK_METHOD(append_today, {
  py::Args<1> a(kAppendParams, args, nargs, kwnames);
  const std::string_view content = py::as_str_view(a[0], "content");
  // The whole read-lock-replace runs without the GIL: a busy disk never freezes the host,
  // and no thread waits for the directory lock while holding the GIL.
  const MemoryNotes& store = notes(self);
  raise_on_failure(py::without_gil([&] { return store.append_today(content); }));
  return py::none().release();
})

TOVIK_METHOD(read_long_term, {
  py::parse_no_args("MemoryStore.read_long_term", nargs, kwnames);
  (void)args;
  return py::str(notes(self).read_long_term()).release();
})

const py::ParamList<1> kWriteParams{"MemoryStore.write_long_term", {"content"}, 1};
TOVIK_METHOD(write_long_term, {
  py::Args<1> a(kWriteParams, args, nargs, kwnames);
  const std::string_view content = py::as_str_view(a[0], "content");
  const MemoryNotes& store = notes(self);
  raise_on_failure(py::without_gil([&] { return store.write_long_term(content); }));
  return py::none().release();
})

const py::ParamList<1> kRecentParams{"MemoryStore.get_recent_memories", {"days"}, 0};
TOVIK_METHOD(get_recent_memories, {
  py::Args<1> a(kRecentParams, args, nargs, kwnames);
  const int64_t days = a[0] != nullptr ? py::as_i64(a[0], "days") : 7;
  return py::str(notes(self).get_recent_memories(days)).release();
})

TOVIK_METHOD(list_memory_files, {
  py::parse_no_args("MemoryStore.list_memory_files", nargs, kwnames);
  (void)args;
  const std::vector<std::string> paths = notes(self).list_memory_files();
  Ref list = Ref::steal(py::check(PyList_New(Py_ssize_t(paths.size()))));
  for (size_t i = 0; i < paths.size(); ++i) {
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), py::str_lossy(paths[i]).release());
  }
  return list.release();
})

TOVIK_METHOD(get_memory_context, {
  py::parse_no_args("MemoryStore.get_memory_context", nargs, kwnames);
  (void)args;
  return py::str(notes(self).get_memory_context()).release();
})

TOVIK_METHOD(build_index, {
  py::parse_no_args("MemoryStore.build_index", nargs, kwnames);
  (void)args;
  uint64_t count = 0;
  // Reading the notes, embedding and the durable replace touch no Python object.
  const MemoryNotes& store = notes(self);
  raise_on_failure(py::without_gil([&] { return memory::build_index(store, count); }));
  return py::uinteger(count).release();
})

const py::ParamList<3> kSearchParams{
    "MemoryStore.search", {"query", "max_results", "min_score"}, 1};
TOVIK_METHOD(search, {
  py::Args<3> a(kSearchParams, args, nargs, kwnames);
  const std::string_view query = py::as_str_view(a[0], "query");
  const uint64_t max_results = a[1] != nullptr ? py::as_u64(a[1], "max_results") : 5;
  const float min_score =
      a[2] != nullptr ? static_cast<float>(py::as_double(a[2], "min_score")) : 0.0f;
  std::vector<SearchHit> hits;
  raise_on_failure(memory::search(notes(self), query, max_results, min_score, hits));
  Ref list = Ref::steal(py::check(PyList_New(Py_ssize_t(hits.size()))));
  for (size_t i = 0; i < hits.size(); ++i) {
    Ref d = Ref::steal(py::check(PyDict_New()));
    const std::pair<const char*, Ref> fields[] = {
        {"path", py::str(hits[i].path)},
        {"snippet", py::str(hits[i].snippet)},
        {"score", py::floating(hits[i].score)},
    };
    for (const auto& [name, value] : fields) {
      if (PyDict_SetItemString(d.get(), name, value.get()) < 0) throw py::ErrorAlreadySet{};
    }
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), d.release());
  }
  return list.release();
})

PyObject* get_workspace(PyObject* self, void*) {
  return py::guarded([&] { return py::str_lossy(notes(self).workspace()).release(); });
}
PyObject* get_memory_dir(PyObject* self, void*) {
  return py::guarded([&] { return py::str_lossy(notes(self).memory_dir()).release(); });
}
PyObject* get_memory_file(PyObject* self, void*) {
  return py::guarded([&] { return py::str_lossy(notes(self).memory_file()).release(); });
}

#define TOVIK_MEMORY_METHOD(name, doc) \
  { #name, TOVIK_FASTCALL(name), METH_FASTCALL | METH_KEYWORDS, doc }

PyMethodDef g_methods[] = {
    TOVIK_MEMORY_METHOD(get_today_file,
                        "get_today_file($self)\n--\n\nGet path to today's memory file."),
    TOVIK_MEMORY_METHOD(read_today, "read_today($self)\n--\n\nRead today's memory notes."),
    TOVIK_MEMORY_METHOD(append_today,
                        "append_today($self, content)\n--\n\nAppend content to "
                        "today's memory notes."),
    TOVIK_MEMORY_METHOD(read_long_term,
                        "read_long_term($self)\n--\n\nRead long-term memory (MEMORY.md)."),
    TOVIK_MEMORY_METHOD(write_long_term,
                        "write_long_term($self, content)\n--\n\nWrite to "
                        "long-term memory (MEMORY.md)."),
    TOVIK_MEMORY_METHOD(get_recent_memories,
                        "get_recent_memories($self, days=7)\n--\n\nGet "
                        "memories from the last N days."),
    TOVIK_MEMORY_METHOD(list_memory_files,
                        "list_memory_files($self)\n--\n\nList all memory "
                        "files sorted by date (newest first)."),
    TOVIK_MEMORY_METHOD(get_memory_context,
                        "get_memory_context($self)\n--\n\nGet memory context for the agent."),
    TOVIK_MEMORY_METHOD(build_index,
                        "build_index($self)\n--\n\nBuild a simple, local vector index for all "
                        "markdown memory files.\nThis uses a deterministic local embedding "
                        "(SHA256-based) so no external API is required."),
    TOVIK_MEMORY_METHOD(search,
                        "search($self, query, max_results=5, min_score=0.0)\n--\n\n"
                        "Search the local index for semantically similar chunks to "
                        "`query`.\nReturns a list of dict-like tuples: (path, snippet, "
                        "score)"),
    {nullptr, nullptr, 0, nullptr}};

#undef TOVIK_MEMORY_METHOD

PyGetSetDef g_getset[] = {
    {"workspace", get_workspace, nullptr, const_cast<char*>("Get the workspace path."), nullptr},
    {"memory_dir", get_memory_dir, nullptr, const_cast<char*>("Get the memory directory path."),
     nullptr},
    {"memory_file", get_memory_file, nullptr, const_cast<char*>("Get the memory file path."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

Ref make_memory_store_type() {
  auto spec = py::class_spec<MemoryNotes>(
      "MemoryStore",
      "MemoryStore(workspace)\n--\n\nMemory system for the agent.\n\nSupports daily notes "
      "(memory/YYYY-MM-DD.md) and long-term memory (MEMORY.md).",
      store_new);
  spec.methods = g_methods;
  spec.getset = g_getset;
  return py::make_class(spec);
}

}  // namespace tovik::memory
