// Decoding of HTML character references in text.
#pragma once

#include <string>
#include <string_view>

namespace tovik::web {

// Decodes, left to right, every complete reference: "&name;" for the named references of
// HTML (case-sensitive, only the forms with ";"), "&#digits;" and "&#xhex;" / "&#Xhex;"
// when the value is a Unicode scalar value. Anything else, a lone "&" included, is kept
// as written.
std::string decode_references(std::string_view text);

}  // namespace tovik::web
