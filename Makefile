# SPDX-License-Identifier: MIT
# The front door: `make run` opens the window, `make test` runs every test.
# Both install what is missing first (scripts/setup).

BUILD := build
SANITIZED := build-sanitized
THREADS := build-tsan
JOBS := $(shell nproc)

.PHONY: all build run test bench clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# The noise file is written to the directory `make` runs in.
run:
	scripts/setup
	$(MAKE) build
	./$(BUILD)/velmora

# Every test; then the unit and playback tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the playback tests under
# ThreadSanitizer, each in an unoptimised build of its own.
test:
	scripts/setup test
	scripts/pipewire-alsa $(BUILD)/pipewire-alsa
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(SANITIZED) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=address,undefined
	cmake --build $(SANITIZED) -j $(JOBS) --target noise_test playback_test playback_fault_test \
	  playback_server_test
	cd $(SANITIZED) && ctest --output-on-failure -j $(JOBS) -L 'unit|playback|server'
	cmake -S . -B $(THREADS) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=thread
	cmake --build $(THREADS) -j $(JOBS) --target playback_test playback_fault_test
	cd $(THREADS) && ctest --output-on-failure -j $(JOBS) -L playback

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
# on their link lines, which must not reach the programs. All side by side,
# before the rest (`+`: the builds share this make's job slots). The static
# links' notice about getaddrinfo is GoogleTest's result streaming, which is
# unused.
cross = --toolchain $(CURDIR)/tests/cross/$(1).cmake
NO_FP_FLAGS := -DVELMORA_FP_FLAGS=OFF
FUSED := -DCMAKE_CXX_FLAGS=-ffp-contract=fast
HASWELL := $(if $(shell grep -qw fma /proc/cpuinfo && echo fma),-march=haswell)
UNSAFE_MATH := '-DCMAKE_CXX_FLAGS=-funsafe-math-optimizations -ffp-contract=fast $(HASWELL)'
LINKED_FAST_MATH := -DCMAKE_EXE_LINKER_FLAGS=-ffast-math
CROSS := armhf i386 ppc64el riscv64 s390x
ELSEWHERE := test-arm64 test-arm64-noflags test-arm64-clang-noflags $(CROSS:%=test-%) test-plain \
  test-clang-noflags test-clang

.PHONY: test-elsewhere $(ELSEWHERE) clean-elsewhere

test: test-side-by-side
clean: clean-elsewhere

test-elsewhere:
	scripts/setup test
	$(MAKE) -j $(JOBS) --output-sync=target $(ELSEWHERE)

# The Debian 13 root is made beside them: that is mostly waiting for the
# mirror, which the builds elsewhere fill with compiling. The project is
# built and tested in it once they are done: its server tests play in real
# time, and a machine kept busy by a dozen builds holds up a test's player
# and server until the sound has gaps. (Its tests have their own mounts,
# processes and network, so their X servers and sound servers meet nothing
# of this machine's.)
.PHONY: test-side-by-side test-debian13 debian13-root
test-side-by-side:
	scripts/setup test
	$(MAKE) -j $(JOBS) --output-sync=target $(ELSEWHERE) debian13-root
	tests/debian13.sh $(BUILD)/debian13

debian13-root:
	tests/debian13.sh $(BUILD)/debian13 --root-only

# The whole project in a clean Debian 13 root of its own (tests/debian13.sh):
# setup, build, the main tests, the package installed and its window test;
# not the sanitizer and elsewhere builds. The root with its packages is kept
# in $(BUILD)/debian13, so that a second run is quick.
test-debian13:
	scripts/setup test
	tests/debian13.sh $(BUILD)/debian13

# $(1): build tree, $(2): its cmake options
define noise_core_tests
	cmake -S tests/cross -B $(1) -DCMAKE_BUILD_TYPE=Release $(2)
	+cmake --build $(1)
	cd $(1) && ctest --output-on-failure -j $(JOBS)
endef

test-arm64:
	$(call noise_core_tests,build-arm64,$(call cross,aarch64))
test-arm64-noflags:
	$(call noise_core_tests,build-arm64-noflags,$(call cross,aarch64) $(NO_FP_FLAGS))
test-arm64-clang-noflags:
	$(call noise_core_tests,build-arm64-clang-noflags,$(call cross,aarch64-clang) $(NO_FP_FLAGS) \
	  $(FUSED))
$(CROSS:%=test-%): test-%:
	$(call noise_core_tests,build-$*,$(call cross,$*))
test-plain:
	$(call noise_core_tests,build-plain,-DVELMORA_PLAIN_SYNTHESIS=ON $(LINKED_FAST_MATH))
test-clang-noflags:
	$(call noise_core_tests,build-clang-noflags,-DCMAKE_CXX_COMPILER=clang++ $(NO_FP_FLAGS) \
	  $(UNSAFE_MATH) $(LINKED_FAST_MATH))
test-clang:
	cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS=-Werror $(LINKED_FAST_MATH)
	+cmake --build build-clang
	cd build-clang && ctest --output-on-failure -j $(JOBS) -L unit

clean-elsewhere:
	rm -rf $(ELSEWHERE:test-%=build-%)
