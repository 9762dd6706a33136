# `make run`: install what building and running need, build the program,
#   serve on ./data (or $TAVRIN_HOME).
# `make test`: install that and the tests' peers and tools, build, run every test.
# `make bench`: install that and the benchmarks' peers, build and run the benchmarks.
# `make test-asan`: build everything with AddressSanitizer and
#   UndefinedBehaviorSanitizer in $(ASAN_BUILD_DIR) and run every test there.
# `make fuzz TARGET=<name> SECONDS=<n>`: fuzz one target of tests/fuzz with
#   libFuzzer for n seconds (clang build in $(FUZZ_BUILD_DIR)); `make fuzz-list`
#   names the targets; `make fuzz-minimize TARGET=<name>` shrinks its corpus.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests wait on their peers, sockets and mounts rather than compute, so
# on a small machine more of them run side by side than it has cores.
TEST_JOBS ?= $(shell n=$(JOBS); [ $$n -lt 4 ] && n=4; echo $$n)
TAVRIN_HOME ?= $(CURDIR)/data

.PHONY: all deps deps-test deps-bench deps-fuzz configure build run test bench clean test-asan fuzz fuzz-list fuzz-minimize

all: build

# Packages by purpose: the program's build and run; the tests' and the
# benchmarks' libraries, peers and tools beside it; clang for fuzzing.
deps:
	./scripts/install-deps run

deps-test:
	./scripts/install-deps test

deps-bench:
	./scripts/install-deps bench

deps-fuzz:
	./scripts/install-deps fuzz

# Every target: the program, the tests and the benchmarks (built, not run,
# by `make test`, so that CI keeps them compiling). `make run` and
# `make bench` configure the same folder without the parts whose libraries
# they do not install.
configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_BENCH=ON

build: deps-test configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds only the program and what it links: no test or benchmark.
run: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tavrin
	mkdir -p "$(TAVRIN_HOME)"
	TAVRIN_HOME="$(TAVRIN_HOME)" $(BUILD_DIR)/tavrin

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

# Sanitizer build: any report fails the test that caused it (UBSan does not
# recover, LeakSanitizer reports at each process's exit, the service's own
# too). Leaks inside libraries we cannot fix are listed, with their reason,
# in the suppressions file.
ASAN_BUILD_DIR ?= build-asan
# GCC's "undefined" leaves out the two float checks: a float converted to an
# integer it does not fit, a float divided by zero.
UNDEFINED_CHECKS := undefined,float-cast-overflow,float-divide-by-zero
SANITIZE := -fsanitize=address,$(UNDEFINED_CHECKS) -fno-omit-frame-pointer -fno-sanitize-recover=$(UNDEFINED_CHECKS)
SANITIZER_ENV := \
	ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(if $(wildcard /usr/bin/llvm-symbolizer),ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer)

# The sanitizers' instrumentation makes g++ warn falsely (uninitialized
# values, bounds) where the normal build is clean: warnings stay warnings.
# It also runs the service several times slower: the tests' time-outs,
# which only stop hung runs, are three times as long. Line tables only, as
# in the normal build: reports still name file and line, and the folder
# stays a fraction of the size full debug information gives it.
$(ASAN_BUILD_DIR)/build.ninja:
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
		-DCMAKE_CXX_FLAGS="-O1 $(SANITIZE)" -DCMAKE_C_FLAGS="-O1 $(SANITIZE)" \
		-DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_WERROR=OFF \
		-DTAVRIN_TEST_TIMEOUT_SCALE=3

test-asan: deps-test $(ASAN_BUILD_DIR)/build.ninja
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# Fuzzing: new inputs go to $(FUZZ_BUILD_DIR)/corpus/<target>, crashes,
# hangs (over 1 s) and memory blow-ups (over 2 GiB) to
# $(FUZZ_BUILD_DIR)/artifacts/<target>/; the seeds of tests/fuzz/corpus are
# only read. A fixed fault's input belongs in tests/fuzz/corpus/<target>.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
SECONDS ?= 600
FUZZ_TARGETS := $(basename $(notdir $(wildcard tests/fuzz/*.cpp)))
# Each input of the route targets reaches some ten thousand edges of the
# service; libFuzzer's entropic scheduling then spends ten times the input's
# own run on its bookkeeping, so these run without it.
FUZZ_FLAGS_web_routes_http1 := -entropic=0
FUZZ_FLAGS_web_routes_http2 := -entropic=0

$(FUZZ_BUILD_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DTAVRIN_FUZZ=ON \
		-DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF

fuzz-list:
	@echo $(FUZZ_TARGETS)

fuzz: deps-fuzz $(FUZZ_BUILD_DIR)/build.ninja
	@test -n "$(TARGET)" || { echo "TARGET=<name> is needed; one of: $(FUZZ_TARGETS)"; exit 2; }
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_$(TARGET)
	mkdir -p $(FUZZ_BUILD_DIR)/corpus/$(TARGET) $(FUZZ_BUILD_DIR)/artifacts/$(TARGET)
	cd $(FUZZ_BUILD_DIR) && $(SANITIZER_ENV) ./fuzz_$(TARGET) -max_total_time=$(SECONDS) \
		-timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 -print_final_stats=1 $(FUZZ_FLAGS_$(TARGET)) \
		-artifact_prefix=artifacts/$(TARGET)/ \
		$(if $(wildcard tests/fuzz/dict/$(TARGET).dict),-dict=$(CURDIR)/tests/fuzz/dict/$(TARGET).dict) \
		corpus/$(TARGET) $(CURDIR)/tests/fuzz/corpus/$(TARGET)

# Shrinks the target's seeds to the smallest subset of them that covers as
# much (libFuzzer names what it keeps by content hash; the seeds keep their
# names). Inputs kept for a fixed fault (named crash-*, leak-*, oom-* or
# timeout-*) stay as they are. Inputs a session found are added by copying
# them into the seeds first.
fuzz-minimize: deps-fuzz $(FUZZ_BUILD_DIR)/build.ninja
	@test -n "$(TARGET)" || { echo "TARGET=<name> is needed; one of: $(FUZZ_TARGETS)"; exit 2; }
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_$(TARGET)
	rm -rf $(FUZZ_BUILD_DIR)/minimized/$(TARGET)
	mkdir -p $(FUZZ_BUILD_DIR)/minimized/$(TARGET)
	cd $(FUZZ_BUILD_DIR) && $(SANITIZER_ENV) ./fuzz_$(TARGET) -merge=1 -timeout=1 -rss_limit_mb=2048 \
		minimized/$(TARGET) $(CURDIR)/tests/fuzz/corpus/$(TARGET)
	cd tests/fuzz/corpus/$(TARGET) && for f in *; do \
		case "$$f" in crash-*|leak-*|oom-*|timeout-*) continue ;; esac; \
		test -e "$(CURDIR)/$(FUZZ_BUILD_DIR)/minimized/$(TARGET)/$$(sha1sum < "$$f" | cut -d' ' -f1)" || rm "$$f"; \
	done

bench: deps-bench
	cmake -S . -B $(BUILD_DIR) -G Ninja -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	./bench/run

clean:
	rm -rf $(BUILD_DIR)
