#include "py/types.hpp"

namespace tovik::py {

Ref make_class(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  if (spec.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.tp_new)});
  if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  for (const PyType_Slot& s : spec.extra_slots) slots.push_back(s);
  slots.push_back({0, nullptr});
  PyType_Spec type_spec{spec.name, spec.basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  Ref type = Ref::steal(check(PyType_FromSpec(&type_spec)));
  // The bare name stays the type's name; __module__ says where it comes from.
  Ref module = Ref::steal(check(PyUnicode_FromString("tovik_core")));
  if (PyObject_SetAttrString(type.get(), "__module__", module.get()) < 0) throw ErrorAlreadySet{};
  return type;
}

bool refuse_delete(PyObject* value) {
  if (value != nullptr) return false;
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return true;
}

}  // namespace tovik::py
