# The two commands of the README:
#   make demo  runs the controller in the virtual lane
#   make test  installs what is missing, builds from scratch and runs the whole suite
BUILD ?= build
JOBS ?= $(shell nproc)
# The fuzz stage: its own clang build, each target run for FUZZ_SECONDS.
FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 20
FUZZ_CC ?= clang-19
FUZZ_CXX ?= clang++-19
# The sanitizer stages: lightly optimised with line tables only, which builds much faster than
# the normal build and still names every line of a report; no benchmarks.
# Each target's sources compile as one unity translation unit.
SANITIZE_FLAGS = -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" \
                 -DVIRERUD_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD=ON
ASAN_BUILD ?= $(BUILD)-asan
TSAN_BUILD ?= $(BUILD)-tsan

.PHONY: all setup build test fuzz sanitize-address sanitize-thread demo clean package arm64-check

all: build

setup:
	scripts/setup

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: setup
	rm -rf $(BUILD) $(FUZZ_BUILD)
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) fuzz

# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer on the parsers of outside input;
# a crash leaves its input in $(FUZZ_BUILD)/tests/fuzz/findings/<target>/.
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=$(FUZZ_CC) \
	      -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DVIRERUD_FUZZ=ON -DVIRERUD_TESTS=OFF -DVIRERUD_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit suite and the busiest black-box scenarios (see tests/e2e/CMakeLists.txt) under
# AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer (with GLib's slice
# allocator set to plain malloc, whose blocks the sanitizer follows from thread to thread). The
# browser demo and the simulator's self-tests run no program of ours and are left to the normal
# build.
sanitize-address:
	cmake -S . -B $(ASAN_BUILD) $(SANITIZE_FLAGS) -DVIRERUD_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	rm -rf $(ASAN_BUILD)/sanitizer-reports && mkdir -p $(ASAN_BUILD)/sanitizer-reports
	cd $(ASAN_BUILD) && \
	  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:log_path=$(abspath $(ASAN_BUILD))/sanitizer-reports/asan \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(abspath $(ASAN_BUILD))/sanitizer-reports/ubsan \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -E '^(demo|sim)$$'

sanitize-thread:
	cmake -S . -B $(TSAN_BUILD) $(SANITIZE_FLAGS) -DVIRERUD_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	rm -rf $(TSAN_BUILD)/sanitizer-reports && mkdir -p $(TSAN_BUILD)/sanitizer-reports
	cd $(TSAN_BUILD) && \
	  G_SLICE=always-malloc \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp:log_path=$(abspath $(TSAN_BUILD))/sanitizer-reports/tsan \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -E '^(demo|sim)$$'

demo: setup build
	scripts/demo

# The board's package, cross-built for arm64: virerud_<version>_arm64.deb in build-arm64/.
package:
	scripts/package

# The package's contents and scripts checked, and the arm64 program run under qemu-user through
# a smoke subset of the black-box tests.
arm64-check:
	scripts/arm64-check

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-arm64
