# The two commands of the README:
#   make demo  runs the controller in the virtual lane
#   make test  installs what is missing, builds from scratch and runs the whole suite
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build test demo clean package arm64-check

all: build

setup:
	scripts/setup

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: setup
	rm -rf $(BUILD)
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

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
	rm -rf $(BUILD) build-arm64
