// The four job record classes. Each instance boxes its own record; nested records are copied
// on the way in (constructor) and out (the schedule, payload and state getters), so changing
// a returned object never changes the job. Property setters convert the value fully before
// touching the record.
#include "cron/job_py.hpp"

#include "common/text.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/members.hpp"
#include "py/types.hpp"

namespace tovik::cron {
namespace {

using py::Ref;

// Each type object is stored here, borrowed, by make_type when its class is made. record_arg,
// get_nested, new_cron_job and cron_schedule_of read these at call time, so they rely on the
// matching make_* function having run first.
PyTypeObject* g_job = nullptr;
PyTypeObject* g_schedule = nullptr;
PyTypeObject* g_payload = nullptr;
PyTypeObject* g_state = nullptr;

// A read-write property named like the record's field.
#define RECORD_FIELD(T, name) py::field<T, &T::name, #name>()

// A nested record argument: an instance of exactly `type` (copied), or None / omitted.
template <class T>
T record_arg(PyObject* o, PyTypeObject* type, const char* arg, const char* type_name) {
  // Omitted or None gives a default-built record: CronJob("a", "b") gets a schedule of kind
  // "every" with no interval, so compute_next_run never schedules it.
  if (!py::present(o)) return T{};
  if (!py::is_instance(o, type)) {
    py::raise_type_error_for_arg(arg, py::cannot_convert(o, type_name));
  }
  // The return type is T by value, so the record is copied out of the argument object, and later
  // changes to that object do not reach the job.
  return py::unbox<T>(o);
}

// Repr spells the flag in lowercase rather than as Python's True or False.
const char* enabled_word(bool b) {
  return b ? "true" : "false";
}

// ---- CronSchedule ------------------------------------------------------------------------

const py::ParamList<5> kScheduleParams{
    "CronSchedule.__new__", {"kind", "at_ms", "every_ms", "expr", "tz"}, 1};

// Only kind is read unconditionally; the other four go through optional_of, so by the class
// signature an omitted one leaves no value.
Ref schedule_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<5> a(kScheduleParams, args, kwargs);
  CronSchedule s;
  // The kind is not checked here: a spelling such as "Every" is stored as given and never gets a
  // next run, because compute_next_run compares it byte for byte.
  s.kind = py::as_string(a[0], "kind");
  s.at_ms = py::optional_of(a[1], "at_ms", py::as_i64);
  s.every_ms = py::optional_of(a[2], "every_ms", py::as_i64);
  s.expr = py::optional_of(a[3], "expr", py::as_string);
  s.tz = py::optional_of(a[4], "tz", py::as_string);
  // Ref::steal takes over the reference that box returns without adding another.
  return Ref::steal(py::box(type, std::move(s)));
}

// Only the kind is shown; the times and the expression are left out.
Ref schedule_repr(PyObject* self) {
  const CronSchedule& s = py::unbox<CronSchedule>(self);
  return py::str("CronSchedule(kind=" + text::quoted(s.kind) + ")");
}

PyGetSetDef g_schedule_getset[] = {
    RECORD_FIELD(CronSchedule, kind),     RECORD_FIELD(CronSchedule, at_ms),
    RECORD_FIELD(CronSchedule, every_ms), RECORD_FIELD(CronSchedule, expr),
    RECORD_FIELD(CronSchedule, tz),       py::kEndProperties};

// ---- CronPayload -------------------------------------------------------------------------

const py::ParamList<5> kPayloadParams{
    "CronPayload.__new__", {"kind", "message", "deliver", "channel", "to"}, 0};

Ref payload_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<5> a(kPayloadParams, args, kwargs);
  CronPayload p;
  if (a[0] != nullptr) p.kind = py::as_string(a[0], "kind");
  if (a[1] != nullptr) p.message = py::as_string(a[1], "message");
  if (a[2] != nullptr) p.deliver = py::as_bool(a[2], "deliver");
  p.channel = py::optional_of(a[3], "channel", py::as_string);
  p.to = py::optional_of(a[4], "to", py::as_string);
  return Ref::steal(py::box(type, std::move(p)));
}

PyGetSetDef g_payload_getset[] = {
    RECORD_FIELD(CronPayload, kind),    RECORD_FIELD(CronPayload, message),
    RECORD_FIELD(CronPayload, deliver), RECORD_FIELD(CronPayload, channel),
    RECORD_FIELD(CronPayload, to),      py::kEndProperties};

// ---- CronJobState ------------------------------------------------------------------------

const py::ParamList<4> kStateParams{
    "CronJobState.__new__", {"next_run_at_ms", "last_run_at_ms", "last_status", "last_error"}, 0};

// Every argument is optional, so CronJobState() is an unscheduled state with no run recorded.
Ref state_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<4> a(kStateParams, args, kwargs);
  CronJobState st;
  st.next_run_at_ms = py::optional_of(a[0], "next_run_at_ms", py::as_i64);
  st.last_run_at_ms = py::optional_of(a[1], "last_run_at_ms", py::as_i64);
  st.last_status = py::optional_of(a[2], "last_status", py::as_string);
  st.last_error = py::optional_of(a[3], "last_error", py::as_string);
  return Ref::steal(py::box(type, std::move(st)));
}

PyGetSetDef g_state_getset[] = {RECORD_FIELD(CronJobState, next_run_at_ms),
                                RECORD_FIELD(CronJobState, last_run_at_ms),
                                RECORD_FIELD(CronJobState, last_status),
                                RECORD_FIELD(CronJobState, last_error), py::kEndProperties};

// ---- CronJob -----------------------------------------------------------------------------

const py::ParamList<9> kJobParams{"CronJob.__new__",
                                  {"id", "name", "enabled", "schedule", "payload", "state",
                                   "created_at_ms", "updated_at_ms", "delete_after_run"},
                                  2};

// id and name are read unconditionally; for the optional scalars a null slot keeps the CronJob
// defaults (enabled true, times 0, delete_after_run false).
Ref job_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<9> a(kJobParams, args, kwargs);
  CronJob job;
  job.id = py::as_string(a[0], "id");
  job.name = py::as_string(a[1], "name");
  if (a[2] != nullptr) job.enabled = py::as_bool(a[2], "enabled");
  // Each nested slot is checked against its own type object, so a CronPayload passed as schedule
  // is rejected rather than accepted.
  job.schedule = record_arg<CronSchedule>(a[3], g_schedule, "schedule", "CronSchedule");
  job.payload = record_arg<CronPayload>(a[4], g_payload, "payload", "CronPayload");
  job.state = record_arg<CronJobState>(a[5], g_state, "state", "CronJobState");
  if (a[6] != nullptr) job.created_at_ms = py::as_i64(a[6], "created_at_ms");
  if (a[7] != nullptr) job.updated_at_ms = py::as_i64(a[7], "updated_at_ms");
  if (a[8] != nullptr) job.delete_after_run = py::as_bool(a[8], "delete_after_run");
  return Ref::steal(py::box(type, std::move(job)));
}

// Shows id, name and enabled only; the nested records are left out.
Ref job_repr(PyObject* self) {
  const CronJob& j = py::unbox<CronJob>(self);
  return py::str("CronJob(id=" + text::quoted(j.id) + ", name=" + text::quoted(j.name) +
                 ", enabled=" + enabled_word(j.enabled) + ")");
}

// Read-only: each read gives a new object of `*Type` holding a copy of the nested record.
template <auto Field, PyTypeObject** Type>
Ref get_nested(PyObject* self) {
  // Type is the address of a global rather than the type itself, because the type objects exist
  // only at run time. *Type is read at each call, after make_type has filled it, and .*Field
  // copies the chosen member into the new box.
  return Ref::steal(py::box(*Type, py::unbox<CronJob>(self).*Field));
}

// The nested properties get a null setter, so assigning job.schedule raises instead of replacing
// the record; the other six fields are plain read-write properties.
PyGetSetDef g_job_getset[] = {
    RECORD_FIELD(CronJob, id),
    RECORD_FIELD(CronJob, name),
    RECORD_FIELD(CronJob, enabled),
    py::property<get_nested<&CronJob::schedule, &g_schedule>>("schedule", nullptr),
    py::property<get_nested<&CronJob::payload, &g_payload>>("payload", nullptr),
    py::property<get_nested<&CronJob::state, &g_state>>("state", nullptr),
    RECORD_FIELD(CronJob, created_at_ms),
    RECORD_FIELD(CronJob, updated_at_ms),
    RECORD_FIELD(CronJob, delete_after_run),
    py::kEndProperties};

#undef RECORD_FIELD

// spec is taken by value, so the caller's spec is not changed. The returned Ref owns the type,
// while out keeps only a borrowed pointer to it.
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
      &py::new_entry<job_new>);
  // Of the four classes, only CronJob and CronSchedule set their own repr; CronPayload and
  // CronJobState keep the default one.
  spec.repr = &py::repr_entry<job_repr>;
  return make_type(spec, g_job_getset, g_job);
}

Ref make_cron_schedule_type() {
  auto spec = py::class_spec<CronSchedule>(
      "CronSchedule",
      "CronSchedule(kind, at_ms=None, every_ms=None, expr=None, tz=None)\n--\n\n"
      "Schedule definition for a cron job.",
      &py::new_entry<schedule_new>);
  spec.repr = &py::repr_entry<schedule_repr>;
  return make_type(spec, g_schedule_getset, g_schedule);
}

Ref make_cron_payload_type() {
  auto spec = py::class_spec<CronPayload>(
      "CronPayload",
      "CronPayload(kind=\"agent_turn\", message=\"\", deliver=False, channel=None, to=None)\n"
      "--\n\nWhat to do when the job runs.",
      &py::new_entry<payload_new>);
  return make_type(spec, g_payload_getset, g_payload);
}

Ref make_cron_job_state_type() {
  auto spec = py::class_spec<CronJobState>(
      "CronJobState",
      "CronJobState(next_run_at_ms=None, last_run_at_ms=None, last_status=None, "
      "last_error=None)\n--\n\nRuntime state of a job.",
      &py::new_entry<state_new>);
  return make_type(spec, g_state_getset, g_state);
}

Ref new_cron_job(const CronJob& job) {
  // CronJob(job) makes the copy that the new object owns, so the caller's record stays independent
  // of it.
  return Ref::steal(py::box(g_job, CronJob(job)));
}

PyTypeObject* cron_schedule_type() {
  return g_schedule;
}

const CronSchedule* cron_schedule_of(PyObject* o) {
  // The pointer refers into the boxed record of o itself, not into a copy.
  return py::is_instance(o, g_schedule) ? &py::unbox<CronSchedule>(o) : nullptr;
}

CronSchedule cron_schedule_arg(PyObject* o, const char* arg) {
  // Dereferencing copies the record out before it is returned.
  if (const CronSchedule* s = cron_schedule_of(o)) return *s;
  py::raise_type_error_for_arg(arg, py::cannot_convert(o, "CronSchedule"));
}

}  // namespace tovik::cron
