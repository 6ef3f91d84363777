// The HTTP layer against a tiny server on 127.0.0.1: both drivers, the failure kinds, the
// body bound and many requests in flight at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/http.hpp"
#include "common/unique_fd.hpp"
#include "runtime/task.hpp"

using namespace std::chrono_literals;
using tovik::UniqueFd;
namespace http = tovik::http;

namespace {

// One thread per connection; each request is answered by its path:
//   /echo         200 with "METHOD|X-Test header|body"
//   /stall-head   nothing for 0.7 s
//   /stall-body   headers for 10 bytes, 2 of them, then nothing for 0.7 s
//   /big/N        200 with N bytes
class TinyServer {
 public:
  // Binds to loopback with port left at 0, so the kernel picks a free port, and getsockname then
  // reads that port back. The backlog of 1024 lets the 200 connections of ManyRequestsInFlight
  // queue without being refused.
  TinyServer() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_.get(), 1024), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The accepting thread starts only after port_ is set, so url() is already valid when the
    // constructor returns.
    accepter_ = std::thread([this] { accept_loop(); });
  }
  // Shutting down the listener makes the blocked accept fail, which ends accept_loop. The accepter
  // is joined before the workers because it is the only thread that appends to workers_.
  ~TinyServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    accepter_.join();
    for (auto& t : workers_) t.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Each accepted connection gets its own thread, which owns the descriptor through UniqueFd. A
  // failed accept ends the loop, and that failure is how the destructor stops it.
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept(listener_.get(), nullptr, nullptr);
      if (fd < 0) return;
      workers_.emplace_back([fd] { serve(UniqueFd(fd)); });
    }
  }

  // Keeps sending until every byte is out, since send may take only part. MSG_NOSIGNAL keeps a
  // closed peer from raising SIGPIPE, and any error just stops the send.
  static void send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Reads until the blank line that ends the head, then reads as many more bytes as Content-Length
  // asks for. Only the exact spellings "Content-Length: " and "X-Test: " are recognised. Paths not
  // listed above get no reply, and the connection closes when this returns.
  static void serve(UniqueFd conn) {
    std::string in;
    char buf[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, head_end);
    // Bytes already received past "\r\n\r\n" (4 bytes) are the start of the body.
    std::string body = in.substr(head_end + 4);
    size_t want = 0;
    if (size_t p = head.find("Content-Length: "); p != std::string::npos) {
      // 16 is the length of "Content-Length: "; stoul stops at the following "\r".
      want = std::stoul(head.substr(p + 16));
    }
    while (body.size() < want) {
      ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    std::string method = head.substr(0, head.find(' '));
    size_t path_start = head.find(' ') + 1;
    // The path is the text between the first and second spaces of the request line.
    std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    std::string test_header;
    if (size_t p = head.find("X-Test: "); p != std::string::npos) {
      // 8 is the length of "X-Test: ". When X-Test is the last header, head holds no CRLF after
      // it, so find gives npos and substr runs to the end of head.
      test_header = head.substr(p + 8, head.find("\r\n", p) - p - 8);
    }
    if (path == "/echo") {
      std::string out = method + "|" + test_header + "|" + body;
      // The echo reply is 201 with a text/plain type, which lets the blocking test tell these
      // values apart from defaults.
      send_all(conn.get(), "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(out.size()) + "\r\n\r\n" + out);
    } else if (path == "/stall-head") {
      std::this_thread::sleep_for(700ms);
    } else if (path == "/stall-body") {
      // The head promises 10 bytes but only 2 are sent, so the client is left waiting inside the
      // body.
      send_all(conn.get(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
      std::this_thread::sleep_for(700ms);
    } else if (path.rfind("/big/", 0) == 0) {
      // substr(5) skips "/big/", so "/big/1001" yields a 1001-byte body of 'x'.
      size_t n = std::stoul(path.substr(5));
      send_all(conn.get(), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
                               std::string(n, 'x'));
    }
  }

  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::vector<std::thread> workers_;  // touched by the accepting thread, then joined
};

// A POST whose echoed reply shows that the method, a custom header and the body all reached the
// server.
http::Request post_echo(const TinyServer& server) {
  http::Request req;
  req.method = "POST";
  req.url = server.url("/echo");
  req.headers = {"Content-Type: application/json", "X-Test: yes"};
  req.body = R"({"input":["a"]})";
  return req;
}

TEST(Http, BlockingPostSendsHeadersAndBody) {
  TinyServer server;
  http::Response res = http::perform_blocking(post_echo(server));
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.content_type, "text/plain");
  EXPECT_EQ(res.body, R"(POST|yes|{"input":["a"]})");
  EXPECT_EQ(res.effective_url, server.url("/echo"));
}

TEST(Http, AwaitableMatchesBlocking) {
  TinyServer server;
  http::Response res = tovik::rt::block_on(http::perform(post_echo(server)));
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.body, R"(POST|yes|{"input":["a"]})");
}

// The 300 ms limit runs out during the 700 ms stall. A stall before any header is reported as
// Failure::send. A stall after the headers is Failure::body, and the status 200 already read is
// kept.
TEST(Http, TimeLimitBeforeAndAfterTheHeaders) {
  TinyServer server;
  http::Request req;
  req.timeout = 300ms;
  req.url = server.url("/stall-head");
  EXPECT_EQ(http::perform_blocking(req).failure, http::Failure::send);
  EXPECT_EQ(tovik::rt::block_on(http::perform(req)).failure, http::Failure::send);
  req.url = server.url("/stall-body");
  http::Response res = tovik::rt::block_on(http::perform(req));
  EXPECT_EQ(res.failure, http::Failure::body);
  EXPECT_EQ(res.status, 200);
}

// The bound is inclusive: a 1000-byte body passes a 1000-byte limit, while 1001 bytes fails in
// both drivers.
TEST(Http, BodyBound) {
  TinyServer server;
  http::Request req;
  req.max_body_bytes = 1000;
  req.url = server.url("/big/1000");
  EXPECT_TRUE(http::perform_blocking(req).ok());
  req.url = server.url("/big/1001");
  EXPECT_EQ(http::perform_blocking(req).failure, http::Failure::body_too_large);
  EXPECT_EQ(tovik::rt::block_on(http::perform(req)).failure, http::Failure::body_too_large);
}

// Needs no server; a file: URL is refused by both drivers.
TEST(Http, OnlyHttpAndHttps) {
  http::Request req;
  req.url = "file:///etc/hostname";
  EXPECT_FALSE(http::perform_blocking(req).ok());
  EXPECT_FALSE(tovik::rt::block_on(http::perform(req)).ok());
}

// Spawns 200 requests on one executor, then polls every 5 ms until each completion callback has
// run. ok and done live in the coroutine frame, and the frame outlives the callbacks because the
// loop waits for done. Only a successful response with a 100-byte body counts toward ok.
TEST(Http, ManyRequestsInFlight) {
  TinyServer server;
  auto many = [&]() -> asio::awaitable<int> {
    std::vector<tovik::rt::CancelHandle> handles;
    std::atomic<int> ok{0}, done{0};
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
      http::Request req;
      req.url = server.url("/big/100");
      tovik::rt::spawn(http::perform(std::move(req)),
                       [&](std::exception_ptr e, std::optional<http::Response> r) {
                         if (!e && r && r->ok() && r->body.size() == 100) ++ok;
                         ++done;
                       });
    }
    while (done < kCount) {
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return ok.load();
  };
  EXPECT_EQ(tovik::rt::block_on(many()), 200);
}

TEST(Http, FormEncodingAndReasons) {
  EXPECT_EQ(http::form_urlencode("weather today"), "weather+today");
  EXPECT_EQ(http::form_urlencode("a+b&c=\xc3\xa9~*-._"), "a%2Bb%26c%3D%C3%A9%7E*-._");
  EXPECT_EQ(http::reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(http::reason_phrase(599), "");
}

}  // namespace
