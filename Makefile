# Front doors over the CMake presets. `make test` is what CI runs.
.PHONY: all help deps build test bench record format format-check clean

JOBS ?= $(shell nproc)
export JOBS

all: build

help:
	@echo "make test          install what is missing; format check; release build with every test;"
	@echo "                   schedule seeds (also on two simulated processors); unit and"
	@echo "                   whole-card tests under ASan/UBSan; fuzz targets for a bounded time;"
	@echo "                   threaded programs under ThreadSanitizer; ends with one summary"
	@echo "make build         install what is missing and build the dev preset (build/dev)"
	@echo "make deps          install the Debian packages the build and tests need"
	@echo "make bench         release build of the benchmarks (build/release), then a short run of"
	@echo "                   each (TVB_BENCH_LONG=1: the long runs)"
	@echo "make record        release build of the recorder, then 10 s of the first analog station"
	@echo "                   from the simulated card (driver, proxy, encoder filters) into"
	@echo "                   build/recording.mpg"
	@echo "make format        rewrite tracked C++ files with clang-format"
	@echo "make format-check  list files clang-format would change"
	@echo "make clean         remove build/"
	@echo "JOBS=n sets parallelism (default: nproc)."

deps:
	@scripts/deps.sh

build: deps
	@cmake --preset dev > /dev/null
	@cmake --build --preset dev -j $(JOBS)

test: deps
	@scripts/run-tests.sh

bench: deps
	@cmake --preset release > /dev/null
	@cmake --build --preset release -j $(JOBS) --target benchmarks
	@scripts/run-benchmarks.sh build/release

record: deps
	@cmake --preset release > /dev/null
	@cmake --build --preset release -j $(JOBS) --target record
	@build/release/tools/record/record -o build/recording.mpg

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	@rm -rf build
