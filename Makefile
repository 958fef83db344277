# torvane: `make test` builds everything and runs every suite; `make bench` compares torvane
# with its peers. Both install what is missing on a fresh machine.
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV   := .venv
PY     := $(VENV)/bin/python
CMAKE  := $(VENV)/bin/cmake
CTEST  := $(VENV)/bin/ctest
STAMPS := build/stamps

SOURCES := CMakeLists.txt pyproject.toml $(shell find src python -type f \
             \( -name '*.cpp' -o -name '*.h' -o -name '*.py' -o -name '*.pyi' -o -name 'py.typed' -o -name 'CMakeLists.txt' \))

NATIVE_CONFIG := -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
                 -DPython_EXECUTABLE=$(abspath $(PY)) -DTORVANE_BUILD_PYTHON=OFF -DTORVANE_BUILD_TESTS=ON

.PHONY: test typecheck native-test native-asan-test native-tsan-test pytest install bench bench-native clean dev-native dev-pytest

test: typecheck native-test native-asan-test native-tsan-test pytest

$(STAMPS)/system-deps: scripts/system-deps.sh
	bash scripts/system-deps.sh
	@mkdir -p $(STAMPS) && touch $@

$(STAMPS)/venv: $(STAMPS)/system-deps requirements-dev.txt
	test -x $(PY) || python3 -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	@touch $@

# The extension and the package, installed into the project's virtual environment. The
# build directory is kept, so a rebuild after a change only compiles what changed.
$(STAMPS)/installed: $(STAMPS)/venv $(SOURCES)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	  -Ccmake.define.CMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) .
	@touch $@

install: $(STAMPS)/installed

native-test: $(STAMPS)/venv
	test -f build/native/build.ninja || $(CMAKE) -S . -B build/native $(NATIVE_CONFIG) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build/native
	cd build/native && ../../$(CTEST) --output-on-failure --timeout 300

native-asan-test: $(STAMPS)/venv
	test -f build/native-asan/build.ninja || $(CMAKE) -S . -B build/native-asan $(NATIVE_CONFIG) -DCMAKE_BUILD_TYPE=Debug -DTORVANE_SANITIZE=ON
	$(CMAKE) --build build/native-asan
	cd build/native-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ../../$(CTEST) --output-on-failure --timeout 600

# ThreadSanitizer over the native suites, the embedded interpreter's included: CPython is not
# instrumented, so races inside it go unseen, but it takes and hands over its interpreter lock
# through pthread calls that ThreadSanitizer intercepts, so the dispatcher's threads are ordered
# as they really are and no false report comes of it. Its runtime comes with gcc (libtsan2).
# Left out:
#   - ConsoleEvents: its child programs take real signals, which ThreadSanitizer's runtime
#     catches itself and passes on at the thread's next intercepted call (never, for a thread
#     asleep in read), and now and then loses when one comes just after start-up: about 1 run
#     in 100 of a twenty-line program with none of our code in it, none in 1500 without TSan.
#   - LargeTransfers.MoreThanTwoGibibytes: the arithmetic of transfers past 2 GiB, on one thread;
#     about 45 s under ThreadSanitizer, as long as all the other tests together.
TSAN_RUN_OPTIONS := halt_on_error=1 second_deadlock_stack=1
native-tsan-test: $(STAMPS)/venv
	test -f build/native-tsan/build.ninja || $(CMAKE) -S . -B build/native-tsan $(NATIVE_CONFIG) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANE_TSAN=ON
	$(CMAKE) --build build/native-tsan
	cd build/native-tsan && TSAN_OPTIONS="$(TSAN_RUN_OPTIONS)" \
	  ../../$(CTEST) --output-on-failure --timeout 600 -E 'ConsoleEvents|LargeTransfers.MoreThanTwoGibibytes'

# Static types: mypy --strict over the package, the native module's stub and a typed usage
# example, all taken from the source tree, never from an installed copy.
typecheck: $(STAMPS)/venv
	MYPYPATH=$(abspath python) $(PY) -m mypy --strict --cache-dir build/mypy-cache python/torvane python/_torvane.pyi tests/typing

# The Python suite once per completion-port provider: io_uring (where the kernel has it) and
# the thread pool that runs wherever io_uring is refused.
PROVIDERS := io_uring thread_pool
pytest: $(STAMPS)/installed
	cd tests && for provider in $(PROVIDERS); do \
	  echo "== pytest, provider $$provider"; \
	  TORVANE_PROVIDER=$$provider ../$(PY) -m pytest -q $(PYTEST_ARGS) || exit 1; \
	done

# make bench [QUICK=1] [BENCH_ARGS="--only W1,W5"]: torvane against its peers. The peers and
# matplotlib go into the venv one by one, fio onto the system; one that cannot be installed leaves its column empty
# and is reported as missing, and the next run tries it again.
bench: $(STAMPS)/installed $(STAMPS)/bench-peers $(STAMPS)/bench-deps
	$(PY) bench/run.py $(if $(QUICK),--quick) $(BENCH_ARGS)

# fio, for the device-limit figures of the uncached reads; when it cannot be installed the run
# goes on without them (reported as missing) and the next run tries again.
$(STAMPS)/bench-deps: scripts/bench-deps.sh
	@if bash scripts/bench-deps.sh; then mkdir -p $(STAMPS) && touch $@; fi

$(STAMPS)/bench-peers: $(STAMPS)/venv bench/requirements.txt
	@ok=1; for req in $$(grep -v '^#' bench/requirements.txt); do \
	  $(PY) -m pip install -q --disable-pip-version-check "$$req" || \
	    { echo "bench: could not install $$req; the run goes on without it"; ok=0; }; \
	done; if [ $$ok = 1 ]; then touch $@; fi

clean:
	rm -rf build

# Private build trees for working on one piece without touching the shared ones:
#   make dev-native DEV=build/dev-me   (native suites, plain build)
#   make dev-pytest DEV=build/dev-me   (extension built by CMake, pytest against it)
DEV ?= build/dev
dev-native: $(STAMPS)/venv
	test -f $(DEV)/native/build.ninja || $(CMAKE) -S . -B $(DEV)/native $(NATIVE_CONFIG) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV_CMAKE_ARGS)
	$(CMAKE) --build $(DEV)/native
	cd $(DEV)/native && $(abspath $(CTEST)) --output-on-failure --timeout 300 $(CTEST_ARGS)

dev-pytest: $(STAMPS)/venv
	test -f $(DEV)/py/build.ninja || $(CMAKE) -S . -B $(DEV)/py -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(PY)) $(DEV_CMAKE_ARGS)
	$(CMAKE) --build $(DEV)/py
	cd tests && PYTHONPATH=$(abspath $(DEV)/py):$(abspath python) $(abspath $(PY)) -m pytest -q $(PYTEST_ARGS)

# The platform layer's own benchmark: ports per provider and queue depth against plain
# pread / pwrite loops. Its 256 MiB data file lives in build/bench-native and is removed.
bench-native: $(STAMPS)/venv
	test -f build/bench-native/build.ninja || $(CMAKE) -S . -B build/bench-native -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Release -DTORVANE_BUILD_PYTHON=OFF -DTORVANE_BUILD_BENCH=ON
	$(CMAKE) --build build/bench-native --target platform_bench
	build/bench-native/bench/platform_bench build/bench-native
