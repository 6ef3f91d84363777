// A core's Result at the binding: its value, or the Python exception its error names
// (OSError, ValueError or RuntimeError with the error's text, see raise_error).
#pragma once

#include <utility>

#include "common/result.hpp"
#include "py/errors.hpp"

namespace tovik::py {

template <class T>
T unwrap(Result<T> result) {
  if (!result) raise_error(result.error());
  return std::move(result).value();
}

inline void unwrap(const Result<>& result) {
  if (!result) raise_error(result.error());
}

}  // namespace tovik::py
