// The one way a binding declares its C entry points.
//
// A binding is written as a plain C++ function that returns a `Ref` (or nothing, for a
// setter) and may throw; its C entry point is a trampoline instantiated from it, which is
// `noexcept`, maps every C++ exception through `guarded` and releases the reference:
//
//   Ref publish(PyObject* self, py::Call call) {
//     py::Args<1> a(kPublish, call);
//     ...
//   }
//   PyMethodDef g_methods[] = {py::method<publish>("publish", kPublishDoc), py::kEndMethods};
//
// Plain functions keep bodies out of macro arguments (so compilers, debuggers and formatters
// see ordinary code) and give every entry point the same exception mapping.
#pragma once

#include <Python.h>

#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"

namespace tovik::py {

// Signatures of the functions the trampolines wrap.
using MethodFn = Ref (*)(PyObject* self, Call call);  // methods and module functions
using GetterFn = Ref (*)(PyObject* self);
using SetterFn = void (*)(PyObject* self, PyObject* value);  // value is never null
using ReprFn = Ref (*)(PyObject* self);
using NewFn = Ref (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
using LenFn = Py_ssize_t (*)(PyObject* self);                 // sq_length / mp_length
using ContainsFn = bool (*)(PyObject* self, PyObject* item);  // sq_contains

template <MethodFn F>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
  return guarded([&] { return F(self, Call{args, nargs, kwnames}).release(); });
}

template <GetterFn F>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return guarded([&] { return F(self).release(); });
}

// Deleting a property raises "can't delete attribute", as for a built-in read-write one.
template <SetterFn F>
int setter_entry(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  return guarded(
      [&] {
        F(self, value);
        return 0;
      },
      -1);
}

template <ReprFn F>
PyObject* repr_entry(PyObject* self) noexcept {
  return guarded([&] { return F(self).release(); });
}

template <NewFn F>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return F(type, args, kwargs).release(); });
}

template <LenFn F>
Py_ssize_t len_entry(PyObject* self) noexcept {
  return guarded([&] { return F(self); }, Py_ssize_t(-1));
}

template <ContainsFn F>
int contains_entry(PyObject* self, PyObject* item) noexcept {
  return guarded([&] { return F(self, item) ? 1 : 0; }, -1);
}

// A method table entry (METH_FASTCALL | METH_KEYWORDS); module functions use it too.
template <MethodFn F>
PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<F>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
inline constexpr PyMethodDef kEndMethods = {nullptr, nullptr, 0, nullptr};

// A property table entry: read-only without a setter.
template <GetterFn G>
PyGetSetDef property(const char* name, const char* doc) {
  return {name, &getter_entry<G>, nullptr, doc, nullptr};
}
template <GetterFn G, SetterFn S>
PyGetSetDef property(const char* name, const char* doc) {
  return {name, &getter_entry<G>, &setter_entry<S>, doc, nullptr};
}
inline constexpr PyGetSetDef kEndProperties = {nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace tovik::py
