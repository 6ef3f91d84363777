// The router's twelve module-level functions.
#pragma once

#include <Python.h>

namespace tovik::router {

// The functions in registration order, terminated by an entry whose ml_name is null. The
// definitions live for the whole process (functions created from them point at them).
PyMethodDef* function_defs();

}  // namespace tovik::router
