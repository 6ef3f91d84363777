// The one HTTP client of the module, on libcurl.
//
// Two ways to run a request, same options and same response:
//   - `co_await http::perform(request)` from a coroutine on the task runtime. The transfer is
//     driven by one process-wide curl multi handle whose sockets and timer are watched by the
//     runtime's event loop, so a waiting request holds no thread (a thousand fetches in
//     flight need no thousand threads). Cancelling the awaiting coroutine aborts the transfer
//     at once; the awaitable then throws asio::system_error(operation_aborted).
//   - `http::perform_blocking(request)` for synchronous callers (the model catalogue, the
//     memory index's embeddings): runs the transfer on the calling thread. Never call it
//     from a coroutine on a runtime worker; use the awaitable there.
//
// Example, a JSON POST from synchronous code:
//     http::Request req;
//     req.method = "POST";
//     req.url = base + "/v1/embeddings";
//     req.headers = {"Content-Type: application/json", "Authorization: Bearer " + key};
//     req.body = payload;
//     req.timeout = std::chrono::seconds(30);
//     http::Response res = http::perform_blocking(req);
//     if (!res.ok()) { /* res.failure, res.error */ }
//     else if (res.status / 100 == 2) { /* res.body */ }
//
// Every request follows only http and https, also across redirects; proxies come from the
// environment as libcurl reads them by default; no cookies are kept; each request opens its
// own connections unless `reuse_connections` is set. An HTTP error status is not a failure:
// it is a response like any other.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::http {

inline constexpr size_t kDefaultMaxBodyBytes = size_t{32} << 20;  // 32 MiB

struct Request {
  std::string method = "GET";  // GET, POST, or any other token sent as is
  std::string url;
  std::vector<std::string> headers;          // whole lines, "Name: value"
  std::string body;                          // sent when not empty, or always for POST
  std::string user_agent;                    // empty: no User-Agent header at all
  std::chrono::milliseconds timeout{30000};  // whole transfer, body included; 0: none
  long max_redirects = 10;                   // 0: redirects are not followed
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  bool reuse_connections = false;  // share connections with other requests of the process
};

// Why a request produced no complete response.
enum class Failure {
  none,
  setup,           // the client could not be set up (out of memory, bad option)
  send,            // before the final response's headers: resolving, connecting, TLS, time limit
  redirect,        // a redirect not followed: one more than max_redirects, or not to http(s)
  body,            // the final response's headers came, then reading its body failed
  body_too_large,  // the body went past max_body_bytes; reading stopped there
};

struct Response {
  Failure failure = Failure::none;
  std::string error;  // libcurl's description of the failure, for logs; empty on success

  long status = 0;            // status code of the last response received (0: none)
  std::string effective_url;  // the URL of that response, or the one that failed
  std::string content_type;   // first Content-Type of the final response, trimmed, raw
  bool has_content_type = false;
  std::string body;  // the final response's body (whole only on success)

  bool ok() const { return failure == Failure::none; }
};

// The standard reason phrase of a status code, or an empty view for a code without one.
std::string_view reason_phrase(long status);

// Percent-encoding in the application/x-www-form-urlencoded way: ASCII letters, digits and
// "*-._" stay, a space becomes "+", every other byte becomes "%XX" in upper case.
std::string form_urlencode(std::string_view s);

asio::awaitable<Response> perform(Request request);
Response perform_blocking(const Request& request);

}  // namespace tovik::http
