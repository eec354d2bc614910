# Front door: `make demo` and `make test` work on a fresh Debian 12 machine.
SHELL := /bin/bash
# Jobs per build: the machine's cores, at most 8.
JOBS ?= $(shell n=$$(nproc); echo $$(( n < 8 ? n : 8 )))
WINE_PREFIX := $(CURDIR)/build/windows/wineprefix
WINDOWS_RECORD := $(WINE_PREFIX)/drive_c/ProgramData/KestrinZentor/for-host-inspection.KTQ
DEMO_ROOT := $(CURDIR)/build/demo-root
DEMO_LOG := $(CURDIR)/build/demo.log
INSTALL_TESTS := $(CURDIR)/build/install-tests

.PHONY: all deps deps-host host release windows test test-host test-windows test-install \
        run-windows-tests run-install-tests demo package fuzz bench test-fresh clean

all: host

# deps-host first, so that two apt-get runs never overlap under make -j.
deps-host:
	@tools/install-deps.sh host

deps: deps-host
	@tools/install-deps.sh all

# Sanitized posix tree with the unit, port and ktq tests.
host: deps-host
	cmake --preset host
	cmake --build --preset host -j$(JOBS)

# Optimised posix tree: what the demo, the install and the packages use.
release: deps-host
	cmake --preset release -DZENTOR_TESTS=OFF
	cmake --build --preset release -j$(JOBS)

windows: deps
	cmake --preset windows
	cmake --build --preset windows -j$(JOBS)

# The Windows tests leave a record that one host test inspects: under
# `make test` the host tests run after them and are told where it is; under
# `make test-host` alone that test is skipped.
test: host windows release
	@status=0; \
	$(MAKE) --no-print-directory run-windows-tests || status=1; \
	ZENTOR_WINDOWS_RECORD=$(WINDOWS_RECORD) ctest --preset host -j$(JOBS) || status=1; \
	$(MAKE) --no-print-directory run-install-tests || status=1; \
	exit $$status

test-host: host
	ctest --preset host -j$(JOBS)

test-windows: windows
	@$(MAKE) --no-print-directory run-windows-tests

# The installed trees, the Debian packages and the programs built on them.
test-install: release windows
	@$(MAKE) --no-print-directory run-install-tests

run-windows-tests:
	ctest --preset windows -j$(JOBS); status=$$?; \
	  WINEPREFIX=$(WINE_PREFIX) /usr/lib/wine/wineserver -k 2>/dev/null || true; \
	  exit $$status

run-install-tests:
	cmake -S tests/install -B $(INSTALL_TESTS) -DZENTOR_RELEASE_BUILD=$(CURDIR)/build/release \
	  -DZENTOR_WINDOWS_BUILD=$(CURDIR)/build/windows > /dev/null
	ctest --test-dir $(INSTALL_TESTS) -j$(JOBS) --output-on-failure

# Quiet: the build goes to build/demo.log, shown only when it fails.
demo:
	@mkdir -p build
	@echo "Building ktq and the library (log: build/demo.log) ..."
	@{ tools/install-deps.sh host && \
	   cmake --preset release -DZENTOR_TESTS=OFF && \
	   cmake --build --preset release -j$(JOBS) --target ktq; } > $(DEMO_LOG) 2>&1 || \
	 { cat $(DEMO_LOG); echo "make demo: the build failed (log: build/demo.log)" >&2; exit 1; }
	@echo
	@rm -rf $(DEMO_ROOT)
	@tools/ktq/demo.sh $(CURDIR)/build/release/tools/ktq/ktq $(DEMO_ROOT)

# Debian packages of the release tree in build/release/packages.
package: release
	@tools/install-deps.sh package
	cd build/release && cpack -G DEB
	@ls -1 build/release/packages/*.deb

# Not part of `make test`: bounded libFuzzer runs over ktq's record reader
# and over a whole call on the fake machine.
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZENTOR_SANITIZE=ON -DZENTOR_FUZZ=ON -DZENTOR_TESTS=OFF
	cmake --build build/fuzz -j$(JOBS) --target record_reader_fuzz write_app_info_fuzz
	mkdir -p build/fuzz/records build/fuzz/calls
	cp -n build/demo-root/var/lib/KestrinZentor/*.KTQ build/fuzz/records/ 2>/dev/null || true
	build/fuzz/tests/fuzz/record_reader_fuzz -max_total_time=$(FUZZ_SECONDS) build/fuzz/records
	build/fuzz/tests/fuzz/write_app_info_fuzz -max_total_time=$(FUZZ_SECONDS) build/fuzz/calls

# Not part of `make test`: the port's call against its I/O floor and full
# floor, and the DLL against the Win32 floor under Wine (in a prefix of its
# own), printed as one table.
RELEASE_DIR := $(CURDIR)/build/release
BENCH_PREFIX := $(CURDIR)/build/windows/bench-prefix
bench: deps
	cmake --preset release
	cmake --build --preset release -j$(JOBS)
	cmake --preset windows
	cmake --build --preset windows -j$(JOBS) --target wine_call_bench
	$(RELEASE_DIR)/bench/port_call_bench --benchmark_format=json --benchmark_min_time=0.2 \
	  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
	  > $(RELEASE_DIR)/bench/port_call.json
	tests/windows/wine-run.sh $(BENCH_PREFIX) build/windows/bin/wine_call_bench.exe \
	  > $(RELEASE_DIR)/bench/wine_call.txt; status=$$?; \
	  tests/windows/wine-stop.sh $(BENCH_PREFIX); exit $$status
	$(RELEASE_DIR)/bench/bench_table $(RELEASE_DIR)/bench/port_call.json $(RELEASE_DIR)/bench/wine_call.txt

# Not part of `make test`: the README's setup, as the README gives it, on a
# minimal Debian root made anew (as root; see tools/test-fresh.sh). FRESH_MAKE:
# make arguments run there after the README's commands, e.g.
# FRESH_MAKE="package fuzz bench FUZZ_SECONDS=5".
FRESH_MAKE ?=
test-fresh:
	@tools/test-fresh.sh $(FRESH_MAKE)

clean:
	rm -rf build
