# Every target does the whole set-up first: missing Debian packages, configure, build.
BUILD := build
JOBS  := $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

.PHONY: all deps configure build test run package sanitize fuzz simulate bench demo windows test-windows macos test-macos clean

all: build

deps:
	@scripts/bootstrap.sh base

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	@./$(BUILD)/quellbox-plugin

package: build windows macos
	@scripts/package.sh

sanitize:
	@scripts/sanitize.sh

fuzz:
	@scripts/fuzz.sh

simulate: configure
	@SEEDS="$(SEEDS)" SEED="$(SEED)" STEPS="$(STEPS)" BUILD="$(BUILD)" scripts/simulate.sh

bench: build
	@scripts/bench.sh

demo: build
	@scripts/demo.sh

windows:
	@scripts/windows.sh

test-windows: windows
	@scripts/test-windows.sh

macos:
	@scripts/macos.sh

test-macos:
	@scripts/test-macos.sh

clean:
	rm -rf $(BUILD) build-*
