// URL parsing as web browsers do it (absolute URLs only): scheme, credentials, host
// (domain with IDNA processing, IPv4 in every number form, IPv6), port, path with dot
// segments, query and fragment, percent-encoded where browsers encode, and the serialised
// form `href`. Failures carry a short description of the problem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tovik::url {

struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username;
  std::string password;
  bool has_host = false;
  std::string host;              // serialised: domain, dotted IPv4 or "[...]" IPv6; may be empty
  std::optional<uint16_t> port;  // absent when it is the scheme's default
  std::string path;              // serialised path ("/a/b" or an opaque path)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string href;                     // the whole serialised URL
};

// Parses `input` as an absolute URL. A failure is a value error describing why the text is
// not one: "relative URL without a base", "empty host", "invalid port number", "invalid
// IPv4 address", "invalid IPv6 address", "invalid domain character", "invalid international
// domain name" or "URLs more than 4 GB are not supported".
Result<Url> parse(std::string_view input);

// The URL when it parses, is http or https and has a host; otherwise the reason (a value
// error), without any prefix.
Result<Url> validate_url(std::string_view input);

}  // namespace tovik::url
