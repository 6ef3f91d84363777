// Entering the interpreter from background threads, and the gate that stops it at exit.
//
// Background work may take the interpreter lock only through `GilGuard`. An `atexit` hook
// closes the gate before the interpreter finalizes and waits (with the lock released) until
// no background thread is inside; after that `GilGuard` refuses, so nothing touches Python
// during finalization (taking the lock then would kill or hang the thread).
#pragma once

#include <Python.h>

#include <memory>

namespace tovik::py {

// Registers the atexit hook (once per process). Call with the GIL held.
bool install_exit_gate();
bool gate_open() noexcept;

class GilGuard {
 public:
  GilGuard() noexcept;
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;
  // False when the interpreter is finalizing: the caller must not touch Python.
  bool acquired() const noexcept { return acquired_; }

 private:
  bool acquired_ = false;
  PyGILState_STATE state_{};
};

// Drops a reference now if this thread holds the GIL, otherwise queues it for the next
// `drain_deferred_decrefs()` by a thread that does.
void decref_anywhere(PyObject* o) noexcept;
void drain_deferred_decrefs() noexcept;

// A shared handle to a Python object that native records can copy freely on any thread
// (the handle count is atomic; the Python reference is released by decref_anywhere).
using SharedObject = std::shared_ptr<void>;
SharedObject share(PyObject* o);  // takes a new reference to o
inline PyObject* shared_get(const SharedObject& s) {
  return static_cast<PyObject*>(s.get());
}

}  // namespace tovik::py
