# Front door over CMake. `make test` installs what is missing, configures, builds and runs every
# test; `make demo` speaks and plays through the virtual sound device.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# CMake's makefiles run make recursively; each level would announce the folder it enters.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build quiet-build test demo clean

all: build

deps:
	@sh scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DTAZU_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# The build's progress goes to $(BUILD)/build.log, shown only when the build fails, so that
# `make test` prints the test results.
quiet-build: configure
	@cmake --build $(BUILD) -j$(JOBS) >$(BUILD)/build.log 2>&1 || \
		{ cat $(BUILD)/build.log; echo "build failed (log: $(BUILD)/build.log)" >&2; exit 1; }
	@echo "built $(BUILD)/ (log: $(BUILD)/build.log)"

test: quiet-build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

demo:
	@BUILD=$(BUILD) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" sh scripts/demo

clean:
	@rm -rf $(BUILD)
