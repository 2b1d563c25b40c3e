# Developer targets. The README's commands are ./scripts/demo and ./scripts/test, which need
# nothing preinstalled; `make demo` and `make test` call them. SARVIK_WERROR=ON (set by CI)
# turns every compiler warning into an error in each build below.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
WERROR_FLAG = $(if $(SARVIK_WERROR),-DSARVIK_WERROR=$(SARVIK_WERROR))
export BUILD JOBS

.PHONY: deps configure build demo test test-asan test-tsan bench fuzz stress install package clean

deps:
	./scripts/install-deps test

configure:
	cmake -S . -B $(BUILD) -G Ninja -DSARVIK_BUILD_TESTS=ON $(WERROR_FLAG) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo:
	./scripts/demo

test:
	./scripts/test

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
bench:
	./scripts/install-deps bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSARVIK_BUILD_BENCH=ON \
	  -DSARVIK_BUILD_TESTS=OFF -DSARVIK_BUILD_EXAMPLES=OFF
	cmake --build build-bench -j $(JOBS)
	python3 bench/run_bench.py --build build-bench

# The libFuzzer targets (clang, ASan+UBSan), each for FUZZ_TIME seconds from its seed corpus in
# fuzz/corpus; what they learn is kept in build-fuzz/corpus, a failing input in build-fuzz/artifacts.
FUZZ_TIME ?= 60
FUZZ_TARGETS ?= url_fuzz http_text_fuzz static_path_fuzz http_server_fuzz ws_server_fuzz ws_frame_fuzz ws_inflate_fuzz
fuzz:
	./scripts/install-deps fuzz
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

# The Debian package (build-package/sarvik_VERSION_ARCH.deb).
package:
	./scripts/package

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-package
