// Building the dicts and lists that bindings return. Every helper throws ErrorAlreadySet when
// the interpreter fails (out of memory, a key that cannot be hashed).
#pragma once

#include <Python.h>

#include <initializer_list>
#include <iterator>
#include <utility>

#include "py/errors.hpp"
#include "py/ref.hpp"

namespace tovik::py {

inline void set_item(PyObject* dict, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(dict, key, value) < 0) throw ErrorAlreadySet{};
}
inline void set_item(PyObject* dict, const char* key, PyObject* value) {
  if (PyDict_SetItemString(dict, key, value) < 0) throw ErrorAlreadySet{};
}

inline Ref new_dict() {
  return Ref::steal(check(PyDict_New()));
}

// A dict holding the given members in this order.
inline Ref dict_of(std::initializer_list<std::pair<const char*, Ref>> members) {
  Ref d = new_dict();
  for (const auto& [name, value] : members) set_item(d.get(), name, value.get());
  return d;
}

// A list of `make(item)` for each item (each call returns a Ref), in order.
template <class Items, class Make>
Ref list_of(const Items& items, Make&& make) {
  Ref list = Ref::steal(check(PyList_New(Py_ssize_t(std::size(items)))));
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    Ref value = make(item);
    PyList_SET_ITEM(list.get(), i++, value.release());
  }
  return list;
}

// An interned str for a dict key used on every call, made once and kept for the process.
inline PyObject* intern(const char* s) {
  return check(PyUnicode_InternFromString(s));
}

}  // namespace tovik::py
