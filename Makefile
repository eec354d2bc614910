# Front door: `make test` and `make demo` work on a fresh Debian 12 machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
WINE_PREFIX := $(CURDIR)/build/windows/wineprefix
DEMO_ROOT := $(CURDIR)/build/demo-root
export ZENTOR_WINDOWS_RECORD := $(WINE_PREFIX)/drive_c/ProgramData/KestrinZentor/for-host-inspection.KTQ

.PHONY: all deps host windows test test-host test-windows demo clean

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

clean:
	rm -rf build
