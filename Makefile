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

# The arguments of the last configure, so that new ones configure an existing build folder again.
# Without CMAKE_ARGS an existing folder keeps its cache as it is (the last component list too).
ARGS_STAMP := $(BUILD)/.make-cmake-args
export ZENTOR_MAKE_CMAKE_ARGS := $(CMAKE_ARGS)

configure: setup
	@if [ ! -f $(BUILD)/build.ninja ] || \
	    { [ -n "$$ZENTOR_MAKE_CMAKE_ARGS" ] && [ "$$(cat $(ARGS_STAMP) 2>/dev/null)" != "$$ZENTOR_MAKE_CMAKE_ARGS" ]; }; then \
	  echo cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILDTYPE) $(CMAKE_ARGS); \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILDTYPE) $(CMAKE_ARGS) && \
	  printf '%s\n' "$$ZENTOR_MAKE_CMAKE_ARGS" > $(ARGS_STAMP); \
	fi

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
