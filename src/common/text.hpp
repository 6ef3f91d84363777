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

// Full (not simple) Unicode lowercase mapping: U+0130 becomes "i\u0307", a capital sigma
// at the end of a word becomes the final form. Bytes that are not UTF-8 are kept as they are.
std::string to_lower_full(std::string_view s);

// The same mapping written into `scratch`, which the caller keeps between calls so that
// repeated calls allocate nothing; the result is the first bytes of it (scratch.size() is
// larger: the result is followed by at least kLowerSlack zero bytes, so readers may load a
// few bytes past its end). One pass: unchanged runs and ASCII are copied 32 bytes at a time,
// only characters that have case go through the tables.
inline constexpr size_t kLowerSlack = 64;
// Which code runs: the vector code where the processor has it, or the portable code (the
// tests run both; the results are the same).
enum class Simd { when_available, never };
std::string_view to_lower_full(std::string_view s, std::string& scratch,
                               Simd simd = Simd::when_available);

// The mapping one code point at a time, straightforward and slow: the reference the fast
// form is checked against.
std::string to_lower_full_per_code_point(std::string_view s);

// Whether the capital sigma at s[pos, pos + 2) ends a word (Final_Sigma: a cased letter
// before it, skipping case-ignorable characters, and none after it).
bool is_final_sigma(std::string_view s, size_t pos);

// Number of code points in valid UTF-8 (continuation bytes are not counted).
size_t char_count(std::string_view utf8);

// Largest char boundary <= byte_index (s.size() when byte_index >= s.size()).
size_t floor_char_boundary(std::string_view s, size_t byte_index);

// Double-quoted rendering: \\ \" \t \r \n \0 escaped, other non-printable and
// grapheme-extending characters as \u{hex}, everything else copied unchanged.
std::string quoted(std::string_view s);

}  // namespace tovik::text
