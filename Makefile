# The front door: `make run` and `make test`. Everything underneath is CMake presets.
SHELL := /bin/bash
.DEFAULT_GOAL := help

# Debian packages, installed only when missing: what building needs, and what the tests,
# fuzzing, benchmarks and packaging need on top.
BUILD_PACKAGES := cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev \
                  nlohmann-json3-dev libbenchmark-dev help2man libsqlite3-dev libcurl4-openssl-dev \
                  libgeographiclib-dev
TEST_PACKAGES := iproute2 util-linux python3 dpkg-dev file nftables systemd \
                 systemd-container clang clang-format libclang-rt-14-dev llvm-14 valgrind chromium \
                 netcat-openbsd sqlite3 gpsbabel influxdb influxdb-client curl \
                 gdal-bin
# The package checks' tools (hardening-check is in devscripts), without what devscripts
# recommends for maintainers' other work: keyrings and upload tools.
PACKAGE_CHECK_PACKAGES := lintian devscripts
# navcast's consumers in its tests: GeographicLib's GeodSolve, gpsd's gpsdecode (gpsd-clients
# only suggests the gpsd daemon, so none is installed or started), and node for the Signal K
# parser, which the tests fetch with npm; npm only where node came without it.
CAST_TEST_PACKAGES := geographiclib-tools gpsd-clients nodejs
# The day at sea: its accelerated clock, and the engine ashore the cruise record sends to.
SOAK_DAY_PACKAGES := libfaketime influxdb influxdb-client
# The fresh-machine check: a minimal Debian root made from Debian's packages, a clone in it.
FRESH_CHECK_PACKAGES := debootstrap git

# Installs the packages named in $(1) that are not installed yet, without their recommends
# ($(2): --with-recommends to have them), so that no daemon starts or is left enabled at boot:
# see .ci/install-missing.
install_missing = .ci/install-missing $(2) $(1)

.PHONY: help deps test-deps run test test-loaded test-release test-dev test-fuzz build-release build-dev package bench fuzz soak soak-day mutants check-fresh format clean
SOAK_SECONDS ?= 300

help:
	@echo "make run    build the release server (and nothing else) and run it in the foreground"
	@echo "make test   build and run every test, plain and under the sanitizers"
	@echo "make test-loaded  the release tests while four processes keep both cores busy"
	@echo "make package  build the Debian packages (server, tools, display, log) into build/release"
	@echo "make bench    build the release tree and run the benchmarks (a few minutes)"
	@echo "make fuzz     run every fuzz target for a minute"
	@echo "make soak     long flood and valgrind memcheck (SOAK_SECONDS=$(SOAK_SECONDS))"
	@echo "make soak-day a simulated day at sea of the whole system, with faults (30 minutes;"
	@echo "             SOAK_DAY_HOURS=2 for a short one)"
	@echo "make mutants  faults planted one at a time in src/, tools/ and display/, each run against"
	@echo "              its part's tests; the share caught per part (about 90 minutes)"
	@echo "make check-fresh  ./run and ./run test on a minimal Debian root made afresh, as a new"
	@echo "              user gets them; the time to the first answer and the test result (hours)"

deps:
	@$(call install_missing,$(BUILD_PACKAGES))

test-deps: deps
	@$(call install_missing,$(TEST_PACKAGES))
	@$(call install_missing,$(PACKAGE_CHECK_PACKAGES))
	@$(call install_missing,$(CAST_TEST_PACKAGES))
	@command -v npm >/dev/null || { $(call install_missing,npm); }

build-release: deps
	cmake --preset release
	cmake --build --preset release

build-dev: deps
	cmake --preset dev
	cmake --build --preset dev

# Only what runs: the server alone, not the tests, benchmarks, tools or display.
run: deps
	cmake --preset release
	cmake --build --preset release --target TavrinServer
	./build/release/TavrinServer

test-release: test-deps build-release
	ctest --preset release

test-dev: test-deps build-dev
	ctest --preset dev

# Each fuzz target for a short while, so that a regression in the readings shows in CI too.
test-fuzz: test-deps
	fuzz/run.sh 20

test: test-release test-dev test-fuzz

# The release tests on a machine that is busy with something else: four processes spin for as
# long as the tests run (at most LOAD_SECONDS each), and are ended however the tests end. A
# test that fails only here judges the scheduler, not the fault it exists for.
LOAD_SECONDS ?= 3600
test-loaded: test-deps build-release
	@burners=""; \
	for i in 1 2 3 4; do timeout $(LOAD_SECONDS) sh -c 'while :; do :; done' & burners="$$burners $$!"; done; \
	trap 'kill $$burners 2>/dev/null; wait $$burners 2>/dev/null' EXIT INT TERM; \
	echo "four processes keep both cores busy:$$burners"; \
	ctest --preset release

bench: test-deps
	bench/run.sh

fuzz: test-deps
	fuzz/run.sh 60

soak: test-deps build-release
	tests/hardening/soak.sh build/release $(SOAK_SECONDS)

# Not part of `make test`: the whole system for a simulated day, 48 times faster than real time.
soak-day: test-deps build-release
	@$(call install_missing,$(SOAK_DAY_PACKAGES))
	python3 tests/soak/day_at_sea.py build/release

# Not part of `make test`: it rebuilds and reruns the tests once per fault, on a copy of the tree.
mutants: test-deps
	python3 tests/mutation/mutants.py

# Not part of `make test`: the README's two commands on a minimal Debian root made afresh,
# chrooted in namespaces of their own (tests/fresh/check_fresh.sh; as root, hours).
check-fresh:
	@$(call install_missing,$(FRESH_CHECK_PACKAGES))
	tests/fresh/check_fresh.sh

package: test-deps build-release
	cmake --build --preset release --target package

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
