// The one argument parser for every callable of the module (vectorcall / fastcall layout).
//
// Parameters are positional-or-keyword, named as in the text signature; errors use the
// interpreter's own wording and name the callable as "Class.method()".
#pragma once

#include <Python.h>

#include <array>
#include <initializer_list>

#include "py/ref.hpp"

namespace tovik::py {

// The arguments of a METH_FASTCALL | METH_KEYWORDS call, as the interpreter passes them.
struct Call {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

struct Params {
  const char* callable;       // "MessageBus.publish_inbound" (without the parentheses)
  const char* const* names;   // parameter names, in order
  int count;                  // number of parameters
  int required;               // the first `required` parameters have no default
  bool var_keywords = false;  // accepts **kwargs (extra keywords collected into a dict)
};

// Fills out[0..count) with borrowed references (nullptr for parameters not given). When
// `params.var_keywords` is set, extra keyword arguments go into `*extra` (a new dict, or
// left empty when there is none). Raises ErrorAlreadySet on any mismatch.
void parse_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out, Ref* extra = nullptr);

// The same for the tuple-and-dict layout of constructors (tp_new).
void parse_tuple_args(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out,
                      Ref* extra = nullptr);

// For methods that take no argument.
void parse_no_args(const char* callable, Py_ssize_t nargs, PyObject* kwnames);
inline void parse_no_args(const char* callable, Call call) {
  parse_no_args(callable, call.nargs, call.kwnames);
}

// Declares a parameter list: `static const ParamList<2> kP{"Cls.m", {"a", "b"}, 1};`
template <int N>
struct ParamList {
  ParamList(const char* callable, std::array<const char*, N> n, int required, bool var_kw = false)
      : names(n), params{callable, names.data(), N, required, var_kw} {}
  std::array<const char*, N> names;
  Params params;
};

// Parsed arguments of one call, with the converted values pulled out by index.
template <int N>
struct Args {
  PyObject* v[N] = {};
  Ref extra;
  Args(const ParamList<N>& list, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    parse_args(list.params, args, nargs, kwnames, v, list.params.var_keywords ? &extra : nullptr);
  }
  Args(const ParamList<N>& list, Call call) : Args(list, call.args, call.nargs, call.kwnames) {}
  // Constructor arguments (tp_new).
  Args(const ParamList<N>& list, PyObject* args, PyObject* kwargs) {
    parse_tuple_args(list.params, args, kwargs, v, list.params.var_keywords ? &extra : nullptr);
  }
  PyObject* operator[](int i) const { return v[i]; }
  // True when the argument was given and is not None.
  bool given(int i) const { return v[i] != nullptr && v[i] != Py_None; }
};

}  // namespace tovik::py
