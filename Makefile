# SPDX-License-Identifier: MIT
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
	scripts/pipewire-alsa $(BUILD)/pipewire-alsa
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
# audio libraries' notices about devices they probe go to a log. The
# synthesis is timed again as a distribution builds it: build type None with
# Debian's CXXFLAGS (-O2), in a tree of its own.
DISTRIBUTION_BUILD := $(BUILD)/bench-distribution
bench:
	scripts/setup bench
	scripts/pipewire-alsa $(BUILD)/pipewire-alsa
	$(MAKE) build
	cmake -S . -B $(DISTRIBUTION_BUILD) -DCMAKE_BUILD_TYPE=None \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"
	cmake --build $(DISTRIBUTION_BUILD) -j $(JOBS) --target noise_bench
	@echo "The project's Release build (-O3):"
	./$(BUILD)/bench/noise_bench
	@echo "The synthesis built as a distribution does (build type None, Debian's flags, -O2):"
	./$(DISTRIBUTION_BUILD)/bench/noise_bench --benchmark_filter=Synthesis
	./$(BUILD)/bench/playback_bench 2>$(BUILD)/bench/playback_bench.log || \
	  { cat $(BUILD)/bench/playback_bench.log; exit 1; }

clean:
	rm -rf $(BUILD) $(SANITIZED) $(THREADS)

# Installing: `make install` puts the program, its launcher, icon, metadata
# and manual under PREFIX (DESTDIR= stages them elsewhere, as packagers do);
# `make deb` builds the Debian package from the release tarball (make dist)
# with debian/, as dpkg-buildpackage does anywhere: the packages and the
# source package are left in build/deb, the packages also in build/.
# CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS and DEB_BUILD_OPTIONS (noopt, nostrip,
# nocheck, parallel=N) from the environment go to dpkg-buildpackage as they
# are; parallel= is this machine's cores unless given.
PREFIX := /usr/local
# The release's version, from the one place that holds it.
VERSION := $(shell sed -n 's/^project.velmora VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
DIST := $(BUILD)/velmora-$(VERSION).tar.gz
DEB_WORK := $(BUILD)/deb
DEB_OPTIONS := $(strip $(DEB_BUILD_OPTIONS) $(if $(filter parallel=%,$(DEB_BUILD_OPTIONS)),,parallel=$(JOBS)))

.PHONY: install deb dist

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The release tarball: the committed tree (HEAD) as git archive gives it,
# compressed without a name or a time stamp, so that the same commit gives
# the same bytes. The Debian packaging is not in it (.gitattributes): a
# distribution brings its own debian/, and make deb brings HEAD's.
dist:
	@git diff --quiet HEAD -- || echo "dist: the tarball holds HEAD; uncommitted changes are not in it"
	mkdir -p $(BUILD)
	git -c tar.umask=022 archive --format=tar --prefix=velmora-$(VERSION)/ HEAD | gzip -9 -n >$(DIST).part
	mv $(DIST).part $(DIST)
	@echo "dist: $(DIST)"

# From a git checkout, the release tarball of HEAD and HEAD's debian/; from
# a copy of the files without git, the files as they are, packed as
# reproducibly (sorted, owned by root, dated by the changelog).
ORIG := $(DEB_WORK)/velmora_$(VERSION).orig.tar.gz
deb:
	DEB_BUILD_OPTIONS="$(DEB_OPTIONS)" scripts/setup deb
	rm -rf $(DEB_WORK)
	mkdir -p $(DEB_WORK)/velmora-$(VERSION)
	if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then \
	  $(MAKE) -s dist && cp $(DIST) $(ORIG) && \
	  git archive --prefix=debian/ HEAD:debian | tar -x -C $(DEB_WORK)/velmora-$(VERSION); \
	else \
	  echo "deb: not a git checkout: packing the files as they are"; \
	  tar --exclude=./debian --exclude=./.git --exclude='./build' --exclude='./build-*' \
	    --exclude='./obj-*' --exclude=./Real_pink_noise.wav --sort=name --owner=0 --group=0 \
	    --numeric-owner --mode=u+rw,go=rX --mtime=@$$(dpkg-parsechangelog -S Timestamp) \
	    --transform='s|^\.|velmora-$(VERSION)|' -cf - . | gzip -9 -n >$(ORIG) && \
	  cp -r debian $(DEB_WORK)/velmora-$(VERSION)/; \
	fi
	tar -xzf $(ORIG) -C $(DEB_WORK)
	cd $(DEB_WORK)/velmora-$(VERSION) && DEB_BUILD_OPTIONS="$(DEB_OPTIONS)" dpkg-buildpackage -us -uc
	rm -f $(BUILD)/velmora_*.deb $(BUILD)/velmora-dbgsym_*.deb
	cp $(DEB_WORK)/*.deb $(BUILD)/
	@echo "deb: $$(ls $(DEB_WORK)/*.deb | tr '\n' ' ')"

# Elsewhere: the noise core and its tests (tests/cross) cross-built for
# Debian's other release architectures, each run under qemu-user: arm64
# (again without the project's floating-point flags, with g++ and with
# clang), armhf, i386, ppc64el, riscv64 and big-endian s390x; here with the
# plain synthesis alone, as on machines without SSE2, and with clang
# without the project's flags; and the whole project built with clang,
# warnings as errors, with its unit tests. The clang builds without the
# project's flags fuse multiplies and adds as CXXFLAGS ask, on arm64 with
# -ffp-contract=fast alone and here with a packager's unsafe math as clang 18
# and later have it (with -ffp-contract=fast, on a processor with fused
# multiply-add), which the noise core must undo; those here have fast-math
# on their link lines, which must not reach the programs. Built side by side
# (`+`: the builds share this make's job slots), then tested one after the
# other. The static links' notice about getaddrinfo is GoogleTest's result
# streaming, which is unused. SKIP_TESTS=test-NAME... leaves some out.
cross = --toolchain $(CURDIR)/tests/cross/$(1).cmake
NO_FP_FLAGS := -DVELMORA_FP_FLAGS=OFF
FUSED := -DCMAKE_CXX_FLAGS=-ffp-contract=fast
HASWELL := $(if $(shell grep -qw fma /proc/cpuinfo && echo fma),-march=haswell)
UNSAFE_MATH := '-DCMAKE_CXX_FLAGS=-funsafe-math-optimizations -ffp-contract=fast $(HASWELL)'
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
	  $(FUSED))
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
