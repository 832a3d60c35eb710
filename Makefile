# The front door: `make run` opens the window, `make test` runs every test.
# Both install what is missing first (scripts/setup).

BUILD := build
SANITIZED := build-sanitized
THREADS := build-tsan
JOBS := $(shell nproc)

.PHONY: all build run test check bench clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# The noise file is written to the directory `make` runs in.
run:
	scripts/setup
	$(MAKE) build
	./$(BUILD)/velmora

# Every test: first every build side by side under one make's job slots
# (the builds elsewhere below, this one, one under AddressSanitizer and
# UndefinedBehaviorSanitizer, one under ThreadSanitizer, and the other
# release's root), then the tests, one suite after the other, never more test
# processes at once than the machine has cores. The real-time tests (labels
# server and window) run once nothing else does: a machine kept busy by
# builds holds up a test's player and server until the sound has gaps. Last,
# the whole of this on the other supported Debian release.
test:
	scripts/setup test
	$(MAKE) -j $(JOBS) --output-sync=target test-builds
	$(MAKE) -j1 test-checks
	$(MAKE) test-other-release

# The everyday loop: the build and the tests that need no root, no second
# release, no builds elsewhere and no real-time servers or windows.
check:
	scripts/setup check
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L 'unit|playback|tool|setup'

# Speed and memory beside their references, measured in the same run. The
# audio libraries' notices about devices they probe go to a log.
bench:
	scripts/setup bench
	$(MAKE) build
	./$(BUILD)/bench/noise_bench
	./$(BUILD)/bench/playback_bench 2>$(BUILD)/bench/playback_bench.log || \
	  { cat $(BUILD)/bench/playback_bench.log; exit 1; }

clean:
	rm -rf $(BUILD) $(SANITIZED) $(THREADS)

# Installing: `make install` puts the program, its launcher, icon, metadata
# and manual under PREFIX (DESTDIR= stages them elsewhere, as packagers do);
# `make deb` makes the Debian package build/velmora_VERSION_ARCH.deb from a
# tree of its own, without the tests, built with Debian's hardening flags.
PREFIX := /usr/local
PACKAGE := $(BUILD)/package
DEB_FLAGS := DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get

.PHONY: install deb

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

deb:
	scripts/setup deb
	cmake -S . -B $(PACKAGE) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"
	cmake --build $(PACKAGE) -j $(JOBS)
	cd $(PACKAGE) && cpack -B $(abspath $(BUILD))

# Elsewhere: the noise core and its tests (tests/cross) cross-built for
# Debian's other release architectures, each run under qemu-user: arm64
# (again without the project's floating-point flags, with g++ and with
# clang), armhf, i386, ppc64el, riscv64 and big-endian s390x; here with the
# plain synthesis alone, as on machines without SSE2, and with clang
# without the project's flags; and the whole project built with clang,
# warnings as errors, with its unit tests. The clang builds without the
# project's flags have a packager's unsafe math in CXXFLAGS, which the
# synthesis must undo, and those here have fast-math on their link lines,
# which must not reach the programs. Built side by side (`+`: the builds
# share this make's job slots), then tested one after the other. The static
# links' notice about getaddrinfo is GoogleTest's result streaming, which is
# unused. SKIP_TESTS=test-NAME... leaves some out.
cross = --toolchain $(CURDIR)/tests/cross/$(1).cmake
NO_FP_FLAGS := -DVELMORA_FP_FLAGS=OFF
UNSAFE_MATH := -DCMAKE_CXX_FLAGS=-funsafe-math-optimizations
LINKED_FAST_MATH := -DCMAKE_EXE_LINKER_FLAGS=-ffast-math
CROSS := armhf i386 ppc64el riscv64 s390x
ALL_ELSEWHERE := test-arm64 test-arm64-noflags test-arm64-clang-noflags $(CROSS:%=test-%) \
  test-plain test-clang-noflags test-clang
SKIP_TESTS ?=
ELSEWHERE := $(filter-out $(SKIP_TESTS),$(ALL_ELSEWHERE))

.PHONY: test-elsewhere $(ALL_ELSEWHERE) clean-elsewhere test-builds test-checks \
  $(ALL_ELSEWHERE:test-%=built-%) $(ALL_ELSEWHERE:test-%=checked-%) built-main built-sanitized \
  built-tsan

clean: clean-elsewhere

test-elsewhere:
	scripts/setup test
	$(MAKE) -j $(JOBS) --output-sync=target $(ELSEWHERE:test-%=built-%)
	$(MAKE) -j1 $(ELSEWHERE:test-%=checked-%)

$(ALL_ELSEWHERE): test-%: built-%
	$(MAKE) checked-$*

$(filter-out checked-clang,$(ALL_ELSEWHERE:test-%=checked-%)): checked-%:
	cd build-$* && ctest --output-on-failure -j $(JOBS)

test-builds: built-main built-sanitized built-tsan $(ELSEWHERE:test-%=built-%) other-release-root

built-main:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	+cmake --build $(BUILD)
built-sanitized:
	cmake -S . -B $(SANITIZED) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=address,undefined
	+cmake --build $(SANITIZED) --target noise_test playback_test playback_fault_test \
	  playback_server_test
built-tsan:
	cmake -S . -B $(THREADS) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=thread
	+cmake --build $(THREADS) --target playback_test playback_fault_test

# The unit and playback tests again under the sanitizers; under
# ThreadSanitizer only the file-device ones: it cannot see libpulse's own
# atomics and reports races inside it.
test-checks: $(ELSEWHERE:test-%=checked-%)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE 'server|window'
	cd $(SANITIZED) && ctest --output-on-failure -j $(JOBS) -L 'unit|playback'
	cd $(THREADS) && ctest --output-on-failure -j $(JOBS) -L playback
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L 'server|window'
	cd $(SANITIZED) && ctest --output-on-failure -j $(JOBS) -L server

# $(1): build tree, $(2): its cmake options
define noise_core_build
	cmake -S tests/cross -B $(1) -DCMAKE_BUILD_TYPE=Release $(2)
	+cmake --build $(1)
endef

built-arm64:
	$(call noise_core_build,build-arm64,$(call cross,aarch64))
built-arm64-noflags:
	$(call noise_core_build,build-arm64-noflags,$(call cross,aarch64) $(NO_FP_FLAGS))
built-arm64-clang-noflags:
	$(call noise_core_build,build-arm64-clang-noflags,$(call cross,aarch64-clang) $(NO_FP_FLAGS) \
	  $(UNSAFE_MATH))
$(CROSS:%=built-%): built-%:
	$(call noise_core_build,build-$*,$(call cross,$*))
built-plain:
	$(call noise_core_build,build-plain,-DVELMORA_PLAIN_SYNTHESIS=ON $(LINKED_FAST_MATH))
built-clang-noflags:
	$(call noise_core_build,build-clang-noflags,-DCMAKE_CXX_COMPILER=clang++ $(NO_FP_FLAGS) \
	  $(UNSAFE_MATH) $(LINKED_FAST_MATH))
built-clang:
	cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS=-Werror $(LINKED_FAST_MATH)
	+cmake --build build-clang
checked-clang:
	cd build-clang && ctest --output-on-failure -j $(JOBS) -L unit

clean-elsewhere:
	rm -rf $(ALL_ELSEWHERE:test-%=build-%)

# The other supported Debian release (tests/other_release.sh): on Debian 12
# that is Debian 13, on Debian 13 Debian 12, on testing and unstable Debian
# 13; OTHER_RELEASE=bookworm or trixie picks one, OTHER_RELEASE=none leaves
# the stage out. Its root is made beside the builds (mostly waiting for the
# mirror, which they fill with compiling) and kept in $(BUILD)/other-release,
# so that a second run is quick; the whole of make test runs in it once
# everything here is done. KEEP_ROOT=yes keeps a root whose run failed;
# OTHER_SKIP_TESTS is SKIP_TESTS for the run there.
OTHER_RELEASE ?= auto
export OTHER_RELEASE OTHER_SKIP_TESTS KEEP_ROOT
.PHONY: test-other-release other-release-root
ifeq ($(OTHER_RELEASE),none)
test-other-release other-release-root:
	@echo "other release: left out (OTHER_RELEASE=none)"
else
test-other-release:
	scripts/setup test
	tests/other_release.sh $(BUILD)/other-release
other-release-root:
	tests/other_release.sh $(BUILD)/other-release --root-only
endif
