// Child processes for coroutines on the runtime: posix_spawn with stdout and stderr on new
// pipes, read as asio stream descriptors, and an exit watch that reaps the child whenever
// it exits, whether or not any caller still waits for it (no zombie is ever left behind).
//
// The exit is watched through a pidfd (pidfd_open) registered with the runtime's reactor;
// where the kernel lacks pidfd_open, a blocking waitpid on the blocking pool does the job.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovik::rt {

// How the child ended, as waitpid reported it, or why waiting failed.
struct ExitResult {
  int wait_status = 0;
  int error = 0;  // errno of a failed wait; wait_status is meaningless then

  // The exit status, or nullopt when a signal ended the process.
  std::optional<int> exit_code() const;
};

// The process environment as "NAME=value" texts. Reading it races with a change made on
// another thread at the same moment, so take the copy where no change can happen meanwhile:
// on a thread that holds the Python interpreter lock, which every change from Python holds.
using Environment = std::vector<std::string>;
Environment copy_environment();

struct SpawnOptions {
  std::vector<std::string> argv;   // argv[0] is looked up through PATH
  std::optional<std::string> cwd;  // working directory of the child; inherited when unset
  // Watch the exit through a pidfd. Off, or where the kernel lacks pidfd_open, a blocking
  // waitpid on the blocking pool watches it instead.
  bool use_pidfd = true;
  // The child's environment, also the one whose PATH finds argv[0]. Unset: the process's
  // own, read during spawn().
  std::shared_ptr<const Environment> env;
};

class ExitWatch;

class ChildProcess {
 public:
  // Starts the program. Standard input and the environment are inherited; stdout and stderr
  // go to new pipes. SIGPIPE and SIGXFSZ get their default action and the signal mask is
  // cleared, so the child starts as a shell started from a terminal would. `ex` must be a
  // strand (or another executor that runs one handler at a time): the pipes and the exit
  // watch live on it. Returns 0 or the errno of the failed start.
  static int spawn(const asio::any_io_executor& ex, const SpawnOptions& options,
                   std::unique_ptr<ChildProcess>& out);

  ChildProcess(pid_t pid, asio::posix::stream_descriptor out, asio::posix::stream_descriptor err,
               std::shared_ptr<ExitWatch> watch);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  asio::posix::stream_descriptor& stdout_pipe() { return out_; }
  asio::posix::stream_descriptor& stderr_pipe() { return err_; }

  // Completes when the child has exited. Cancelling the wait leaves the child running; it is
  // still reaped when it exits. Call from the strand given to spawn(), one waiter at a time.
  asio::awaitable<ExitResult> wait();

  // Hands the pipes still open to a task of their own that reads them to their end and drops
  // what it reads. For a caller that stops collecting output while the child runs on: closing
  // the pipes instead would end the child (SIGPIPE) at its next write. Call from the strand
  // given to spawn(), with no read pending; the pipes are closed here if the task cannot start.
  void discard_output() noexcept;

 private:
  pid_t pid_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  std::shared_ptr<ExitWatch> watch_;
};

}  // namespace tovik::rt
