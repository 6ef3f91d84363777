/*
 * Turns Python arguments into native values and native values into new Python objects. Each `as_*`
 * conversion checks the type first and reports a mismatch through `raise_type_error_for_arg` with
 * a `cannot_convert` description; an error the interpreter raises itself is passed on as
 * ErrorAlreadySet. The integer conversions share `index_of`, which refuses float before
 * `__index__` is tried. `fitting_i64`, `is_numpy_bool` and `utf8_lossy` instead treat an ordinary
 * failure as "does not apply", using `clear_ordinary_error`.
 */
#include "py/convert.hpp"

#include <initializer_list>

#include "py/errors.hpp"

namespace tovik::py {

std::string type_name(PyObject* o) {
  // Static types carry "module.Name" in tp_name; the bare name is what messages show.
  std::string_view name = Py_TYPE(o)->tp_name;
  // For example "a.b.Name" becomes "Name"; a name without a dot is kept whole.
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return std::string(name);
}

std::string cannot_convert(PyObject* o, const char* expected) {
  return "'" + type_name(o) + "' object cannot be converted to '" + expected + "'";
}

std::string_view as_str_view(PyObject* o, const char* arg) {
  if (!PyUnicode_Check(o)) raise_type_error_for_arg(arg, cannot_convert(o, "str"));
  Py_ssize_t n = 0;
  // The size is taken along with the pointer, so a str with embedded NUL characters keeps its full
  // length.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) throw ErrorAlreadySet{};  // lone surrogates: the codec's own error
  return {s, size_t(n)};
}

std::string as_string(PyObject* o, const char* arg) {
  return std::string(as_str_view(o, arg));
}

double as_double(PyObject* o, const char* arg) {
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyLong_Check(o)) {
    // -1.0 is also a real result, so only a pending error (such as OverflowError for an int too
    // large for a double) marks failure.
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return d;
  }
  raise_type_error_for_arg(arg, cannot_convert(o, "float"));
}

namespace {
// int or an object with __index__; float and other types are refused with the argument prefix.
Ref index_of(PyObject* o, const char* arg) {
  if (PyLong_Check(o)) return Ref::borrow(o);
  // Float is refused by name even though it has number methods; the nb_index test matches what
  // PyNumber_Index needs, so unsupported types get this prefixed message rather than the
  // interpreter's.
  if (PyFloat_Check(o) || Py_TYPE(o)->tp_as_number == nullptr ||
      Py_TYPE(o)->tp_as_number->nb_index == nullptr) {
    raise_type_error_for_arg(arg,
                             "'" + type_name(o) + "' object cannot be interpreted as an integer");
  }
  return Ref::steal(check(PyNumber_Index(o)));
}
}  // namespace

int64_t as_i64(PyObject* o, const char* arg) {
  Ref i = index_of(o, arg);
  // Out-of-range values raise the interpreter's OverflowError, which reaches the caller as
  // ErrorAlreadySet.
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
  return v;
}

uint64_t as_u64(PyObject* o, const char* arg) {
  Ref i = index_of(o, arg);
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // A negative int also fails here with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
  return v;
}

bool as_bool(PyObject* o, const char* arg) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // NumPy's bool is not a subclass of bool; accept it by its truth value.
  if (is_numpy_bool(o)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) throw ErrorAlreadySet{};
    return t != 0;
  }
  raise_type_error_for_arg(arg, cannot_convert(o, "bool"));
}

std::vector<std::string> as_str_list(PyObject* o, const char* arg) {
  // A str is itself a sequence of str, so without this check "ab" would become {"a", "b"}.
  if (PyUnicode_Check(o)) {
    raise_type_error_for_arg(arg, "a str cannot be taken as a list of str");
  }
  if (!PySequence_Check(o)) raise_type_error_for_arg(arg, cannot_convert(o, "Sequence"));
  // Gives a list or tuple with direct item access; the empty message is never shown because the
  // error is replaced below.
  Ref seq = Ref::steal(PySequence_Fast(o, ""));
  if (!seq) {
    PyErr_Clear();
    raise_type_error_for_arg(arg, cannot_convert(o, "Sequence"));
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::string> out;
  out.reserve(size_t(n));
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  // The first element that is not a str throws with the same argument name, and the partly filled
  // vector is discarded.
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(as_string(items[i], arg));
  return out;
}

PyObject* as_dict(PyObject* o, const char* arg) {
  if (!PyDict_Check(o)) raise_type_error_for_arg(arg, cannot_convert(o, "dict"));
  return o;
}

std::string as_path(PyObject* o, const char* arg) {
  Ref fs = Ref::steal(PyOS_FSPath(o));
  if (!fs) {
    PyErr_Clear();
    raise_type_error_for_arg(arg, cannot_convert(o, "PathLike"));
  }
  if (PyBytes_Check(fs.get())) {
    return std::string(PyBytes_AS_STRING(fs.get()), size_t(PyBytes_GET_SIZE(fs.get())));
  }
  Ref encoded = Ref::steal(check(PyUnicode_EncodeFSDefault(fs.get())));
  return std::string(PyBytes_AS_STRING(encoded.get()), size_t(PyBytes_GET_SIZE(encoded.get())));
}

void clear_ordinary_error() {
  // Requires a pending error; KeyboardInterrupt and SystemExit do not match Exception and so stay
  // pending.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw ErrorAlreadySet{};
  PyErr_Clear();
}

std::optional<int64_t> fitting_i64(PyObject* o) {
  Ref index;
  if (PyLong_Check(o)) {
    index = Ref::borrow(o);
  } else if (Py_TYPE(o)->tp_as_number != nullptr && Py_TYPE(o)->tp_as_number->nb_index) {
    index = Ref::steal(PyNumber_Index(o));
    if (!index) {
      clear_ordinary_error();
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  int overflow = 0;
  // On overflow the call returns -1 without setting an error, so 2**63 passes the error test and
  // gives nullopt through the overflow flag.
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
  if (overflow != 0) return std::nullopt;
  return int64_t(v);
}

bool is_numpy_bool(PyObject* o) {
  auto attr_is = [o](const char* attr, std::initializer_list<std::string_view> names) {
    // The attributes are read from the type, not the instance, so an instance attribute cannot
    // fake them.
    Ref value = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), attr));
    if (!value) {
      clear_ordinary_error();
      return false;
    }
    if (!PyUnicode_Check(value.get())) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(value.get(), &n);
    if (s == nullptr) {
      clear_ordinary_error();
      return false;
    }
    for (std::string_view name : names) {
      if (name == std::string_view(s, size_t(n))) return true;
    }
    return false;
  };
  // The module is read only when the name matches, because && stops at the first false.
  return attr_is("__name__", {"bool_", "bool"}) && attr_is("__module__", {"numpy"});
}

std::string utf8_lossy(PyObject* s) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, size_t(n));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw ErrorAlreadySet{};
  PyErr_Clear();
  // Only lone surrogates make the encoding fail: a copy with each one replaced encodes.
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  std::vector<Py_UCS4> chars(size_t(PyUnicode_GET_LENGTH(s)));
  for (size_t i = 0; i < chars.size(); ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, Py_ssize_t(i));
    chars[i] = (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c;
  }
  Ref clean = Ref::steal(check(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), Py_ssize_t(chars.size()))));
  const char* p = PyUnicode_AsUTF8AndSize(clean.get(), &n);
  if (p == nullptr) throw ErrorAlreadySet{};
  return std::string(p, size_t(n));
}

Ref str(std::string_view utf8) {
  return Ref::steal(check(PyUnicode_FromStringAndSize(utf8.data(), Py_ssize_t(utf8.size()))));
}

Ref str_lossy(std::string_view bytes) {
  // The "replace" handler turns each invalid byte sequence into U+FFFD instead of failing.
  return Ref::steal(check(PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "replace")));
}

Ref optional_str(const std::optional<std::string>& s) {
  return s ? str(*s) : none();
}
Ref boolean(bool b) {
  return Ref::borrow(b ? Py_True : Py_False);
}
Ref integer(int64_t v) {
  return Ref::steal(check(PyLong_FromLongLong(v)));
}
Ref uinteger(uint64_t v) {
  return Ref::steal(check(PyLong_FromUnsignedLongLong(v)));
}
Ref floating(double v) {
  return Ref::steal(check(PyFloat_FromDouble(v)));
}
Ref none() {
  return Ref::borrow(Py_None);
}

Ref str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(check(PyList_New(Py_ssize_t(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM takes over the released reference; if `str` throws partway, the list is
    // dropped with its remaining slots still empty.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), str(items[i]).release());
  }
  return list;
}

}  // namespace tovik::py
