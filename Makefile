# The two everyday commands:
#   make run    install what running needs, build what runs, run the server in the foreground in ./run/
#   make test   install what testing needs, build everything, run every test
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

# The whole suite under sanitizers (not part of CI's run), each kind in a
# build folder of its own:
#   make test SANITIZE=address,undefined   AddressSanitizer + UBSan in build-asan/
#   make test SANITIZE=thread              ThreadSanitizer in build-tsan/
# Any finding fails the test that caused it.
SANITIZE ?=
ifneq ($(SANITIZE),)
  BUILD := $(if $(findstring thread,$(SANITIZE)),build-tsan,build-asan)
  CMAKE_FLAGS += -DKV_SANITIZE=$(SANITIZE)
  export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
  export TSAN_OPTIONS ?= second_deadlock_stack=1
endif

# What `make run` builds: the two programs (the server embeds the two web
# applications) and the pictures it lays into run/. No test or benchmark.
RUN_TARGETS = kestrovasvr kvupdater assets_pictures

.PHONY: all deps deps-run configure build build-run test run fuzz bench clean

all: build

deps:
	@bash scripts/install-deps.sh

deps-run:
	@bash scripts/install-deps.sh --run

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DKV_PCH=ON $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

build-run: deps-run configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)

test: build
	bash scripts/test-services.sh start
	@set -e; trap 'bash scripts/test-services.sh stop' EXIT; \
	  . scripts/test-services.sh env; \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900

run: build-run
	@bash scripts/prepare-run.sh $(BUILD) run
	cd run && exec ../$(BUILD)/bin/kestrovasvr run

# Bounded libFuzzer runs of every *_fuzz.cpp target (not part of `make test`).
fuzz:
	@bash scripts/install-deps.sh --fuzz
	cmake -S . -B build-fuzz -G Ninja -DKV_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
	cmake --build build-fuzz --target fuzz_all -j $(JOBS)
	@set -e; for f in build-fuzz/bin/*_fuzz; do \
	  echo "== $$f ($(FUZZ_SECONDS) s)"; mkdir -p build-fuzz/corpus/$$(basename $$f); \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/corpus/$$(basename $$f); done

# Benchmarks run against the same private MariaDB and PostgreSQL as the tests.
bench:
	@bash scripts/install-deps.sh --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	bash scripts/test-services.sh start
	@set -e; trap 'bash scripts/test-services.sh stop' EXIT; \
	  . scripts/test-services.sh env; \
	  bash bench/run-all.sh build-bench

clean:
	rm -rf $(BUILD) build-fuzz build-bench build-asan build-tsan
