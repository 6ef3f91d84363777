/*
 * Defines the Python classes WebSearchTool and WebFetchTool, each boxing its config struct and
 * carrying the shared name, description and parameters properties and to_schema_py. The
 * constructors fill the config from their arguments, and the search one also from the
 * BRAVE_API_KEY environment variable. execute converts its arguments, starts the web operation and
 * returns an awaitable whose outcome is the tool's text or a RuntimeError. Arguments are converted
 * before the work is spawned, so a bad argument raises at call time, not when the result is
 * awaited.
 */
#include "tools/base/web_tools_py.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/types.hpp"
#include "tools/base/tool_py.hpp"
#include "tools/base/web_tools.hpp"
#include "tools/web/web_fetch.hpp"
#include "tools/web/web_search.hpp"

namespace tovik::tools {
namespace {

using py::Ref;

// A count of 0 makes both constructor parameters optional; each execute requires only its first
// parameter.
const py::ParamList<2> kSearchNew{"WebSearchTool.__new__", {"api_key", "max_results"}, 0};
const py::ParamList<1> kFetchNew{"WebFetchTool.__new__", {"max_chars"}, 0};
const py::ParamList<2> kSearchExecute{"WebSearchTool.execute", {"query", "count"}, 1};
const py::ParamList<3> kFetchExecute{"WebFetchTool.execute", {"url", "extractMode", "maxChars"}, 1};

// The tool's answer as the awaitable's outcome: its text, or a RuntimeError.
asio::awaitable<py::Outcome> as_outcome(asio::awaitable<web::ToolResult> work) {
  web::ToolResult result = co_await std::move(work);
  // A failed result carries its error text, which becomes the RuntimeError message.
  if (!result) co_return py::outcome_error(PyExc_RuntimeError, std::move(result).error().text);
  co_return py::outcome_str(std::move(*result));
}

Ref search_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<2> a(kSearchNew, args, kwargs);
  WebSearchConfig config;
  // Only when `api_key` is absent is BRAVE_API_KEY consulted; an environment value that is not
  // valid UTF-8 is ignored, leaving the key empty.
  auto key = py::optional_of(a[0], "api_key", py::as_string);
  if (a[1] != nullptr) config.max_results = py::as_u64(a[1], "max_results");
  if (key) {
    config.api_key = std::move(*key);  // given explicitly, even empty: used as it is
  } else if (const char* env = std::getenv("BRAVE_API_KEY");
             env != nullptr && text::is_valid_utf8(env)) {
    config.api_key = env;  // read once, here; later changes do not reach this instance
  }
  return Ref::steal(py::box(type, std::move(config)));
}

Ref fetch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<1> a(kFetchNew, args, kwargs);
  WebFetchConfig config;
  if (a[0] != nullptr) config.max_chars = py::as_u64(a[0], "max_chars");
  return Ref::steal(py::box(type, config));
}

// The awaitable of the tool's work.
Ref spawn(asio::awaitable<web::ToolResult> work) {
  return Ref::steal(py::check(py::spawn_awaitable(as_outcome(std::move(work)))));
}

Ref search_execute(PyObject* self, py::Call call) {
  py::Args<2> a(kSearchExecute, call);
  std::string query = py::as_string(a[0], "query");
  // An omitted count is passed on as empty; the config's max_results then serves as the default
  // result count.
  std::optional<uint64_t> count = py::optional_of(a[1], "count", py::as_u64);
  return spawn(web::web_search(py::unbox<WebSearchConfig>(self), web::search_base_url(),
                               std::move(query), count));
}

Ref fetch_execute(PyObject* self, py::Call call) {
  py::Args<3> a(kFetchExecute, call);
  web::FetchArgs fetch;
  fetch.url = py::as_string(a[0], "url");
  // Only the exact string "markdown" selects markdown; "text" or "Markdown" select text, and an
  // omitted value leaves FetchArgs' own default.
  if (a[1] != nullptr) fetch.markdown = py::as_string(a[1], "extractMode") == "markdown";
  // A per-call maxChars overrides the constructor's value: constructed with 50000 and called with
  // maxChars=2000, the fetch uses 2000.
  fetch.max_chars = py::optional_of(a[2], "maxChars", py::as_u64)
                        .value_or(py::unbox<WebFetchConfig>(self).max_chars);
  return spawn(web::web_fetch(std::move(fetch)));
}

// Each table ends with its sentinel; the macros add the shared to_schema_py method and the three
// properties for the given kind.
PyMethodDef g_search_methods[] = {
    py::method<search_execute>("execute", "execute($self, query, count=None)\n--\n\n"),
    TOVIK_TOOL_TO_SCHEMA(ToolKind::WebSearch), py::kEndMethods};
PyGetSetDef g_search_getset[] = {TOVIK_TOOL_GETSET(ToolKind::WebSearch), py::kEndProperties};
PyMethodDef g_fetch_methods[] = {
    py::method<fetch_execute>(
        "execute", "execute($self, url, extractMode=\"markdown\", maxChars=None)\n--\n\n"),
    TOVIK_TOOL_TO_SCHEMA(ToolKind::WebFetch), py::kEndMethods};
PyGetSetDef g_fetch_getset[] = {TOVIK_TOOL_GETSET(ToolKind::WebFetch), py::kEndProperties};

}  // namespace

// The spec boxes WebSearchConfig, uses search_new as the constructor and attaches both tables.
py::Ref make_web_search_tool_type() {
  auto spec = py::class_spec<WebSearchConfig>(
      "WebSearchTool",
      "WebSearchTool(api_key=None, max_results=5)\n--\n\nSearch the web using Brave Search API.",
      &py::new_entry<search_new>);
  spec.methods = g_search_methods;
  spec.getset = g_search_getset;
  return py::make_class(spec);
}

py::Ref make_web_fetch_tool_type() {
  auto spec = py::class_spec<WebFetchConfig>(
      "WebFetchTool", "WebFetchTool(max_chars=50000)\n--\n\nFetch and extract content from a URL.",
      &py::new_entry<fetch_new>);
  spec.methods = g_fetch_methods;
  spec.getset = g_fetch_getset;
  return py::make_class(spec);
}

}  // namespace tovik::tools
