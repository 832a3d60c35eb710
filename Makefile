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
