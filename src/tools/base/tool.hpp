// The interface every agent tool shares: a fixed name and description, a parameters schema
// in JSON Schema form, and an execute operation over a map of text parameters.
//
// The registry dispatches by `ToolKind` (a closed set: the tools are built in), so there is
// no virtual interface here; the schema pieces are plain functions of the kind.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

namespace tovik::tools {

enum class ToolKind { ReadFile, WriteFile, EditFile, ListDir, Exec, WebSearch, WebFetch };

// Parameter map of one call: parameter name to text value.
using ParamMap = std::unordered_map<std::string, std::string>;

std::string_view tool_name(ToolKind kind);
std::string_view tool_description(ToolKind kind);

// {"description": description, "type": "string"}
json::Value string_prop(std::string_view description);
// {"properties": properties, "required": [names...], "type": "object"}
json::Object object_schema(json::Object properties, const std::vector<std::string>& required);

// The kind's parameters schema, built fresh on each call.
json::Object tool_parameters(ToolKind kind);

// The value of `key`, or nullptr when the call did not give it.
inline const std::string* find_param(const ParamMap& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it == params.end() ? nullptr : &it->second;
}
// "Error: Missing required parameter '<key>'"
std::string missing_param(std::string_view key);

}  // namespace tovik::tools
