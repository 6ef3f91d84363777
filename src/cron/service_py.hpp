// Python class CronService.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace tovik::cron {

py::Ref make_cron_service_type();

}  // namespace tovik::cron
