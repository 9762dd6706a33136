# `make run`: install what is missing, build, serve on ./data (or $TAVRIN_HOME).
# `make test`: install what is missing, build, run every test.
# `make bench`: build and run the benchmarks.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
TAVRIN_HOME ?= $(CURDIR)/data

.PHONY: all deps configure build run test bench clean

all: build

deps:
	./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	mkdir -p "$(TAVRIN_HOME)"
	TAVRIN_HOME="$(TAVRIN_HOME)" $(BUILD_DIR)/tavrin

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	./bench/run

clean:
	rm -rf $(BUILD_DIR)
