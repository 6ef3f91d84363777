# Two commands a newcomer needs: `make demo` and `make test`.
VENV      := .venv
PY        := $(VENV)/bin/python
BUILD     ?= build/release
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
JOBS      ?= $(shell nproc)
CMAKE_ARGS = -G Ninja -DPython_EXECUTABLE=$(abspath $(PY))

.PHONY: bootstrap build test test-cpp test-python demo bench install test-asan test-tsan clean

bootstrap:
	bash scripts/bootstrap.sh

$(BUILD)/build.ninja: CMakeLists.txt | bootstrap
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@if [ -x $(BUILD)/tovik_cpp_tests ]; then $(BUILD)/tovik_cpp_tests --gtest_brief=1; fi
	PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest -q tests/python
	PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest -q tests/reliability

install: bootstrap
	$(PY) -m pip install -q .

demo: install
	$(PY) examples/agent_demo.py

bench: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/run_all.py

# The same tests against an AddressSanitizer + UBSan build. The interpreter itself is not
# instrumented, so the ASan runtime is preloaded and leak checking stays off.
test-asan: bootstrap
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DTOVIK_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 $(ASAN_BUILD)/tovik_cpp_tests --gtest_brief=1
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  PYTHONPATH=$(abspath $(ASAN_BUILD)) $(PY) -m pytest -q -p no:cacheprovider tests/python

# Runtime primitives under ThreadSanitizer (C++ unit tests only).
test-tsan: bootstrap
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DTOVIK_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tovik_cpp_tests
	$(TSAN_BUILD)/tovik_cpp_tests --gtest_brief=1

# Long forms of the load, reference-leak and soak tests (a 10-minute agent host soak, a
# million bus messages, 100,000 calls of each public callable); figures print as "[figures]".
.PHONY: soak
soak: build
	TOVIK_LONG=1 PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest -q -s tests/reliability/test_load.py \
	  tests/reliability/test_refleak.py tests/reliability/test_soak.py

clean:
	rm -rf build
