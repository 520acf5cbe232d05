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

# How many jobs one tree's build runs; `make test` builds its four trees side by side under one
# shared pool of $(JOBS) instead (see below).
BUILD_JOBS ?= -j $(JOBS)
SUITE = ctest --output-on-failure -j $(JOBS)

.PHONY: all setup build test fuzz fuzz-tree sanitize-address sanitize-thread asan-tree tsan-tree \
        run-asan run-tsan demo clean package arm64-check system-test

all: build

setup:
	scripts/setup

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	+cmake --build $(BUILD) $(BUILD_JOBS)

# Every stage from scratch: the normal build and its suite, the fuzz stage and both sanitizer
# stages. The four trees build side by side, their compilers drawing on one pool of $(JOBS) jobs
# (make's job server, which `cmake --build` without -j joins); each tree's output is shown when
# it is done. The suites then run one after the other, each with the whole machine, so that no
# suite's timing suffers from another's load. Last, the amd64 package on a booted Debian 12.
# Any failure or sanitizer report fails the command.
test: setup
	rm -rf $(BUILD) $(FUZZ_BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
	$(MAKE) -j $(JOBS) --output-sync=recurse BUILD_JOBS= build fuzz-tree asan-tree tsan-tree
	cd $(BUILD) && $(SUITE) --timeout 600
	cd $(FUZZ_BUILD) && $(SUITE)
	$(MAKE) run-asan
	$(MAKE) run-tsan
	$(MAKE) system-test

# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer on the parsers of outside input;
# a crash leaves its input in $(FUZZ_BUILD)/tests/fuzz/findings/<target>/.
fuzz: fuzz-tree
	cd $(FUZZ_BUILD) && $(SUITE)

fuzz-tree:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=$(FUZZ_CC) \
	      -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DVIRERUD_FUZZ=ON -DVIRERUD_TESTS=OFF -DVIRERUD_FUZZ_SECONDS=$(FUZZ_SECONDS)
	+cmake --build $(FUZZ_BUILD) $(BUILD_JOBS) --target fuzz_targets

# The unit suite and every black-box scenario (one CTest test per file, see
# tests/e2e/CMakeLists.txt) under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer (with GLib's slice allocator set to plain malloc, whose blocks the sanitizer
# follows from thread to thread). The browser demo and the simulator's self-tests run no program
# of ours and are left to the normal build.
sanitize-address: asan-tree
	$(MAKE) run-asan

sanitize-thread: tsan-tree
	$(MAKE) run-tsan

asan-tree:
	cmake -S . -B $(ASAN_BUILD) $(SANITIZE_FLAGS) -DVIRERUD_SANITIZE=address,undefined
	+cmake --build $(ASAN_BUILD) $(BUILD_JOBS)

tsan-tree:
	cmake -S . -B $(TSAN_BUILD) $(SANITIZE_FLAGS) -DVIRERUD_SANITIZE=thread
	+cmake --build $(TSAN_BUILD) $(BUILD_JOBS)

run-asan:
	rm -rf $(ASAN_BUILD)/sanitizer-reports && mkdir -p $(ASAN_BUILD)/sanitizer-reports
	cd $(ASAN_BUILD) && \
	  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:log_path=$(abspath $(ASAN_BUILD))/sanitizer-reports/asan \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(abspath $(ASAN_BUILD))/sanitizer-reports/ubsan \
	  $(SUITE) --timeout 900 -E '^(demo|sim)$$'

run-tsan:
	rm -rf $(TSAN_BUILD)/sanitizer-reports && mkdir -p $(TSAN_BUILD)/sanitizer-reports
	cd $(TSAN_BUILD) && \
	  G_SLICE=always-malloc \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp:log_path=$(abspath $(TSAN_BUILD))/sanitizer-reports/tsan \
	  $(SUITE) --timeout 900 -E '^(demo|sim)$$'

demo: setup build
	scripts/demo

# The packages for arm64 (cross-built, build-arm64/) and amd64 (build-amd64/), each with its
# -dbgsym package.
package:
	scripts/package

# The package's contents and scripts checked, and the arm64 program run under qemu-user through
# a smoke subset of the black-box tests.
arm64-check:
	scripts/arm64-check

# The amd64 package on a Debian 12 root booted with systemd-nspawn (as root, through sudo
# otherwise; the root is made once with mmdebstrap and kept in /var/cache/virerud-systest).
system-test:
	scripts/system-test

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-arm64 build-amd64
