/*
 * Turns text into a Url the way browsers read absolute URLs. parse trims and strips the text, then
 * a Parser walks it once through a state machine. In each state step consumes one byte, may switch
 * state, and may move pointer_ back so that the next state reads the same byte again. The scratch
 * text in buffer_ carries a component across bytes until a delimiter commits it to the scheme,
 * credentials, host, port, path segments, query or fragment. Hosts go to detail::parse_host and
 * bytes are escaped by append_encoded; finish then builds the fields and the serialised href, and
 * validate_url narrows the result to http and https with a host.
 */
#include "common/url.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "common/url_host.hpp"

namespace tovik::url {
namespace {

// Every parse failure is a value error with code 0, and the text is its only detail.
Error url_error(std::string text) {
  return Error{Error::Kind::Value, 0, std::move(text)};
}

using detail::append_encoded;
using detail::EncodeSet;

// It is passed to step after the last byte. Bytes are widened to 0–255, so it can never match a
// real byte.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The default port of a special scheme; -1 for file (special, no port) and 0 for others.
int special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // The -1 keeps file special, because special() tests for any nonzero value, and no parsed port
  // can equal it, so a file URL's port is never dropped as a default.
  if (scheme == "file") return -1;
  return 0;
}

// "|" is accepted as the drive separator too; path rewrites it to ":" in the first segment of a
// file URL.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
// Dot segments also count in percent-encoded form with either hex case, so "%2E" reads as "." and
// ".%2e" as "..".
bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view input) {
  size_t begin = 0;
  size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  return out;
}

// There is one state per component of the URL grammar. A state that meets a byte belonging to the
// next component hands it over by moving pointer_ back one.
enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The parser's state for one URL text; `run` walks the text once, byte by byte (every
// decision depends on ASCII bytes only; other bytes are copied or percent-encoded whole).
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  // pointer_ runs one past the end so that step sees kEof. A state that steps back at kEof (Host
  // sets pointer_ to size-1) lets the increment bring it to size again, so the next state sees
  // kEof too. The loop stops only when pointer_ is at or past the end after a step.
  Result<Url> run() {
    for (pointer_ = 0;; ++pointer_) {
      const int c = pointer_ < static_cast<std::ptrdiff_t>(in_.size())
                        ? static_cast<unsigned char>(in_[static_cast<size_t>(pointer_)])
                        : kEof;
      if (!step(c)) return url_error(std::move(error_));
      if (pointer_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    return finish();
  }

 private:
  // Reads a byte without consuming it; any index out of range, including -1, reads as kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size())
               ? static_cast<unsigned char>(in_[static_cast<size_t>(i)])
               : kEof;
  }
  bool fail(const char* message) {
    error_ = message;
    return false;
  }
  // File counts as special because its default port is -1; the six schemes with a nonzero value
  // are the special ones.
  bool special() const { return default_port_ != 0; }
  bool is_path_end(int c) const {
    return c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#';
  }

  void shorten_path() {
    if (scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0]))
      return;
    if (!path_.empty()) path_.pop_back();
  }

  // The host is stored only on success; on failure the host parser's message becomes the parse
  // error.
  bool set_host(std::string_view text) {
    Result<std::string> host = detail::parse_host(text, special());
    if (!host) {
      error_ = std::move(host).error().text;
      return false;
    }
    host_ = std::move(*host);
    has_host_ = true;
    return true;
  }

  // Handles one code point (or the end, kEof); false on failure with `error_` set.
  bool step(int c) {
    switch (state_) {
      case State::SchemeStart:
        // Only absolute URLs are accepted, and there is no base to resolve against, so text that
        // doesn't start with a letter fails here.
        if (!is_ascii_alpha(c)) return fail("relative URL without a base");
        buffer_ += ascii_lower(static_cast<char>(c));
        state_ = State::Scheme;
        return true;
      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(static_cast<char>(c));
          return true;
        }
        if (c != ':') return fail("relative URL without a base");
        // The lower-cased scheme is final here, and the default_port_ taken from it decides
        // special() for every later state.
        scheme_ = std::move(buffer_);
        buffer_.clear();
        default_port_ = special_default_port(scheme_);
        if (scheme_ == "file") {
          state_ = State::File;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (at(pointer_ + 1) == '/') {
          state_ = State::PathOrAuthority;
          ++pointer_;
        } else {
          // With no slash after the colon, as in "mailto:a@b", the rest is one opaque string
          // rather than segments.
          opaque_ = true;
          state_ = State::OpaquePath;
        }
        return true;
      case State::SpecialAuthoritySlashes:
        // Both slashes are optional and any run of "/" or "\" is skipped, so "http:example.com"
        // and "http:\\example.com" reach Authority alike.
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(pointer_ + 1) == '/')
          ++pointer_;
        else
          --pointer_;
        return true;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --pointer_;
        }
        return true;
      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --pointer_;
        }
        return true;
      case State::Authority:
        return authority(c);
      case State::Host:
        return host(c);
      case State::Port:
        return port(c);
      case State::File:
        // A file URL always has a host; it stays empty unless FileHost finds a name.
        has_host_ = true;
        host_.clear();
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else {
          state_ = State::Path;
          --pointer_;
        }
        return true;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          state_ = State::Path;
          --pointer_;
        }
        return true;
      case State::FileHost:
        return file_host(c);
      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          // A special URL's path always starts with a slash, so a slash is consumed here if there
          // is one; any other byte is read again as the start of the first segment.
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          query_.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          fragment_.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --pointer_;
        }
        return true;
      case State::Path:
        path(c);
        return true;
      case State::OpaquePath:
        opaque_path(c);
        return true;
      case State::Query:
        query(c);
        return true;
      case State::Fragment:
        if (c != kEof)
          append_encoded(*fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        return true;
    }
    return true;
  }

  // Bytes are buffered until it is known whether they were credentials. An "@" commits them as
  // username and password, and an end delimiter rewinds so they are read again as the host.
  bool authority(int c) {
    if (c == '@') {
      // Each earlier "@" becomes "%40" in the credentials, so "a@b@h" gives username "a%40b" and
      // host "h".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (unsigned char b : buffer_) {
        // Only the first ":" splits the username from the password; any later ":" is encoded into
        // the password.
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? password_ : username_, b, EncodeSet::Userinfo);
      }
      buffer_.clear();
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
      // pointer_ moves back by the buffered length plus one, so after the loop's increment Host
      // starts at the buffer's first byte. For "//ex.com/", the buffer holds 6 bytes at the "/"
      // and pointer_ drops by 7.
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool host(int c) {
    // A colon inside "[...]" belongs to an IPv6 address, not to the port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return fail("empty host");
      if (!set_host(buffer_)) return false;
      buffer_.clear();
      state_ = State::Port;
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      --pointer_;
      if (special() && buffer_.empty()) return fail("empty host");
      if (!set_host(buffer_)) return false;
      buffer_.clear();
      state_ = State::PathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool port(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
      return true;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (!buffer_.empty()) {
        // The test after each digit keeps value below 655360 + 9, so long digit strings fail
        // without overflow; "65536" fails at its last digit.
        uint32_t value = 0;
        for (char d : buffer_) {
          value = value * 10 + static_cast<uint32_t>(d - '0');
          if (value > 65535) return fail("invalid port number");
        }
        if (default_port_ > 0 && static_cast<int>(value) == default_port_)
          port_.reset();
        else
          port_ = static_cast<uint16_t>(value);
        buffer_.clear();
      }
      state_ = State::PathStart;
      --pointer_;
      return true;
    }
    return fail("invalid port number");
  }

  bool file_host(int c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --pointer_;
      if (is_windows_drive_letter(buffer_)) {
        // "C|" right after "file://" is a drive, not a host: the path state takes it over.
        state_ = State::Path;
      } else if (buffer_.empty()) {
        host_.clear();
        state_ = State::PathStart;
      } else {
        if (!set_host(buffer_)) return false;
        if (host_ == "localhost") host_.clear();
        buffer_.clear();
        state_ = State::PathStart;
      }
    } else {
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  void path(int c) {
    // Backslash separates segments only in special URLs; in other URLs it is ordinary path data.
    const bool slash = c == '/' || (special() && c == '\\');
    if (c == kEof || slash || c == '?' || c == '#') {
      // A ".." drops the previous segment. When it ends the path rather than being followed by a
      // slash, an empty segment keeps a trailing "/": "/a/b/.." gives "/a/".
      if (is_double_dot_segment(buffer_)) {
        shorten_path();
        if (!slash) path_.emplace_back();
      } else if (is_single_dot_segment(buffer_) && !slash) {
        path_.emplace_back();
      } else if (!is_single_dot_segment(buffer_)) {
        if (scheme_ == "file" && path_.empty() && is_windows_drive_letter(buffer_))
          buffer_[1] = ':';
        path_.push_back(std::move(buffer_));
      }
      buffer_.clear();
      if (c == '?') {
        query_.emplace();
        state_ = State::Query;
      } else if (c == '#') {
        fragment_.emplace();
        state_ = State::Fragment;
      }
      return;
    }
    // Bytes are encoded as they arrive, so the dot-segment tests above see encoded text; that is
    // why they also accept the "%2e" forms.
    append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
  }

  void opaque_path(int c) {
    if (c == '?') {
      query_.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      fragment_.emplace();
      state_ = State::Fragment;
    } else if (c == ' ') {
      // A space right before the query or fragment would be lost as trailing space of the
      // path, so it is written encoded there.
      const int next = at(pointer_ + 1);
      opaque_text_ += next == '?' || next == '#' ? "%20" : " ";
    } else if (c != kEof) {
      // Opaque paths encode only controls and bytes from 0x7F up; all other bytes are kept.
      append_encoded(opaque_text_, static_cast<unsigned char>(c), EncodeSet::C0Control);
    }
  }

  // The raw query is collected and then encoded in one pass when "#" or the end arrives. Special
  // schemes also encode "'".
  void query(int c) {
    if (c == '#' || c == kEof) {
      const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
      for (unsigned char b : buffer_) append_encoded(*query_, b, set);
      buffer_.clear();
      if (c == '#') {
        fragment_.emplace();
        state_ = State::Fragment;
      }
    } else {
      buffer_ += static_cast<char>(c);
    }
  }

  // It moves every field out of the parser, so it gives a full result only once, after run.
  Url finish() {
    Url url;
    url.scheme = std::move(scheme_);
    url.username = std::move(username_);
    url.password = std::move(password_);
    url.has_host = has_host_;
    url.host = std::move(host_);
    url.port = port_;
    if (opaque_) {
      url.path = std::move(opaque_text_);
    } else {
      // Each segment gets a leading "/": the segments ["a",""] give "/a/", and no segments give an
      // empty path.
      for (const std::string& segment : path_) {
        url.path += '/';
        url.path += segment;
      }
    }
    url.query = std::move(query_);
    url.fragment = std::move(fragment_);

    std::string& href = url.href;
    href = url.scheme + ":";
    if (url.has_host) {
      href += "//";
      // A password without a username still writes the "@", with an empty username before the ":".
      if (!url.username.empty() || !url.password.empty()) {
        href += url.username;
        if (!url.password.empty()) href += ":" + url.password;
        href += '@';
      }
      href += url.host;
      if (url.port) href += ":" + std::to_string(*url.port);
    } else if (!opaque_ && path_.size() > 1 && path_[0].empty()) {
      href += "/.";  // keeps "//" at the path's start from reading as an authority
    }
    href += url.path;
    if (url.query) href += "?" + *url.query;
    if (url.fragment) href += "#" + *url.fragment;
    return url;
  }

  const std::string in_;
  // Index of the byte being handled. States move it back so that the next state reads bytes again,
  // and run adds one after each step.
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::SchemeStart;
  // Scratch text of the component in progress; the state that commits it clears it.
  std::string buffer_;
  std::string error_;
  // These flags track Authority and Host progress: an "@" already seen, a "[" still open in the
  // host, and a ":" already splitting the credentials.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;

  std::string scheme_;
  // 0 for non-special schemes; special() and the default-port test in port both read it.
  int default_port_ = 0;
  std::string username_;
  std::string password_;
  bool has_host_ = false;
  std::string host_;
  std::optional<uint16_t> port_;
  // Set for a non-special scheme without a slash after ":"; opaque_text_ then takes the place of
  // path_.
  bool opaque_ = false;
  std::vector<std::string> path_;
  std::string opaque_text_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace

Result<Url> parse(std::string_view input) {
  // Oversized input is rejected before preprocess copies it.
  if (input.size() > std::numeric_limits<uint32_t>::max())
    return url_error("URLs more than 4 GB are not supported");
  return Parser(preprocess(input)).run();
}

Result<Url> validate_url(std::string_view input) {
  Result<Url> r = parse(input);
  if (!r) return r;
  // The message quotes the parsed, lower-cased scheme.
  if (r->scheme != "http" && r->scheme != "https")
    return url_error("Only http/https allowed, got '" + r->scheme + "'");
  if (!r->has_host) return url_error("Missing domain");
  return r;
}

}  // namespace tovik::url
