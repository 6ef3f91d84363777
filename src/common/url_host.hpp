// Host parsing for the URL parser: bracketed IPv6, opaque hosts of non-special schemes, and
// domains of special schemes (percent-decoding, IDNA, forbidden code points, IPv4 forms).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tovik::url::detail {

// The serialised host, or the value error saying why it is none. `special` selects domain
// processing; otherwise the host is opaque (percent-encoded, not interpreted).
Result<std::string> parse_host(std::string_view input, bool special);

// Percent-encodes `c` when it is in the set: bytes outside printable ASCII always are.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };
void append_encoded(std::string& out, unsigned char c, EncodeSet set);

}  // namespace tovik::url::detail
