# The README's verbs.  Each is a thin call into CMake or a script.
BUILD_DIR := build/linux
DEPS_DIR := $(CURDIR)/build/deps
JOBS := $(shell nproc 2>/dev/null || echo 2)
MAKEFLAGS += --no-print-directory

.PHONY: run stage test build deps test-deps deb

run: stage
	build/stage/bin/tavro-agent

stage: build
	cmake --build $(BUILD_DIR) --target stage

test: test-deps stage
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_DEPS_DIR=$(DEPS_DIR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/install-deps.sh build

test-deps:
	scripts/install-deps.sh test deb

deb: build
	scripts/install-deps.sh deb
	cmake --build $(BUILD_DIR) --target deb
