// Python class ContextBuilder.
#pragma once

#include "py/ref.hpp"

namespace tovik::context {

py::Ref make_context_builder_type();

}  // namespace tovik::context
