// Python class MemoryStore: daily notes, long-term memory and the local search index.
#pragma once

#include "py/ref.hpp"

namespace tovik::memory {

py::Ref make_memory_store_type();

}  // namespace tovik::memory
