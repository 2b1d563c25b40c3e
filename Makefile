# Entry points. `make demo` and `make test` each set up a fresh Debian 12 machine first.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps configure build demo test test-asan test-tsan bench fuzz stress install clean

deps:
	./scripts/install-deps

configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: deps
	$(MAKE) build
	./scripts/run-demo $(BUILD)

test: deps
	$(MAKE) build
	./scripts/run-tests $(BUILD)

test-asan: deps
	$(MAKE) build BUILD=build-asan CMAKE_FLAGS="-DSARVIK_SANITIZE=address"
	./scripts/run-tests build-asan

# TSan covers the core and the connection loops (TCP, WebSocket), where the threads meet.
TSAN_SUITES ?= core tcp ws
test-tsan: deps
	$(MAKE) configure BUILD=build-tsan CMAKE_FLAGS="-DSARVIK_SANITIZE=thread -DSARVIK_BUILD_EXAMPLES=OFF"
	cmake --build build-tsan -j $(JOBS) --target $(foreach s,$(TSAN_SUITES),$(if $(wildcard tests/$(s)),test_$(s)))
	./scripts/run-tests build-tsan "^($(subst $(eval) ,|,$(TSAN_SUITES)))$$"

# Side-by-side benchmarks against peer servers and clients; writes bench/results/latest.md.
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSARVIK_BUILD_BENCH=ON \
	  -DSARVIK_BUILD_TESTS=OFF -DSARVIK_BUILD_EXAMPLES=OFF
	cmake --build build-bench -j $(JOBS)
	python3 bench/run_bench.py --build build-bench

install: build
	cmake --install $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-bench
