# The README's verbs.  Each is a thin call into CMake or a script.
BUILD_DIR := build/linux
DEPS_DIR := $(CURDIR)/build/deps
JOBS := $(shell nproc 2>/dev/null || echo 2)
MAKEFLAGS += --no-print-directory

WINDOWS_TESTS := OFF

.PHONY: run stage test build deps test-deps windows windows-deps

run: stage
	build/stage/bin/tavro-agent

stage: build
	cmake --build $(BUILD_DIR) --target stage

test: WINDOWS_TESTS := ON
test: test-deps windows stage
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_DEPS_DIR=$(DEPS_DIR) \
		-DTAVRO_WINDOWS_TESTS=$(WINDOWS_TESTS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/install-deps.sh build

test-deps:
	scripts/install-deps.sh test

# The Windows program, cross-compiled: build/TavroAgent.exe (32-bit, the
# product) and build/TavroAgentSetup.exe; build/win64 holds the 64-bit build
# that the tests run under Wine.
windows: windows-deps deps
	scripts/build-windows.sh $(DEPS_DIR) $(JOBS)

windows-deps:
	scripts/install-deps.sh windows
