// Python classes Session and SessionManager.
#pragma once

#include <Python.h>

#include "py/borrow.hpp"
#include "py/ref.hpp"
#include "session/session.hpp"

namespace tovik::session {

py::Ref make_session_type();
py::Ref make_session_manager_type();

// What a Session instance boxes.
struct SessionObject {
  SessionData data;
  py::BorrowFlag borrow;
};

// A new Session instance holding `data` (new reference; throws ErrorAlreadySet).
PyObject* wrap_session(SessionData&& data);
// The state inside `o`, or nullptr if `o` is not a Session.
SessionObject* session_of(PyObject* o);

}  // namespace tovik::session
