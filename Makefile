# Entry points: `make test` (everything the CI runs), `make demo` (a burn into the simulated board)
# and `make screenshots` (pictures of the windows).
BUILD     ?= build
BUILDTYPE ?= RelWithDebInfo
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup configure build test demo bench screenshots clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILDTYPE) $(CMAKE_ARGS)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	@BUILD=$(BUILD) scripts/demo

bench: build
	cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	@scripts/run-benchmarks $(BUILD)

# Pictures of the windows (offscreen) into $(BUILD)/screenshots.
screenshots: build
	cmake --build $(BUILD) --target screenshots

clean:
	rm -rf $(BUILD)
