# SPDX-License-Identifier: MIT
# The front door: `make run` opens the window, `make test` runs every test.
# Both install what is missing first (scripts/setup).

# Each build and its tree is named in CMakePresets.json (the noise core's
# own in tests/cross/CMakePresets.json), and nowhere else: this file builds
# and tests each through its preset. BUILD moves the program's tree alone.
BUILD := build
JOBS := $(shell nproc)
# PipeWire's ALSA plugin for the tests, unpacked by scripts/pipewire-alsa
# into the program's tree, and found there by every build's tests.
PIPEWIRE_ALSA := $(abspath $(BUILD))/pipewire-alsa
WITH_PLUGIN := -DVELMORA_PIPEWIRE_ALSA_DIR=$(PIPEWIRE_ALSA)

.PHONY: all build run test check bench clean help

all: build

# The targets to run; those whose names begin with _ are their steps.
help:
	@echo 'make run                 build and open the window (installs what is missing first)'
	@echo 'make build               build the program and its tests in $(BUILD)'
	@echo 'make check               the everyday loop: the build and the quick tests'
	@echo 'make test                every test: all builds, servers, windows, the package, the other release'
	@echo 'make bench               speed and memory beside their references'
	@echo 'make fuzz                fuzz the reading of the noise file (AFL++, FUZZ_EXECS executions)'
	@echo 'make install             install under PREFIX (default /usr/local), DESTDIR= to stage'
	@echo 'make dist                the release tarball of HEAD, in $(BUILD)'
	@echo 'make deb                 the Debian package, in $(BUILD)'
	@echo 'make docs-picture        take docs/window.png again from the real window'
	@echo 'make test-elsewhere      the noise tests on the other architectures and compilers'
	@echo 'make test-NAME           one of those: $(ALL_ELSEWHERE:test-%=%)'
	@echo 'make test-other-release  make test again in a clean root of the other Debian release'
	@echo 'make clean               remove every build tree'

build:
	cmake --preset release -B $(BUILD) $(WITH_PLUGIN)
	cmake --build $(BUILD) -j $(JOBS)

# The noise file is written to the directory `make` runs in.
run:
	scripts/setup
	$(MAKE) build
	./$(BUILD)/velmora

# Every test: every build, and the other release's root, side by side under
# one make's job slots; then the suites one after the other, the real-time
# ones (labels server and window) once nothing else runs, as a busy machine
# holds up their players and servers until the sound has gaps; last, all of
# this again on the other supported Debian release.
test:
	scripts/setup test
	$(MAKE) _other-release-check
	scripts/pipewire-alsa $(PIPEWIRE_ALSA)
	$(MAKE) -j $(JOBS) --output-sync=target _built-all _other-release-root
	$(MAKE) -j1 _checked-all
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
DEB_FLAGS := DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
bench:
	scripts/setup bench
	scripts/pipewire-alsa $(PIPEWIRE_ALSA)
	$(MAKE) build
	CPPFLAGS="$$($(DEB_FLAGS) CPPFLAGS)" CXXFLAGS="$$($(DEB_FLAGS) CXXFLAGS)" \
	  LDFLAGS="$$($(DEB_FLAGS) LDFLAGS)" cmake --preset distribution -B $(DISTRIBUTION_BUILD)
	cmake --build $(DISTRIBUTION_BUILD) -j $(JOBS) --target noise_bench
	@echo "The project's Release build (-O3):"
	./$(BUILD)/bench/noise_bench
	@echo "The synthesis built as a distribution does (build type None, Debian's flags, -O2):"
	./$(DISTRIBUTION_BUILD)/bench/noise_bench --benchmark_filter=Synthesis
	./$(BUILD)/bench/playback_bench 2>$(BUILD)/bench/playback_bench.log || \
	  { cat $(BUILD)/bench/playback_bench.log; exit 1; }

# PLAY's reading of the noise file under AFL++, with AddressSanitizer and
# UndefinedBehaviorSanitizer, from a seed of each format it reads: FUZZ_EXECS
# executions, then any crash or hang it found fails, each kept in
# $(FUZZ)/findings/default (replay one: $(FUZZ)/tests/fuzz/read_fuzz < FILE).
FUZZ := build-fuzz
FUZZ_EXECS := 200000
.PHONY: fuzz
fuzz:
	scripts/setup fuzz
	CXX=afl-clang-fast++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF \
	  -DVELMORA_SANITIZE=address,undefined -DVELMORA_FUZZ=ON
	cmake --build $(FUZZ) -j $(JOBS) --target read_fuzz
	rm -rf $(FUZZ)/seeds $(FUZZ)/findings
	$(FUZZ)/tests/fuzz/read_fuzz --seeds $(FUZZ)/seeds
	AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
	  afl-fuzz -i $(FUZZ)/seeds -o $(FUZZ)/findings -m none -t 2000 -E $(FUZZ_EXECS) -- \
	  $(FUZZ)/tests/fuzz/read_fuzz >$(FUZZ)/afl-fuzz.log
	@grep -E '^(execs_done|saved_crashes|saved_hangs) ' $(FUZZ)/findings/default/fuzzer_stats
	@! grep -qE '^saved_(crashes|hangs) +: [1-9]' $(FUZZ)/findings/default/fuzzer_stats

# The README's picture, taken again from the real window under a virtual X
# display, as the window test takes it (and compares it with this one).
.PHONY: docs-picture
docs-picture:
	scripts/setup test
	$(MAKE) build
	cd $(BUILD) && VELMORA_TAKING_PICTURE=1 ./tests/window_test \
	  --gtest_filter='Desktops/WindowOn.ShowsVelmoraWithThreeButtonsInOneRow/X11'
	cp $(BUILD)/tests/window.png docs/window.png

# Every tree is build or build-NAME.
clean:
	rm -rf $(BUILD) build build-*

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
# distribution brings its own debian/, and make deb brings HEAD's; nor is
# .ci/, which only the project's own CI runs.
dist:
	@git diff --quiet HEAD -- || echo "dist: the tarball holds HEAD; uncommitted changes are not in it"
	mkdir -p $(BUILD)
	git -c tar.umask=022 archive --format=tar --prefix=velmora-$(VERSION)/ HEAD | gzip -9 -n >$(DIST).part
	mv $(DIST).part $(DIST)
	@echo "dist: $(DIST)"

# From a git checkout, the release tarball of HEAD and HEAD's debian/,
# dated by HEAD's commit as the tarball is (git dates a tree it archives
# by the clock); from a copy of the files without git, the files as they
# are, packed as reproducibly (sorted, owned by root, dated by the
# changelog). Unpacked,
# the files get the modes a release has (644, 755) whatever the umask, since
# the source package records those of debian/.
ORIG := $(DEB_WORK)/velmora_$(VERSION).orig.tar.gz
deb:
	DEB_BUILD_OPTIONS="$(DEB_OPTIONS)" scripts/setup deb
	rm -rf $(DEB_WORK)
	mkdir -p $(DEB_WORK)/velmora-$(VERSION)
	if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then \
	  $(MAKE) -s dist && cp $(DIST) $(ORIG) && \
	  git archive --prefix=debian/ HEAD:debian | tar -x -C $(DEB_WORK)/velmora-$(VERSION) && \
	  find $(DEB_WORK)/velmora-$(VERSION)/debian -exec touch -h -d @$$(git log -1 --format=%ct) {} +; \
	else \
	  echo "deb: not a git checkout: packing the files as they are"; \
	  tar --exclude=./debian --exclude=./.git --exclude='./build' --exclude='./build-*' \
	    --exclude='./obj-*' --exclude=./Real_pink_noise.wav --sort=name --owner=0 --group=0 \
	    --numeric-owner --mode=u+rw,go=rX --mtime=@$$(dpkg-parsechangelog -S Timestamp) \
	    --transform='s|^\.|velmora-$(VERSION)|' -cf - . | gzip -9 -n >$(ORIG) && \
	  cp -r debian $(DEB_WORK)/velmora-$(VERSION)/ && \
	  find $(DEB_WORK)/velmora-$(VERSION)/debian -exec touch -h -d @$$(dpkg-parsechangelog -S Timestamp) {} +; \
	fi
	tar -xzf $(ORIG) -C $(DEB_WORK)
	chmod -R u+rwX,go+rX,go-w $(DEB_WORK)/velmora-$(VERSION)
	cd $(DEB_WORK)/velmora-$(VERSION) && DEB_BUILD_OPTIONS="$(DEB_OPTIONS)" dpkg-buildpackage -us -uc
	rm -f $(BUILD)/velmora_*.deb $(BUILD)/velmora-dbgsym_*.deb
	cp $(DEB_WORK)/*.deb $(BUILD)/
	@echo "deb: $$(ls $(DEB_WORK)/*.deb | tr '\n' ' ')"

# Elsewhere: the noise core and its tests cross-built and run under
# qemu-user, and builds here with other compilers and flags, each named in
# the presets; SKIP_TESTS=test-NAME... leaves some out.
ALL_ELSEWHERE := test-arm64 test-arm64-noflags test-arm64-clang-noflags test-armhf test-i386 \
  test-ppc64el test-riscv64 test-s390x test-plain test-clang-noflags test-clang
SKIP_TESTS ?=
ELSEWHERE := $(filter-out $(SKIP_TESTS),$(ALL_ELSEWHERE))
# Unsafe math fuses on x86-64 only with fused multiply-add in the instruction set.
export FMA_MARCH := $(if $(shell grep -qw fma /proc/cpuinfo && echo fma),-march=haswell)

.PHONY: test-elsewhere $(ALL_ELSEWHERE) _built-elsewhere _checked-elsewhere _built-all _checked-all \
  $(ALL_ELSEWHERE:test-%=_built-%) $(ALL_ELSEWHERE:test-%=_checked-%) _built-main _built-sanitized \
  _built-tsan

test-elsewhere:
	scripts/setup test
	$(MAKE) -j $(JOBS) --output-sync=target _built-elsewhere
	$(MAKE) -j1 _checked-elsewhere

$(ALL_ELSEWHERE): test-%: _built-%
	$(MAKE) _checked-$*

_built-elsewhere: $(ELSEWHERE:test-%=_built-%)
_checked-elsewhere: $(ELSEWHERE:test-%=_checked-%)

# The unit and playback tests again under the sanitizers; under
# ThreadSanitizer only the file-device ones: it cannot see libpulse's own
# atomics and reports races inside it.
_built-all: _built-main _built-sanitized _built-tsan _built-elsewhere
_checked-all: _checked-elsewhere
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE 'server|window'
	ctest --preset sanitized -j $(JOBS) -L 'unit|playback'
	ctest --preset tsan -j $(JOBS) -L playback
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L 'server|window'
	ctest --preset sanitized -j $(JOBS) -L server

# `+`: each build shares this make's job slots.
_built-main:
	cmake --preset release -B $(BUILD) $(WITH_PLUGIN)
	+cmake --build $(BUILD)
_built-sanitized _built-tsan _built-clang: _built-%:
	cmake --preset $* $(WITH_PLUGIN)
	+cmake --build --preset $*
# The static links' notice about getaddrinfo is GoogleTest's result
# streaming, which is unused.
$(filter-out _built-clang,$(ALL_ELSEWHERE:test-%=_built-%)): _built-%:
	cd tests/cross && cmake --preset $*
	+cd tests/cross && cmake --build --preset $*

$(filter-out _checked-clang,$(ALL_ELSEWHERE:test-%=_checked-%)): _checked-%:
	cd tests/cross && ctest --preset $* -j $(JOBS)
_checked-clang:
	ctest --preset clang -j $(JOBS) -L unit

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
.PHONY: test-other-release _other-release-root _other-release-check
ifeq ($(OTHER_RELEASE),none)
test-other-release _other-release-root _other-release-check:
	@echo "other release: left out (OTHER_RELEASE=none)"
else
_other-release-check:
	tests/other_release.sh $(BUILD)/other-release --check
test-other-release:
	scripts/setup test
	tests/other_release.sh $(BUILD)/other-release
_other-release-root:
	tests/other_release.sh $(BUILD)/other-release --root-only
endif
