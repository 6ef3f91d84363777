// Building the module's Python classes.
//
// Every class is a final heap type (no subclassing), without instance dict or weak-reference
// slot, whose instances box one native C++ value. `tp_doc` carries the text signature so
// that inspect.signature() works on the class and its methods.
#pragma once

#include <Python.h>

#include <concepts>
#include <new>
#include <utility>
#include <vector>

#include "py/errors.hpp"
#include "py/ref.hpp"

namespace tovik::py {

template <class T>
struct Boxed {
  PyObject_HEAD T value;
};

template <class T>
T& unbox(PyObject* self) {
  return reinterpret_cast<Boxed<T>*>(self)->value;
}

// Allocates an instance of `type` holding a `V` made from `args`, which are consumed only
// once the instance exists. Throws ErrorAlreadySet on failure.
template <class V, class... A>
PyObject* box_as(PyTypeObject* type, A&&... args) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) throw ErrorAlreadySet{};
  new (&reinterpret_cast<Boxed<V>*>(obj)->value) V(std::forward<A>(args)...);
  return obj;
}
// The same holding `value` itself.
template <class T>
PyObject* box(PyTypeObject* type, T&& value) {
  return box_as<std::decay_t<T>>(type, std::forward<T>(value));
}

// A boxed value that holds Python objects takes part in the cyclic garbage collector by
// offering `int traverse(visitproc, void*)` (visit each held object) and `void clear()`
// (drop them); `class_spec<T>()` then builds a GC type. Only the GC calls these, GIL held.
template <class T>
concept GcTracked = requires(T& t, visitproc visit, void* arg) {
  { t.traverse(visit, arg) } -> std::same_as<int>;
  t.clear();
};

template <class T>
int boxed_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // a heap type's instances keep their type alive
  return unbox<T>(self).traverse(visit, arg);
}

template <class T>
int boxed_clear(PyObject* self) {
  unbox<T>(self).clear();
  return 0;
}

template <class T>
void boxed_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  reinterpret_cast<Boxed<T>*>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);
}

struct ClassSpec {
  const char* name;  // bare class name
  const char* doc;   // "Name(signature)\n--\n\nDocstring"
  int basicsize;     // sizeof(Boxed<T>)
  destructor dealloc;
  newfunc tp_new;
  reprfunc repr = nullptr;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  std::vector<PyType_Slot> extra_slots = {};
  traverseproc traverse = nullptr;  // set: the type takes part in the cyclic GC
  inquiry clear = nullptr;
};

// Builds the type; returns a new reference or throws ErrorAlreadySet.
Ref make_class(const ClassSpec& spec);

template <class T>
ClassSpec class_spec(const char* name, const char* doc, newfunc tp_new) {
  ClassSpec spec{name, doc, int(sizeof(Boxed<T>)), &boxed_dealloc<T>, tp_new};
  if constexpr (GcTracked<T>) {
    spec.traverse = &boxed_traverse<T>;
    spec.clear = &boxed_clear<T>;
  }
  return spec;
}

// Checks that `o` is an instance of exactly `type` (the classes are final).
inline bool is_instance(PyObject* o, PyTypeObject* type) {
  return Py_TYPE(o) == type;
}

}  // namespace tovik::py
