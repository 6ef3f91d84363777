/*
 * Maps each built-in tool kind to its fixed name, description and JSON Schema of parameters, and
 * formats the error text for a missing parameter. tool_parameters builds a fresh schema on each
 * call from string_prop and object_schema, so a caller may change what it gets. The Python layer
 * turns these values into the properties and the function definition its tool classes expose. Each
 * switch covers all seven kinds; the trailing return after a switch runs only for a value outside
 * the enumeration.
 */
#include "tools/base/tool.hpp"

namespace tovik::tools {

std::string_view tool_name(ToolKind kind) {
  switch (kind) {
    case ToolKind::ReadFile:
      return "read_file";
    case ToolKind::WriteFile:
      return "write_file";
    case ToolKind::EditFile:
      return "edit_file";
    case ToolKind::ListDir:
      return "list_dir";
    case ToolKind::Exec:
      return "exec";
    case ToolKind::WebSearch:
      return "web_search";
    case ToolKind::WebFetch:
      return "web_fetch";
  }
  // Reached only when `kind` holds a value outside the enumerators, for instance a cast integer;
  // the name is then empty.
  return "";
}

std::string_view tool_description(ToolKind kind) {
  switch (kind) {
    case ToolKind::ReadFile:
      return "Read the contents of a file at the given path.";
    case ToolKind::WriteFile:
      return "Write content to a file at the given path. Creates parent directories if needed.";
    case ToolKind::EditFile:
      return "Edit a file by replacing old_text with new_text. The old_text must exist exactly in "
             "the file.";
    case ToolKind::ListDir:
      return "List the contents of a directory.";
    case ToolKind::Exec:
      return "Execute a shell command and return its output. Use with caution.";
    case ToolKind::WebSearch:
      return "Search the web. Returns titles, URLs, and snippets.";
    case ToolKind::WebFetch:
      return "Fetch URL and extract readable content (HTML \xE2\x86\x92 markdown/text).";
  }
  return "";
}

// Returned as a json::Value so it can stand directly as a member value inside a `properties`
// object.
json::Value string_prop(std::string_view description) {
  return json::Object{{"type", "string"}, {"description", description}};
}

// `required` keeps the caller's order while property keys are sorted: write_file lists "content"
// before "path" in properties, yet its required array stays ["path", "content"].
json::Object object_schema(json::Object properties, const std::vector<std::string>& required) {
  json::Array names(required.begin(), required.end());
  return json::Object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

// json::Object keeps members in byte order of their keys, which is the order the schemas
// promise inside `properties` and inside each property.
json::Object tool_parameters(ToolKind kind) {
  // Only the names passed as `required` are mandatory; any other property is optional and appears
  // in `properties` alone.
  switch (kind) {
    case ToolKind::ReadFile:
      return object_schema({{"path", string_prop("The file path to read")}}, {"path"});
    case ToolKind::WriteFile:
      return object_schema({{"path", string_prop("The file path to write to")},
                            {"content", string_prop("The content to write")}},
                           {"path", "content"});
    case ToolKind::EditFile:
      return object_schema({{"path", string_prop("The file path to edit")},
                            {"old_text", string_prop("The exact text to find and replace")},
                            {"new_text", string_prop("The text to replace with")}},
                           {"path", "old_text", "new_text"});
    case ToolKind::ListDir:
      return object_schema({{"path", string_prop("The directory path to list")}}, {"path"});
    // `working_dir` is declared but not required, so a call may give `command` alone.
    case ToolKind::Exec:
      return object_schema(
          {{"command", string_prop("The shell command to execute")},
           {"working_dir", string_prop("Optional working directory for the command")}},
          {"command"});
    // `count` is an integer the schema bounds to 1-10; `query` is the only required parameter.
    case ToolKind::WebSearch:
      return object_schema({{"query", string_prop("Search query")},
                            {"count", json::Object{{"type", "integer"},
                                                   {"description", "Results (1-10)"},
                                                   {"minimum", 1},
                                                   {"maximum", 10}}}},
                           {"query"});
    // In byte order the properties come out as extractMode, maxChars, url; only `url` is required,
    // extractMode defaults to "markdown" and maxChars must be at least 100.
    case ToolKind::WebFetch:
      return object_schema({{"url", string_prop("URL to fetch")},
                            {"extractMode", json::Object{{"type", "string"},
                                                         {"enum", json::Array{"markdown", "text"}},
                                                         {"default", "markdown"}}},
                            {"maxChars", json::Object{{"type", "integer"}, {"minimum", 100}}}},
                           {"url"});
  }
  // The fallback for an out-of-range kind is an empty object schema.
  return {};
}

// For key "path" this builds "Error: Missing required parameter 'path'".
std::string missing_param(std::string_view key) {
  std::string out = "Error: Missing required parameter '";
  out.append(key);
  out.push_back('\'');
  return out;
}

}  // namespace tovik::tools
