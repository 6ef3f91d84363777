// Python class HeartbeatService.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace tovik::heartbeat {

py::Ref make_heartbeat_service_type();

}  // namespace tovik::heartbeat
