// One libcurl transfer: the easy handle set up from a Request, the callbacks that fill the
// Response, and the mapping of libcurl's result to a Failure. Shared by the blocking driver
// and the event-loop driver (http_multi.cpp); not part of the public interface.
//
// Thread rule: a transfer is touched by one thread at a time: the caller of
// perform_blocking, or the multi engine's strand once the transfer is handed to it.
#pragma once

#include <curl/curl.h>

#include <asio/error_code.hpp>
#include <memory>

#include "common/http.hpp"
#include "runtime/unique_function.hpp"

namespace tovik::http::detail {

struct EasyDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init, once per process.
void ensure_global_init();

class Transfer {
 public:
  explicit Transfer(Request request);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Creates and sets up the easy handle; on failure `response()` says so (Failure::setup).
  bool configure();
  // Fills the response from libcurl's result once the transfer has ended.
  void finish(CURLcode code);

  CURL* easy() const { return easy_.get(); }
  Response& response() { return response_; }

  // Completion of the awaitable driver; called at most once, on the engine's strand.
  rt::UniqueFunction<void(asio::error_code, Response)> complete;
  bool aborted = false;  // cancelled before the engine took it (engine strand only)

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* self) noexcept;
  static size_t on_header(char* data, size_t size, size_t count, void* self) noexcept;
  void header_line(std::string_view line);
  bool set_options();

  Request request_;
  Response response_;
  EasyHandle easy_;
  Slist headers_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  // State of the response whose header lines are arriving.
  bool location_seen_ = false;
  bool headers_done_ = false;
  bool final_headers_done_ = false;  // headers of a response that is not followed
  bool too_large_ = false;
  std::string response_url_;  // URL of the response whose headers came last
};

}  // namespace tovik::http::detail
