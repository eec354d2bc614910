# Front door: `make test` and `make demo` work on a fresh Debian 12 machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
WINE_PREFIX := $(CURDIR)/build/windows/wineprefix
DEMO_ROOT := $(CURDIR)/build/demo-root
export ZENTOR_WINDOWS_RECORD := $(WINE_PREFIX)/drive_c/ProgramData/KestrinZentor/for-host-inspection.KTQ

.PHONY: all deps host windows test test-host test-windows demo fuzz bench clean

all: host

deps:
	@tools/install-deps.sh

host: deps
	cmake --preset host
	cmake --build --preset host -j$(JOBS)

windows: deps
	cmake --preset windows
	cmake --build --preset windows -j$(JOBS)

# The Windows tests run first: they leave a record that a host test inspects.
test-windows: windows
	ctest --preset windows -j$(JOBS); status=$$?; \
	  WINEPREFIX=$(WINE_PREFIX) /usr/lib/wine/wineserver -k 2>/dev/null || true; \
	  exit $$status

test-host: host
	ctest --preset host -j$(JOBS)

test: test-windows test-host

demo: host
	rm -rf $(DEMO_ROOT)
	tools/ktq/demo.sh $(CURDIR)/build/host/tools/ktq/ktq $(DEMO_ROOT)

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

clean:
	rm -rf build
