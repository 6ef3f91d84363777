// The awaitable driver: one process-wide curl multi handle on the runtime's event loop.
//
// libcurl tells us which sockets to watch (socket callback) and when to wake it (timer
// callback); each socket is watched through an asio::posix::stream_descriptor and the timer
// is an asio::steady_timer, so waiting transfers hold no thread.
//
// Thread rule: the multi handle, the watch table and every transfer handed to the engine are
// touched only on the engine's strand; `start` and `abort` may be called from any thread and
// post there. libcurl calls our callbacks only from inside curl_multi_* calls, which all run
// on that strand.
//
// The reactor reports readiness edge-triggered, and a readiness edge that came while no wait
// was pending would be lost. So after a wait is started the socket is also polled once
// without blocking, and found ready it is serviced at once; a spare wake-up only makes
// libcurl find nothing to read.
#include <poll.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <unordered_map>

#include "common/http_transfer.hpp"
#include "common/immortal.hpp"
#include "runtime/runtime.hpp"

namespace tovik::http {
namespace {

using detail::Transfer;
using Strand = asio::strand<asio::io_context::executor_type>;

struct Watch {
  Watch(const Strand& strand, curl_socket_t fd) : descriptor(strand, fd), fd(fd) {}
  ~Watch() {
    if (descriptor.is_open()) (void)descriptor.release();  // libcurl owns the socket
  }
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

class Engine {
 public:
  static Engine& get() {
    // Never destroyed: transfers may still end while the process exits.
    static Immortal<Engine> engine;
    return engine.get();
  }

  Engine()
      : strand_(asio::make_strand(rt::Runtime::get().io())),
        timer_(strand_),
        multi_(curl_multi_init()) {
    if (multi_ == nullptr) throw std::bad_alloc();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  void start(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [this, t = std::move(t)] {
      if (t->aborted) return;
      if (curl_multi_add_handle(multi_, t->easy()) != CURLM_OK) {
        t->response().failure = Failure::setup;
        t->response().error = "could not start the request";
        complete(*t, {});
        return;
      }
      active_.emplace(t->easy(), t);
    });
  }

  void abort(std::weak_ptr<Transfer> weak) {
    asio::post(strand_, [this, weak = std::move(weak)] {
      std::shared_ptr<Transfer> t = weak.lock();
      if (!t) return;
      if (auto it = active_.find(t->easy()); it != active_.end()) {
        curl_multi_remove_handle(multi_, t->easy());
        active_.erase(it);
      } else {
        t->aborted = true;  // not started yet: start() will leave it
      }
      complete(*t, asio::error::operation_aborted);
    });
  }

 private:
  static void complete(Transfer& t, asio::error_code ec) {
    if (!t.complete) return;
    auto done = std::move(t.complete);
    done(ec, std::move(t.response()));
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) noexcept {
    try {
      static_cast<Engine*>(self)->watch(fd, what);
      return 0;
    } catch (...) {
      return -1;  // libcurl fails the transfers on this socket
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) noexcept {
    auto* e = static_cast<Engine*>(self);
    if (timeout_ms < 0) {
      e->timer_.cancel();
      return 0;
    }
    e->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    e->timer_.async_wait([e](asio::error_code ec) {
      if (!ec) e->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void watch(curl_socket_t fd, int what) {
    auto it = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == watches_.end()) return;
      it->second->removed = true;
      (void)it->second->descriptor.release();  // cancels its waits; the socket stays open
      watches_.erase(it);
      return;
    }
    if (it == watches_.end()) {
      it = watches_.emplace(fd, std::make_shared<Watch>(strand_, fd)).first;
    }
    it->second->wanted = what;
    arm(it->second);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    bool want_in = (w->wanted & CURL_POLL_IN) != 0;
    bool want_out = (w->wanted & CURL_POLL_OUT) != 0;
    if (want_in && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(
          asio::posix::descriptor_base::wait_read,
          [this, w](asio::error_code ec) { on_ready(w, CURL_CSELECT_IN, ec); });
    }
    if (want_out && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(
          asio::posix::descriptor_base::wait_write,
          [this, w](asio::error_code ec) { on_ready(w, CURL_CSELECT_OUT, ec); });
    }
    pollfd p{w->fd, static_cast<short>((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0};
    if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return;
    int ready = ((p.revents & (POLLIN | POLLHUP | POLLERR)) && want_in ? CURL_CSELECT_IN : 0) |
                ((p.revents & (POLLOUT | POLLERR)) && want_out ? CURL_CSELECT_OUT : 0);
    if (ready != 0) {
      asio::post(strand_, [this, w, ready] {
        if (!w->removed) serve(w, ready);
      });
    }
  }

  void on_ready(const std::shared_ptr<Watch>& w, int direction, asio::error_code ec) {
    (direction == CURL_CSELECT_IN ? w->reading : w->writing) = false;
    if (ec || w->removed) return;
    serve(w, direction);
  }

  void serve(const std::shared_ptr<Watch>& w, int directions) {
    action(w->fd, directions);
    if (!w->removed) arm(w);
  }

  void action(curl_socket_t fd, int directions) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, directions, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      t->finish(result);
      complete(*t, {});
    }
  }

  Strand strand_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

}  // namespace

asio::awaitable<Response> perform(Request request) {
  auto transfer = std::make_shared<Transfer>(std::move(request));
  if (!transfer->configure()) co_return std::move(transfer->response());
  Engine& engine = Engine::get();
  auto initiation = [transfer, &engine](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<Transfer> weak = transfer;
      slot.assign([weak, &engine](asio::cancellation_type) { engine.abort(weak); });
    }
    auto ex = asio::get_associated_executor(handler);
    transfer->complete = [handler = std::move(handler), ex](asio::error_code ec,
                                                            Response r) mutable {
      asio::post(ex, [handler = std::move(handler), ec, r = std::move(r)]() mutable {
        // The slot belongs to the awaiting coroutine; it is cleared on its own executor.
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec, std::move(r));
      });
    };
    engine.start(transfer);
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, Response)>(
      std::move(initiation), asio::use_awaitable);
  Response response = co_await std::move(op);
  co_return response;
}

}  // namespace tovik::http
