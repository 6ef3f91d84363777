// Python class MemoryStore over the plain C++ memory core (memory/notes.hpp, memory/index.hpp).
//
// Every member runs to completion on the caller's thread. The writers release the interpreter
// lock around their file work (which touches no Python object) and take it back before
// building results. The boxed value holds only paths fixed at construction, so no borrow flag
// is needed and concurrent calls from several threads are safe.
#include "memory/memory_py.hpp"

#include "memory/index.hpp"
#include "memory/notes.hpp"
#include "py/args.hpp"
#include "py/containers.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/gil.hpp"
#include "py/members.hpp"
#include "py/types.hpp"
#include "py/unwrap.hpp"

namespace tovik::memory {
namespace {

using py::Ref;

// The box holds the MemoryNotes itself, whose paths are computed once from the workspace.
MemoryNotes& notes(PyObject* self) {
  return py::unbox<MemoryNotes>(self);
}

const py::ParamList<1> kNewParams{"MemoryStore.__new__", {"workspace"}, 1};

// MemoryNotes::open creates workspace/memory with all its parents. If that fails, unwrap turns the
// OS error into a Python exception and no object is made.
Ref store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<1> a(kNewParams, args, kwargs);
  std::string workspace = py::as_path(a[0], "workspace");
  return Ref::steal(py::box(type, py::unwrap(MemoryNotes::open(std::move(workspace)))));
}

const py::ParamList<1> kAppendParams{"MemoryStore.append_today", {"content"}, 1};
// The first append of the day writes "# <date>", a blank line and then the content. Each later
// append adds a newline and the content to the existing text. For example, "a" and then "b" give
// "# <date>\n\na\nb". The note is replaced whole each time, under an flock on the memory
// directory.
Ref append_today(PyObject* self, py::Call call) {
  py::Args<1> a(kAppendParams, call);
  const std::string_view content = py::as_str_view(a[0], "content");
  // The whole read-lock-replace runs without the GIL: a busy disk never freezes the host,
  // and no thread waits for the directory lock while holding the GIL.
  const MemoryNotes& store = notes(self);
  // Any error is raised only after without_gil has returned, once the interpreter lock is held
  // again.
  py::unwrap(py::without_gil([&] { return store.append_today(content); }));
  return py::none();
}

const py::ParamList<1> kWriteParams{"MemoryStore.write_long_term", {"content"}, 1};
Ref write_long_term(PyObject* self, py::Call call) {
  py::Args<1> a(kWriteParams, call);
  const std::string_view content = py::as_str_view(a[0], "content");
  const MemoryNotes& store = notes(self);
  // Replaces MEMORY.md whole with content rather than appending, again without the interpreter
  // lock.
  py::unwrap(py::without_gil([&] { return store.write_long_term(content); }));
  return py::none();
}

const py::ParamList<1> kRecentParams{"MemoryStore.get_recent_memories", {"days"}, 0};
Ref get_recent_memories(PyObject* self, py::Call call) {
  py::Args<1> a(kRecentParams, call);
  // Defaults to 7 days, and days <= 0 yields an empty string. Notes come newest first, joined by
  // "\n\n---\n\n", and the whole call keeps the interpreter lock.
  const int64_t days = a[0] != nullptr ? py::as_i64(a[0], "days") : 7;
  return py::str(notes(self).get_recent_memories(days));
}

Ref list_memory_files(PyObject* self, py::Call call) {
  py::parse_no_args("MemoryStore.list_memory_files", call);
  // Only names shaped like YYYY-MM-DD.md are kept, sorted descending as strings and returned as
  // full paths. A directory that cannot be listed gives [].
  return py::list_of(notes(self).list_memory_files(), py::str_lossy);
}

Ref build_index(PyObject* self, py::Call call) {
  py::parse_no_args("MemoryStore.build_index", call);
  // Reading the notes, embedding and the durable replace touch no Python object.
  const MemoryNotes& store = notes(self);
  // The environment is read here, with the lock held, before it is released. OPENAI_API_KEY comes
  // first and OPENROUTER_API_KEY second; with neither set, every chunk gets the 64-component local
  // vector.
  const memory::EmbeddingSource source = memory::embedding_source_from_environment();
  // The result is the number of chunks written. For example, a 1500-byte note gives two chunks,
  // [0,800) and [700,1500), which overlap by 100 bytes.
  return py::uinteger(
      py::unwrap(py::without_gil([&] { return memory::build_index(store, source); })));
}

const py::ParamList<3> kSearchParams{
    "MemoryStore.search", {"query", "max_results", "min_score"}, 1};
Ref search(PyObject* self, py::Call call) {
  py::Args<3> a(kSearchParams, call);
  const std::string_view query = py::as_str_view(a[0], "query");
  // Defaults to 5 results and a score floor of 0.0, with min_score narrowed to single precision to
  // match the stored scores.
  const uint64_t max_results = a[1] != nullptr ? py::as_u64(a[1], "max_results") : 5;
  const float min_score =
      a[2] != nullptr ? static_cast<float>(py::as_double(a[2], "min_score")) : 0.0f;
  // Unlike build_index, search keeps the interpreter lock for the whole call, including any
  // request for the query's embedding.
  const std::vector<SearchHit> hits = py::unwrap(memory::search(
      notes(self), memory::embedding_source_from_environment(), query, max_results, min_score));
  // Each hit becomes a dict with the keys path, snippet and score.
  return py::list_of(hits, [](const SearchHit& hit) {
    return py::dict_of({
        {"path", py::str(hit.path)},
        {"snippet", py::str(hit.snippet)},
        {"score", py::floating(hit.score)},
    });
  });
}

// An argument-less method returning the text a MemoryNotes member reads.
#define NOTES_TEXT(name) py::call_no_args<MemoryNotes, &MemoryNotes::name, "MemoryStore." #name>

// get_today_file goes through py::AsPath. read_today, read_long_term and get_memory_context return
// the text that the MemoryNotes member of the same name reads.
PyMethodDef g_methods[] = {
    py::method<py::call_no_args<MemoryNotes, &MemoryNotes::today_file, "MemoryStore.get_today_file",
                                py::AsPath>>(
        "get_today_file", "get_today_file($self)\n--\n\nGet path to today's memory file."),
    py::method<NOTES_TEXT(read_today)>("read_today",
                                       "read_today($self)\n--\n\nRead today's memory notes."),
    py::method<append_today>("append_today",
                             "append_today($self, content)\n--\n\nAppend content to "
                             "today's memory notes."),
    py::method<NOTES_TEXT(read_long_term)>(
        "read_long_term", "read_long_term($self)\n--\n\nRead long-term memory (MEMORY.md)."),
    py::method<write_long_term>("write_long_term",
                                "write_long_term($self, content)\n--\n\nWrite to "
                                "long-term memory (MEMORY.md)."),
    py::method<get_recent_memories>("get_recent_memories",
                                    "get_recent_memories($self, days=7)\n--\n\nGet "
                                    "memories from the last N days."),
    py::method<list_memory_files>("list_memory_files",
                                  "list_memory_files($self)\n--\n\nList all memory "
                                  "files sorted by date (newest first)."),
    py::method<NOTES_TEXT(get_memory_context)>(
        "get_memory_context", "get_memory_context($self)\n--\n\nGet memory context for the agent."),
    py::method<build_index>("build_index",
                            "build_index($self)\n--\n\nBuild a simple, local vector index for "
                            "all markdown memory files.\nThis uses a deterministic local "
                            "embedding (SHA256-based) so no external API is required."),
    py::method<search>("search",
                       "search($self, query, max_results=5, min_score=0.0)\n--\n\n"
                       "Search the local index for semantically similar chunks to "
                       "`query`.\nReturns a list of dict-like tuples: (path, snippet, "
                       "score)"),
    py::kEndMethods};

#undef NOTES_TEXT

// A read-only property showing a path the notes hold.
#define NOTES_PATH(name) py::property<py::get_result<MemoryNotes, &MemoryNotes::name, py::AsPath>>

// Read-only paths that never change after construction.
PyGetSetDef g_getset[] = {NOTES_PATH(workspace)("workspace", "Get the workspace path."),
                          NOTES_PATH(memory_dir)("memory_dir", "Get the memory directory path."),
                          NOTES_PATH(memory_file)("memory_file", "Get the memory file path."),
                          py::kEndProperties};

#undef NOTES_PATH

}  // namespace

// No repr is set, so instances keep Python's default repr.
Ref make_memory_store_type() {
  auto spec = py::class_spec<MemoryNotes>(
      "MemoryStore",
      "MemoryStore(workspace)\n--\n\nMemory system for the agent.\n\nSupports daily notes "
      "(memory/YYYY-MM-DD.md) and long-term memory (MEMORY.md).",
      &py::new_entry<store_new>);
  spec.methods = g_methods;
  spec.getset = g_getset;
  return py::make_class(spec);
}

}  // namespace tovik::memory
