// The process-wide task runtime: a multi-threaded io_context (one thread per processor)
// and an on-demand pool of threads for blocking calls. Created on first use, never torn
// down: it ends with the process and pending work is abandoned then.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/unique_function.hpp"

namespace tovik::rt {

// A note on co_await with g++ 12: a temporary that has a destructor and lives in the full
// expression of a `co_await` (a lambda with captures, a std::string argument, ...) can be
// destroyed twice, corrupting memory. Build such values as named locals first, then
// co_await a named awaitable:
//     auto op = run_blocking(std::move(fn));   // not a lambda written inside the co_await
//     auto result = co_await std::move(op);

// Threads are created on demand and leave after a while without work, so an idle process
// keeps none of them. A job never waits behind another blocking job while the pool may
// still grow: a thread is started whenever the idle ones are all spoken for by queued jobs.
// Growth stops at kMaxThreads; beyond that, jobs queue in submission order.
class BlockingPool {
 public:
  static constexpr int kMaxThreads = 128;
  void submit(UniqueFunction<void()> job);
  int thread_count();
  ~BlockingPool();

 private:
  void worker();
  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::deque<UniqueFunction<void()>> jobs_;
  int idle_ = 0;
  int threads_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  // The process-wide runtime, started on the first call.
  static Runtime& get();
  // Whether it has been started (threads exist).
  static bool started() noexcept;
  // Whether the calling thread is one of the runtime's worker threads.
  static bool on_worker_thread() noexcept;
  // A context private to the calling thread for its synchronous waits (block_on), one per
  // nesting level of such waits. It is never destroyed (another thread may still be
  // signalling it when a wait ends): when its thread exits it is kept for a later thread.
  static asio::io_context& worker_local_context(size_t level = 0);

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return pool_; }

 private:
  struct Key {};

 public:
  explicit Runtime(Key);  // only through get()

 private:
  asio::io_context io_;
  BlockingPool pool_;
};

// Counts the synchronous waits in progress on this thread (block_on nested in work that an
// outer block_on drives).
class WorkerWaitDepth {
 public:
  WorkerWaitDepth() noexcept : level_(depth()++) {}
  ~WorkerWaitDepth() { --depth(); }
  WorkerWaitDepth(const WorkerWaitDepth&) = delete;
  WorkerWaitDepth& operator=(const WorkerWaitDepth&) = delete;
  size_t level() const noexcept { return level_; }

 private:
  static size_t& depth() noexcept {
    thread_local size_t d = 0;
    return d;
  }
  size_t level_;
};

// Raised by run_blocking when the blocking call ended abnormally (threw).
struct BlockingTaskFailed : std::runtime_error {
  BlockingTaskFailed() : std::runtime_error("background task failed") {}
};

// Runs `fn` on the blocking pool and resumes the calling coroutine with its result on the
// coroutine's own executor. Cancellation is not observed while the call runs.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Result = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto initiation = [fn = std::move(fn)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    Runtime::get().blocking().submit(
        [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
          std::optional<Result> value;
          std::exception_ptr error;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              value.emplace(true);
            } else {
              value.emplace(fn());
            }
          } catch (...) {
            error = std::make_exception_ptr(BlockingTaskFailed{});
          }
          asio::post(ex, [handler = std::move(handler), value = std::move(value), error]() mutable {
            std::move(handler)(error, std::move(value));
          });
        });
  };
  // The awaitable rethrows a non-null exception_ptr at the co_await.
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&,
                                 void(std::exception_ptr, std::optional<Result>)>(
      std::move(initiation), asio::use_awaitable);
  std::optional<Result> result = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace tovik::rt
