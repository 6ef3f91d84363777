// What a web tool's execute ends with: a result text for the model, or the message of a
// RuntimeError for the few failures the host must see (client set-up, unreadable body).
#pragma once

#include <string>

namespace tovik::tools::web {

struct ToolResult {
  std::string text;
  bool raise = false;  // true: raise RuntimeError(text) instead of returning it

  static ToolResult ok(std::string t) { return {std::move(t), false}; }
  static ToolResult runtime_error(std::string t) { return {std::move(t), true}; }
};

inline constexpr const char* kBuilderError = "builder error";
inline constexpr const char* kBodyError = "request or response body error";

}  // namespace tovik::tools::web
