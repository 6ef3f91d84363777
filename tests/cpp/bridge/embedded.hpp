// An interpreter embedded in the test program, for tests of the binding layer that need
// asyncio loops on several threads.
#pragma once

#include <Python.h>

#include <string>

namespace tovik::test {

// Runs `code` (Python source) in a fresh namespace, on the calling thread with the GIL taken
// for the call; the helpers of the prelude (embedded.cpp) are defined there. Returns an empty
// string on success, otherwise the formatted traceback.
std::string run_python(const std::string& code);

// The module `handoff_probe` (probe_module.cpp): a queue of numbers handed to asyncio
// consumers through py/handoff.hpp.
PyObject* init_probe_module();
void drop_probe_queue();  // GIL held: before the interpreter finalizes

}  // namespace tovik::test
