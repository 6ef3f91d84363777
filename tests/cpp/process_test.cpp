// Child processes: pipes, exit status, and reaping of a child nobody waits for any more,
// through the pidfd watch and through the blocking-pool fallback alike.
#include "runtime/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "runtime/task.hpp"
#include "tools/shell/exec.hpp"

namespace {

namespace rt = tovik::rt;
using namespace std::chrono_literals;

// Runs `work` on its own strand (as every task of the runtime does) and waits for it.
template <class T>
T run_task(asio::awaitable<T> work) {
  std::promise<T> promise;
  auto future = promise.get_future();
  rt::spawn(std::move(work), [&promise](std::exception_ptr e, std::optional<T> value) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(*value));
    }
  });
  return future.get();
}

rt::SpawnOptions sh_options(std::string command, bool use_pidfd = true) {
  rt::SpawnOptions options;
  options.argv = {"sh", "-c", std::move(command)};
  options.use_pidfd = use_pidfd;
  return options;
}

struct Finished {
  std::string out;
  int code = -2;
  pid_t pid = 0;
};

asio::awaitable<Finished> run_child(rt::SpawnOptions options) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<rt::ChildProcess> child;
  if (int e = rt::ChildProcess::spawn(ex, options, child); e != 0) co_return Finished{"", -100 - e};
  Finished f;
  f.pid = child->pid();
  char buf[256];
  for (;;) {
    std::error_code ec;
    size_t n = co_await child->stdout_pipe().async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    f.out.append(buf, n);
    if (ec) break;
  }
  rt::ExitResult r = co_await child->wait();
  f.code = r.exit_code().value_or(-1);
  co_return f;
}

// Starts the command and stops waiting for it at once: the caller is gone, the child lives on.
asio::awaitable<pid_t> abandon(rt::SpawnOptions options) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<rt::ChildProcess> child;
  if (rt::ChildProcess::spawn(ex, options, child) != 0) co_return 0;
  co_return child->pid();
}

// 'Z' while a zombie, 0 once reaped.
char state_of(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char line[512] = {};
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  std::string s(line, n);
  size_t paren = s.rfind(')');
  return paren == std::string::npos || paren + 2 >= s.size() ? 0 : s[paren + 2];
}

class Process : public ::testing::TestWithParam<bool> {};

TEST_P(Process, ReadsOutputAndExitStatus) {
  Finished f = run_task(run_child(sh_options("echo hi; echo err >&2; exit 3", GetParam())));
  EXPECT_EQ(f.out, "hi\n");
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(run_task(run_child(sh_options("kill -9 $$", GetParam()))).code, -1);
}

TEST_P(Process, AbandonedChildIsReapedWhenItExits) {
  pid_t pid = run_task(abandon(sh_options("sleep 0.3", GetParam())));
  ASSERT_GT(pid, 0);
  EXPECT_NE(state_of(pid), 0);  // still there: nobody killed it
  auto until = std::chrono::steady_clock::now() + 10s;
  while (state_of(pid) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(state_of(pid), 0) << "left as a zombie";
}

// A caller that stops reading hands the pipes over: the child writes on (more than a pipe
// holds, on both streams) and ends by its own exit, not by SIGPIPE. -2 if it is still
// blocked on a full pipe after 20 s.
asio::awaitable<int> discard_then_wait(rt::SpawnOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<rt::ChildProcess> child;
  if (rt::ChildProcess::spawn(ex, options, child) != 0) co_return -100;
  child->discard_output();
  asio::steady_timer limit(ex, 20s);
  auto ended = co_await (child->wait() || limit.async_wait(asio::use_awaitable));
  if (ended.index() == 1) {
    ::kill(child->pid(), SIGKILL);
    co_return -2;
  }
  co_return std::get<0>(ended).exit_code().value_or(-1);
}

TEST_P(Process, DiscardedOutputKeepsTheChildWriting) {
  const char* command =
      "sleep 0.2; i=0; while [ $i -lt 5000 ]; do echo 'a line of output'; echo err >&2;"
      " i=$((i+1)); done; exit 7";
  EXPECT_EQ(run_task(discard_then_wait(sh_options(command, GetParam()))), 7);
}

INSTANTIATE_TEST_SUITE_P(ExitWatch, Process, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "pidfd" : "waitpid"; });

asio::awaitable<int> start_only(rt::SpawnOptions options) {
  std::unique_ptr<rt::ChildProcess> child;
  co_return rt::ChildProcess::spawn(co_await asio::this_coro::executor, options, child);
}

TEST(ProcessStart, FailuresReportTheErrno) {
  rt::SpawnOptions missing_dir = sh_options("true");
  missing_dir.cwd = "/no/such/dir";
  rt::SpawnOptions nul_arg = sh_options(std::string("echo a\0b", 8));
  rt::SpawnOptions no_sh_on_path = sh_options("true");
  no_sh_on_path.env = std::make_shared<rt::Environment>(rt::Environment{"PATH=/no/such/dir"});
  EXPECT_EQ(run_task(start_only(missing_dir)), ENOENT);
  EXPECT_EQ(run_task(start_only(nul_arg)), EINVAL);
  EXPECT_EQ(run_task(start_only(no_sh_on_path)), ENOENT);
}

TEST(ProcessStart, GivenEnvironmentIsTheChildsAndItsPathFindsTheProgram) {
  rt::SpawnOptions options = sh_options("printf '%s' \"$TOVIK_PROBE\"");
  rt::Environment env = rt::copy_environment();
  env.push_back("TOVIK_PROBE=from the copy");
  options.env = std::make_shared<rt::Environment>(std::move(env));
  EXPECT_EQ(run_task(run_child(options)).out, "from the copy");
}

// The shell tool's race of output, exit, grace and time limit (also run under TSan).
TEST(ExecCommand, OutputGraceAndTimeLimit) {
  namespace tools = tovik::tools;
  auto exec = [](std::string command, uint64_t timeout) {
    return run_task(tools::exec_command({{"command", std::move(command)}}, {std::nullopt, timeout},
                                        std::nullopt));
  };
  EXPECT_EQ(exec("echo out; echo err >&2; exit 1", 10), "out\n\nSTDERR:\nerr\n\n\nExit code: 1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exec("echo hi; sleep 3 &", 10), "hi\n");  // sh is gone: one second of grace
  EXPECT_EQ(exec("sleep 3", 1), "Error: Command timed out after 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_EQ(run_task(tools::exec_command({}, {}, std::nullopt)),
            "Error: Missing required parameter 'command'");
}

// A working directory under "~/" is found in the home handed in with the call, not in the
// environment as it is when the command starts.
TEST(ExecCommand, HomeWorkingDirectoryUsesTheHomeGivenWithTheCall) {
  namespace tools = tovik::tools;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", "/dev/null/not-a-home", 1);
  const std::string out = run_task(tools::exec_command({{"command", "pwd"}, {"working_dir", "~/"}},
                                                       {std::nullopt, 10}, std::string("/tmp")));
  if (old_home != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(out, "/tmp\n");
}

}  // namespace
