// Entering the interpreter from background threads, and the gate that stops it at exit.
//
// Background work may take the interpreter lock only through `GilGuard`. An `atexit` hook
// closes the gate before the interpreter finalizes and waits (with the lock released) until
// no background thread is inside; after that `GilGuard` refuses, so nothing touches Python
// during finalization (taking the lock then would kill or hang the thread).
#pragma once

#include <Python.h>

#include <memory>
#include <utility>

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

// Runs `fn()` with the interpreter lock released and takes it back before returning (also
// when `fn` throws); returns what `fn` returns. For the blocking system calls of synchronous
// methods, such as a durable file write (write, fsync, rename): other Python threads and event
// loops run meanwhile. Call with the GIL held. `fn` must not touch Python objects, and must
// not return holding a lock that a thread holding the GIL may wait for (no lock of ours is
// ever held while waiting for the GIL).
template <class F>
decltype(auto) without_gil(F&& fn) {
  struct Retake {
    PyThreadState* state;
    ~Retake() { PyEval_RestoreThread(state); }
  } retake{PyEval_SaveThread()};
  return std::forward<F>(fn)();
}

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
