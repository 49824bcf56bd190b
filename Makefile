# brelmorpro: `make demo` and `make test` set up everything they need
# (Debian packages, CPython 3.14, the virtual environment, the package) and
# redo nothing that is already done.

SHELL := /bin/bash
.DEFAULT_GOAL := test

ROOT      := $(CURDIR)
TOOLCHAIN := $(ROOT)/.toolchain
STAMPS    := $(TOOLCHAIN)/stamps
VENV      := $(ROOT)/.venv
VPY       := $(VENV)/bin/python
BUILD     := $(ROOT)/.brelmor_build
NATIVE    := $(BUILD)/native
JOBS      ?= 2

# CPython 3.14: the machine's own when it has one, else a private copy.
SYSTEM_PY314 := $(shell command -v python3.14 2>/dev/null)
ifeq ($(SYSTEM_PY314),)
PY314 := $(TOOLCHAIN)/py314/usr/bin/python3.14
else
PY314 := $(SYSTEM_PY314)
endif

SOURCES := $(shell find src host -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.py' -o -name '*.toml' -o -name '*.map' -o -name CMakeLists.txt \) 2>/dev/null) \
           CMakeLists.txt pyproject.toml

.PHONY: setup demo test test-native test-python test-language test-fuzz test-soak fuzz bench sanitize sanitize-build soak clean distclean

$(STAMPS)/debian:
	@mkdir -p $(STAMPS)
	bash tools/setup-debian.sh
	@touch $@

$(TOOLCHAIN)/py314/usr/bin/python3.14: | $(STAMPS)/debian
	bash tools/provision-python.sh $(TOOLCHAIN)/py314

$(VENV)/.requirements: requirements.txt | $(PY314)
	@test -x $(VPY) || $(PY314) -m venv $(VENV)
	$(VPY) -m pip install --quiet --disable-pip-version-check -r requirements.txt
	@touch $@

# The package, built by CMake in .brelmor_build/ and installed into .venv.
$(VENV)/.installed: $(VENV)/.requirements $(SOURCES)
	$(VPY) -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps .
	@touch $@

setup: $(STAMPS)/debian $(VENV)/.installed

# C++ tests of the core, built without the interpreter.
$(NATIVE)/build.ninja: CMakeLists.txt $(STAMPS)/debian $(VENV)/.requirements
	$(VENV)/bin/cmake -S . -B $(NATIVE) -G Ninja -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja \
	  -DBRM_BUILD_TESTS=ON -DBRM_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release

test-native: $(NATIVE)/build.ninja
	$(VENV)/bin/cmake --build $(NATIVE) -j $(JOBS)
	cd $(NATIVE) && $(VENV)/bin/ctest --output-on-failure -j $(JOBS)

# CPython's own language tests, which tests/python/test_language_suite.py
# builds and runs beside the interpreter.
LANGUAGE_TESTS := $(TOOLCHAIN)/cpython-tests

$(STAMPS)/language-tests: | $(PY314)
	@mkdir -p $(STAMPS)
	bash tools/fetch-language-tests.sh $(LANGUAGE_TESTS)
	@touch $@

# pytest exits 5 when it collects nothing; treat that as a failure too.
test-python: setup $(STAMPS)/language-tests
	cd tests/python && $(VPY) -m pytest -q -p no:cacheprovider .

# The language suite with the second list of CPython's test files too
# (tests/language/compare.py's MORE_LANGUAGE_TESTS); slow, not part of
# `make test`.
test-language: setup $(STAMPS)/language-tests
	cd tests/python && BRELMOR_MORE_LANGUAGE_TESTS=1 $(VPY) -m pytest -q -p no:cacheprovider -s test_language_suite.py

# Fuzzing of every parser: a short run belongs to the tests; `make fuzz`
# gives each target 10^6 executions, the interpreter-level ones against the
# library built with the sanitizers.
test-fuzz: setup
	PYTHON=$(VPY) bash fuzz/run.sh short

fuzz: sanitize-build
	PYTHON=$(VPY) SANITIZED_STAGE=$(SANITIZE_STAGE) bash fuzz/run.sh long

test: setup test-native test-python test-fuzz test-soak

demo: setup
	$(VPY) demo/demo.py
	bash demo/session.sh

# One report, printed and written to bench/RESULTS.md.
bench: setup $(NATIVE)/build.ninja
	$(VENV)/bin/cmake --build $(NATIVE) -j $(JOBS) --target core_bench
	$(VPY) bench/bench.py --core-bench $(NATIVE)/bench/core_bench --output bench/RESULTS.md

# The library and the core tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer; the whole pytest suite then runs against that
# library (the ASan runtime preloaded into the interpreter, leak checking off
# for the interpreter itself, the first report fatal).  Then a few built
# programs whose own C code is compiled with the sanitizers too
# (tests/python/sanitized_programs.py, BRELMOR_SANITIZE=1).  About 20 minutes
# and more on a quiet machine; not part of `make test`.
SANITIZE       := $(BUILD)/sanitize
SANITIZE_STAGE := $(SANITIZE)/stage
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
sanitize-build: setup
	$(VENV)/bin/cmake -S . -B $(SANITIZE) -G Ninja -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRM_BUILD_EXTENSION=ON -DBRM_BUILD_TESTS=ON \
	  -DPython_EXECUTABLE=$(VPY) -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE_FLAGS)"
	$(VENV)/bin/cmake --build $(SANITIZE) -j $(JOBS)
	rm -rf $(SANITIZE_STAGE) && mkdir -p $(SANITIZE_STAGE)
	cp -r host/brelmor host/brelmorpro $(SANITIZE_STAGE)/
	cp $(SANITIZE)/main.abi3.so $(SANITIZE_STAGE)/brelmorpro/

SANITIZED_RUN = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  PYTHONPATH=$(SANITIZE_STAGE) $(VPY) -m pytest -q -p no:cacheprovider

sanitize: sanitize-build $(STAMPS)/language-tests
	cd $(SANITIZE) && $(VENV)/bin/ctest --output-on-failure -j $(JOBS) -LE ct
	cd tests/python && $(SANITIZED_RUN) .
	cd tests/python && $(SANITIZED_RUN) sanitized_programs.py

clean:
	rm -rf $(BUILD) $(VENV)/.installed

distclean: clean
	rm -rf $(VENV) $(TOOLCHAIN)

# Leak and reference soak of every function of jwt_es256 and decodekey
# (100,000 calls per row).  `make test` runs a short one (3,000 calls per
# row, the same limits, the self-check at full length): it stops, as the
# long one does, when a function of either module has no table of cases.
soak: setup
	$(VPY) soak/soak.py

test-soak: setup
	$(VPY) soak/soak.py --calls 3000 --warmup 300
