# The two commands a newcomer needs: `make run` and `make test`.
JOBS ?= 2
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 15

.PHONY: run test bench deps build build-asan build-fuzz fuzz unit integration clean format

run: build
	./$(BUILD)/cortex-gateway

test: build build-asan fuzz
	cd $(BUILD) && ctest --output-on-failure
	cd $(ASAN_BUILD) && ctest --output-on-failure -L unit

# Load scenarios against the mock upstream, nginx and the gateway; writes bench/RESULTS.md and
# bench/ratios.png. Installs wrk, h2load, nginx and gnuplot when missing.
bench:
	bash bench/run.sh

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS)

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DGW_SANITIZE=ON -DGW_ONLY_UNIT_TESTS=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)

# The parsers' libFuzzer targets (clang), each run for FUZZ_SECONDS on its committed corpus.
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_FUZZ=ON \
		-DGW_BUILD_TESTS=OFF -DGW_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS)

fuzz: build-fuzz
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

format:
	find src tests tools bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
