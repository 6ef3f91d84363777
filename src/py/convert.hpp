// Conversions between Python objects and native values.
//
// Argument conversions raise TypeError "argument '<name>': <description>" naming the given
// and expected types; out-of-range integers raise the interpreter's own OverflowError.
// Result builders return new references and throw ErrorAlreadySet on failure.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/ref.hpp"

namespace tovik::py {

// ---- arguments -------------------------------------------------------------------------
// The UTF-8 view of a str; valid as long as `o` lives. Refuses anything but str.
std::string_view as_str_view(PyObject* o, const char* arg);
std::string as_string(PyObject* o, const char* arg);
double as_double(PyObject* o, const char* arg);  // float or int
int64_t as_i64(PyObject* o, const char* arg);    // int or __index__, never float
uint64_t as_u64(PyObject* o, const char* arg);
bool as_bool(PyObject* o, const char* arg);  // bool only (and NumPy's bool)
// Any sequence of str except a str itself.
std::vector<std::string> as_str_list(PyObject* o, const char* arg);
// A dict (or subclass); returns o.
PyObject* as_dict(PyObject* o, const char* arg);
// os.fspath()-compatible path (str, bytes or os.PathLike) as bytes for the file system.
std::string as_path(PyObject* o, const char* arg);

// `o` given and not None.
inline bool present(PyObject* o) {
  return o != nullptr && o != Py_None;
}
template <class F>
auto optional_of(PyObject* o, const char* arg, F convert)
    -> std::optional<decltype(convert(o, arg))> {
  if (!present(o)) return std::nullopt;
  return convert(o, arg);
}

// ---- values that are taken as they come (no argument error) ----------------------------
// For a conversion step that does not apply: clears the pending error when it is an ordinary
// exception; anything else (KeyboardInterrupt, SystemExit) propagates as ErrorAlreadySet.
void clear_ordinary_error();
// The value of an int (or an object with __index__) that fits 64 bits signed; nullopt when
// `o` is neither, when its __index__ raises an ordinary exception (cleared), or when the value
// is out of range.
std::optional<int64_t> fitting_i64(PyObject* o);
// NumPy's bool scalar (`numpy.bool_`, named `numpy.bool` since NumPy 2), found by its type's
// name and module: the module does not depend on NumPy.
bool is_numpy_bool(PyObject* o);
// The UTF-8 of a str; lone surrogates (which UTF-8 cannot carry) become U+FFFD.
std::string utf8_lossy(PyObject* str);

// Name of the object's type, for messages.
std::string type_name(PyObject* o);
// The description used after the argument prefix: "'int' object cannot be converted to 'str'".
std::string cannot_convert(PyObject* o, const char* expected);

// ---- results ---------------------------------------------------------------------------
Ref str(std::string_view utf8);
// A str built from bytes that may not be UTF-8: invalid sequences become U+FFFD.
Ref str_lossy(std::string_view bytes);
Ref optional_str(const std::optional<std::string>& s);
Ref boolean(bool b);
Ref integer(int64_t v);
Ref uinteger(uint64_t v);
Ref floating(double v);
Ref none();
Ref str_list(const std::vector<std::string>& items);

}  // namespace tovik::py
