/*
 * Maps a call's arguments onto a fixed parameter list and raises TypeError in the interpreter's
 * wording on any mismatch. parse_args fills slots from positional values, then from keyword names,
 * and finally checks the required prefix. parse_tuple_args flattens a constructor's tuple and dict
 * into the same layout, so both share one path. The message builders run only on failure.
 */
#include "py/args.hpp"

#include <string>
#include <vector>

#include "py/errors.hpp"

namespace tovik::py {
namespace {

std::string quoted_list(const std::string* names, int n) {
  // The interpreter's wording: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
  std::string out;
  for (int i = 0; i < n; ++i) {
    // Two names get " and " with no comma; from three names on, only the last gets ", and ".
    if (i > 0) out += (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// With defaults both bounds are named: required 1, count 3, given 4 gives "f() takes from 1 to 3
// positional arguments but 4 were given".
[[noreturn]] void too_many_positional(const Params& p, Py_ssize_t given) {
  std::string msg = std::string(p.callable) + "() takes ";
  if (p.required != p.count) {
    msg += "from " + std::to_string(p.required) + " to " + std::to_string(p.count);
    msg += " positional arguments";
  } else {
    msg +=
        std::to_string(p.count) + (p.count == 1 ? " positional argument" : " positional arguments");
  }
  msg += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
  raise(PyExc_TypeError, msg);
}

// Kept out of line: building the message is only paid for on failure.
[[noreturn]] void raise_missing(const Params& p, PyObject* const* out) {
  // Only the first `required` slots are checked, so parameters with defaults are never listed;
  // names keep declaration order.
  std::vector<std::string> missing;
  for (int i = 0; i < p.required; ++i) {
    if (out[i] == nullptr) missing.emplace_back(p.names[i]);
  }
  const int n = int(missing.size());
  std::string msg = std::string(p.callable) + "() missing " + std::to_string(n) +
                    " required positional argument" + (n == 1 ? "" : "s") + ": " +
                    quoted_list(missing.data(), n);
  raise(PyExc_TypeError, msg);
}

// Returns the parameter's index, or -1 when the keyword names none.
int find_name(const Params& p, PyObject* key) {
  for (int i = 0; i < p.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) return i;
  }
  return -1;
}

}  // namespace

void parse_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out, Ref* extra) {
  nargs = PyVectorcall_NARGS(nargs);
  if (nargs > p.count) too_many_positional(p, nargs);
  // Slots past the positional count start as nullptr, marking them not given for the keyword pass
  // and the final check.
  for (int i = 0; i < p.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int index = find_name(p, key);
    // Read the value only for known names: callables without parameters get no array.
    PyObject* value = (index >= 0 || p.var_keywords) ? args[nargs + k] : nullptr;
    if (index < 0) {
      // A var-keywords callable passed no `extra` pointer still reports the keyword as unexpected.
      if (p.var_keywords && extra != nullptr) {
        if (!*extra) *extra = Ref::steal(check(PyDict_New()));
        if (PyDict_SetItem(extra->get(), key, value) < 0) throw ErrorAlreadySet{};
        continue;
      }
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.callable,
                   key);
      throw ErrorAlreadySet{};
    }
    // The slot was already filled positionally or by an earlier keyword, as with f(1, a=2) where a
    // is first.
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.callable,
                   p.names[index]);
      throw ErrorAlreadySet{};
    }
    out[index] = value;
  }
  for (int i = 0; i < p.required; ++i) {
    if (out[i] == nullptr) raise_missing(p, out);
  }
}

void parse_tuple_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out,
                      Ref* extra) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  // Positional values come first, then keyword values in the order their names go into kwnames.
  std::vector<PyObject*> flat(size_t(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat[size_t(i)] = PyTuple_GET_ITEM(args, i);
  Ref kwnames;
  if (nkw > 0) {
    kwnames = Ref::steal(check(PyTuple_New(nkw)));
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      // PyTuple_SET_ITEM steals a reference, so the key is increfed.
      Py_INCREF(k);
      PyTuple_SET_ITEM(kwnames.get(), i, k);
      flat[size_t(nargs + i)] = v;
      ++i;
    }
  }
  // Values stay borrowed from `args` and `kwargs`, which outlive the call.
  parse_args(p, flat.data(), nargs, kwnames.get(), out, extra);
}

void parse_no_args(const char* callable, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNone[1] = {nullptr};
  // With count 0, any positional argument or keyword raises, and `args` is never read.
  Params p{callable, kNone, 0, 0, false};
  parse_args(p, nullptr, nargs, kwnames, nullptr);
}

}  // namespace tovik::py
