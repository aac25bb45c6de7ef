# Front doors over the CMake presets. `make test` is what CI runs.
.PHONY: all deps build test bench format clean

JOBS ?= $(shell nproc)

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake --preset dev > /dev/null
	@cmake --build --preset dev -j $(JOBS)

test: build
	@ctest --preset dev -j $(JOBS)
	@cmake --preset asan > /dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

bench: deps
	@cmake --preset release > /dev/null
	@cmake --build --preset release -j $(JOBS)
	@scripts/run-benchmarks.sh build/release

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
