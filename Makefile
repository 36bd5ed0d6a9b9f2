# The commands a person types. `make demo` runs the main job, `make test` the tests.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
# Warnings stop the builds that `make test` and CI run; a plain CMake build only shows them.
WERROR ?= ON
RELEASE_BUILD ?= build-release
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs, and how many run at once.
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 4

.PHONY: deps build build-asan build-release build-fuzz test test-normal test-asan test-release fuzz fuzz-regressions demo bench clean

deps:
	@bash scripts/bootstrap.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELL_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVANTRELL_SANITIZE=ON -DVANTRELL_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) -- --no-print-directory

test-normal: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

test-asan: build-asan
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest -j $(JOBS) --output-on-failure --timeout 900

test: test-normal test-asan

# The optimised build users get from a plain `cmake -DCMAKE_BUILD_TYPE=Release`, with the tests
# and the benchmarks, so that everything compiles at -O3 too.
build-release: deps
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DVANTRELL_WERROR=$(WERROR) -DVANTRELL_BENCH=ON \
		$(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS) -- --no-print-directory

test-release: build-release
	@cd $(RELEASE_BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

# libFuzzer needs clang; clang 16 is the first that compiles this tree against libstdc++ 12.
build-fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELL_FUZZ=ON \
		-DVANTRELL_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target vantrell_fuzz -- --no-print-directory

# Replays the saved regression inputs, then runs every target for FUZZ_SECONDS.
fuzz: build-fuzz
	@bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

fuzz-regressions: build-fuzz
	@bash scripts/fuzz.sh $(FUZZ_BUILD) 0

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVANTRELL_BENCH=ON -DVANTRELL_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash scripts/bench.sh build-bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) $(FUZZ_BUILD) build-bench
