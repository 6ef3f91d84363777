// Python class CronService: converts arguments, hands the work to the scheduler core and
// calls the host's job callback for each run.
//
// Shared state: the core (job list, store, running flag) and the callback slot are shared
// handles; pending work holds its own, so the Python object may go while work is pending.
#include "cron/service_py.hpp"

#include <memory>

#include "common/result.hpp"
#include "common/text.hpp"
#include "cron/job_py.hpp"
#include "cron/service.hpp"
#include "py/args.hpp"
#include "py/callback.hpp"
#include "py/containers.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/members.hpp"
#include "py/types.hpp"

namespace tovik::cron {
namespace {

using py::CallbackResult;
using py::Ref;

// The state inside each Python CronService object. Both members are shared pointers, so work
// spawned by start, run_job and the other awaitable methods holds its own copies and can outlive
// the Python object.
struct CronBox {
  std::shared_ptr<CronCore> core;
  py::CallbackSlotPtr slot;

  // Only the callback slot is reported to Python's garbage collector and cleared by it.
  int traverse(visitproc visit, void* arg) const { return py::traverse_slot(slot, visit, arg); }
  void clear() { py::clear_slot(slot); }
};

// The reference points into `self` and is valid only while that object lives. The lambdas below
// therefore copy `core` and `slot` out of it rather than keeping the box.
CronBox& box(PyObject* self) {
  return py::unbox<CronBox>(self);
}

// One run of the callback with a new CronJob copy of `job` as its argument.
asio::awaitable<Result<>> run_callback(py::CallbackSlotPtr slot, py::WorkContextPtr work,
                                       CronJob job) {
  // The builder delays creating the Python CronJob until invoke_callback calls it. The job is
  // moved into the lambda, so the copy lives as long as the builder does.
  py::ArgumentBuilder argument = [job = std::move(job)] { return new_cron_job(job); };
  auto op = py::invoke_callback(std::move(slot), std::move(work), std::move(argument));
  CallbackResult result = co_await std::move(op);
  // A failed callback becomes a Runtime error that carries the callback's error text, so the core
  // sees the run as failed.
  if (result.status == CallbackResult::Status::Failed) {
    co_return Error{Error::Kind::Runtime, 0, std::move(result.error)};
  }
  co_return Result<>();  // a value is ignored; no callback counts as success
}

// The runner for the work of one awaitable call: its loop runs the callback's awaitables.
JobRunner runner_for(py::CallbackSlotPtr slot, py::WorkContextPtr work) {
  // The runner may be called once for each due job. It copies `slot` and `work` into each
  // run_callback call instead of moving them, so the captured handles stay usable for the next
  // job.
  return [slot = std::move(slot), work = std::move(work)](CronJob job) {
    return run_callback(slot, work, std::move(job));
  };
}

// The outcome is deferred: the Python CronJob is built only when the future is resolved, not
// inside the scheduler's coroutine.
py::Outcome outcome_job(CronJob job) {
  return [job = std::move(job)]() -> PyObject* {
    return new_cron_job(job).release();  // an outcome that throws fails its future
  };
}

// ---- work ------------------------------------------------------------------------------

asio::awaitable<py::Outcome> start_work(std::shared_ptr<CronCore> core, uint64_t generation,
                                        JobRunner runner) {
  // The future returned by start() resolves to None only when this loop returns. `generation` is
  // the start number that start() took from the running flag.
  auto loop = CronCore::run_loop(std::move(core), generation, std::move(runner));
  co_await std::move(loop);
  co_return py::outcome_none();
}

asio::awaitable<py::Outcome> list_work(std::shared_ptr<CronCore> core, bool include_disabled) {
  auto op = CronCore::list_jobs(std::move(core), include_disabled);
  // The jobs are converted to Python CronJob objects only when the outcome runs, through list_of
  // with new_cron_job.
  std::vector<CronJob> jobs = co_await std::move(op);
  co_return
      [jobs = std::move(jobs)]() -> PyObject* { return py::list_of(jobs, new_cron_job).release(); };
}

asio::awaitable<py::Outcome> add_work(std::shared_ptr<CronCore> core, AddJobRequest request) {
  auto op = CronCore::add_job(std::move(core), std::move(request));
  CronJob job = co_await std::move(op);
  co_return outcome_job(std::move(job));
}

asio::awaitable<py::Outcome> remove_work(std::shared_ptr<CronCore> core, std::string id) {
  auto op = CronCore::remove_job(std::move(core), std::move(id));
  const bool removed = co_await std::move(op);
  co_return py::outcome_bool(removed);
}

asio::awaitable<py::Outcome> enable_work(std::shared_ptr<CronCore> core, std::string id,
                                         bool enabled) {
  auto op = CronCore::enable_job(std::move(core), std::move(id), enabled);
  std::optional<CronJob> job = co_await std::move(op);
  // An empty optional from the core becomes Python None.
  if (!job) co_return py::outcome_none();
  co_return outcome_job(std::move(*job));
}

asio::awaitable<py::Outcome> run_work(std::shared_ptr<CronCore> core, std::string id, bool force,
                                      JobRunner runner) {
  auto op = CronCore::run_job(std::move(core), std::move(id), force, std::move(runner));
  const bool ran = co_await std::move(op);
  co_return py::outcome_bool(ran);
}

// ---- Python surface --------------------------------------------------------------------

const py::ParamList<2> kNew{"CronService.__new__", {"store_path", "on_job"}, 1};
// The last number is how many leading parameters are required, matching the signatures in
// g_methods. For example, add_job requires name, schedule and message, while list_jobs requires
// none.
const py::ParamList<1> kList{"CronService.list_jobs", {"include_disabled"}, 0};
const py::ParamList<7> kAdd{
    "CronService.add_job",
    {"name", "schedule", "message", "deliver", "channel", "to", "delete_after_run"},
    3};
const py::ParamList<1> kRemove{"CronService.remove_job", {"job_id"}, 1};
const py::ParamList<2> kEnable{"CronService.enable_job", {"job_id", "enabled"}, 1};
const py::ParamList<2> kRun{"CronService.run_job", {"job_id", "force"}, 1};
const py::ParamList<1> kSetCallback{"CronService.set_callback", {"callback"}, 1};

// A null pointer means the argument was omitted and takes `fallback`. Any value that was passed
// goes through as_bool.
bool bool_arg(PyObject* o, const char* name, bool fallback) {
  return o == nullptr ? fallback : py::as_bool(o, name);
}

Ref cron_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<2> a(kNew, args, kwargs);
  CronBox value;
  value.core = std::make_shared<CronCore>(py::as_path(a[0], "store_path"));
  // The slot is created from a[1], which is null when on_job was not given.
  value.slot = std::make_shared<py::CallbackSlot>(a[1]);
  return Ref::steal(py::box(type, std::move(value)));
}

Ref start(PyObject* self, py::Call call) {
  py::parse_no_args("CronService.start", call);
  CronBox& b = box(self);
  // The generation is taken before the work is spawned. For example, a first start gets 1; after
  // stop() and a second start the counter is 2, so the first loop's keeps(1) is false at its next
  // check and only loop 2 goes on.
  const uint64_t generation = b.core->running.start();
  // spawn_awaitable supplies the work context, which the runner needs in order to run the
  // callback's awaitables.
  return Ref::steal(py::spawn_awaitable([core = b.core, slot = b.slot,
                                         generation](py::WorkContextPtr work) mutable {
    return start_work(std::move(core), generation, runner_for(std::move(slot), std::move(work)));
  }));
}

Ref stop(PyObject* self, py::Call call) {
  py::parse_no_args("CronService.stop", call);
  // This only clears the flag. A sleeping loop notices it at its next check, and the future from
  // start() resolves after that.
  box(self).core->running.stop();
  return py::none();
}

Ref status(PyObject* self, py::Call call) {
  py::parse_no_args("CronService.status", call);
  const CronStatus s = box(self).core->status();
  return py::dict_of({
      {"enabled", py::boolean(s.enabled)},
      {"jobs", py::uinteger(s.jobs)},
      {"next_wake_at_ms", py::to_python(s.next_wake_at_ms)},
  });
}

Ref list_jobs(PyObject* self, py::Call call) {
  py::Args<1> a(kList, call);
  // include_disabled defaults to false, so disabled jobs are left out unless asked for.
  const bool include_disabled = bool_arg(a[0], "include_disabled", false);
  return Ref::steal(py::spawn_awaitable(list_work(box(self).core, include_disabled)));
}

Ref add_job(PyObject* self, py::Call call) {
  py::Args<7> a(kAdd, call);
  AddJobRequest request;
  request.name = py::as_string(a[0], "name");
  // The schedule argument is converted by cron_schedule_arg, declared with the CronJob type.
  request.schedule = cron_schedule_arg(a[1], "schedule");
  request.message = py::as_string(a[2], "message");
  request.deliver = bool_arg(a[3], "deliver", false);
  request.channel = py::optional_of(a[4], "channel", py::as_string);
  request.to = py::optional_of(a[5], "to", py::as_string);
  request.delete_after_run = bool_arg(a[6], "delete_after_run", false);
  return Ref::steal(py::spawn_awaitable(add_work(box(self).core, std::move(request))));
}

Ref remove_job(PyObject* self, py::Call call) {
  py::Args<1> a(kRemove, call);
  std::string id = py::as_string(a[0], "job_id");
  return Ref::steal(py::spawn_awaitable(remove_work(box(self).core, std::move(id))));
}

Ref enable_job(PyObject* self, py::Call call) {
  py::Args<2> a(kEnable, call);
  std::string id = py::as_string(a[0], "job_id");
  // enabled defaults to true, so enable_job(id) enables the job.
  const bool enabled = bool_arg(a[1], "enabled", true);
  return Ref::steal(py::spawn_awaitable(enable_work(box(self).core, std::move(id), enabled)));
}

Ref run_job(PyObject* self, py::Call call) {
  py::Args<2> a(kRun, call);
  std::string id = py::as_string(a[0], "job_id");
  const bool force = bool_arg(a[1], "force", false);
  CronBox& b = box(self);
  // Like start, this needs the work context because running the job may call the callback.
  return Ref::steal(py::spawn_awaitable(
      [core = b.core, slot = b.slot, id = std::move(id), force](py::WorkContextPtr work) mutable {
        return run_work(std::move(core), std::move(id), force,
                        runner_for(std::move(slot), std::move(work)));
      }));
}

Ref set_callback(PyObject* self, py::Call call) {
  py::Args<1> a(kSetCallback, call);
  // The slot object is shared with runners already created, so they hold the same slot that this
  // call updates.
  box(self).slot->set(a[0]);
  return py::none();
}

Ref cron_repr(PyObject* self) {
  const CronBox& b = box(self);
  std::string text = "CronService(store_path=";
  // The path is decoded lossily, so a path that is not valid UTF-8 can still be shown.
  text += text::quoted(text::decode_lossy(b.core->store_path()));
  text += ", running=";
  text += b.core->running.is_set() ? "true" : "false";
  text += ")";
  return py::str(text);
}

// The table ends with the kEndMethods sentinel.
PyMethodDef g_methods[] = {
    py::method<start>("start", "start($self)\n--\n\nStart the cron service."),
    py::method<stop>("stop", "stop($self)\n--\n\nStop the cron service."),
    py::method<status>("status", "status($self)\n--\n\nGet service status."),
    py::method<list_jobs>("list_jobs",
                          "list_jobs($self, include_disabled=False)\n--\n\nList all jobs."),
    py::method<add_job>(
        "add_job",
        "add_job($self, name, schedule, message, deliver=False, channel=None, to=None, "
        "delete_after_run=False)\n--\n\nAdd a new job."),
    py::method<remove_job>("remove_job", "remove_job($self, job_id)\n--\n\nRemove a job by ID."),
    py::method<enable_job>(
        "enable_job", "enable_job($self, job_id, enabled=True)\n--\n\nEnable or disable a job."),
    py::method<run_job>("run_job",
                        "run_job($self, job_id, force=False)\n--\n\nManually run a job."),
    py::method<set_callback>("set_callback",
                             "set_callback($self, callback)\n--\n\nSet the callback function."),
    py::kEndMethods};

}  // namespace

// The type uses cron_new as __new__, so store_path is converted and the core is built when the
// object is created.
Ref make_cron_service_type() {
  auto spec = py::class_spec<CronBox>(
      "CronService",
      "CronService(store_path, on_job=None)\n--\n\nService for managing and executing "
      "scheduled jobs.",
      &py::new_entry<cron_new>);
  spec.repr = &py::repr_entry<cron_repr>;
  spec.methods = g_methods;
  return py::make_class(spec);
}

}  // namespace tovik::cron
