# The front door: `make run` opens the window, `make test` runs every test.
# Both install what is missing first (scripts/setup).

BUILD := build
SANITIZED := build-sanitized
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

# Every test, then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer in a second, unoptimised build.
test:
	scripts/setup test
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(SANITIZED) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=address,undefined
	cmake --build $(SANITIZED) -j $(JOBS) --target noise_test
	cd $(SANITIZED) && ctest --output-on-failure -j $(JOBS) -L unit

clean:
	rm -rf $(BUILD) $(SANITIZED)
