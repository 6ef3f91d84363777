#include "py/handoff.hpp"

namespace tovik::py {

bool FutureWaiterState::alive() const {
  if (future_cancelled(shared_get(future))) return false;
  if (delivery.get() == RunningLoopScope::current() || !loop_closed(delivery->loop())) {
    return true;
  }
  PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
  PyErr_WriteUnraisable(delivery->loop());
  return false;
}

void FutureWaiterState::fail(const char* text) const {
  // Nobody to tell: the consumer was cancelled, or its loop is closed and runs nothing.
  if (future_cancelled(shared_get(future)) || loop_closed(delivery->loop())) return;
  hand_to_future(delivery, future, outcome_error(PyExc_RuntimeError, text));
}

int FutureWaiterState::traverse(visitproc visit, void* arg) const {
  // A waiter's future handle is its own until the waiter is served (then it is no longer
  // listed), so its one reference is visited once.
  if (future.use_count() == 1) Py_VISIT(shared_get(future));
  return 0;
}

}  // namespace tovik::py
