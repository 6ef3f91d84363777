/*
 * Carries failures between C++ and Python: `raise` sets a Python exception and throws
 * ErrorAlreadySet, and `set_python_error_from_current_exception`, called inside a catch block,
 * turns whatever C++ exception is in flight back into a pending Python error. The two
 * internal-fault types are file-level globals that `init_panic_types` creates; until it has run,
 * faults are reported as SystemError instead. `take_exception` and `restore_exception` move the
 * pending exception out and back in as one instance, through the single-object API from Python
 * 3.12 on and through the type, value and traceback triple before that.
 */
#include "py/errors.hpp"

#include <new>
#include <string>

namespace tovik::py {
namespace {
PyObject* g_panic = nullptr;
PyObject* g_async_panic = nullptr;
}  // namespace

void raise(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size()));
  // If building the message fails, its MemoryError stays pending instead, and ErrorAlreadySet is
  // still thrown, so the caller always finds an error set.
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw ErrorAlreadySet{};
}

void raise_type_error_for_arg(const char* arg, std::string_view description) {
  std::string message = "argument '";
  message += arg;
  message += "': ";
  message += description;
  raise(PyExc_TypeError, message);
}

void raise_os_error(std::string_view message) {
  raise(PyExc_OSError, message);
}

Ref take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Putting the fetched traceback on the normalized instance lets the returned object alone carry
  // it, as on the 3.12 path.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
#endif
}

void restore_exception(Ref exc) noexcept {
  if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  // PyException_GetTraceback returns a new reference, and PyErr_Restore takes over all three
  // references.
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

PyObject* panic_type() {
  return g_panic;
}
PyObject* async_panic_type() {
  return g_async_panic;
}

bool init_panic_types(PyObject* module) {
  // Each type is created once per process and kept if the module is initialized again; if the
  // second creation fails, the first stays set and only the second is retried.
  if (g_panic == nullptr) {
    g_panic = PyErr_NewExceptionWithDoc(
        "tovik_core.InternalError", "An internal fault of tovik_core during a synchronous call.",
        PyExc_BaseException, nullptr);
    if (g_panic == nullptr) return false;
  }
  if (g_async_panic == nullptr) {
    g_async_panic = PyErr_NewExceptionWithDoc(
        "tovik_core.BackgroundTaskError", "An internal fault of tovik_core inside awaitable work.",
        PyExc_Exception, nullptr);
    if (g_async_panic == nullptr) return false;
  }
  // Reachable for `except` clauses, though not part of `__all__`.
  return PyModule_AddObjectRef(module, "InternalError", g_panic) == 0 &&
         PyModule_AddObjectRef(module, "BackgroundTaskError", g_async_panic) == 0;
}

void report_unraisable(PyObject* context) noexcept {
  if (PyErr_Occurred() == nullptr) return;
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    PyErr_SetInterrupt();  // the same as a new Ctrl-C: the main thread raises it again
    return;
  }
  PyErr_WriteUnraisable(context);
}

void set_python_error_from_current_exception() noexcept {
  try {
    // Rethrowing the active exception lets the catch clauses dispatch on its type, so this must
    // only run inside a catch block; for ErrorAlreadySet the Python error already pending is kept.
    throw;
  } catch (const ErrorAlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(g_panic ? g_panic : PyExc_SystemError, "lost error");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(g_panic ? g_panic : PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(g_panic ? g_panic : PyExc_SystemError, "unknown internal fault");
  }
}

void raise_error(const Error& error) {
  switch (error.kind) {
    case Error::Kind::Value:
      raise(PyExc_ValueError, error.text);
    case Error::Kind::Runtime:
      raise(PyExc_RuntimeError, error.text);
    case Error::Kind::OS:
      // OS leaves the switch and reaches raise_os_error below, as does any kind not listed; the
      // other cases need no break because raise never returns.
      break;
  }
  raise_os_error(error.text);
}

}  // namespace tovik::py
