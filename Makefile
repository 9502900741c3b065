# Quorvane: top-level commands. Every target installs what is missing first (scripts/deps).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SECONDS ?= 60
# Compiler cache entries keyed by paths relative to the checkout, so every clone shares them.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Our own steps only: no "Entering directory" lines from the build tool's nested runs.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test stage run run-cluster desktop deb bench test-asan test-tsan fuzz clean

all: build

deps:
	@scripts/deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j 2 --timeout 600

stage: build
	@scripts/stage $(BUILD)

# The demo service under the service control layer (Ctrl-C stops and unregisters it), and the
# desktop on the same program folder and control folder.
run: stage
	@scripts/run-demo $(BUILD)/stage

desktop: stage
	@scripts/run-demo --desktop $(BUILD)/stage

# The demo as a cluster: a private Firebird server, two service instances on its database and
# HAProxy in front of them (Ctrl-C stops them all).
run-cluster: stage
	@scripts/run-cluster $(BUILD)/stage

# The Debian package, build/quorvane_<version>_amd64.deb, from the programs just built.
deb: build
	@packaging/build-deb $(BUILD)

bench: build
	@scripts/deps --bench
	@scripts/bench $(BUILD)

# use_tls=0: the engine unloads its plugins at exit, which leaves stale entries in the threads'
# dynamic TLS tables that the leak checker would otherwise read (and crash on).
test-asan:
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0:use_tls=0 \
	 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	 $(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQV_SANITIZE=address"

# detect_deadlocks=0: the engine nests more read locks than the lock-order checker can follow
# (it stops the process); races are still reported. die_after_fork=0: the service control layer
# starts the service by fork, fork again and exec, with nothing but system calls in between.
test-tsan:
	@TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp:halt_on_error=1:detect_deadlocks=0:die_after_fork=0 \
	 $(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DQV_SANITIZE=thread"

fuzz:
	@scripts/deps --fuzz
	@scripts/fuzz $(SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
