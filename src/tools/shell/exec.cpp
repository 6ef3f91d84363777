#include "tools/shell/exec.hpp"

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <system_error>

#include "common/fs.hpp"
#include "runtime/process.hpp"
#include "tools/shell/output.hpp"

namespace tovik::tools {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto kGrace = std::chrono::seconds(1);
// Beyond this a limit is as good as none, and steady_clock arithmetic stays in range.
constexpr uint64_t kMaxTimeoutSeconds = uint64_t(1) << 30;

// One run's state, shared by the coroutines racing over it. All of them run on the caller's
// strand, so none of it needs a lock.
struct Run {
  explicit Run(asio::any_io_executor ex) : exited(ex, Clock::time_point::max()) {}
  std::unique_ptr<rt::ChildProcess> child;
  StreamCollector out;
  StreamCollector err;
  std::optional<rt::ExitResult> exit;
  int read_error = 0;
  bool at_end[2] = {false, false};  // stdout, stderr read to their end
  asio::steady_timer exited;        // cancelled once `exit` is set, to wake `collect`
};
using RunPtr = std::shared_ptr<Run>;

std::string error_text(std::string_view error) {
  return "Error executing command: " + std::string(error);
}

// Reads one pipe to its end (or until cancelled), feeding its collector.
asio::awaitable<void> drain(RunPtr run, bool is_stderr) {
  auto& pipe = is_stderr ? run->child->stderr_pipe() : run->child->stdout_pipe();
  StreamCollector& sink = is_stderr ? run->err : run->out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    std::error_code ec;
    const size_t n = co_await pipe.async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    sink.feed(std::string_view(buf.data(), n));
    if (!ec) continue;
    if (ec == asio::error::eof) {
      run->at_end[is_stderr] = true;
    } else if (ec != asio::error::operation_aborted) {
      run->read_error = ec.value();
    }
    co_return;
  }
}

// Both pipes to their end, then the exit of sh.
asio::awaitable<void> collect(RunPtr run) {
  co_await (drain(run, false) && drain(run, true));
  if (run->read_error != 0 || run->exit) co_return;
  std::error_code ec;
  co_await run->exited.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The exit of sh, then the grace for output still held open by its background children.
asio::awaitable<void> exit_then_grace(RunPtr run) {
  run->exit = co_await run->child->wait();
  run->exited.cancel();
  asio::steady_timer grace(co_await asio::this_coro::executor, kGrace);
  co_await grace.async_wait(asio::use_awaitable);
}

// When the call ends before the child has closed its output (time-out, the grace, a
// cancellation), the child runs on: what it still writes is read and dropped elsewhere, so
// that its next write does not end it with SIGPIPE. Runs on every way out of the call,
// also when a cancellation unwinds it.
struct KeepChildWriting {
  RunPtr run;
  ~KeepChildWriting() {
    if (run->child && !(run->at_end[0] && run->at_end[1])) run->child->discard_output();
  }
};

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// The child's start options, or an error whose text is the whole result of the call.
Result<rt::SpawnOptions> spawn_options(const ParamMap& params, const ExecConfig& config,
                                       const std::optional<std::string>& home) {
  auto failure = [](std::string text) { return Error{Error::Kind::Value, 0, std::move(text)}; };
  const std::string* command = find_param(params, "command");
  if (command == nullptr) return failure(missing_param("command"));
  rt::SpawnOptions options;
  if (const std::string* dir = find_param(params, "working_dir")) {
    options.cwd = *dir;
  } else {
    options.cwd = config.working_dir;  // none: the child inherits our working directory
  }
  if (options.cwd) {
    options.cwd = fs::expand_home(*options.cwd, home);
    if (fs::contains_nul(*options.cwd)) return failure(error_text(fs::kNulInPath));
  }
  if (fs::contains_nul(*command)) {
    return failure(error_text("command contained an unexpected NUL byte"));
  }
  options.argv = {"sh", "-c", *command};
  return options;
}

}  // namespace

asio::awaitable<std::string> exec_command(ParamMap params, ExecConfig config,
                                          std::optional<std::string> home,
                                          std::shared_ptr<const rt::Environment> env) {
  Result<rt::SpawnOptions> prepared = spawn_options(params, config, home);
  if (!prepared) co_return std::move(prepared).error().text;
  rt::SpawnOptions options = std::move(*prepared);
  options.env = std::move(env);

  const std::string timed_out =
      "Error: Command timed out after " + std::to_string(config.timeout) + " seconds";
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::seconds(static_cast<int64_t>(std::min(config.timeout, kMaxTimeoutSeconds)));
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(ex);
  if (int e = rt::ChildProcess::spawn(ex, options, run->child); e != 0) {
    co_return error_text(fs::os_error_text(e));
  }
  const KeepChildWriting keep_writing{run};
  if (config.timeout == 0) co_return timed_out;

  // Whichever ends first: all output and the exit; the exit plus the grace; the time limit.
  // The limit also bounds the grace: a command still holding its pipes at the limit has
  // not finished, as far as the caller can tell.
  auto winner = co_await (collect(run) || exit_then_grace(run) || sleep_until(deadline));
  if (winner.index() == 2) co_return timed_out;
  // Without an exit the race can only have ended by our own cancellation.
  if (run->read_error == 0 && !run->exit) throw std::system_error(asio::error::operation_aborted);
  if (run->read_error != 0) co_return error_text(fs::os_error_text(run->read_error));
  if (run->exit->error != 0) co_return error_text(fs::os_error_text(run->exit->error));
  run->out.finish();
  run->err.finish();
  std::optional<int> code = run->exit->exit_code();
  if (!code) code = -1;  // ended by a signal
  co_return combine_output(run->out, run->err, *code == 0 ? std::nullopt : code);
}

}  // namespace tovik::tools
