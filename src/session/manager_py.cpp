// Python class SessionManager: session files under ~/.tovik/sessions and their cache.
//
// Every member runs to completion on the caller's thread with the interpreter lock held,
// except the durable write of `save`, which releases it (see session/store.hpp for the
// store's locks).
#include <memory>

#include "py/args.hpp"
#include "py/containers.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/gil.hpp"
#include "py/types.hpp"
#include "py/unwrap.hpp"
#include "session/session_py.hpp"
#include "session/store.hpp"

namespace tovik::session {
namespace {

using py::Ref;

using Manager = std::unique_ptr<SessionStore>;
SessionStore& store(PyObject* self) {
  return *py::unbox<Manager>(self);
}

const py::ParamList<1> kNewParams{"SessionManager.__new__", {"workspace"}, 1};

Ref manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<1> a(kNewParams, args, kwargs);
  std::string workspace = py::as_path(a[0], "workspace");
  SessionStore opened = py::unwrap(SessionStore::open(std::move(workspace)));
  return Ref::steal(py::box(type, std::make_unique<SessionStore>(std::move(opened))));
}

const py::ParamList<1> kGetParams{"SessionManager.get_or_create", {"key"}, 1};

Ref manager_get_or_create(PyObject* self, py::Call call) {
  py::Args<1> a(kGetParams, call);
  std::string key = py::as_string(a[0], "key");
  return Ref::steal(wrap_session(store(self).get_or_create(key)));
}

const py::ParamList<1> kSaveParams{"SessionManager.save", {"session"}, 1};

Ref manager_save(PyObject* self, py::Call call) {
  py::Args<1> a(kSaveParams, call);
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
  py::unwrap(py::without_gil([&] { return target.commit_save(std::move(prepared)); }));
  return py::none();
}

const py::ParamList<1> kDeleteParams{"SessionManager.delete", {"key"}, 1};

Ref manager_delete(PyObject* self, py::Call call) {
  py::Args<1> a(kDeleteParams, call);
  std::string key = py::as_string(a[0], "key");
  return py::boolean(py::unwrap(store(self).remove(key)));
}

Ref manager_list_sessions(PyObject* self, py::Call call) {
  py::parse_no_args("SessionManager.list_sessions", call);
  const std::vector<ListedSession> listed = py::unwrap(store(self).list());
  return py::list_of(listed, [](const ListedSession& item) {
    return py::dict_of({
        {"key", py::str(item.key)},
        {"created_at", py::str(item.created_at)},
        {"updated_at", py::str(item.updated_at)},
        {"path", py::str_lossy(item.path)},
    });
  });
}

PyMethodDef g_methods[] = {
    py::method<manager_get_or_create>(
        "get_or_create",
        "get_or_create($self, key)\n--\n\nGet an existing session or create a new one."),
    py::method<manager_save>("save", "save($self, session)\n--\n\nSave a session to disk."),
    py::method<manager_delete>("delete", "delete($self, key)\n--\n\nDelete a session."),
    py::method<manager_list_sessions>("list_sessions",
                                      "list_sessions($self)\n--\n\nList all sessions."),
    py::kEndMethods};

}  // namespace

Ref make_session_manager_type() {
  auto spec = py::class_spec<Manager>(
      "SessionManager", "SessionManager(workspace)\n--\n\nManages conversation sessions.",
      &py::new_entry<manager_new>);
  spec.methods = g_methods;
  return py::make_class(spec);
}

}  // namespace tovik::session
