#include "py/json_convert.hpp"

#include <cmath>

#include "py/convert.hpp"
#include "py/errors.hpp"

namespace tovik::py {
namespace {

constexpr const char* kWhere = " while converting a Python object to JSON";

// Containers nested inside one value. Our JSON readers refuse documents nested deeper than
// 1024 levels, and a session line adds two levels around a metadata value: a deeper value
// (reachable once the host raises the recursion limit) would be saved, then never load back.
constexpr int kMaxNesting = 1000;

// Bounds the native recursion for nested (or self-containing) lists and dicts: the
// interpreter's recursion limit, or our nesting limit, raises RecursionError instead of
// overflowing the stack or writing a value that cannot be read again.
class RecursionGuard {
 public:
  explicit RecursionGuard(int depth) {
    if (depth > kMaxNesting) {
      raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded") + kWhere);
    }
    if (Py_EnterRecursiveCall(kWhere) != 0) throw ErrorAlreadySet{};
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

json::Value from_double(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

std::string utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) throw ErrorAlreadySet{};
  return std::string(p, size_t(n));
}

json::Value to_json(PyObject* o, int depth);
json::Object dict_to_map(PyObject* dict, int depth);

// `depth`: the containers this one is nested in, within the value being converted.
json::Value from_list(PyObject* list, int depth) {
  RecursionGuard guard(depth + 1);
  json::Array items;
  items.reserve(size_t(PyList_GET_SIZE(list)));
  // The size is re-read every step: a __str__ run by an element may shrink the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    items.push_back(to_json(item.get(), depth + 1));
  }
  return items;
}

json::Value from_dict(PyObject* dict, int depth) {
  RecursionGuard guard(depth + 1);
  return dict_to_map(dict, depth + 1);
}

// Steps 3 and 4 for objects that are not int, float, str, list or dict.
bool from_number_protocols(PyObject* o, json::Value& out) {
  if (std::optional<int64_t> v = fitting_i64(o)) {
    out = json::Value(*v);
    return true;
  }
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr)) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      clear_ordinary_error();
    } else {
      out = from_double(d);
      return true;
    }
  }
  return false;
}

json::Value to_json(PyObject* o, int depth) {
  if (o == Py_None) return nullptr;
  if (PyBool_Check(o)) return o == Py_True;
  // The common exact types first; their later steps cannot apply.
  if (PyUnicode_CheckExact(o)) return utf8_of(o);
  if (PyFloat_CheckExact(o)) return from_double(PyFloat_AS_DOUBLE(o));
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    if (overflow == 0) return static_cast<int64_t>(v);
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      clear_ordinary_error();  // too large even for a double: its decimal text below
    } else {
      return from_double(d);
    }
  } else {
    json::Value out;
    if (from_number_protocols(o, out)) return out;
    if (PyUnicode_Check(o)) return utf8_of(o);
    if (PyList_Check(o)) return from_list(o, depth);
    if (PyDict_Check(o)) return from_dict(o, depth);
  }
  Ref text = Ref::steal(check(PyObject_Str(o)));
  return utf8_of(text.get());
}

json::Object dict_to_map(PyObject* dict, int depth) {
  json::Object out;
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    // Owned for the step: converting the value may run code that changes the dict.
    Ref key = Ref::borrow(k);
    Ref value = Ref::borrow(v);
    if (!PyUnicode_Check(k)) raise(PyExc_TypeError, cannot_convert(k, "str"));
    std::string name = utf8_of(k);
    out.insert_or_assign(std::move(name), to_json(value.get(), depth));
  }
  return out;
}

}  // namespace

json::Value python_to_json(PyObject* o) {
  return to_json(o, 0);
}

json::Object python_dict_to_json_map(PyObject* dict) {
  return dict_to_map(dict, 0);
}

Ref json_to_python(const json::Value& value) {
  return std::visit(
      [](const auto& x) -> Ref {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return none();
        } else if constexpr (std::is_same_v<T, bool>) {
          return boolean(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return integer(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return floating(static_cast<double>(x));  // only values of 2**63 and above
        } else if constexpr (std::is_same_v<T, double>) {
          return floating(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return str(x);
        } else if constexpr (std::is_same_v<T, json::Array>) {
          Ref list = Ref::steal(check(PyList_New(Py_ssize_t(x.size()))));
          for (size_t i = 0; i < x.size(); ++i) {
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), json_to_python(x[i]).release());
          }
          return list;
        } else {
          return json_map_to_python(x);
        }
      },
      value.v);
}

Ref json_map_to_python(const json::Object& map) {
  Ref dict = Ref::steal(check(PyDict_New()));
  for (const auto& [k, v] : map) {
    Ref key = str(k);
    Ref item = json_to_python(v);
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) throw ErrorAlreadySet{};
  }
  return dict;
}

}  // namespace tovik::py
