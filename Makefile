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

# The project's .venv runs the CPython that python3 is (3.11). The suite also runs against
# builds for 3.12 and 3.13, and `make dist` makes wheels for all three, each in a venv of its
# own, build/py<version>-venv, made from pyenv's interpreter. A version whose interpreter is
# missing is reported and skipped; under CI (CI set) that fails the run.
PYENV_ROOT    := $(or $(PYENV_ROOT),$(shell pyenv root 2>/dev/null),$(HOME)/.pyenv)
python_for     = $(firstword $(wildcard $(PYENV_ROOT)/versions/$(1).*/bin/python$(1)) $(shell command -v python$(1)))
MAIN_VERSION  := 3.11
TEST_VERSIONS := 3.12 3.13
DIST_VERSIONS := $(MAIN_VERSION) $(TEST_VERSIONS)
found_among    = $(foreach v,$(1),$(if $(call python_for,$(v)),$(v)))
report_missing = $(foreach v,$(filter-out $(call found_among,$(1)),$(1)), \
                   echo "CPython $(v) not found (pyenv root $(PYENV_ROOT)): $(if $(CI),required under CI,skipped)"; \
                   $(if $(CI),exit 1;))
venv_py        = build/py$(1)-venv/bin/python

# A run of the suite is a provider (io_uring where the kernel has it, and the thread pool
# that runs wherever io_uring is refused) and a delivery path, with the environment that
# selects them. On io_uring a loop reaps its own completions by default; the completion
# workers and dispatchers that the thread pool always uses deliver them with
# TORVANE_DELIVERY=dispatcher, which runs on the main version.
PYTEST_RUNS                    := io_uring thread_pool
MAIN_ONLY_RUNS                 := io_uring_dispatcher
run_env_io_uring               := TORVANE_PROVIDER=io_uring
run_env_io_uring_dispatcher    := TORVANE_PROVIDER=io_uring TORVANE_DELIVERY=dispatcher
run_env_thread_pool            := TORVANE_PROVIDER=thread_pool

# One part per version and run: pytest-3.11-io_uring, pytest-3.13-thread_pool, ...
PYTEST_VERSIONS := $(MAIN_VERSION) $(call found_among,$(TEST_VERSIONS))
PYTEST_PARTS    := $(foreach v,$(PYTEST_VERSIONS),$(foreach r,$(PYTEST_RUNS),pytest-$(v)-$(r))) \
                   $(foreach r,$(MAIN_ONLY_RUNS),pytest-$(MAIN_VERSION)-$(r))
part_python      = $(if $(filter $(MAIN_VERSION),$(1)),$(PY),$(call venv_py,$(1)))
part_stamp       = $(if $(filter $(MAIN_VERSION),$(1)),$(STAMPS)/installed,$(STAMPS)/py$(1)-installed)

# The parts of `make test`. Each is independent of the others once its build is there, so
# `make -j test` runs them side by side; each part's output goes to build/logs/PART.log, a
# line says how it ended, and a part that fails prints its log (scripts/run-part.sh).
NATIVE_PARTS := native-test native-asan-test native-tsan-test
TEST_PARTS    = include-check typecheck stub-check $(NATIVE_PARTS) $(PYTEST_PARTS)

.PHONY: test $(TEST_PARTS) pytest pytest-versions install upgrade-tools stub \
        dist bench bench-native clean dev-native dev-pytest

test: $(TEST_PARTS)
	@$(call report_missing,$(TEST_VERSIONS))
	@echo "make test: every part passed ($(words $(TEST_PARTS)) parts, logs in build/logs)"

PART = bash scripts/run-part.sh

# Under CI, and with WERROR=ON, a compiler warning fails the build.
WERROR ?= $(if $(CI),ON,OFF)

# The floors of src/ (platform, core, pyglue, dispatch, engine, ops, backend, module): every
# include points to its own floor or a lower one, no folders include each other, and platform/
# and core/ never reach Python. Plain Python 3, no build needed: the first and cheapest step.
include-check:
	@$(PART) $@ python3 scripts/check-includes.py

$(STAMPS)/system-deps: scripts/system-deps.sh
	bash scripts/system-deps.sh
	@mkdir -p $(STAMPS) && touch $@

# Every venv installs its requirement file, which pins each tool to an exact version, with
# constraints.txt, which pins what the tools depend on.
PIP_INSTALL = -m pip install -q --disable-pip-version-check

$(STAMPS)/venv: $(STAMPS)/system-deps requirements-dev.txt constraints.txt
	test -x $(PY) || python3 -m venv $(VENV)
	$(PY) $(PIP_INSTALL) -r requirements-dev.txt
	@touch $@

# The extension and the package, installed into the project's virtual environment. The
# build directory is kept, so a rebuild after a change only compiles what changed.
$(STAMPS)/installed: $(STAMPS)/venv $(SOURCES)
	+$(PY) $(PIP_INSTALL) --no-build-isolation --no-deps -Cbuild-dir=build/wheel \
	  -Ccmake.define.CMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -Ccmake.define.TORVANE_WERROR=$(WERROR) .
	@touch $@

install: $(STAMPS)/installed

# make upgrade-tools: the pins get the newest versions (nanobind's within its minor release),
# then `make test` runs with them; commit the new pins only when it passes.
upgrade-tools:
	+bash scripts/upgrade-tools.sh

# The native suites, one build tree per configuration: plain, ASan/UBSan and TSan. The `+`
# hands make's job slots to ninja, so that under `make -j N` the builds share N jobs.
native_build = $(CMAKE) -S . -B $(1) $(NATIVE_CONFIG) -DTORVANE_WERROR=$(WERROR) $(2) && $(CMAKE) --build $(1)

native-test: $(STAMPS)/venv
	+@$(PART) $@ sh -c '$(call native_build,build/native,-DCMAKE_BUILD_TYPE=RelWithDebInfo) && \
	  cd build/native && ../../$(CTEST) --output-on-failure --timeout 300'

native-asan-test: $(STAMPS)/venv
	+@$(PART) $@ sh -c '$(call native_build,build/native-asan,-DCMAKE_BUILD_TYPE=Debug -DTORVANE_SANITIZE=ON) && \
	  cd build/native-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ../../$(CTEST) --output-on-failure --timeout 600'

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
	+@$(PART) $@ sh -c '$(call native_build,build/native-tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANE_TSAN=ON) && \
	  cd build/native-tsan && TSAN_OPTIONS="$(TSAN_RUN_OPTIONS)" \
	  ../../$(CTEST) --output-on-failure --timeout 600 -E "ConsoleEvents|LargeTransfers.MoreThanTwoGibibytes"'

# Static types: mypy --strict over the package, the native module's stub and a typed usage
# example, all taken from the source tree, never from an installed copy.
typecheck: $(STAMPS)/venv
	@$(PART) $@ env MYPYPATH=$(abspath python) $(PY) -m mypy --strict --cache-dir build/mypy-cache \
	  python/torvane python/_torvane.pyi tests/typing

# The module's stub, python/_torvane.pyi, is written by nanobind's stubgen from the built
# module (its signatures and docstrings) and the TypedDicts of python/_torvane-stub-patterns.txt:
# `make stub` rewrites it, and `make stub-check` fails when the checked-in one differs.
# STUB_PY and STUB_IMPORT (a directory holding a built _torvane) take another build.
STUB_PY     ?= $(PY)
STUB_IMPORT ?=
STUBGEN = $(STUB_PY) -m nanobind.stubgen -q -m _torvane -P -p python/_torvane-stub-patterns.txt \
            $(if $(STUB_IMPORT),-i $(STUB_IMPORT))
stub: $(if $(STUB_IMPORT),,$(STAMPS)/installed)
	$(STUBGEN) -o python/_torvane.pyi
stub-check: $(if $(STUB_IMPORT),,$(STAMPS)/installed)
	@mkdir -p build/stub
	@$(PART) $@ sh -c '$(STUBGEN) -o build/stub/_torvane.pyi && diff -u python/_torvane.pyi build/stub/_torvane.pyi || \
	  { echo "python/_torvane.pyi is not what the module generates: run make stub"; exit 1; }'

# ---- The Python suite: a part per CPython version and run (the versions and runs are
# defined at the top) ------------------------------------------------------------------
# The parts' targets are made per part, since each depends on its own version's install.
define pytest_part
pytest-$(1)-$(2): $(call part_stamp,$(1))
	@$$(PART) $$@ sh -c 'cd tests && env $$(run_env_$(2)) $$(abspath $$(call part_python,$(1))) -m pytest -q \
	  -p no:cacheprovider $$(PYTEST_ARGS)'
endef
$(foreach v,$(PYTEST_VERSIONS),$(foreach r,$(PYTEST_RUNS),$(eval $(call pytest_part,$(v),$(r)))))
$(foreach r,$(MAIN_ONLY_RUNS),$(eval $(call pytest_part,$(MAIN_VERSION),$(r))))

# make pytest: the main version on each run; make pytest-versions: the others.
pytest: $(filter pytest-$(MAIN_VERSION)-%,$(PYTEST_PARTS))
pytest-versions: $(filter-out pytest-$(MAIN_VERSION)-%,$(PYTEST_PARTS))
	@$(call report_missing,$(TEST_VERSIONS))

$(STAMPS)/py%-venv: $(STAMPS)/system-deps requirements-dev.txt constraints.txt
	@test -n "$(call python_for,$*)" || { echo "CPython $* not found"; exit 1; }
	test -x $(call venv_py,$*) || $(call python_for,$*) -m venv build/py$*-venv
	$(call venv_py,$*) $(PIP_INSTALL) -r requirements-dev.txt
	@mkdir -p $(STAMPS) && touch $@

# Incremental like the main install: each version keeps its build directory.
$(STAMPS)/py%-installed: $(STAMPS)/py%-venv $(SOURCES)
	+$(call venv_py,$*) $(PIP_INSTALL) --no-build-isolation --no-deps -Cbuild-dir=build/py$*/wheel \
	  -Ccmake.define.CMAKE_MAKE_PROGRAM=$(abspath build/py$*-venv/bin/ninja) -Ccmake.define.TORVANE_WERROR=$(WERROR) .
	@touch $@

# make dist: a wheel per CPython version and the sdist into dist/, then checked by
# scripts/check-dist.sh. Each wheel is built from scratch in a temporary directory, and tagged
# with the manylinux policy auditwheel finds it meets. The tools live in a venv of their own.
DIST_TOOLS := build/dist-tools-venv
$(STAMPS)/dist-tools: $(STAMPS)/system-deps requirements-dist.txt constraints.txt
	test -x $(DIST_TOOLS)/bin/python || python3 -m venv $(DIST_TOOLS)
	$(DIST_TOOLS)/bin/python $(PIP_INSTALL) -r requirements-dist.txt
	@mkdir -p $(STAMPS) && touch $@

# The sdist's build and check-dist.sh's installs build in isolated environments of pip's;
# PIP_CONSTRAINT holds them to the same pins, all of them in one file.
ALL_PINS := build/all-pins.txt
$(ALL_PINS): requirements-dev.txt requirements-dist.txt constraints.txt
	@mkdir -p build && grep -h '==' $^ > $@
dist: export PIP_CONSTRAINT = $(abspath $(ALL_PINS))

dist: $(ALL_PINS) $(STAMPS)/dist-tools $(foreach v,$(call found_among,$(DIST_VERSIONS)),$(STAMPS)/py$(v)-venv)
	@$(call report_missing,$(DIST_VERSIONS))
	rm -rf dist build/dist-raw
	for version in $(call found_among,$(DIST_VERSIONS)); do \
	  echo "== wheel, CPython $$version"; \
	  build/py$$version-venv/bin/python -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
	    -Ccmake.define.CMAKE_MAKE_PROGRAM=$(abspath build/py$$version-venv/bin/ninja) -w build/dist-raw . || exit 1; \
	done
	export PATH="$(abspath $(DIST_TOOLS))/bin:$$PATH"; for wheel in build/dist-raw/*.whl; do \
	  auditwheel show "$$wheel" && auditwheel repair -w dist "$$wheel" || exit 1; \
	done
	$(DIST_TOOLS)/bin/python -m build --sdist --outdir dist .
	bash scripts/check-dist.sh dist \
	  $(foreach v,$(call found_among,$(DIST_VERSIONS)),$(call python_for,$(v)))

# make bench [QUICK=1] [BENCH_ARGS="--only W1,W5"]: torvane against its peers. The peers and
# matplotlib go into the venv one by one, fio onto the system; one that cannot be installed leaves its column empty
# and is reported as missing, and the next run tries it again.
bench: $(STAMPS)/installed $(STAMPS)/bench-peers $(STAMPS)/bench-deps
	$(PY) bench/run.py $(if $(QUICK),--quick) $(BENCH_ARGS)

# fio, for the device-limit figures of the uncached reads; when it cannot be installed the run
# goes on without them (reported as missing) and the next run tries again.
$(STAMPS)/bench-deps: scripts/bench-deps.sh
	@if bash scripts/bench-deps.sh; then mkdir -p $(STAMPS) && touch $@; fi

$(STAMPS)/bench-peers: $(STAMPS)/venv bench/requirements.txt constraints.txt
	@ok=1; for req in $$(grep -v '^#' bench/requirements.txt); do \
	  $(PY) $(PIP_INSTALL) -c constraints.txt "$$req" || \
	    { echo "bench: could not install $$req; the run goes on without it"; ok=0; }; \
	done; if [ $$ok = 1 ]; then touch $@; fi

clean:
	rm -rf build dist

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
