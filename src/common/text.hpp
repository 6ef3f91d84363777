// UTF-8 and Unicode text helpers: validation, lossy decoding, White_Space trimming, full
// lowercase mapping, code point counting and the quoted (debug) rendering used in
// representations and messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovik::text {

// One step of UTF-8 decoding at p[0..n). Valid: `len` bytes form `cp`. Invalid: the maximal
// subpart of `len` bytes (at least 1) stands for one U+FFFD, as the Unicode standard
// recommends. Incomplete: all n bytes are acceptable so far but the sequence needs more
// (a stream decoder waits for the next chunk; at the end of input it is invalid).
enum class Utf8Step { Valid, Invalid, Incomplete };
Utf8Step decode_utf8(const unsigned char* p, size_t n, char32_t& cp, size_t& len);
// Unicode White_Space.
bool is_white_space(char32_t c);

bool is_valid_utf8(std::string_view s);

// Valid input is returned unchanged; each maximal invalid subpart becomes one U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Trim the Unicode White_Space characters. Input is expected to be valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full (not simple) Unicode lowercase mapping: U+0130 becomes "i\u0307".
std::string to_lower_full(std::string_view s);

// Number of code points in valid UTF-8 (continuation bytes are not counted).
size_t char_count(std::string_view utf8);

// Largest char boundary <= byte_index (s.size() when byte_index >= s.size()).
size_t floor_char_boundary(std::string_view s, size_t byte_index);

// Double-quoted rendering: \\ \" \t \r \n \0 escaped, other non-printable and
// grapheme-extending characters as \u{hex}, everything else copied unchanged.
std::string quoted(std::string_view s);

}  // namespace tovik::text
