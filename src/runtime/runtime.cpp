#include "runtime/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <chrono>

#include "common/immortal.hpp"

namespace tovik::rt {
namespace {
std::atomic<bool> g_started{false};
thread_local bool t_worker = false;
constexpr auto kIdleThreadLifetime = std::chrono::seconds(10);
}  // namespace

void BlockingPool::submit(UniqueFunction<void()> job) {
  std::lock_guard lock(mutex_);
  // Idle threads are counted until they wake and take a job, so the jobs already queued
  // have claimed that many of them: a new job needs a thread of its own unless one is left.
  if (size_t(idle_) <= jobs_.size() && threads_ < kMaxThreads) {
    // Started before the job is queued: if no thread can be created, nothing is left behind
    // and the caller learns it now. The new thread waits for the mutex, then finds the job.
    std::thread([this] { worker(); }).detach();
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
      std::thread([this, guard] {
        t_worker = true;
        io_.run();
      }).detach();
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
  // A deque never moves its elements, so contexts handed out stay where they are.
  thread_local std::deque<asio::io_context> contexts;
  while (contexts.size() <= level) contexts.emplace_back();
  return contexts[level];
}

}  // namespace tovik::rt
