// Members of a class that show or replace what its boxed value holds: properties that read or
// replace one field, read-only properties and argument-less methods that return what a const
// member function returns.
//
//   PyGetSetDef g_getset[] = {
//       py::field<CronJob, &CronJob::name, "name">(),  // read-write
//       py::property<py::get_field<HeartbeatBox, &HeartbeatBox::enabled>>("enabled", doc),
//       py::property<py::get_result<MemoryNotes, &MemoryNotes::memory_dir, py::AsPath>>(
//           "memory_dir", doc),
//       py::kEndProperties};
//
// The field's C++ type picks the conversion both ways (str, optional str, bool, int64,
// optional int64, uint64, float, list of str). A setter converts the whole value before it
// touches the record, so a failed conversion leaves the field as it was; its TypeError names
// the property (the `Name` template argument).
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/types.hpp"

namespace tovik::py {

// A string literal usable as a template argument: py::field<T, &T::f, "f">.
template <size_t N>
struct Label {
  constexpr Label(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit
  char text[N];
};

// The Python value of a field.
inline Ref to_python(const std::string& v) {
  return str(v);
}
inline Ref to_python(const std::optional<std::string>& v) {
  return optional_str(v);
}
inline Ref to_python(bool v) {
  return boolean(v);
}
inline Ref to_python(int64_t v) {
  return integer(v);
}
inline Ref to_python(uint64_t v) {
  return uinteger(v);
}
inline Ref to_python(const std::optional<int64_t>& v) {
  return v ? integer(*v) : none();
}
inline Ref to_python(double v) {
  return floating(v);
}
inline Ref to_python(const std::vector<std::string>& v) {
  return str_list(v);
}

// The native value of a field from a Python value; TypeError names `arg`.
template <class V>
V from_python(PyObject* value, const char* arg) {
  if constexpr (std::is_same_v<V, std::string>) {
    return as_string(value, arg);
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    return optional_of(value, arg, as_string);
  } else if constexpr (std::is_same_v<V, bool>) {
    return as_bool(value, arg);
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return as_i64(value, arg);
  } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
    return optional_of(value, arg, as_i64);
  } else if constexpr (std::is_same_v<V, double>) {
    return as_double(value, arg);
  } else {
    static_assert(std::is_same_v<V, std::vector<std::string>>, "no conversion for this field");
    return as_str_list(value, arg);
  }
}

// `Box` is the boxed type; `Field` a data member of it or of one of its bases.
template <class Box, auto Field>
Ref get_field(PyObject* self) {
  return to_python(unbox<Box>(self).*Field);
}

template <class Box, auto Field, Label Name>
void set_field(PyObject* self, PyObject* value) {
  using V = std::remove_cvref_t<decltype(unbox<Box>(self).*Field)>;
  V converted = from_python<V>(value, Name.text);
  unbox<Box>(self).*Field = std::move(converted);
}

// A read-write property named like the field, without a docstring.
template <class Box, auto Field, Label Name>
PyGetSetDef field() {
  return property<get_field<Box, Field>, set_field<Box, Field, Name>>(Name.text, nullptr);
}

// How a member function's result is shown: as its field type would be, or as a path
// (file-system bytes, maybe not UTF-8: a str with invalid bytes replaced).
struct AsValue {
  template <class V>
  static Ref show(const V& v) {
    return to_python(v);
  }
};
struct AsPath {
  static Ref show(std::string_view path) { return str_lossy(path); }
};

// What a const member function of the boxed value returns, for a read-only property.
template <class Box, auto Method, class Show = AsValue>
Ref get_result(PyObject* self) {
  return Show::show((unbox<Box>(self).*Method)());
}

// The same as a method without arguments; `Callable` names it in argument errors
// ("Class.method").
template <class Box, auto Method, Label Callable, class Show = AsValue>
Ref call_no_args(PyObject* self, Call call) {
  parse_no_args(Callable.text, call);
  return get_result<Box, Method, Show>(self);
}

}  // namespace tovik::py
