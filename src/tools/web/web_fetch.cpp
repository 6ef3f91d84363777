/*
 * Turns one fetched page into the fetch tool's JSON answer. web_fetch validates the URL and
 * performs one GET with a 30-second timeout and at most five redirects. It then repairs invalid
 * UTF-8, passes the body to extract, cuts the text to the byte budget and serialises the result
 * with fetch_result. extract chooses JSON pretty-printing, HTML conversion or the raw body, and
 * html_text puts the page title above converted HTML as a "# " heading.
 */
#include "tools/web/web_fetch.hpp"

#include <utility>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "tools/web/html_convert.hpp"
#include "tools/web/web_http.hpp"

namespace tovik::tools::web {
namespace {

// Only A to Z are lowered, so lower_prefix must already be lower-case ASCII; a string shorter than
// the prefix fails at once.
bool starts_with_ignoring_case(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// The title is taken from the raw body, not the converted content, and is stripped of tags and
// references; "<title>A &amp; B</title>" puts "# A & B" and a blank line before the content, while
// an absent or empty title leaves the content alone.
std::string html_text(std::string_view body, bool markdown) {
  std::string content =
      markdown ? tovik::web::html_to_markdown(body) : tovik::web::strip_tags(body);
  std::optional<std::string> raw_title = tovik::web::find_title(body);
  std::string title = raw_title ? tovik::web::strip_tags(*raw_title) : std::string();
  if (title.empty()) return content;
  std::string text;
  text.reserve(title.size() + content.size() + 4);
  text += "# ";
  text += title;
  text += "\n\n";
  text += content;
  return text;
}

}  // namespace

std::string_view usable_content_type(bool present, std::string_view value) {
  if (!present) return {};
  for (unsigned char c : value) {
    // A single control or non-ASCII byte discards the whole value, so extract then sees no content
    // type at all.
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return {};
  }
  return value;
}

bool looks_like_html(std::string_view body) {
  std::string_view rest = text::trim_start(body);
  return starts_with_ignoring_case(rest, "<!doctype") || starts_with_ignoring_case(rest, "<html");
}

std::optional<std::string> pretty_json(std::string_view body) {
  Result<json::Value> value = json::parse(body);
  if (!value) return std::nullopt;
  std::string out;
  json::write_pretty(out, *value);
  return out;
}

Extracted extract(std::string_view content_type, std::string body, bool markdown) {
  // A substring test, so "application/json; charset=utf-8" counts; JSON is checked first, and a
  // JSON-typed body that fails to parse comes back raw, never converted as HTML.
  if (content_type.find("application/json") != std::string_view::npos) {
    if (std::optional<std::string> pretty = pretty_json(body)) return {std::move(*pretty), "json"};
    return {std::move(body), "raw"};
  }
  if (content_type.find("text/html") != std::string_view::npos || looks_like_html(body)) {
    return {html_text(body, markdown), "readability"};
  }
  return {std::move(body), "raw"};
}

bool truncate_to_budget(std::string& text, uint64_t budget) {
  if (text.size() <= budget) return false;
  // Budget 5 on "abcdé" (six bytes, é at bytes 4 and 5) keeps "abcd"; budget 0 empties the text
  // and still reports a cut.
  text.resize(text::floor_char_boundary(text, static_cast<size_t>(budget)));
  return true;
}

std::string fetch_result(const Extracted& extracted, std::string_view final_url, long status,
                         bool truncated, std::string_view url) {
  std::string out;
  out.reserve(extracted.text.size() + final_url.size() + url.size() + 96);
  json::Writer w(out);
  w.begin_object();
  w.key("extractor");
  w.string(extracted.extractor);
  w.key("finalUrl");
  w.string(final_url);
  w.key("length");
  w.uint64(extracted.text.size());
  w.key("status");
  w.int64(status);
  w.key("text");
  w.string(extracted.text);
  w.key("truncated");
  w.boolean(truncated);
  w.key("url");
  w.string(url);
  w.end_object();
  return out;
}

std::string fetch_error(std::string_view error, std::string_view url) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.string(error);
  w.key("url");
  w.string(url);
  w.end_object();
  return out;
}

// Validation failures and send or redirect failures become result text that echoes args.url, while
// set-up failures and unreadable bodies become runtime errors.
asio::awaitable<ToolResult> web_fetch(FetchArgs args) {
  Result<std::string> checked = check_url(args.url);
  if (!checked) {
    co_return fetch_error("URL validation failed: " + checked.error().text, args.url);
  }
  http::Request request;
  request.url = std::move(*checked);
  request.user_agent = kFetchUserAgent;
  request.timeout = std::chrono::seconds(30);
  request.max_redirects = 5;
  auto exchange = http::perform(std::move(request));
  http::Response response = co_await std::move(exchange);
  // Must run before request_failure_text, which gives nothing for a set-up failure.
  if (response.failure == http::Failure::setup) co_return runtime_error(kBuilderError);
  if (std::optional<std::string> failure = request_failure_text(response)) {
    co_return fetch_error(*failure, args.url);
  }
  if (!response.ok()) co_return runtime_error(kBodyError);  // body unreadable or too big
  std::string content_type(usable_content_type(response.has_content_type, response.content_type));
  // extract and the HTML scanners expect valid UTF-8, so other bytes are decoded lossily first.
  std::string body = text::is_valid_utf8(response.body) ? std::move(response.body)
                                                        : text::decode_lossy(response.body);
  Extracted extracted = extract(content_type, std::move(body), args.markdown);
  // The budget applies to the converted text, so "length" in the result is the size after cutting.
  bool truncated = truncate_to_budget(extracted.text, args.max_chars);
  co_return fetch_result(extracted, serialized_url(response.effective_url), response.status,
                         truncated, args.url);
}

}  // namespace tovik::tools::web
