// Error handling at the Python boundary.
//
// Inside binding code a Python exception is raised by setting it and throwing
// `ErrorAlreadySet`; every entry point runs its body through `guarded`, which turns C++
// exceptions into Python ones so that none crosses into the interpreter.
#pragma once

#include <Python.h>

#include <exception>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "py/ref.hpp"

namespace tovik::py {

// Thrown after a Python exception has been set.
struct ErrorAlreadySet final : std::exception {
  const char* what() const noexcept override { return "Python error already set"; }
};

// Sets `type(message)` and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Throws ErrorAlreadySet if a Python error is pending, for calls that signal failure by it.
inline PyObject* check(PyObject* result) {
  if (result == nullptr) throw ErrorAlreadySet{};
  return result;
}
[[noreturn]] void raise_type_error_for_arg(const char* arg, std::string_view description);
// OSError carrying the message only (errno stays unset, like an error raised from text).
[[noreturn]] void raise_os_error(std::string_view message);

// Raises the exception a core's Error names (OSError, ValueError, RuntimeError) with its text
// as the only argument (errno is left unset, as for an error raised from text).
[[noreturn]] void raise_error(const Error& error);

// The exception in flight, taken out and cleared (an empty Ref when there is none). Its
// traceback is attached to it.
Ref take_exception() noexcept;
// Raises `exc` again (an exception instance taken by take_exception), or nothing when empty.
void restore_exception(Ref exc) noexcept;

// Keeps the exception in flight aside for the lifetime of the object, for code that must call
// into Python while an exception propagates (deallocation, cleanup).
class ExceptionStash {
 public:
  ExceptionStash() noexcept : exc_(take_exception()) {}
  ~ExceptionStash() { restore_exception(std::move(exc_)); }
  ExceptionStash(const ExceptionStash&) = delete;
  ExceptionStash& operator=(const ExceptionStash&) = delete;

 private:
  Ref exc_;
};

// The two internal-fault exception types. The synchronous one derives from BaseException so
// that ordinary `except Exception` handlers do not swallow a fault in the module; the one used
// for background work derives from Exception and carries a fixed prefix.
PyObject* panic_type();        // borrowed; created at module initialisation
PyObject* async_panic_type();  // borrowed
inline constexpr std::string_view kAsyncPanicPrefix = "internal error in background work: ";
bool init_panic_types(PyObject* module);

// Reports the pending Python exception where no caller can receive it (callbacks, cleanup):
// as unraisable, the interpreter's convention, except a KeyboardInterrupt, which is not
// swallowed but raised again in the main thread at its next check. No-op without one.
void report_unraisable(PyObject* context) noexcept;

// Maps the exception in flight (inside a catch block) to a Python exception.
void set_python_error_from_current_exception() noexcept;

// Runs `body` (which returns a new reference or nullptr with an error set) and maps any C++
// exception. `Result` is PyObject* for methods and int for setters/init-like slots.
template <class F>
auto guarded(F&& body, decltype(body()) failure) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    set_python_error_from_current_exception();
    return failure;
  }
}
template <class F>
PyObject* guarded(F&& body) noexcept {
  return guarded(std::forward<F>(body), static_cast<PyObject*>(nullptr));
}

}  // namespace tovik::py
