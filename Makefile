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
# SECONDS_PER_SCENARIO, IDLE_CONNS and PEER_PINNING tune it). bench-quick
# checks the tooling with vantrel and direct only (or the FORWARDERS named),
# and asserts correctness, not speed.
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

# The stress and fault suite in full: the release build, tests/stress with
# STRESS_SCALE=full (the soak for SOAK_SECONDS), every fuzz target for
# STRESS_FUZZ_SECONDS (as `make fuzz` does), and the figures of the run
# written into docs/reliability.md, also when a case fails (make then fails
# too). `make test` runs the same suite in its short form.
.PHONY: stress
SOAK_SECONDS ?= 600
STRESS_FUZZ_SECONDS ?= 120
STRESS_OUT := build/stress
stress: deps fuzz-build
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vantrel
	rm -rf $(STRESS_OUT) && mkdir -p $(STRESS_OUT)
	status=0; \
	STRESS_SCALE=full SOAK_SECONDS=$(SOAK_SECONDS) VANTREL_BIN=$(CURDIR)/build/release/src/vantrel \
	  STRESS_FIGURES=$(CURDIR)/$(STRESS_OUT)/figures.jsonl \
	  pytest-3 -p no:cacheprovider -rxXs --junitxml=$(CURDIR)/$(STRESS_OUT)/junit.xml \
	  tests/stress || status=1; \
	bash fuzz/run.sh build/fuzz $(STRESS_FUZZ_SECONDS) >$(STRESS_OUT)/fuzz.log 2>&1 || status=1; \
	cat $(STRESS_OUT)/fuzz.log; \
	python3 tests/stress/report.py $(STRESS_OUT)/figures.jsonl $(STRESS_OUT)/junit.xml \
	  $(STRESS_OUT)/fuzz.log docs/reliability.md; \
	exit $$status
