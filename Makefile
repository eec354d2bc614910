# Front door: `make demo` and `make test` work on a fresh Debian 12 machine.
SHELL := /bin/bash
# Jobs per build: the machine's cores, at most 8.
JOBS ?= $(shell n=$$(nproc); echo $$(( n < 8 ? n : 8 )))
WINE_PREFIX := $(CURDIR)/build/windows/wineprefix
WINE_PREFIX32 := $(CURDIR)/build/windows32/wineprefix
WINDOWS_RECORD := $(WINE_PREFIX)/drive_c/ProgramData/KestrinZentor/for-host-inspection.KTQ
DEMO_ROOT := $(CURDIR)/build/demo-root
DEMO_LOG := $(CURDIR)/build/demo.log
INSTALL_TESTS := $(CURDIR)/build/install-tests

# Every target below; none of them is a file.
.PHONY: all deps-host deps host release tsan windows sign windows-sdk test test-host test-tsan \
        test-windows test-install run-windows-tests run-windows32-tests run-install-tests demo \
        install package fuzz fuzz-smoke bench format-check format lint test-fresh clean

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

# The posix port and its tests under ThreadSanitizer.
tsan: deps-host
	cmake --preset tsan
	cmake --build --preset tsan -j$(JOBS)

# Both DLLs: x86_64 in build/windows, 32-bit x86 in build/windows32.
windows: deps
	cmake --preset windows
	cmake --build --preset windows -j$(JOBS)
	cmake --preset windows32
	cmake --build --preset windows32 -j$(JOBS)

# Authenticode (SHA-256) copies of both DLLs in build/signed/x64 and
# build/signed/x86; the build trees keep the unsigned ones. The builder
# names the PKCS#12 file in ZENTOR_SIGN_PKCS12 and its password in
# ZENTOR_SIGN_PASSWORD_FILE (a file) or ZENTOR_SIGN_PASSWORD, never on a
# command line; ZENTOR_SIGN_TIMESTAMP_URL adds an RFC 3161 time stamp and
# ZENTOR_SIGN_CAFILE verifies the copies (see tools/sign-dll.sh).
SIGNED_DIR := $(CURDIR)/build/signed
sign: windows
	tools/sign-dll.sh build/windows/bin/ZentorAppInfo.dll $(SIGNED_DIR)/x64/ZentorAppInfo.dll
	tools/sign-dll.sh build/windows32/bin/ZentorAppInfo.dll $(SIGNED_DIR)/x86/ZentorAppInfo.dll

# build/windows-sdk/ZentorAppInfo-<version>-windows.zip: both widths, the
# header, the README's Windows part, the licence and SHA256SUMS. With
# ZENTOR_SIGN_PKCS12 set the DLLs in it are the signed copies of `make sign`.
SDK_DIR := $(CURDIR)/build/windows-sdk
windows-sdk: windows $(if $(ZENTOR_SIGN_PKCS12),sign)
	tools/windows-sdk.sh $(SDK_DIR) build/windows build/windows32 $(if $(ZENTOR_SIGN_PKCS12),$(SIGNED_DIR))

# The Windows tests leave a record that one host test inspects: under
# `make test` the host tests run after them and are told where it is; under
# `make test-host` alone that test is skipped.
test: host windows release tsan
	@status=0; \
	$(MAKE) --no-print-directory run-windows-tests || status=1; \
	$(MAKE) --no-print-directory run-windows32-tests || status=1; \
	ZENTOR_WINDOWS_RECORD=$(WINDOWS_RECORD) ctest --preset host -j$(JOBS) || status=1; \
	ctest --preset tsan -j$(JOBS) || status=1; \
	$(MAKE) --no-print-directory run-install-tests || status=1; \
	exit $$status

test-host: host
	ctest --preset host -j$(JOBS)

test-tsan: tsan
	ctest --preset tsan -j$(JOBS)

test-windows: windows
	@status=0; \
	$(MAKE) --no-print-directory run-windows-tests || status=1; \
	$(MAKE) --no-print-directory run-windows32-tests || status=1; \
	exit $$status

# The installed trees, the Debian packages and the programs built on them.
test-install: release windows
	@$(MAKE) --no-print-directory run-install-tests

run-windows-tests:
	ctest --preset windows -j$(JOBS); status=$$?; \
	  WINEPREFIX=$(WINE_PREFIX) /usr/lib/wine/wineserver -k 2>/dev/null || true; \
	  exit $$status

# The 32-bit DLL's tests, in a WoW64 prefix of their own.
run-windows32-tests:
	ctest --preset windows32 -j$(JOBS); status=$$?; \
	  WINEPREFIX=$(WINE_PREFIX32) /usr/lib/wine/wineserver -k 2>/dev/null || true; \
	  exit $$status

run-install-tests:
	cmake -S tests/install -B $(INSTALL_TESTS) -DZENTOR_RELEASE_BUILD=$(CURDIR)/build/release \
	  -DZENTOR_WINDOWS_BUILD=$(CURDIR)/build/windows \
	  -DZENTOR_WINDOWS32_BUILD=$(CURDIR)/build/windows32 > /dev/null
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

# What `cmake --install` of the release tree installs, under PREFIX.
PREFIX ?= /usr/local
install: release
	cmake --install build/release --prefix $(PREFIX)

# Debian packages of the release tree in build/release/packages.
package: release
	@tools/install-deps.sh package
	cd build/release && cpack -G DEB
	@ls -1 build/release/packages/*.deb

# Not part of `make test`: every libFuzzer target (ktq's record reader, a
# whole call on the fake machine, containment with its oracle, the port's
# settings) at once for FUZZ_SECONDS each, from the project's seed corpora;
# prints each target's executions and coverage. fuzz-smoke runs each for
# 30 s, as .ci/run does.
FUZZ_SECONDS ?= 300
FUZZ_TARGETS := record_reader_fuzz write_app_info_fuzz containment_fuzz settings_fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZENTOR_SANITIZE=ON -DZENTOR_FUZZ=ON -DZENTOR_TESTS=OFF
	cmake --build build/fuzz -j$(JOBS) --target $(FUZZ_TARGETS)
	tools/run-fuzzers.sh $(CURDIR)/build/fuzz $(FUZZ_SECONDS)

fuzz-smoke:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=30

# Not part of `make test`: the port's call against the bare write, the full
# floor and the mandated floor (64 B to 256 MiB, BENCH_LARGEST bounds it),
# ktq over 100,000 records (and its memory over millions) against its goals,
# and the DLL against the bare Win32 write and the mandated Win32 floor
# under Wine (in a prefix of its own), each interleaved round by round and
# printed as one table with the load average around the runs.
RELEASE_DIR := $(CURDIR)/build/release
BENCH_PREFIX := $(CURDIR)/build/windows/bench-prefix
BENCH_LARGEST ?= 268435456
# ktq's rows with goals: inspect on 1 and 8 threads beside the floor of
# reading the same files alone and beside a foldered layout, collect (and its
# reruns, and into PostgreSQL beside a bare copy of the same rows), the
# walk alone, the first output of a large walk, the report's page over
# about a million records on both stores beside one scan of them, and the
# peak memory of whole runs over 1,000,000 and 4,000,000 records in folders
# of 100 (a fleet of hard links made once in
# $(RELEASE_DIR)/bench/ktq-linked-fleet and kept; several minutes of their
# own). One run per group, since a CSV table holds the counters of its first
# row only; the repetitions of a group are interleaved, so that a slow
# minute of this machine falls on every row of the group alike.
KTQ_BENCH_ROWS := 'BM_InspectFiles/files:100000/threads:(1|8)/|BM_InspectFolders|BM_ReadFilesFloor|BM_ReadFoldersFloor' \
  'BM_CollectFresh|BM_CollectRerun|BM_PostgresBare' BM_WalkFiles BM_FirstOutput 'BM_ReportPage|BM_RecordsScanFloor' BM_KtqPeakMemory
bench: deps
	cmake --preset release
	cmake --build --preset release -j$(JOBS)
	cmake --preset windows
	cmake --build --preset windows -j$(JOBS) --target wine_call_bench
	$(RELEASE_DIR)/bench/port_call_bench $(BENCH_LARGEST) > $(RELEASE_DIR)/bench/port_call.txt
	echo "ktq load before $$(cut -d' ' -f1-3 /proc/loadavg)" > $(RELEASE_DIR)/bench/ktq_reader.txt
	for rows in $(KTQ_BENCH_ROWS); do \
	  $(RELEASE_DIR)/bench/ktq_reader_bench --benchmark_filter="$$rows" \
	    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
	    --benchmark_report_aggregates_only=true --benchmark_format=csv \
	    >> $(RELEASE_DIR)/bench/ktq_reader.txt || exit 1; \
	done
	echo "ktq load after $$(cut -d' ' -f1-3 /proc/loadavg)" >> $(RELEASE_DIR)/bench/ktq_reader.txt
	tests/windows/wine-run.sh $(BENCH_PREFIX) $(CURDIR)/build/windows/bin/wine_call_bench.exe \
	  > $(RELEASE_DIR)/bench/wine_call.txt; status=$$?; \
	  tests/windows/wine-stop.sh $(BENCH_PREFIX); exit $$status
	echo "port load after-wine $$(cut -d' ' -f1-3 /proc/loadavg)" >> $(RELEASE_DIR)/bench/port_call.txt
	$(RELEASE_DIR)/bench/bench_table $(RELEASE_DIR)/bench/port_call.txt $(RELEASE_DIR)/bench/wine_call.txt \
	  $(RELEASE_DIR)/bench/ktq_reader.txt

# The project's C++ sources in the layout of .clang-format: format-check
# lists what differs and fails; format rewrites it. The lists are made when
# the recipe runs, after deps has installed git.
FORMATTED = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null)
format-check: deps
	@clang-format --dry-run -Werror $(FORMATTED) && echo "format-check: $(words $(FORMATTED)) files as .clang-format has them"

format: deps
	clang-format -i $(FORMATTED)

# clang-tidy with the checks of .clang-tidy over the library and ktq, from
# the host tree's compile_commands.json.
LINTED = $(shell git ls-files 'src/*.cpp' 'tools/*.cpp' 2>/dev/null | grep -v '^src/platform/win32/')
lint: deps host
	run-clang-tidy-14 -quiet -p build/host -j$(JOBS) $(addprefix $(CURDIR)/,$(LINTED)) > build/lint.log 2>&1; \
	  status=$$?; grep -E "(warning|error):" build/lint.log | sort -u; \
	  [ $$status -eq 0 ] && echo "lint: clean" || { echo "lint: see build/lint.log"; exit 1; }

# Not part of `make test`: the README's setup, as the README gives it, on a
# minimal Debian root made anew (as root; see tools/test-fresh.sh). FRESH_MAKE:
# make arguments run there after the README's commands, e.g.
# FRESH_MAKE="package fuzz bench FUZZ_SECONDS=5".
FRESH_MAKE ?=
test-fresh:
	@tools/test-fresh.sh $(FRESH_MAKE)

clean:
	rm -rf build
