# The two commands of the README, and the longer forms behind them.
PRESET ?= release
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-asan test-tsan fuzz fuzz-build format format-check clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset $(PRESET) >/dev/null

configure: deps
	cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	$(BUILD)/src/vantrel -c vantrel.conf

test: build
	ctest --preset $(PRESET) -j $(JOBS)

test-asan:
	$(MAKE) test PRESET=asan

test-tsan:
	$(MAKE) test PRESET=tsan

fuzz-build: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Each fuzz target for a bounded time (FUZZ_SECONDS each).
FUZZ_SECONDS ?= 30
fuzz: fuzz-build
	bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check:
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build

# The benchmark: vantrel beside the installed peers (bench/run.py; REPS,
# SECONDS_PER_SCENARIO and IDLE_CONNS tune it). bench-quick checks the
# tooling with vantrel and direct only, and asserts correctness, not speed.
.PHONY: bench bench-quick bench-build
BENCH_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
bench-build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(BENCH_JOBS) --target vantrel vantrel-bench

bench: bench-build
	bash scripts/install-bench-deps.sh
	python3 bench/run.py --build build/release --out build/bench/latest.md

bench-quick: bench-build
	python3 bench/run.py --quick --build build/release
