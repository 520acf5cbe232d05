# The two commands of the README:
#   make demo  runs the controller in the virtual lane
#   make test  installs what is missing, builds from scratch and runs the whole suite
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build test demo clean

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

clean:
	rm -rf $(BUILD)
