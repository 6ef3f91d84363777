/*
 * Turns a Request into a configured libcurl easy handle, collects the response's headers and body
 * through libcurl's callbacks, and sorts any failure into a Failure kind. configure() must succeed
 * before the handle is performed, and finish() must come after the transfer ends. finish() reads
 * the flags that header_line() keeps (location_seen_, headers_done_, final_headers_done_), which
 * is how it tells send, redirect and body failures apart. perform_blocking runs these steps on the
 * calling thread. The file also holds the form encoder and the reason-phrase table.
 */
#include "common/http.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/http_transfer.hpp"

namespace tovik::http {
namespace detail {
namespace {

// Compares case-insensitively, folding only ASCII letters, and is used for header names:
// "Content-Type" matches "content-type", but strings of different lengths never match.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Strips only spaces and tabs from both ends, so " text/html\t" becomes "text/html"; an all-blank
// value becomes empty.
std::string_view trim_space_tab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// call_once runs curl_global_init once per process, even when several threads configure transfers
// at the same moment; its return code is not checked.
void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transfer::Transfer(Request request) : request_(std::move(request)) {}

// On failure the response carries Failure::setup and libcurl's message from the error buffer when
// it holds one, otherwise a fixed text; the caller must then not perform the handle.
bool Transfer::configure() {
  ensure_global_init();
  easy_.reset(curl_easy_init());
  if (easy_ && set_options()) return true;
  response_.failure = Failure::setup;
  response_.error = error_buffer_[0] != '\0' ? error_buffer_ : "could not set up the request";
  return false;
}

bool Transfer::set_options() {
  CURL* h = easy_.get();
  auto set = [h](CURLoption opt, auto value) {
    return curl_easy_setopt(h, opt, value) == CURLE_OK;
  };
  // The && chain stops at the first option that fails. The error buffer is registered first so
  // that later failures can leave a message in it.
  bool ok = set(CURLOPT_ERRORBUFFER, error_buffer_) && set(CURLOPT_PRIVATE, this) &&
            set(CURLOPT_URL, request_.url.c_str()) && set(CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && set(CURLOPT_NOSIGNAL, 1L) &&
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout.count())) &&
            set(CURLOPT_WRITEFUNCTION, &Transfer::on_body) && set(CURLOPT_WRITEDATA, this) &&
            set(CURLOPT_HEADERFUNCTION, &Transfer::on_header) && set(CURLOPT_HEADERDATA, this);
  if (!ok) return false;
  // Redirects are followed only when max_redirects is positive; otherwise a 3xx response is
  // returned as it is.
  if (request_.max_redirects > 0) {
    ok = set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, request_.max_redirects);
  }
  if (ok && !request_.user_agent.empty()) ok = set(CURLOPT_USERAGENT, request_.user_agent.c_str());
  if (ok && !request_.reuse_connections) {
    ok = set(CURLOPT_FRESH_CONNECT, 1L) && set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (!ok) return false;
  // A body is sent as it is; "Expect:" keeps libcurl from waiting for a 100-continue first.
  std::vector<std::string> lines = request_.headers;
  // This adds an empty "Expect:" header for every POST and for any other method that sends a body.
  if (request_.method == "POST" || !request_.body.empty()) lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    // curl_slist_append returns the new head of a list that contains the old nodes, so headers_
    // releases the old head without freeing it and then takes the new one. If the append fails,
    // the old list stays owned by headers_.
    curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers_.release();
    headers_.reset(grown);
  }
  if (headers_ && !set(CURLOPT_HTTPHEADER, headers_.get())) return false;
  // GET uses libcurl's default, HEAD asks for no body, POST uses the POST option, and any other
  // token is sent as a custom method.
  if (request_.method == "GET") return true;
  if (request_.method == "HEAD") return set(CURLOPT_NOBODY, 1L);
  if (request_.method == "POST") {
    ok = set(CURLOPT_POST, 1L);
  } else {
    ok = set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  if (ok && (request_.method == "POST" || !request_.body.empty())) {
    // The explicit size lets the body contain NUL bytes. libcurl does not copy POSTFIELDS, so
    // request_.body must outlive the transfer; it does, because it is a member.
    ok = set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size())) &&
         set(CURLOPT_POSTFIELDS, request_.body.data());
  }
  return ok;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) noexcept {
  auto* t = static_cast<Transfer*>(self);
  size_t n = size * count;
  std::string& body = t->response_.body;
  // The free room is max minus min(size, max), which never wraps below zero. With a bound of 100,
  // 90 bytes kept and a chunk of 20, the room is 10. The chunk is refused and too_large_ is set,
  // so the transfer stops as a write error.
  if (n > t->request_.max_body_bytes - std::min(body.size(), t->request_.max_body_bytes)) {
    t->too_large_ = true;
    return 0;  // stops the transfer: the body is past its bound
  }
  try {
    body.append(data, n);
    return n;
  } catch (...) {
    return 0;  // out of memory: the transfer fails as a body error
  }
}

// Any exception returns 0, and libcurl then aborts the transfer instead of letting the exception
// cross into C code.
size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) noexcept {
  try {
    static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    return 0;
  }
}

void Transfer::header_line(std::string_view line) {
  // Each status line starts a new response and resets the per-response state. This way only the
  // final response's Content-Type and body survive redirects and 1xx replies.
  if (line.substr(0, 5) == "HTTP/") {  // a new response (after a redirect or a 1xx)
    location_seen_ = false;
    headers_done_ = false;
    final_headers_done_ = false;
    response_.has_content_type = false;
    response_.content_type.clear();
    response_.body.clear();
    return;
  }
  if (headers_done_) return;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A blank line ends a header block. A 3xx with a Location header, while redirects are enabled,
  // will be followed, so it is not final. For example, a 301 with Location and max_redirects 10 is
  // not final, a 404 is final, and a 100 is never final.
  if (line.empty()) {
    headers_done_ = true;
    long code = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    bool followed = code >= 300 && code < 400 && location_seen_ && request_.max_redirects > 0;
    final_headers_done_ = code >= 200 && !followed;
    curl_off_t length = -1;
    if (final_headers_done_ &&
        curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      // One allocation for a body of announced size (never past the bound): growing a large
      // body step by step costs more than reading it.
      response_.body.reserve(static_cast<size_t>(
          std::min<curl_off_t>(length, static_cast<curl_off_t>(request_.max_body_bytes))));
    }
    // The URL is recorded at the end of each header block, so that finish can report the response
    // that asked for a redirect that failed.
    char* url = nullptr;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
      response_url_ = url;
    }
    return;
  }
  size_t colon = line.find(':');
  // Lines without a colon are skipped; only the first Content-Type of the current response is
  // kept.
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  if (iequals_ascii(name, "location")) {
    location_seen_ = true;
  } else if (iequals_ascii(name, "content-type") && !response_.has_content_type) {
    response_.has_content_type = true;
    response_.content_type = trim_space_tab(line.substr(colon + 1));
  }
}

// The effective URL and status are read on every outcome, with the request URL as the fallback.
void Transfer::finish(CURLcode code) {
  CURL* h = easy_.get();
  char* url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    response_.effective_url = url;
  } else {
    response_.effective_url = request_.url;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response_.status);
  if (code == CURLE_OK) return;
  if (too_large_) {
    response_.failure = Failure::body_too_large;
  } else if (code == CURLE_TOO_MANY_REDIRECTS ||
             (code == CURLE_UNSUPPORTED_PROTOCOL && headers_done_ && location_seen_)) {
    // Blamed on the response that asked for the redirect.
    response_.failure = Failure::redirect;
    if (!response_url_.empty()) response_.effective_url = response_url_;
  } else {
    // Whether the final headers arrived decides between the two kinds: a timeout after the headers
    // of a 200 is a body failure, and one before them is a send failure.
    response_.failure = final_headers_done_ ? Failure::body : Failure::send;
  }
  response_.error = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
  // A failed transfer never returns a partial body, and the body's memory is released.
  response_.body.clear();
  response_.body.shrink_to_fit();
}

}  // namespace detail

Response perform_blocking(const Request& request) {
  detail::Transfer transfer(request);
  // When configure fails, nothing is performed and the response already carries the setup failure.
  if (transfer.configure()) transfer.finish(curl_easy_perform(transfer.easy()));
  return std::move(transfer.response());
}

// Each byte is handled on its own, so multi-byte characters become several %XX triples; for
// example "a b/" becomes "a+b%2F".
std::string form_urlencode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The returned views point to string literals with static storage, so they never dangle; codes
// outside the table give an empty view.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace tovik::http
