// The pieces of the system prompt and of the user message that do not depend on memory or
// skills: the identity text, the bootstrap files, and images attached as data URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::context {

// The workspace made absolute and free of symbolic links, or as given when that fails; as
// text (invalid UTF-8 replaced).
std::string resolved_workspace_text(const std::string& workspace);

// The fixed identity text with the local time and the workspace text filled in.
std::string identity_text(std::string_view now, std::string_view workspace);

// "## NAME\n\nCONTENT" for each bootstrap file that exists and is UTF-8, joined by "\n\n";
// empty when there is none.
std::string bootstrap_text(const std::string& workspace);

// The parts that exist, joined by the separator of the system prompt.
std::string join_parts(const std::vector<std::string>& parts);

// The MIME type for the text after the last '.' of `path` (the whole path when it has none),
// lower-cased; "application/octet-stream" for anything that is not a known image type.
std::string_view mime_type_for(std::string_view path);

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// "data:MIME;base64,DATA" for an image file, or none when the path is not a regular file,
// has no image extension or cannot be read.
std::optional<std::string> image_data_url(const std::string& path);

}  // namespace tovik::context
