#include "runtime/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/fs.hpp"
#include "common/unique_fd.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

extern char** environ;

namespace tovik::rt {

Environment copy_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::optional<int> ExitResult::exit_code() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

// The exit of one child, shared by the reaper (which publishes it) and the caller (which may
// wait for it). `result_` and `event_` are touched only on `ex_`, the caller's strand; the
// reaper posts there. The steady_timer serves as a one-shot event: publishing cancels it.
class ExitWatch {
 public:
  explicit ExitWatch(asio::any_io_executor ex)
      : ex_(ex), event_(ex, asio::steady_timer::time_point::max()) {}

  // Any thread.
  static void publish(const std::shared_ptr<ExitWatch>& self, ExitResult result) {
    asio::post(self->ex_, [self, result] {
      self->result_ = result;
      self->event_.cancel();
    });
  }

  asio::awaitable<ExitResult> wait() {
    if (!result_) {
      std::error_code ec;
      co_await event_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Only publishing or a cancellation of this wait ends it early.
      if (!result_) throw std::system_error(asio::error::operation_aborted);
    }
    co_return *result_;
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer event_;
  std::optional<ExitResult> result_;
};

namespace {

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Waits on the pidfd in the reactor, then reaps. Runs as its own task, owned by nobody
// but the runtime, so the child is reaped even after its caller has gone.
asio::awaitable<ExitResult> reap_with_pidfd(int pidfd, pid_t pid) {
  asio::posix::stream_descriptor fd(co_await asio::this_coro::executor, pidfd);
  for (;;) {
    std::error_code ec;
    co_await fd.async_wait(asio::posix::descriptor_base::wait_read,
                           asio::redirect_error(asio::use_awaitable, ec));
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) co_return ExitResult{status, 0};
    if (r < 0 && errno != EINTR) co_return ExitResult{0, errno};
    if (ec) co_return ExitResult{0, ec.value()};  // the reactor refused: do not spin
  }
}

void start_reaper(pid_t pid, const std::shared_ptr<ExitWatch>& watch, bool use_pidfd) {
  const int pidfd = use_pidfd ? open_pidfd(pid) : -1;
  if (pidfd >= 0) {
    spawn(reap_with_pidfd(pidfd, pid),
          [watch](std::exception_ptr error, std::optional<ExitResult> result) {
            ExitWatch::publish(watch, error || !result ? ExitResult{0, EIO} : *result);
          });
    return;
  }
  // No pidfd (an old kernel): a pool thread blocks in waitpid until the child exits.
  Runtime::get().blocking().submit([pid, watch] {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    ExitWatch::publish(watch, r == pid ? ExitResult{status, 0} : ExitResult{0, errno});
  });
}

// argv[0] looked up through the PATH of `env` the way execvp does (no PATH: "/bin:/usr/bin",
// an empty entry: the working directory); a name holding '/' is used as it is.
int resolve_program(const std::string& name, const Environment& env, std::string& out) {
  if (name.find('/') != std::string::npos) {
    out = name;
    return 0;
  }
  std::string_view path = "/bin:/usr/bin";
  for (const std::string& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) {
      path = std::string_view(entry).substr(5);
      break;
    }
  }
  int error = ENOENT;
  for (;;) {
    const size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        out = std::move(candidate);
        return 0;
      }
      error = EACCES;
    }
    if (colon == std::string_view::npos) return error;
    path.remove_prefix(colon + 1);
  }
}

// Reads the pipe to its end and drops the bytes; the write end's holder never sees EPIPE.
asio::awaitable<void> discard_until_eof(UniqueFd fd) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.get());
  fd.release();
  std::vector<char> buf(16 * 1024);
  for (;;) {
    std::error_code ec;
    co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the end, or a failed read: either way there is nothing to keep
  }
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, asio::posix::stream_descriptor out,
                           asio::posix::stream_descriptor err, std::shared_ptr<ExitWatch> watch)
    : pid_(pid), out_(std::move(out)), err_(std::move(err)), watch_(std::move(watch)) {}

// Closing our pipe ends is all there is to do: the reaper owns the rest of the child's life.
ChildProcess::~ChildProcess() = default;

void ChildProcess::discard_output() noexcept {
  for (asio::posix::stream_descriptor* pipe : {&out_, &err_}) {
    if (!pipe->is_open()) continue;
    try {
      UniqueFd fd(pipe->release());
      // Nothing to report when it ends: the bytes are dropped either way.
      rt::spawn(discard_until_eof(std::move(fd)), [](std::exception_ptr, std::optional<bool>) {});
    } catch (...) {
      // Out of memory: `fd` has closed the pipe; the child sees EPIPE at its next write.
    }
  }
}

asio::awaitable<ExitResult> ChildProcess::wait() {
  std::shared_ptr<ExitWatch> watch = watch_;  // stays alive across the suspension
  co_return co_await watch->wait();
}

int ChildProcess::spawn(const asio::any_io_executor& ex, const SpawnOptions& options,
                        std::unique_ptr<ChildProcess>& out) {
  if (options.argv.empty()) return EINVAL;
  // C strings would silently cut these short at the NUL.
  for (const std::string& a : options.argv) {
    if (fs::contains_nul(a)) return EINVAL;
  }
  if (options.cwd && fs::contains_nul(*options.cwd)) return EINVAL;

  int fds[2][2];
  if (::pipe2(fds[0], O_CLOEXEC) != 0) return errno;
  UniqueFd out_r(fds[0][0]), out_w(fds[0][1]);
  if (::pipe2(fds[1], O_CLOEXEC) != 0) return errno;
  UniqueFd err_r(fds[1][0]), err_w(fds[1][1]);

  FileActions actions;
  SpawnAttr attr;
  int rc = posix_spawn_file_actions_adddup2(&actions.fa, out_w.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.fa, err_w.get(), STDERR_FILENO);
  if (rc == 0 && options.cwd) {
    rc = posix_spawn_file_actions_addchdir_np(&actions.fa, options.cwd->c_str());
  }
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.attr, &mask);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return rc;

  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  asio::posix::stream_descriptor out_pipe(ex), err_pipe(ex);
  auto watch = std::make_shared<ExitWatch>(ex);  // allocated before there is a child to lose
  pid_t pid = 0;
  if (options.env) {
    std::string program;
    if (int e = resolve_program(options.argv[0], *options.env, program); e != 0) return e;
    std::vector<char*> envp;
    for (const std::string& v : *options.env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    rc = posix_spawn(&pid, program.c_str(), &actions.fa, &attr.attr, argv.data(), envp.data());
  } else {
    rc = posix_spawnp(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), environ);
  }
  if (rc != 0) return rc;
  start_reaper(pid, watch, options.use_pidfd);
  out_w.reset();
  err_w.reset();
  out_pipe.assign(out_r.get());
  out_r.release();
  err_pipe.assign(err_r.get());
  err_r.release();
  out = std::make_unique<ChildProcess>(pid, std::move(out_pipe), std::move(err_pipe),
                                       std::move(watch));
  return 0;
}

}  // namespace tovik::rt
