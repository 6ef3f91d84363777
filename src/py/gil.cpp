/*
 * Implements the exit gate and the release of references from any thread. The `atexit` hook
 * close_gate sets g_gate_closed, after which GilGuard refuses and decref_anywhere leaves
 * references alone; g_inside counts threads between their gate check and their release of the GIL,
 * so close_gate can wait until they have left. References dropped without the GIL are queued in
 * g_deferred under its mutex, with g_have_deferred as a cheap check, and are released in one batch
 * by the next GilGuard or drain.
 */
#include "py/gil.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "py/errors.hpp"
#include "py/ref.hpp"

namespace tovik::py {
namespace {

std::atomic<bool> g_gate_closed{false};
std::atomic<int> g_inside{0};  // background threads between the gate check and release
bool g_gate_installed = false;

std::mutex g_deferred_mutex;
std::vector<PyObject*> g_deferred;  // guarded by g_deferred_mutex
std::atomic<bool> g_have_deferred{false};

PyObject* close_gate(PyObject*, PyObject*) {
  g_gate_closed.store(true);
  // Let threads already waiting for the GIL get it, see the closed gate and leave.
  Py_BEGIN_ALLOW_THREADS while (g_inside.load() > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

PyMethodDef g_close_gate_def = {"_tovik_core_close_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

bool install_exit_gate() {
  if (g_gate_installed) return true;
  Ref atexit_mod = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit_mod) return false;
  Ref fn = Ref::steal(PyCFunction_New(&g_close_gate_def, nullptr));
  if (!fn) return false;
  Ref r = Ref::steal(PyObject_CallMethod(atexit_mod.get(), "register", "O", fn.get()));
  if (!r) return false;
  g_gate_installed = true;
  return true;
}

bool gate_open() noexcept {
  return !g_gate_closed.load();
}

GilGuard::GilGuard() noexcept {
  // Counting in before checking the flag means close_gate either sees this thread counted or this
  // thread sees the gate closed; the second check covers a gate closed while Ensure waited.
  g_inside.fetch_add(1);
  if (g_gate_closed.load() || Py_IsInitialized() == 0) {
    g_inside.fetch_sub(1);
    return;
  }
  state_ = PyGILState_Ensure();
  if (g_gate_closed.load()) {
    PyGILState_Release(state_);
    g_inside.fetch_sub(1);
    return;
  }
  acquired_ = true;
  drain_deferred_decrefs();
}

GilGuard::~GilGuard() {
  if (!acquired_) return;
  PyGILState_Release(state_);
  g_inside.fetch_sub(1);
}

void decref_anywhere(PyObject* o) noexcept {
  if (o == nullptr) return;
  // Once the process is ending (also for thread-local state destroyed after finalization)
  // the reference is left alone.
  if (g_gate_closed.load()) return;
  if (PyGILState_Check()) {
    Py_DECREF(o);
    return;
  }
  std::lock_guard lock(g_deferred_mutex);
  g_deferred.push_back(o);
  g_have_deferred.store(true, std::memory_order_release);
}

void drain_deferred_decrefs() noexcept {
  if (!g_have_deferred.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(g_deferred_mutex);
    batch.swap(g_deferred);
    g_have_deferred.store(false, std::memory_order_relaxed);
  }
  // Released after the lock is dropped, since a deallocation here can run arbitrary Python code.
  for (PyObject* o : batch) Py_DECREF(o);
}

SharedObject share(PyObject* o) {
  // The deleter owns this new reference and releases it through decref_anywhere on whichever
  // thread drops the last handle.
  Py_INCREF(o);
  return SharedObject(static_cast<void*>(o),
                      [](void* p) { decref_anywhere(static_cast<PyObject*>(p)); });
}

}  // namespace tovik::py
