#include "runtime/runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "common/immortal.hpp"

namespace tovik::rt {
namespace {
std::atomic<bool> g_started{false};
thread_local bool t_worker = false;
constexpr auto kIdleThreadLifetime = std::chrono::seconds(10);

// Starts a detached thread with every asynchronous signal blocked. A signal sent to the
// process (Ctrl-C's SIGINT, SIGTERM) goes to a thread that does not block it; if one of ours
// took it, the interpreter's C handler would only set a flag there, and the main thread,
// asleep in its event loop's poll, would not run the Python handler until something else
// woke it. Faults raised by the thread's own code (SIGSEGV, ...) stay unblocked.
template <class F>
void start_thread_without_signals(F body) {
  sigset_t blocked, previous;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
    sigdelset(&blocked, fault);
  }
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);  // inherited by the new thread
  struct RestoreMask {
    const sigset_t& mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  std::thread(std::move(body)).detach();
}

// The contexts of synchronous waits are never destroyed. The thread that completes a wait
// posts to the waiter's context and may still be signalling it (asio signals its condition
// after unlocking) when the waiter has already returned; if the waiter's thread then exited
// and destroyed the context, the signal would touch freed memory. A thread that exits gives
// its contexts back here instead, and new threads take them from here first.
struct SpareWaitContexts {
  std::mutex mutex;
  std::vector<std::unique_ptr<asio::io_context>> spare;  // guarded by mutex
};

SpareWaitContexts& spare_wait_contexts() {
  static Immortal<SpareWaitContexts> spares;
  return spares.get();
}

// One thread's wait contexts, index = nesting level of its synchronous waits.
struct ThreadWaitContexts {
  std::vector<std::unique_ptr<asio::io_context>> levels;
  ThreadWaitContexts() = default;
  ThreadWaitContexts(const ThreadWaitContexts&) = delete;
  ThreadWaitContexts& operator=(const ThreadWaitContexts&) = delete;
  ~ThreadWaitContexts() {
    SpareWaitContexts& s = spare_wait_contexts();
    std::lock_guard lock(s.mutex);
    for (auto& context : levels) s.spare.push_back(std::move(context));
  }
  asio::io_context& at(size_t level) {
    while (levels.size() <= level) {
      std::unique_ptr<asio::io_context> context;
      {
        SpareWaitContexts& s = spare_wait_contexts();
        std::lock_guard lock(s.mutex);
        if (!s.spare.empty()) {
          context = std::move(s.spare.back());
          s.spare.pop_back();
        }
      }
      if (!context) context = std::make_unique<asio::io_context>();
      levels.push_back(std::move(context));
    }
    return *levels[level];
  }
};
}  // namespace

void BlockingPool::submit(UniqueFunction<void()> job) {
  std::lock_guard lock(mutex_);
  // Idle threads are counted until they wake and take a job, so the jobs already queued
  // have claimed that many of them: a new job needs a thread of its own unless one is left.
  if (size_t(idle_) <= jobs_.size() && threads_ < kMaxThreads) {
    // Started before the job is queued: if no thread can be created, nothing is left behind
    // and the caller learns it now. The new thread waits for the mutex, then finds the job.
    start_thread_without_signals([this] { worker(); });
    ++threads_;
  }
  jobs_.push_back(std::move(job));
  cv_.notify_one();
}

int BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool woke =
          cv_.wait_for(lock, kIdleThreadLifetime, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke || stopping_) {
        --threads_;
        return;
      }
    }
    UniqueFunction<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = {};
    lock.lock();
  }
}

BlockingPool::~BlockingPool() {
  // The pool lives as long as the process; this only runs if a test builds its own.
  std::lock_guard lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
}

Runtime::Runtime(Key) {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  // Worker threads run forever: the work guard keeps run() from returning when idle.
  auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_.get_executor());
  unsigned started = 0;
  for (unsigned i = 0; i < n; ++i) {
    try {
      start_thread_without_signals([this, guard] {
        t_worker = true;
        io_.run();
      });
      ++started;
    } catch (const std::system_error&) {
      break;  // run with the workers that did start
    }
  }
  if (started == 0) throw std::runtime_error("cannot start the task runtime's threads");
}

Runtime& Runtime::get() {
  // Leaked on purpose: worker threads may still run while static destructors do.
  static Runtime& runtime = []() -> Runtime& {
    static Immortal<Runtime> kept{Key{}};
    g_started.store(true);
    return kept.get();
  }();
  return runtime;
}

bool Runtime::started() noexcept {
  return g_started.load();
}
bool Runtime::on_worker_thread() noexcept {
  return t_worker;
}

asio::io_context& Runtime::worker_local_context(size_t level) {
  thread_local ThreadWaitContexts contexts;
  return contexts.at(level);
}

}  // namespace tovik::rt
