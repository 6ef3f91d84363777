#include "py/types.hpp"

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "common/immortal.hpp"

namespace tovik::py {
namespace {
constexpr std::string_view kModulePrefix = "tovik_core.";
}

Ref make_class(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  if (spec.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.tp_new)});
  if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.traverse) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(spec.traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(spec.clear)});
  }
  for (const PyType_Slot& s : spec.extra_slots) slots.push_back(s);
  slots.push_back({0, nullptr});
  // The dotted name gives the type its __module__; the type's own name stays bare.
  // Before 3.11 the type keeps a pointer to this name instead of a copy, so the text must
  // outlive the type (types live as long as the process).
  static Immortal<std::deque<std::string>> names;
  const std::string& dotted = names.get().emplace_back(std::string(kModulePrefix) + spec.name);
  // Immutable like the built-in types: assigning a class attribute raises TypeError.
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (spec.traverse) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec type_spec{dotted.c_str(), spec.basicsize, 0, flags, slots.data()};
  Ref type = Ref::steal(check(PyType_FromSpec(&type_spec)));
  // tp_name points into the type's own copy of the dotted name; skip the prefix there.
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  tp->tp_name += kModulePrefix.size();
  return type;
}

}  // namespace tovik::py
