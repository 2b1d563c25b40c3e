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

# TSan covers the core and the connection loops (TCP, WebSocket), where the threads meet, and the
# short stress suite, where two host threads drive two contexts at once.
TSAN_SUITES ?= core tcp ws stress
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

# The libFuzzer targets (clang, ASan+UBSan), each for FUZZ_TIME seconds from its seed corpus in
# fuzz/corpus; what they learn is kept in build-fuzz/corpus, a failing input in build-fuzz/artifacts.
FUZZ_TIME ?= 60
FUZZ_TARGETS ?= url_fuzz http_text_fuzz static_path_fuzz http_server_fuzz ws_server_fuzz ws_frame_fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DSARVIK_BUILD_FUZZ=ON -DSARVIK_SANITIZE=address -DSARVIK_BUILD_TESTS=OFF \
	  -DSARVIK_BUILD_EXAMPLES=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@set -e; mkdir -p build-fuzz/artifacts; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; dict=fuzz/$${t%_fuzz}.dict; \
	  echo "== $$t, $(FUZZ_TIME) s"; \
	  ./build-fuzz/fuzz/$$t -max_total_time=$(FUZZ_TIME) -timeout=30 -print_final_stats=1 \
	    $$( [ -f $$dict ] && echo -dict=$$dict ) -artifact_prefix=build-fuzz/artifacts/$$t- \
	    build-fuzz/corpus/$$t fuzz/corpus/$$t; \
	done

# The stress suite at full size: 2,000 WebSocket clients x 500 messages, 100,000 open/close
# cycles, shutdown with 1,000 live connections, a 10-minute mixed soak. `make test` runs it short.
stress: deps
	$(MAKE) build
	SARVIK_STRESS=full ./$(BUILD)/tests/test_stress

install: build
	cmake --install $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
