// The one way a C++ core reports a failure to its caller: a `Result<T>` holds either the
// value or an `Error`, and cannot be ignored ([[nodiscard]]). Cores never throw for expected
// failures (a missing file, bad input); the binding turns an Error into the Python exception
// its kind names, with the text unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tovik {

struct Error {
  // The Python exception a binding raises for it: OSError, ValueError or RuntimeError.
  enum class Kind { OS, Value, Runtime };
  Kind kind = Kind::OS;
  int errnum = 0;    // the system's error number when a system call failed, else 0
  std::string text;  // the whole message, as the user sees it
};

template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // The value, or none when !ok(): for callers to whom any failure only means "absent".
  std::optional<T> value_or_none() && {
    if (!ok()) return std::nullopt;
    return std::move(*this).value();
  }

  // Only when !ok().
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  // Only when !ok().
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace tovik
