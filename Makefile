# The commands a person types. `make demo` runs the main job, `make test` the tests.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CMAKE_FLAGS ?=
# Warnings stop the builds that `make test` and CI run; a plain CMake build only shows them.
WERROR ?= ON
RELEASE_BUILD ?= build-release
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs, and how many run at once.
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 4
# The goals of a run decide which package sets scripts/bootstrap.sh installs and whether $(BUILD)
# holds the tests: `make build` and `make demo` need only the program's packages, so a fresh
# machine does not wait for the test and fuzzing tools to get the demo. Deciding once per run
# keeps `make demo test` right. Switching TESTS only adds or drops tests/ in $(BUILD); the program
# is not rebuilt.
TEST_GOALS := test test-normal test-asan build-asan test-tsan build-tsan test-release build-release bench
FUZZ_GOALS := fuzz fuzz-regressions build-fuzz
TESTS ?= $(if $(filter test test-normal,$(MAKECMDGOALS)),ON,OFF)
DEPS_SETS := build $(if $(or $(filter $(TEST_GOALS),$(MAKECMDGOALS)),$(filter ON,$(TESTS))),test) \
	$(if $(filter $(FUZZ_GOALS),$(MAKECMDGOALS)),fuzz) $(if $(filter test-tsan build-tsan,$(MAKECMDGOALS)),tsan)
# Where the tsan set builds oneTBB with ThreadSanitizer, and where the TSAN tree finds it.
TSAN_TBB ?= $(abspath $(TSAN_BUILD))/tbb-tsan

.PHONY: deps build build-asan build-tsan build-release build-fuzz test test-normal test-asan test-tsan test-release fuzz fuzz-regressions demo bench clean

deps:
	@VANTRELL_TSAN_TBB=$(TSAN_TBB) VANTRELL_JOBS=$(JOBS) bash scripts/bootstrap.sh $(DEPS_SETS)

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELL_TESTS=$(TESTS) -DVANTRELL_WERROR=$(WERROR) \
		$(CMAKE_FLAGS) >/dev/null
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

# ThreadSanitizer, on the tests whose threads meet: the window's channel and frame logic, the job
# tracker, the jobs and the close path (the shell's window tests need an X server and an
# uninstrumented OpenGL, so they are skipped), the following digest and the background MD5, the
# write-back and the parallel read, and the engine's work on the oneTBB pool: the pool itself,
# the analysis, the verification, the pipeline and the adapters' conversions. The tree links a
# oneTBB built with ThreadSanitizer (the tsan set of scripts/bootstrap.sh), so an order that the
# pool's scheduler gives is seen and a race across it is reported. Only these targets are built.
TSAN_TESTS := app_app_test app_job_tracker_test app_jobs_test app_shell_test engine_background_md5_test \
	platform_file_ops_test platform_file_read_test \
	engine_pool_test engine_analysis_test engine_verify_test engine_pipeline_test engine_adapters_conversion_test
# Seconds each test program may run before it counts as hung; the slowest takes seconds.
TSAN_TIMEOUT ?= 300

build-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELL_TSAN=ON -DVANTRELL_TSAN_TBB=$(TSAN_TBB) \
		-DVANTRELL_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS) -- --no-print-directory

# Each test program runs whole, in a process of its own: a race at exit (a thread still inside
# the job tracker while the process ends) is only seen when the last test of the program is done.
# A program that outlives TSAN_TIMEOUT is stopped and fails the run, so a hang cannot hold CI.
test-tsan: build-tsan
	@set -e; export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp; \
		for t in $(TSAN_TESTS); do \
			echo "ThreadSanitizer: $$t"; \
			status=0; timeout --kill-after=30 $(TSAN_TIMEOUT) \
				$(TSAN_BUILD)/tests/$$t --gtest_brief=1 --gtest_filter='-Window.*' || status=$$?; \
			if [ $$status -eq 124 ] || [ $$status -eq 137 ]; then \
				echo "ThreadSanitizer: $$t did not end within $(TSAN_TIMEOUT) seconds and was stopped" >&2; \
			fi; \
			[ $$status -eq 0 ] || exit $$status; \
		done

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
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(RELEASE_BUILD) $(FUZZ_BUILD) build-bench
