// Python classes CronJob, CronSchedule, CronPayload and CronJobState: boxes around the plain
// records of job.hpp. Every record is copied in and out; no two Python objects share one.
#pragma once

#include <Python.h>

#include "cron/job.hpp"
#include "py/ref.hpp"

namespace tovik::cron {

py::Ref make_cron_job_type();
py::Ref make_cron_schedule_type();
py::Ref make_cron_payload_type();
py::Ref make_cron_job_state_type();

// A new Python CronJob holding a copy of `job` (throws ErrorAlreadySet). GIL held.
py::Ref new_cron_job(const CronJob& job);

// The CronSchedule type object (borrowed; set once the module has registered the class).
PyTypeObject* cron_schedule_type();
// The record inside a Python CronSchedule, or nullptr when `o` is not one. Valid while `o`
// lives and is not changed; copy it out.
const CronSchedule* cron_schedule_of(PyObject* o);
// Converts an argument: a copy of the CronSchedule `o`, or TypeError
// "argument '<arg>': '<type>' object cannot be converted to 'CronSchedule'".
CronSchedule cron_schedule_arg(PyObject* o, const char* arg);

}  // namespace tovik::cron
