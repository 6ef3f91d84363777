// JSON value type, writers and reader shared by every subsystem.
//
// Objects held as `Value` keep their members sorted by key byte by byte (std::map over
// std::string compares as unsigned bytes). Records whose members must come out in a declared
// order (session lines, the scheduler's store) are written with `Writer` instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace tovik::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

struct Value {
  using Variant =
      std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object>;
  Variant v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(long i) : v(static_cast<int64_t>(i)) {}
  Value(long long i) : v(static_cast<int64_t>(i)) {}
  // Unsigned integers are held as int64 when they fit, as the reader does, so equal numbers
  // compare equal whichever way they were made.
  Value(unsigned u) : v(static_cast<int64_t>(u)) {}
  Value(unsigned long u) : Value(static_cast<unsigned long long>(u)) {}
  Value(unsigned long long u) {
    if (u <= static_cast<unsigned long long>(INT64_MAX)) {
      v = static_cast<int64_t>(u);
    } else {
      v = static_cast<uint64_t>(u);
    }
  }
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  // Any other pointer would silently become a bool.
  template <typename T>
  Value(const T*) = delete;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_int64() const { return std::holds_alternative<int64_t>(v); }
  bool is_uint64() const { return std::holds_alternative<uint64_t>(v); }
  bool is_double() const { return std::holds_alternative<double>(v); }
  bool is_number() const { return is_int64() || is_uint64() || is_double(); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_object() const { return std::holds_alternative<Object>(v); }

  // Unchecked accessors (std::bad_variant_access on the wrong alternative).
  bool as_bool() const { return std::get<bool>(v); }
  int64_t as_int64() const { return std::get<int64_t>(v); }
  uint64_t as_uint64() const { return std::get<uint64_t>(v); }
  double as_double() const { return std::get<double>(v); }
  const std::string& as_string() const { return std::get<std::string>(v); }
  std::string& as_string() { return std::get<std::string>(v); }
  const Array& as_array() const { return std::get<Array>(v); }
  Array& as_array() { return std::get<Array>(v); }
  const Object& as_object() const { return std::get<Object>(v); }
  Object& as_object() { return std::get<Object>(v); }

  // Checked pointers: nullptr when the value holds another alternative.
  const std::string* if_string() const { return std::get_if<std::string>(&v); }
  const Array* if_array() const { return std::get_if<Array>(&v); }
  const Object* if_object() const { return std::get_if<Object>(&v); }
  const bool* if_bool() const { return std::get_if<bool>(&v); }

  // Any number as double (int64/uint64 converted); false when not a number.
  bool get_number(double& out) const;
  // Integer value when it is an int64, or a uint64 / integral double in range; false otherwise.
  bool get_int64(int64_t& out) const;

  // Member lookup on an object; nullptr when not an object or no such key.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v == b.v; }
};

// Writers append to `out`.
// Strings: \" \\ \n \r \t \b \f escaped, other control characters below 0x20 as \u00XX,
// everything else (including non-ASCII UTF-8) copied unchanged.
void write_string(std::string& out, std::string_view s);
// Shortest digits that read back the same double. A decimal exponent in [-5, 16) is written
// in plain decimal with at least one fractional digit ("3.0", "0.0001",
// "1000000000000000.0"); otherwise scientific without '+' or leading exponent zeros
// ("1e16", "1.5e-7", "1e-5", "1e100"). Non-finite values are written as null.
void write_double(std::string& out, double d);
// Shortest digits for single precision, same layout ("0.2" for 0.2f).
void write_float(std::string& out, float f);
void write(std::string& out, const Value& v);  // compact
// Two-space indent, ": " after keys, "{}" / "[]" when empty, no trailing newline.
// `indent_level` is the nesting depth the value starts at (affects inner lines only).
void write_pretty(std::string& out, const Value& v, int indent_level = 0);
std::string to_string(const Value& v);
std::string to_pretty_string(const Value& v);

// Streaming writer for records whose members must come out in declared order.
// Commas, colons and (when pretty) line breaks and indentation are inserted automatically;
// the caller only has to nest begin/end calls correctly and call key() before each member.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void int64(int64_t i);
  void uint64(uint64_t u);
  void number(double d);
  void number_f32(float f);
  void string(std::string_view s);
  // A nested value, compact or pretty like the rest of this writer's output.
  void value(const Value& v);

 private:
  void before_value();
  void newline_indent();

  struct Frame {
    bool is_object;
    bool empty;
  };
  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Frame> stack_;
};

struct ParseOptions {
  bool reject_duplicates = false;  // fail with "duplicate field `name`" instead of last-wins
};

// The DOM parser refuses integers beyond the 64-bit ranges; our readers take them as doubles.
// Fills `rewritten` with a copy of `text` where every such integer token outside strings has
// ".0" appended, and returns whether there was any. Invalid JSON may be lexed loosely here;
// the parse of the rewritten text reports it.
bool rewrite_big_integers(std::string_view text, std::string& rewritten);

// Parses one JSON document (surrounding white space allowed). Integers that fit int64 become
// int64, larger ones up to uint64 become uint64, everything else is a double. Duplicate keys:
// the last one wins unless `opts.reject_duplicates`. Input that is not UTF-8 is rejected.
// A failure is a value error whose text says what is wrong.
Result<Value> parse(std::string_view text, const ParseOptions& opts = {});

}  // namespace tovik::json
