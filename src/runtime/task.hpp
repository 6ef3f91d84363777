// Spawning coroutines on the runtime with an owner and a completion, cancelling them from
// any thread, and waiting for one synchronously.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <future>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"

namespace tovik::rt {

// Cancels one spawned task. Each task runs on its own strand, and the signal is emitted on
// that strand, so the cancellation slots are only ever touched by the task's own thread of
// execution. Safe to call from any thread, any number of times.
class CancelHandle {
 public:
  CancelHandle() = default;
  CancelHandle(asio::strand<asio::io_context::executor_type> strand,
               std::shared_ptr<asio::cancellation_signal> signal)
      : strand_(std::move(strand)), signal_(std::move(signal)) {}
  void cancel() const {
    if (!signal_) return;
    asio::post(*strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }

 private:
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// Starts `work` at once on the runtime. `done(error, value)` runs on a runtime thread when
// the coroutine ends: `error` is set if it threw (operation_aborted after cancellation).
template <class T, class Done>
CancelHandle spawn(asio::awaitable<T> work, Done done) {
  auto strand = asio::make_strand(Runtime::get().io());
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The completion keeps the signal alive for as long as the coroutine may use its slot.
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(work),
                   asio::bind_cancellation_slot(signal->slot(), [signal, done = std::move(done)](
                                                                    std::exception_ptr e) mutable {
                     done(e, std::optional<bool>(true));
                   }));
  } else {
    asio::co_spawn(
        strand, std::move(work),
        asio::bind_cancellation_slot(signal->slot(), [signal, done = std::move(done)](
                                                         std::exception_ptr e, T value) mutable {
          if (e) {
            done(e, std::optional<T>());
          } else {
            done(e, std::optional<T>(std::in_place, std::move(value)));
          }
        }));
  }
  return CancelHandle(strand, signal);
}

// Runs `work` and blocks the calling thread until it ends. The work always runs on a private
// context driven by this thread, never on the runtime's workers: the caller may hold the
// interpreter lock, and every worker may be waiting for that lock (delivering results), so
// work that needed a worker could never run. A lock released elsewhere posts its grant to
// this thread's context. Called on a worker (a host callback run by background work), this
// also keeps a blocked worker from being the one thread the work needs.
template <class T>
T block_on(asio::awaitable<T> work) {
  std::promise<T> promise;
  auto future = promise.get_future();
  auto finish = [&promise](std::exception_ptr e, auto&&... value) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::forward<decltype(value)>(value)...);
    }
  };
  // One context per nesting level: a wait made from work this thread drives for an outer
  // wait must not restart the outer one's context while it runs.
  WorkerWaitDepth depth;
  asio::io_context& local = Runtime::worker_local_context(depth.level());
  local.restart();
  asio::co_spawn(local, std::move(work), finish);
  local.run();
  return future.get();
}

}  // namespace tovik::rt
