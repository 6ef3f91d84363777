// Python class MessageBus.
#pragma once

#include "py/ref.hpp"

namespace tovik::bus {
py::Ref make_message_bus_type();
}
