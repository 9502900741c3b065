# Quorvane: top-level commands. Every target installs what is missing first (scripts/deps).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SECONDS ?= 60

.PHONY: all deps configure build test stage run bench test-asan test-tsan fuzz clean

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

run: stage
	@scripts/run-demo $(BUILD)/stage

bench: build
	@scripts/deps --bench
	@scripts/bench $(BUILD)

test-asan:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQV_SANITIZE=address -DQV_OPTIONAL_DESKTOP=ON"

test-tsan:
	@$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DQV_SANITIZE=thread"

fuzz:
	@scripts/deps --fuzz
	@scripts/fuzz $(SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
