// Python class SessionManager: session files under ~/.tovik/sessions and their cache.
//
// Every member runs to completion on the caller's thread with the interpreter lock held,
// except the durable write of `save`, which releases it (see session/store.hpp for the
// store's locks).
#include <memory>

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/types.hpp"
#include "session/session_py.hpp"
#include "session/store.hpp"

namespace tovik::session {
namespace {

using py::Ref;

using Manager = std::unique_ptr<SessionStore>;
SessionStore& store(PyObject* self) {
  return *py::unbox<Manager>(self);
}

[[noreturn]] void raise_failure(const Failure& f) {
  if (f.kind == Failure::Kind::Runtime) py::raise(PyExc_RuntimeError, f.message);
  py::raise_os_error(f.message);
}

const py::ParamList<1> kNewParams{"SessionManager.__new__", {"workspace"}, 1};

PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    py::Args<1> a(kNewParams, args, kwargs);
    std::string workspace = py::as_path(a[0], "workspace");
    std::optional<SessionStore> opened;
    if (auto failure = SessionStore::open(std::move(workspace), opened)) raise_failure(*failure);
    return py::box(type, std::make_unique<SessionStore>(std::move(*opened)));
  });
}

const py::ParamList<1> kGetParams{"SessionManager.get_or_create", {"key"}, 1};

PyObject* manager_get_or_create(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    py::Args<1> a(kGetParams, args, nargs, kwnames);
    std::string key = py::as_string(a[0], "key");
    return wrap_session(store(self).get_or_create(key));
  });
}

const py::ParamList<1> kSaveParams{"SessionManager.save", {"session"}, 1};

PyObject* manager_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    py::Args<1> a(kSaveParams, args, nargs, kwnames);
    SessionObject* session = session_of(a[0]);
    if (session == nullptr) {
      py::raise_type_error_for_arg("session", py::cannot_convert(a[0], "Session"));
    }
    SessionStore::PreparedSave prepared;
    {
      py::SharedBorrow borrow(session->borrow);
      prepared = store(self).prepare_save(session->data);
    }
    // The durable write (write, fsyncs, rename) runs without the GIL: a busy disk never
    // freezes the host's other threads and loops. Nothing Python is touched meanwhile.
    SessionStore& target = store(self);
    auto failure = py::without_gil([&] { return target.commit_save(std::move(prepared)); });
    if (failure) raise_failure(*failure);
    return py::none().release();
  });
}

const py::ParamList<1> kDeleteParams{"SessionManager.delete", {"key"}, 1};

PyObject* manager_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    py::Args<1> a(kDeleteParams, args, nargs, kwnames);
    std::string key = py::as_string(a[0], "key");
    bool removed = false;
    if (auto failure = store(self).remove(key, removed)) raise_failure(*failure);
    return py::boolean(removed).release();
  });
}

PyObject* manager_list_sessions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    py::parse_no_args("SessionManager.list_sessions", nargs, kwnames);
    (void)args;
    std::vector<ListedSession> listed;
    if (auto failure = store(self).list(listed)) raise_failure(*failure);
    Ref list = Ref::steal(py::check(PyList_New(Py_ssize_t(listed.size()))));
    for (size_t i = 0; i < listed.size(); ++i) {
      const ListedSession& item = listed[i];
      Ref d = Ref::steal(py::check(PyDict_New()));
      const std::pair<const char*, Ref> fields[] = {
          {"key", py::str(item.key)},
          {"created_at", py::str(item.created_at)},
          {"updated_at", py::str(item.updated_at)},
          {"path", py::str_lossy(item.path)},
      };
      for (const auto& [name, value] : fields) {
        if (PyDict_SetItemString(d.get(), name, value.get()) < 0) throw py::ErrorAlreadySet{};
      }
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), d.release());
    }
    return list.release();
  });
}

PyMethodDef g_methods[] = {
    {"get_or_create", TOVIK_FASTCALL(manager_get_or_create), METH_FASTCALL | METH_KEYWORDS,
     "get_or_create($self, key)\n--\n\nGet an existing session or create a new one."},
    {"save", TOVIK_FASTCALL(manager_save), METH_FASTCALL | METH_KEYWORDS,
     "save($self, session)\n--\n\nSave a session to disk."},
    {"delete", TOVIK_FASTCALL(manager_delete), METH_FASTCALL | METH_KEYWORDS,
     "delete($self, key)\n--\n\nDelete a session."},
    {"list_sessions", TOVIK_FASTCALL(manager_list_sessions), METH_FASTCALL | METH_KEYWORDS,
     "list_sessions($self)\n--\n\nList all sessions."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

Ref make_session_manager_type() {
  auto spec = py::class_spec<Manager>(
      "SessionManager", "SessionManager(workspace)\n--\n\nManages conversation sessions.",
      manager_new);
  spec.methods = g_methods;
  return py::make_class(spec);
}

}  // namespace tovik::session
