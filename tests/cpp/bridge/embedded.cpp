// The test program's main: starts the interpreter (the build's own Python, so the venv's
// standard library imports), lets the tests take the GIL in turn, then finalizes it.
#include "embedded.hpp"

#include <gtest/gtest.h>

#include "py/errors.hpp"
#include "py/ref.hpp"

namespace tovik::test {
namespace {

// Helpers every test script may use. Reports that nobody can receive go to `unraisable`,
// so a script can check that nothing failed unseen.
constexpr const char* kPrelude = R"(
import asyncio, collections, gc, sys, threading, time
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(repr(u.exc_value))
sys.setswitchinterval(1e-5)  # threads take turns often, so hand-offs interleave

def wait_until(condition, what, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting: " + what()
        time.sleep(0.005)

def check_exactly_once(received, expected):
    counts = collections.Counter(received)
    duplicated = sorted(k for k, n in counts.items() if n > 1)
    missing = sorted(k for k in expected if k not in counts)
    unexpected = sorted(k for k in counts if k not in set(expected))
    assert not (duplicated or missing or unexpected), (
        f"duplicated {duplicated[:10]}, missing {missing[:10]}, unexpected {unexpected[:10]}")

async def consume_until_closed(consume, received, consumers, *others):
    """Runs `consumers` consumers appending what `consume()` gives to `received` until their
    queue is closed, beside the coroutines `others`."""
    async def consumer():
        while True:
            try:
                received.append(await consume())
            except RuntimeError as e:
                assert str(e).endswith("queue closed"), e
                return
    await asyncio.gather(*others, *(consumer() for _ in range(consumers)))

def start_threads(target, *arguments):
    """One started thread running `target(*args)` for each tuple of `arguments`."""
    threads = [threading.Thread(target=target, args=args) for args in arguments]
    for t in threads:
        t.start()
    return threads

def join_all(threads):
    for t in threads:
        t.join(300)
    assert not any(t.is_alive() for t in threads), "a thread did not end"
)";

std::string format_exception(const py::Ref& exc) {
  py::Ref traceback = py::Ref::steal(PyImport_ImportModule("traceback"));
  py::Ref lines = py::Ref::steal(
      traceback ? PyObject_CallMethod(traceback.get(), "format_exception", "O", exc.get())
                : nullptr);
  py::Ref empty = py::Ref::steal(PyUnicode_FromString(""));
  py::Ref text =
      py::Ref::steal(lines && empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "an exception that could not be formatted";
  }
  return utf8;
}

}  // namespace

std::string run_python(const std::string& code) {
  PyGILState_STATE state = PyGILState_Ensure();
  std::string failure;
  {
    py::Ref globals = py::Ref::steal(PyDict_New());
    if (globals) PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    std::string source = std::string(kPrelude) + code;
    py::Ref result = py::Ref::steal(
        globals ? PyRun_String(source.c_str(), Py_file_input, globals.get(), globals.get())
                : nullptr);
    if (!result) failure = format_exception(py::take_exception());
  }
  PyGILState_Release(state);
  return failure;
}

}  // namespace tovik::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  PyImport_AppendInittab("handoff_probe", &tovik::test::init_probe_module);
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // Started as the build's interpreter (the venv's python), so that the paths are its own.
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, TOVIK_PYTHON_EXECUTABLE);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  // The built module, for the tests that import it.
  PyRun_SimpleString("import sys; sys.path.insert(0, '" TOVIK_MODULE_DIR "')");
  PyThreadState* main_thread = PyEval_SaveThread();  // the tests take the GIL in turn

  int result = RUN_ALL_TESTS();

  PyEval_RestoreThread(main_thread);
  tovik::test::drop_probe_queue();
  if (Py_FinalizeEx() < 0) result = 1;
  return result;
}
