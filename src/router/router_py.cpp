// Bindings of the router functions: convert the arguments, delegate to the plain C++ router,
// build the result. They keep the interpreter lock throughout, also while the first
// catalogue access waits for the model-list download.
#include "router/router_py.hpp"

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/types.hpp"
#include "router/catalog.hpp"
#include "router/config.hpp"
#include "router/metrics.hpp"
#include "router/router.hpp"

namespace tovik::router {
namespace {

using py::Ref;

using Body = Ref (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The C entry point of a function: runs its body with the exception mapping in one place.
// A poisoned metrics store surfaces as RuntimeError("lock poisoned: ...").
template <Body body>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    try {
      return body(args, nargs, kwnames).release();
    } catch (const MetricsPoisoned& e) {
      py::raise(PyExc_RuntimeError, e.what());
    }
  });
}

// For the functions without parameters. (py::parse_no_args reads keyword values through a
// null argument array, so the real array is handed to the parser here.)
void no_args(const char* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNone[1] = {nullptr};
  const py::Params params{callable, kNone, 0, 0, false};
  py::parse_args(params, args, nargs, kwnames, nullptr);
}

const py::ParamList<2> kRouteText{"route_text", {"prompt", "_max_tokens"}, 2};
const py::ParamList<1> kContextLength{"get_context_length", {"model"}, 1};
const py::ParamList<1> kFallbackModel{"get_fallback_model", {"current_tier"}, 1};
const py::ParamList<1> kTierDefault{"get_tier_default_model", {"tier"}, 1};
const py::ParamList<1> kModelCost{"get_model_cost", {"model"}, 1};
const py::ParamList<1> kTierAlternatives{"get_tier_alternatives", {"tier"}, 1};
const py::ParamList<1> kConfigure{"configure_providers", {"providers"}, 1};

Ref route_text_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<2> a(kRouteText, args, nargs, kwnames);
  std::string_view prompt = py::as_str_view(a[0], "prompt");
  (void)py::as_u64(a[1], "_max_tokens");  // checked (OverflowError when negative), unused
  return py::str(route_text(prompt, get_metrics()));
}

Ref get_context_length_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a(kContextLength, args, nargs, kwnames);
  return py::uinteger(context_length_or_zero(py::as_str_view(a[0], "model")));
}

Ref get_fallback_model_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a(kFallbackModel, args, nargs, kwnames);
  return py::str(fallback_model_json(py::as_str_view(a[0], "current_tier")));
}

Ref get_tier_default_model_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a(kTierDefault, args, nargs, kwnames);
  return py::str(tier_default_model(py::as_str_view(a[0], "tier")));
}

Ref get_model_cost_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a(kModelCost, args, nargs, kwnames);
  return py::floating(model_price_or_default(py::as_str_view(a[0], "model")));
}

Ref get_tier_alternatives_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a(kTierAlternatives, args, nargs, kwnames);
  return py::str(tier_alternatives_json(py::as_str_view(a[0], "tier")));
}

Ref configure_providers_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a(kConfigure, args, nargs, kwnames);
  set_available_providers(py::as_str_list(a[0], "providers"));
  return py::none();
}

Ref reset_providers_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  no_args("reset_providers", args, nargs, kwnames);
  reset_available_providers();
  return py::none();
}

Ref get_router_metrics_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  no_args("get_router_metrics", args, nargs, kwnames);
  return py::str(get_metrics().summary_json());
}

Ref reset_router_metrics_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  no_args("reset_router_metrics", args, nargs, kwnames);
  get_metrics().reset();
  return py::none();
}

Ref get_router_metrics_count_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  no_args("get_router_metrics_count", args, nargs, kwnames);
  return py::uinteger(get_metrics().total_calls());
}

Ref record_escalation_fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  no_args("record_escalation", args, nargs, kwnames);
  get_metrics().record_escalation();  // a poisoned store ignores it
  return py::none();
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_functions[] = {
    {"route_text", TOVIK_FASTCALL(entry<route_text_fn>), kFlags,
     "route_text(prompt, _max_tokens)\n--\n\n"},
    {"get_context_length", TOVIK_FASTCALL(entry<get_context_length_fn>), kFlags,
     "get_context_length(model)\n--\n\n"
     "Returns the context window size (max tokens) for a model, or 0 if unknown."},
    {"get_fallback_model", TOVIK_FASTCALL(entry<get_fallback_model_fn>), kFlags,
     "get_fallback_model(current_tier)\n--\n\n"
     "Returns a JSON object with the next tier's model for escalation, or empty string if at "
     "top.\n"
     "JSON: {\"model\": \"...\", \"tier\": \"...\", \"cost\": ...}"},
    {"get_tier_default_model", TOVIK_FASTCALL(entry<get_tier_default_model_fn>), kFlags,
     "get_tier_default_model(tier)\n--\n\n"
     "Returns the default model for a tier without availability filtering."},
    {"get_model_cost", TOVIK_FASTCALL(entry<get_model_cost_fn>), kFlags,
     "get_model_cost(model)\n--\n\n"
     "Returns the default price per 1M tokens for a model, or 1.0 if unknown."},
    {"get_tier_alternatives", TOVIK_FASTCALL(entry<get_tier_alternatives_fn>), kFlags,
     "get_tier_alternatives(tier)\n--\n\n"
     "Returns a JSON array of alternative models for a tier, sorted by cost ascending.\n"
     "Each entry: {\"model\": \"...\", \"cost\": ...}\n"
     "Used for billing fallback: try same-tier alternatives before escalating."},
    {"configure_providers", TOVIK_FASTCALL(entry<configure_providers_fn>), kFlags,
     "configure_providers(providers)\n--\n\n"
     "Configure which providers are available (have API keys).\n"
     "Models from unavailable providers will be filtered out of routing decisions."},
    {"reset_providers", TOVIK_FASTCALL(entry<reset_providers_fn>), kFlags,
     "reset_providers()\n--\n\n"
     "Reset provider filtering (all models available). For testing."},
    {"get_router_metrics", TOVIK_FASTCALL(entry<get_router_metrics_fn>), kFlags,
     "get_router_metrics()\n--\n\n"
     "Return full metrics summary as JSON."},
    {"reset_router_metrics", TOVIK_FASTCALL(entry<reset_router_metrics_fn>), kFlags,
     "reset_router_metrics()\n--\n\n"
     "Reset all metrics (useful for tests or session boundaries)."},
    {"get_router_metrics_count", TOVIK_FASTCALL(entry<get_router_metrics_count_fn>), kFlags,
     "get_router_metrics_count()\n--\n\n"
     "Lightweight: return just the total call count."},
    {"record_escalation", TOVIK_FASTCALL(entry<record_escalation_fn>), kFlags,
     "record_escalation()\n--\n\n"
     "Record a tier escalation event."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* function_defs() {
  return g_functions;
}

}  // namespace tovik::router
