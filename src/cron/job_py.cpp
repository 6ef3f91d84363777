// The four job record classes. Each instance boxes its own record; nested records are copied
// on the way in (constructor) and out (the schedule, payload and state getters), so changing
// a returned object never changes the job. Property setters convert the value fully before
// touching the record.
#include "cron/job_py.hpp"

#include "common/text.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/types.hpp"

namespace tovik::cron {
namespace {

using py::Ref;

PyTypeObject* g_job = nullptr;
PyTypeObject* g_schedule = nullptr;
PyTypeObject* g_payload = nullptr;
PyTypeObject* g_state = nullptr;

const char* name_of(void* closure) {
  return static_cast<const char*>(closure);
}

// ---- property bodies shared by the four classes -------------------------------------------

template <class T, std::string T::*Field>
PyObject* get_text(PyObject* self, void*) {
  return py::guarded([&] { return py::str(py::unbox<T>(self).*Field).release(); });
}
template <class T, std::string T::*Field>
int set_text(PyObject* self, PyObject* value, void* closure) {
  if (py::refuse_delete(value)) return -1;
  return py::guarded(
      [&] {
        std::string v = py::as_string(value, name_of(closure));
        py::unbox<T>(self).*Field = std::move(v);
        return 0;
      },
      -1);
}

template <class T, std::optional<std::string> T::*Field>
PyObject* get_opt_text(PyObject* self, void*) {
  return py::guarded([&] { return py::optional_str(py::unbox<T>(self).*Field).release(); });
}
template <class T, std::optional<std::string> T::*Field>
int set_opt_text(PyObject* self, PyObject* value, void* closure) {
  if (py::refuse_delete(value)) return -1;
  return py::guarded(
      [&] {
        auto v = py::optional_of(value, name_of(closure), py::as_string);
        py::unbox<T>(self).*Field = std::move(v);
        return 0;
      },
      -1);
}

template <class T, int64_t T::*Field>
PyObject* get_ms(PyObject* self, void*) {
  return py::guarded([&] { return py::integer(py::unbox<T>(self).*Field).release(); });
}
template <class T, int64_t T::*Field>
int set_ms(PyObject* self, PyObject* value, void* closure) {
  if (py::refuse_delete(value)) return -1;
  return py::guarded(
      [&] {
        const int64_t v = py::as_i64(value, name_of(closure));
        py::unbox<T>(self).*Field = v;
        return 0;
      },
      -1);
}

template <class T, std::optional<int64_t> T::*Field>
PyObject* get_opt_ms(PyObject* self, void*) {
  return py::guarded([&] {
    const std::optional<int64_t>& v = py::unbox<T>(self).*Field;
    return (v ? py::integer(*v) : py::none()).release();
  });
}
template <class T, std::optional<int64_t> T::*Field>
int set_opt_ms(PyObject* self, PyObject* value, void* closure) {
  if (py::refuse_delete(value)) return -1;
  return py::guarded(
      [&] {
        const auto v = py::optional_of(value, name_of(closure), py::as_i64);
        py::unbox<T>(self).*Field = v;
        return 0;
      },
      -1);
}

template <class T, bool T::*Field>
PyObject* get_flag(PyObject* self, void*) {
  return py::guarded([&] { return py::boolean(py::unbox<T>(self).*Field).release(); });
}
template <class T, bool T::*Field>
int set_flag(PyObject* self, PyObject* value, void* closure) {
  if (py::refuse_delete(value)) return -1;
  return py::guarded(
      [&] {
        const bool v = py::as_bool(value, name_of(closure));
        py::unbox<T>(self).*Field = v;
        return 0;
      },
      -1);
}

#define TOVIK_PROP(T, field, get, set) \
  { #field, get < T, &T::field>, set < T, &T::field>, nullptr, const_cast < char*>(#field) }

// A nested record argument: an instance of exactly `type` (copied), or None / omitted.
template <class T>
T record_arg(PyObject* o, PyTypeObject* type, const char* arg, const char* type_name) {
  if (!py::present(o)) return T{};
  if (!py::is_instance(o, type)) {
    py::raise_type_error_for_arg(arg, py::cannot_convert(o, type_name));
  }
  return py::unbox<T>(o);
}

const char* enabled_word(bool b) {
  return b ? "true" : "false";
}

// ---- CronSchedule ------------------------------------------------------------------------

const py::ParamList<5> kScheduleParams{
    "CronSchedule.__new__", {"kind", "at_ms", "every_ms", "expr", "tz"}, 1};

PyObject* schedule_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    py::Args<5> a(kScheduleParams, args, kwargs);
    CronSchedule s;
    s.kind = py::as_string(a[0], "kind");
    s.at_ms = py::optional_of(a[1], "at_ms", py::as_i64);
    s.every_ms = py::optional_of(a[2], "every_ms", py::as_i64);
    s.expr = py::optional_of(a[3], "expr", py::as_string);
    s.tz = py::optional_of(a[4], "tz", py::as_string);
    return py::box(type, std::move(s));
  });
}

PyObject* schedule_repr(PyObject* self) {
  return py::guarded([&] {
    const CronSchedule& s = py::unbox<CronSchedule>(self);
    return py::str("CronSchedule(kind=" + text::quoted(s.kind) + ")").release();
  });
}

PyGetSetDef g_schedule_getset[] = {TOVIK_PROP(CronSchedule, kind, get_text, set_text),
                                   TOVIK_PROP(CronSchedule, at_ms, get_opt_ms, set_opt_ms),
                                   TOVIK_PROP(CronSchedule, every_ms, get_opt_ms, set_opt_ms),
                                   TOVIK_PROP(CronSchedule, expr, get_opt_text, set_opt_text),
                                   TOVIK_PROP(CronSchedule, tz, get_opt_text, set_opt_text),
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- CronPayload -------------------------------------------------------------------------

const py::ParamList<5> kPayloadParams{
    "CronPayload.__new__", {"kind", "message", "deliver", "channel", "to"}, 0};

PyObject* payload_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    py::Args<5> a(kPayloadParams, args, kwargs);
    CronPayload p;
    if (a[0] != nullptr) p.kind = py::as_string(a[0], "kind");
    if (a[1] != nullptr) p.message = py::as_string(a[1], "message");
    if (a[2] != nullptr) p.deliver = py::as_bool(a[2], "deliver");
    p.channel = py::optional_of(a[3], "channel", py::as_string);
    p.to = py::optional_of(a[4], "to", py::as_string);
    return py::box(type, std::move(p));
  });
}

PyGetSetDef g_payload_getset[] = {TOVIK_PROP(CronPayload, kind, get_text, set_text),
                                  TOVIK_PROP(CronPayload, message, get_text, set_text),
                                  TOVIK_PROP(CronPayload, deliver, get_flag, set_flag),
                                  TOVIK_PROP(CronPayload, channel, get_opt_text, set_opt_text),
                                  TOVIK_PROP(CronPayload, to, get_opt_text, set_opt_text),
                                  {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- CronJobState ------------------------------------------------------------------------

const py::ParamList<4> kStateParams{
    "CronJobState.__new__", {"next_run_at_ms", "last_run_at_ms", "last_status", "last_error"}, 0};

PyObject* state_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    py::Args<4> a(kStateParams, args, kwargs);
    CronJobState st;
    st.next_run_at_ms = py::optional_of(a[0], "next_run_at_ms", py::as_i64);
    st.last_run_at_ms = py::optional_of(a[1], "last_run_at_ms", py::as_i64);
    st.last_status = py::optional_of(a[2], "last_status", py::as_string);
    st.last_error = py::optional_of(a[3], "last_error", py::as_string);
    return py::box(type, std::move(st));
  });
}

PyGetSetDef g_state_getset[] = {TOVIK_PROP(CronJobState, next_run_at_ms, get_opt_ms, set_opt_ms),
                                TOVIK_PROP(CronJobState, last_run_at_ms, get_opt_ms, set_opt_ms),
                                TOVIK_PROP(CronJobState, last_status, get_opt_text, set_opt_text),
                                TOVIK_PROP(CronJobState, last_error, get_opt_text, set_opt_text),
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- CronJob -----------------------------------------------------------------------------

const py::ParamList<9> kJobParams{"CronJob.__new__",
                                  {"id", "name", "enabled", "schedule", "payload", "state",
                                   "created_at_ms", "updated_at_ms", "delete_after_run"},
                                  2};

PyObject* job_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    py::Args<9> a(kJobParams, args, kwargs);
    CronJob job;
    job.id = py::as_string(a[0], "id");
    job.name = py::as_string(a[1], "name");
    if (a[2] != nullptr) job.enabled = py::as_bool(a[2], "enabled");
    job.schedule = record_arg<CronSchedule>(a[3], g_schedule, "schedule", "CronSchedule");
    job.payload = record_arg<CronPayload>(a[4], g_payload, "payload", "CronPayload");
    job.state = record_arg<CronJobState>(a[5], g_state, "state", "CronJobState");
    if (a[6] != nullptr) job.created_at_ms = py::as_i64(a[6], "created_at_ms");
    if (a[7] != nullptr) job.updated_at_ms = py::as_i64(a[7], "updated_at_ms");
    if (a[8] != nullptr) job.delete_after_run = py::as_bool(a[8], "delete_after_run");
    return py::box(type, std::move(job));
  });
}

PyObject* job_repr(PyObject* self) {
  return py::guarded([&] {
    const CronJob& j = py::unbox<CronJob>(self);
    return py::str("CronJob(id=" + text::quoted(j.id) + ", name=" + text::quoted(j.name) +
                   ", enabled=" + enabled_word(j.enabled) + ")")
        .release();
  });
}

// Read-only: each read gives a new object holding a copy of the nested record.
template <class T, T CronJob::*Field>
PyObject* get_nested(PyObject* self, void* closure) {
  return py::guarded([&] {
    PyTypeObject* type = *static_cast<PyTypeObject**>(closure);
    return py::box(type, T(py::unbox<CronJob>(self).*Field));
  });
}

PyGetSetDef g_job_getset[] = {
    TOVIK_PROP(CronJob, id, get_text, set_text),
    TOVIK_PROP(CronJob, name, get_text, set_text),
    TOVIK_PROP(CronJob, enabled, get_flag, set_flag),
    {"schedule", get_nested<CronSchedule, &CronJob::schedule>, nullptr, nullptr, &g_schedule},
    {"payload", get_nested<CronPayload, &CronJob::payload>, nullptr, nullptr, &g_payload},
    {"state", get_nested<CronJobState, &CronJob::state>, nullptr, nullptr, &g_state},
    TOVIK_PROP(CronJob, created_at_ms, get_ms, set_ms),
    TOVIK_PROP(CronJob, updated_at_ms, get_ms, set_ms),
    TOVIK_PROP(CronJob, delete_after_run, get_flag, set_flag),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

#undef TOVIK_PROP

Ref make_type(py::ClassSpec spec, PyGetSetDef* getset, PyTypeObject*& out) {
  spec.getset = getset;
  Ref t = py::make_class(spec);
  out = reinterpret_cast<PyTypeObject*>(t.get());
  return t;
}

}  // namespace

Ref make_cron_job_type() {
  auto spec = py::class_spec<CronJob>(
      "CronJob",
      "CronJob(id, name, enabled=True, schedule=None, payload=None, state=None, "
      "created_at_ms=0, updated_at_ms=0, delete_after_run=False)\n--\n\nA scheduled job.",
      job_new);
  spec.repr = job_repr;
  return make_type(spec, g_job_getset, g_job);
}

Ref make_cron_schedule_type() {
  auto spec = py::class_spec<CronSchedule>(
      "CronSchedule",
      "CronSchedule(kind, at_ms=None, every_ms=None, expr=None, tz=None)\n--\n\n"
      "Schedule definition for a cron job.",
      schedule_new);
  spec.repr = schedule_repr;
  return make_type(spec, g_schedule_getset, g_schedule);
}

Ref make_cron_payload_type() {
  auto spec = py::class_spec<CronPayload>(
      "CronPayload",
      "CronPayload(kind=\"agent_turn\", message=\"\", deliver=False, channel=None, to=None)\n"
      "--\n\nWhat to do when the job runs.",
      payload_new);
  return make_type(spec, g_payload_getset, g_payload);
}

Ref make_cron_job_state_type() {
  auto spec = py::class_spec<CronJobState>(
      "CronJobState",
      "CronJobState(next_run_at_ms=None, last_run_at_ms=None, last_status=None, "
      "last_error=None)\n--\n\nRuntime state of a job.",
      state_new);
  return make_type(spec, g_state_getset, g_state);
}

Ref new_cron_job(const CronJob& job) {
  return Ref::steal(py::box(g_job, CronJob(job)));
}

PyTypeObject* cron_schedule_type() {
  return g_schedule;
}

const CronSchedule* cron_schedule_of(PyObject* o) {
  return py::is_instance(o, g_schedule) ? &py::unbox<CronSchedule>(o) : nullptr;
}

CronSchedule cron_schedule_arg(PyObject* o, const char* arg) {
  if (const CronSchedule* s = cron_schedule_of(o)) return *s;
  py::raise_type_error_for_arg(arg, py::cannot_convert(o, "CronSchedule"));
}

}  // namespace tovik::cron
