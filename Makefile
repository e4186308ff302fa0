# The verbs of docs/HACKING.md.  Each is a thin call into CMake, with the
# presets of CMakePresets.json, or a script.  Each has a build folder of its own, so that
# none reconfigures another's: build/linux (build, run, stage, bench, soak,
# screenshots), build/test (test: warnings are errors there, the compilers CI
# runs, and the Windows builds' tests are in), build/win32 and build/win64
# (windows), build/fuzz (fuzz, fuzz-http) and build/deb (deb).
BUILD_DIR := build/linux
DEPS_DIR := $(CURDIR)/build/deps
JOBS := $(shell nproc 2>/dev/null || echo 2)
MAKEFLAGS += --no-print-directory

# Warnings in our own code fail the Windows builds of `make test`; elsewhere
# they are shown only.
WERROR := OFF

.PHONY: run stage test build deps test-deps deb windows windows-deps bench screenshots screenshot-deps icons soak

# Says where it serves and how to stop it, then runs the staged agent.
run: stage
	scripts/run-staged.sh build/stage $(BUILD_DIR)/installation_layout.json

# The installation cmake/InstallationLayout.cmake defines, with the demo site.
stage: build
	cmake --install $(BUILD_DIR) --prefix build/stage

test: WERROR := ON
test: test-deps windows win32-guest-image
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

bench: build
	bench/bench.sh $(BUILD_DIR)

# Ten minutes of mixed load on the staged agent (SOAK_ARGS=--duration 60 for
# a quick look); the summary and the plot land in build/soak.
SOAK_ARGS :=
soak: stage
	scripts/install-deps.sh soak
	/usr/bin/python3 bench/soak.py --agent build/stage/bin/tavro-agent --layout $(BUILD_DIR)/installation_layout.json \
		--out build/soak $(SOAK_ARGS)

build: deps
	cmake --preset linux
	cmake --build --preset linux -j $(JOBS)

deps:
	scripts/install-deps.sh build

# The README's pictures in docs/: the tray menu open in Xfce's panel and the
# demo site's first page in headless Chromium, both from the real program.
screenshots: screenshot-deps build
	scripts/screenshots.sh $(BUILD_DIR) docs

screenshot-deps:
	scripts/install-deps.sh screenshots

test-deps:
	scripts/install-deps.sh test deb win32

# The configuration fuzzer, with clang's libFuzzer, for FUZZ_SECONDS.  New
# inputs it finds stay in build/fuzz/corpus; a crashing input is saved in
# build/fuzz/ and the verb fails.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS := 60
.PHONY: fuzz
fuzz:
	scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build $(FUZZ_DIR) --target runtime_config_fuzzer -j $(JOBS)
	mkdir -p $(FUZZ_DIR)/corpus
	$(FUZZ_DIR)/tests/fuzz/runtime_config_fuzzer -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_DIR)/ \
		$(FUZZ_DIR)/corpus tests/fuzz/corpus/runtime_config

# The request fuzzer, for FUZZ_SECONDS: the agent's own service started in
# the fuzzer's process, fed mutated requests grown from
# tests/fuzz/corpus/http_request over loopback, under AddressSanitizer and
# UndefinedBehaviorSanitizer.  New inputs stay in build/fuzz/http-corpus; an
# input that crashes or hangs the service is saved as build/fuzz/http-* and
# the verb fails.  CivetWeb ends a CGI program still running after its
# request with SIGABRT, which may reach the forked process before it has
# started the program and still holds the fuzzer's crash handlers: hence
# -handle_abrt=0, and hangs are caught by -timeout instead.
.PHONY: fuzz-http
fuzz-http:
	scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build $(FUZZ_DIR) --target http_request_fuzzer -j $(JOBS)
	mkdir -p $(FUZZ_DIR)/http-corpus
	$(FUZZ_DIR)/tests/fuzz/http_site/bin/http_request_fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=20 -handle_abrt=0 \
		-dict=tests/fuzz/http_request.dict -artifact_prefix=$(FUZZ_DIR)/http- $(FUZZ_DIR)/http-corpus tests/fuzz/corpus/http_request

# The Debian package, built from debian/ by dpkg-buildpackage in a copy of
# the source tree: build/deb/tavro-agent_<version>_<arch>.deb.
deb:
	scripts/install-deps.sh deb
	JOBS=$(JOBS) scripts/build-deb.sh build/deb

# The committed icon files drawn again by res/make_tray_icon.py, after a
# change to the drawing: icon resource 200 and the demo site's favicon.
icons:
	python3 res/make_tray_icon.py tray.ico res/tray.ico
	python3 res/make_tray_icon.py favicon.ico demo/htdocs/favicon.ico

# The Windows program, cross-compiled: build/TavroAgent.exe (32-bit, the
# product), its installers build/TavroAgentSetup.exe (NSIS) and
# build/TavroAgent.msi; build/win64 holds the 64-bit build that the tests run
# under Wine.
windows: windows-deps deps
	scripts/build-windows.sh $(DEPS_DIR) $(JOBS) $(WERROR)

windows-deps:
	scripts/install-deps.sh windows

# The 32-bit product itself, build/win32's TavroAgent.exe,
# TavroAgentSetup.exe and TavroAgent.msi, under Wine in an emulated 32-bit
# PC (QEMU without hardware help), since this kind of host runs no 32-bit
# code; `make test` runs it too, as its CTest entry win32_guest.  The PC's
# image is made from Debian packages once per machine and recipe, and kept in
# ${XDG_CACHE_HOME:-~/.cache}/tavro-agent/win32-guest
# (scripts/win32-guest/build-image.sh).  Made here, before ctest, and not
# inside the test: making it is emulated work of 10 to 30 minutes that would
# otherwise compete with the tests running beside it, and the test's timeout
# would have to cover it on every run.  Without root it is not made and the
# test is reported as skipped.
.PHONY: test-win32 win32-guest-image
test-win32: windows
	scripts/install-deps.sh win32
	python3 tests/e2e/win32_guest_test.py build/win32 build/win32-guest

win32-guest-image:
	scripts/win32-guest/build-image.sh >/dev/null || [ $$? -eq 77 ]

# `make test` from a clean clone of the current commit in a fresh Debian 13
# (trixie) or 12 (bookworm) root, made by debootstrap from this machine's
# apt mirror and cached outside the clone (scripts/test-in-debian-root.sh).
# test-debian13 then installs, runs and purges there the package this
# machine builds (on Debian 12: the 12-built package on 13).
.PHONY: test-debian13 test-debian12
test-debian13: deb
	scripts/install-deps.sh debian-root
	scripts/test-in-debian-root.sh trixie "$$(ls -t build/deb/tavro-agent_*.deb | head -n 1)"

test-debian12:
	scripts/install-deps.sh debian-root
	scripts/test-in-debian-root.sh bookworm
