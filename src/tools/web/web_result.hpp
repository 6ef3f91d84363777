// What a web tool's execute ends with: the result text for the model, or a runtime error
// whose text is the message of the RuntimeError the host must see (client set-up,
// unreadable body).
#pragma once

#include <string>

#include "common/result.hpp"

namespace tovik::tools::web {

using ToolResult = Result<std::string>;

inline Error runtime_error(std::string text) {
  return Error{Error::Kind::Runtime, 0, std::move(text)};
}

inline constexpr const char* kBuilderError = "builder error";
inline constexpr const char* kBodyError = "request or response body error";

}  // namespace tovik::tools::web
