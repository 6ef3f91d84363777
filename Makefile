# Two commands a newcomer needs: `make demo` and `make test`.
VENV      := .venv
PY        := $(VENV)/bin/python
BUILD     ?= build/release
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
JOBS      ?= $(shell nproc)
CMAKE_ARGS = -G Ninja -DPython_EXECUTABLE=$(abspath $(PY))

.PHONY: bootstrap build test test-cpp test-python demo bench install test-asan test-tsan clean \
        docs docs-check fuzz fuzz-ci fuzz-build reliability refleak-debug

bootstrap:
	bash scripts/bootstrap.sh

$(BUILD)/build.ninja: CMakeLists.txt | bootstrap
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@if [ -x $(BUILD)/tovik_cpp_tests ]; then $(BUILD)/tovik_cpp_tests --gtest_brief=1; fi
	@if [ -x $(BUILD)/tovik_bridge_tests ]; then $(BUILD)/tovik_bridge_tests --gtest_brief=1; fi
	PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest -q tests/python
	PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest -q tests/reliability

install: bootstrap
	$(PY) -m pip install -q .

# The example agent, offline with a scripted model; its files go to a new temporary directory.
demo: install
	cd examples && $(abspath $(PY)) -m agent

bench: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/run_all.py

# HTML API reference from the built module, its typed stubs and docstrings, plus the guide.
docs: build
	rm -rf build/docs
	PYTHONPATH=$(abspath $(BUILD)) $(PY) docs/build.py build/docs

# The reference in headless Chromium (installed if missing; a large install, so not in `test`).
docs-check: docs
	bash docs/install-chromium.sh
	PYTHONPATH=$(abspath $(BUILD)) $(PY) docs/check.py build/docs

# The same tests against an AddressSanitizer + UBSan build. The interpreter itself is not
# instrumented, so the ASan runtime is preloaded and leak checking stays off.
test-asan: bootstrap
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DTOVIK_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 $(ASAN_BUILD)/tovik_cpp_tests --gtest_brief=1
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  PYTHONPATH=$(abspath $(ASAN_BUILD)) $(PY) -m pytest -q -p no:cacheprovider tests/python

# Runtime primitives, and the bridge and bus driven from an embedded interpreter, under
# ThreadSanitizer (the interpreter is not instrumented: tests/cpp/tsan.supp says what is ignored).
test-tsan: bootstrap
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DTOVIK_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tovik_cpp_tests tovik_bridge_tests
	$(TSAN_BUILD)/tovik_cpp_tests --gtest_brief=1
	TSAN_OPTIONS="suppressions=$(abspath tests/cpp/tsan.supp)" \
	  $(TSAN_BUILD)/tovik_bridge_tests --gtest_brief=1

# libFuzzer targets (fuzz/): clang and its fuzzer runtime come from scripts/fuzz-setup.sh.
# `make fuzz` runs each target FUZZ_SECONDS (10 minutes); `make fuzz-ci` the short form.
FUZZ_BUILD   := build/fuzz
FUZZ_SECONDS ?= 600
FUZZ_CI_SECONDS ?= 30

fuzz-build: bootstrap
	bash scripts/fuzz-setup.sh
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-ci: fuzz-build
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_CI_SECONDS)

# Crash safety and special files, long form (300 kills instead of the 30 of `make test`).
reliability: build
	RELIABILITY_KILLS=300 PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest -q tests/reliability
# Long forms of the load, reference-leak and soak tests (a 10-minute agent host soak, a
# million bus messages, 100,000 calls of each public callable); figures print as "[figures]".
.PHONY: soak
soak: build
	TOVIK_LONG=1 PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest -q -s tests/reliability/test_load.py \
	  tests/reliability/test_refleak.py tests/reliability/test_soak.py

# The reference-leak test on Debian's debug interpreter, which also checks the interpreter's
# total reference count (sys.gettotalrefcount) over the calls of each public callable.
# Py_DEBUG is given by hand: Debian's debug include directory links Python.h to the release
# one, whose "pyconfig.h" then comes from beside it and lacks it.
PYDEBUG_BUILD := build/pydebug
.PHONY: refleak-debug
refleak-debug: bootstrap
	bash scripts/debug-python-setup.sh
	cmake -S . -B $(PYDEBUG_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath .venv-dbg/bin/python) \
	  -DCMAKE_BUILD_TYPE=Debug -DTOVIK_CPP_TESTS=OFF -DCMAKE_CXX_FLAGS=-DPy_DEBUG
	cmake --build $(PYDEBUG_BUILD) -j $(JOBS) --target tovik_core
	PYTHONPATH=$(abspath $(PYDEBUG_BUILD)) .venv-dbg/bin/python -m pytest -q -s -p no:cacheprovider \
	  tests/reliability/test_refleak.py

clean:
	rm -rf build
