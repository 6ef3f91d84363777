// Conversion between Python values and JSON values, shared by every subsystem that stores
// Python data as JSON (session messages and metadata first of all).
//
// python_to_json tries, in order: None; bool (before int, so True never becomes 1); an integer
// that fits int64 (int or __index__); anything convertible to a double (NaN and infinities
// become null); str; list (and subclasses); dict (and subclasses, str keys only, members sorted
// by key); anything else as its str(). A value nested more than 1000 containers deep raises
// RecursionError (our readers could not load it back). These functions may run Python code
// (__index__, __float__, __str__): callers that hold native state borrowed must guard against
// re-entry.
#pragma once

#include <Python.h>

#include "common/json.hpp"
#include "py/ref.hpp"

namespace tovik::py {

// All throw ErrorAlreadySet with the Python error set.
json::Value python_to_json(PyObject* obj);
Ref json_to_python(const json::Value& value);
// A dict's items; a key that is not a str raises TypeError and no map is produced.
json::Object python_dict_to_json_map(PyObject* dict);

// A new dict with the map's members in its order, values through json_to_python.
Ref json_map_to_python(const json::Object& map);

}  // namespace tovik::py
