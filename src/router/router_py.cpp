// Bindings of the router functions: convert the arguments, delegate to the plain C++ router,
// build the result. They keep the interpreter lock throughout, also while the first
// catalogue access waits for the model-list download.
#include "router/router_py.hpp"

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/errors.hpp"
#include "router/catalog.hpp"
#include "router/config.hpp"
#include "router/metrics.hpp"
#include "router/router.hpp"

namespace tovik::router {
namespace {

using py::Ref;

// Every function's C entry point runs it through here, so that a poisoned metrics store
// surfaces as RuntimeError("lock poisoned: ...") from any of them.
template <py::MethodFn F>
Ref poison_checked(PyObject* self, py::Call call) {
  // Only MetricsPoisoned is caught here; any other exception leaves this wrapper unchanged.
  try {
    return F(self, call);
  } catch (const MetricsPoisoned& e) {
    // The exception's what() text is passed on as the whole error message, with nothing added.
    py::raise(PyExc_RuntimeError, e.what());
  }
}

// Argument tables: the function name and parameter names that argument parsing reports against,
// which match the text signatures in the table below.
const py::ParamList<2> kRouteText{"route_text", {"prompt", "_max_tokens"}, 2};
const py::ParamList<1> kContextLength{"get_context_length", {"model"}, 1};
const py::ParamList<1> kFallbackModel{"get_fallback_model", {"current_tier"}, 1};
const py::ParamList<1> kTierDefault{"get_tier_default_model", {"tier"}, 1};
const py::ParamList<1> kModelCost{"get_model_cost", {"model"}, 1};
const py::ParamList<1> kTierAlternatives{"get_tier_alternatives", {"tier"}, 1};
const py::ParamList<1> kConfigure{"configure_providers", {"providers"}, 1};

Ref route_text_fn(PyObject*, py::Call call) {
  py::Args<2> a(kRouteText, call);
  std::string_view prompt = py::as_str_view(a[0], "prompt");
  (void)py::as_u64(a[1], "_max_tokens");  // checked (OverflowError when negative), unused
  // A poisoned store skips the recording inside route_text, so routing still returns its JSON and
  // raises nothing here.
  return py::str(route_text(prompt, get_metrics()));
}

Ref get_context_length_fn(PyObject*, py::Call call) {
  py::Args<1> a(kContextLength, call);
  // An unknown model gives 0, returned as an ordinary Python integer.
  return py::uinteger(context_length_or_zero(py::as_str_view(a[0], "model")));
}

Ref get_fallback_model_fn(PyObject*, py::Call call) {
  py::Args<1> a(kFallbackModel, call);
  // At the top tier or for an unknown tier name the result is an empty str, not None.
  return py::str(fallback_model_json(py::as_str_view(a[0], "current_tier")));
}

Ref get_tier_default_model_fn(PyObject*, py::Call call) {
  py::Args<1> a(kTierDefault, call);
  // An unknown tier gives an empty str; the provider configuration plays no part in the result.
  return py::str(tier_default_model(py::as_str_view(a[0], "tier")));
}

Ref get_model_cost_fn(PyObject*, py::Call call) {
  py::Args<1> a(kModelCost, call);
  return py::floating(model_price_or_default(py::as_str_view(a[0], "model")));
}

Ref get_tier_alternatives_fn(PyObject*, py::Call call) {
  py::Args<1> a(kTierAlternatives, call);
  // An unknown tier, or one whose alternatives are all from unavailable providers, gives the text
  // "[]".
  return py::str(tier_alternatives_json(py::as_str_view(a[0], "tier")));
}

Ref configure_providers_fn(PyObject*, py::Call call) {
  py::Args<1> a(kConfigure, call);
  // The list replaces the provider set that later routing, fallback and alternative lookups filter
  // by, until reset_providers is called.
  set_available_providers(py::as_str_list(a[0], "providers"));
  return py::none();
}

Ref reset_providers_fn(PyObject*, py::Call call) {
  py::parse_no_args("reset_providers", call);
  reset_available_providers();
  return py::none();
}

Ref get_router_metrics_fn(PyObject*, py::Call call) {
  py::parse_no_args("get_router_metrics", call);
  // When the store is poisoned, summary_json throws and poison_checked turns that into
  // RuntimeError.
  return py::str(get_metrics().summary_json());
}

Ref reset_router_metrics_fn(PyObject*, py::Call call) {
  py::parse_no_args("reset_router_metrics", call);
  // Resetting a poisoned store throws as well, so once poisoned the store stays poisoned for the
  // rest of the process.
  get_metrics().reset();
  return py::none();
}

Ref get_router_metrics_count_fn(PyObject*, py::Call call) {
  py::parse_no_args("get_router_metrics_count", call);
  // Reads only the call counter under the lock, without building the JSON summary.
  return py::uinteger(get_metrics().total_calls());
}

Ref record_escalation_fn(PyObject*, py::Call call) {
  py::parse_no_args("record_escalation", call);
  // This call does not throw when the store is poisoned, so this function never raises the
  // poisoned-store error.
  get_metrics().record_escalation();  // a poisoned store ignores it
  return py::none();
}

// A table row: the function `<name>_fn`, its text signature and its docstring.
#define TOVIK_ROUTER_FUNCTION(name, signature, doc) \
  py::method<poison_checked<name##_fn>>(#name, #name signature "\n--\n\n" doc)

// Each row's docstring begins with "name(signature)" followed by a "--" line and a blank line, the
// layout from which Python derives the function's text signature; rows keep the order in which the
// functions are registered.
PyMethodDef g_functions[] = {
    TOVIK_ROUTER_FUNCTION(route_text, "(prompt, _max_tokens)", ""),
    TOVIK_ROUTER_FUNCTION(
        get_context_length, "(model)",
        "Returns the context window size (max tokens) for a model, or 0 if unknown."),
    TOVIK_ROUTER_FUNCTION(
        get_fallback_model, "(current_tier)",
        "Returns a JSON object with the next tier's model for escalation, or empty string if at "
        "top.\n"
        "JSON: {\"model\": \"...\", \"tier\": \"...\", \"cost\": ...}"),
    TOVIK_ROUTER_FUNCTION(get_tier_default_model, "(tier)",
                          "Returns the default model for a tier without availability filtering."),
    TOVIK_ROUTER_FUNCTION(
        get_model_cost, "(model)",
        "Returns the default price per 1M tokens for a model, or 1.0 if unknown."),
    TOVIK_ROUTER_FUNCTION(
        get_tier_alternatives, "(tier)",
        "Returns a JSON array of alternative models for a tier, sorted by cost ascending.\n"
        "Each entry: {\"model\": \"...\", \"cost\": ...}\n"
        "Used for billing fallback: try same-tier alternatives before escalating."),
    TOVIK_ROUTER_FUNCTION(
        configure_providers, "(providers)",
        "Configure which providers are available (have API keys).\n"
        "Models from unavailable providers will be filtered out of routing decisions."),
    TOVIK_ROUTER_FUNCTION(reset_providers, "()",
                          "Reset provider filtering (all models available). For testing."),
    TOVIK_ROUTER_FUNCTION(get_router_metrics, "()", "Return full metrics summary as JSON."),
    TOVIK_ROUTER_FUNCTION(reset_router_metrics, "()",
                          "Reset all metrics (useful for tests or session boundaries)."),
    TOVIK_ROUTER_FUNCTION(get_router_metrics_count, "()",
                          "Lightweight: return just the total call count."),
    TOVIK_ROUTER_FUNCTION(record_escalation, "()", "Record a tier escalation event."),
    py::kEndMethods,
};
#undef TOVIK_ROUTER_FUNCTION

}  // namespace

PyMethodDef* function_defs() {
  // The array is static, so the pointer stays valid for as long as the functions created from it
  // exist.
  return g_functions;
}

}  // namespace tovik::router
