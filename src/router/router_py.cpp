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
  try {
    return F(self, call);
  } catch (const MetricsPoisoned& e) {
    py::raise(PyExc_RuntimeError, e.what());
  }
}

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
  return py::str(route_text(prompt, get_metrics()));
}

Ref get_context_length_fn(PyObject*, py::Call call) {
  py::Args<1> a(kContextLength, call);
  return py::uinteger(context_length_or_zero(py::as_str_view(a[0], "model")));
}

Ref get_fallback_model_fn(PyObject*, py::Call call) {
  py::Args<1> a(kFallbackModel, call);
  return py::str(fallback_model_json(py::as_str_view(a[0], "current_tier")));
}

Ref get_tier_default_model_fn(PyObject*, py::Call call) {
  py::Args<1> a(kTierDefault, call);
  return py::str(tier_default_model(py::as_str_view(a[0], "tier")));
}

Ref get_model_cost_fn(PyObject*, py::Call call) {
  py::Args<1> a(kModelCost, call);
  return py::floating(model_price_or_default(py::as_str_view(a[0], "model")));
}

Ref get_tier_alternatives_fn(PyObject*, py::Call call) {
  py::Args<1> a(kTierAlternatives, call);
  return py::str(tier_alternatives_json(py::as_str_view(a[0], "tier")));
}

Ref configure_providers_fn(PyObject*, py::Call call) {
  py::Args<1> a(kConfigure, call);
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
  return py::str(get_metrics().summary_json());
}

Ref reset_router_metrics_fn(PyObject*, py::Call call) {
  py::parse_no_args("reset_router_metrics", call);
  get_metrics().reset();
  return py::none();
}

Ref get_router_metrics_count_fn(PyObject*, py::Call call) {
  py::parse_no_args("get_router_metrics_count", call);
  return py::uinteger(get_metrics().total_calls());
}

Ref record_escalation_fn(PyObject*, py::Call call) {
  py::parse_no_args("record_escalation", call);
  get_metrics().record_escalation();  // a poisoned store ignores it
  return py::none();
}

PyMethodDef g_functions[] = {
    py::method<poison_checked<route_text_fn>>("route_text",
                                              "route_text(prompt, _max_tokens)\n--\n\n"),
    py::method<poison_checked<get_context_length_fn>>(
        "get_context_length",
        "get_context_length(model)\n--\n\n"
        "Returns the context window size (max tokens) for a model, or 0 if unknown."),
    py::method<poison_checked<get_fallback_model_fn>>(
        "get_fallback_model",
        "get_fallback_model(current_tier)\n--\n\n"
        "Returns a JSON object with the next tier's model for escalation, or empty string if at "
        "top.\n"
        "JSON: {\"model\": \"...\", \"tier\": \"...\", \"cost\": ...}"),
    py::method<poison_checked<get_tier_default_model_fn>>(
        "get_tier_default_model",
        "get_tier_default_model(tier)\n--\n\n"
        "Returns the default model for a tier without availability filtering."),
    py::method<poison_checked<get_model_cost_fn>>(
        "get_model_cost",
        "get_model_cost(model)\n--\n\n"
        "Returns the default price per 1M tokens for a model, or 1.0 if unknown."),
    py::method<poison_checked<get_tier_alternatives_fn>>(
        "get_tier_alternatives",
        "get_tier_alternatives(tier)\n--\n\n"
        "Returns a JSON array of alternative models for a tier, sorted by cost ascending.\n"
        "Each entry: {\"model\": \"...\", \"cost\": ...}\n"
        "Used for billing fallback: try same-tier alternatives before escalating."),
    py::method<poison_checked<configure_providers_fn>>(
        "configure_providers",
        "configure_providers(providers)\n--\n\n"
        "Configure which providers are available (have API keys).\n"
        "Models from unavailable providers will be filtered out of routing decisions."),
    py::method<poison_checked<reset_providers_fn>>(
        "reset_providers",
        "reset_providers()\n--\n\n"
        "Reset provider filtering (all models available). For testing."),
    py::method<poison_checked<get_router_metrics_fn>>("get_router_metrics",
                                                      "get_router_metrics()\n--\n\n"
                                                      "Return full metrics summary as JSON."),
    py::method<poison_checked<reset_router_metrics_fn>>(
        "reset_router_metrics",
        "reset_router_metrics()\n--\n\n"
        "Reset all metrics (useful for tests or session boundaries)."),
    py::method<poison_checked<get_router_metrics_count_fn>>(
        "get_router_metrics_count",
        "get_router_metrics_count()\n--\n\n"
        "Lightweight: return just the total call count."),
    py::method<poison_checked<record_escalation_fn>>("record_escalation",
                                                     "record_escalation()\n--\n\n"
                                                     "Record a tier escalation event."),
    py::kEndMethods,
};

}  // namespace

PyMethodDef* function_defs() {
  return g_functions;
}

}  // namespace tovik::router
