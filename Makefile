# The two commands a newcomer needs: `make run` and `make test`.
JOBS ?= 2
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 15

.PHONY: run test check bench deps build build-asan build-fuzz fuzz unit integration clean format

run: build
	./$(BUILD)/cortex-gateway

# The sanitized tree first: its unit tests, the integration tests and the soak against the
# sanitized binary, and one real client flow per route; then the Release binary, as it ships.
test: check build build-asan fuzz
	cd $(ASAN_BUILD) && ctest --output-on-failure
	cd $(BUILD) && ctest --output-on-failure

# Source rules the compiler does not enforce (the co_await rule g++ 12 needs).
check:
	node scripts/check-co-await.mjs src

# Load scenarios against the mock upstream, nginx and the gateway; writes bench/RESULTS.md and
# bench/ratios.png. Installs wrk, h2load, nginx and gnuplot when missing.
bench:
	bash bench/run.sh

deps:
	bash scripts/install-deps.sh

# The Release tree compiles through ccache into $(BUILD)/ccache, with paths taken relative to the
# checkout and the locale left out of the hash (the container has none set): the image test hands
# that cache to the container's from-source build, which keeps its objects there for the next run
# and takes the host's where the system headers match.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
	CCACHE_DIR=$(CURDIR)/$(BUILD)/ccache CCACHE_BASEDIR=$(CURDIR) CCACHE_SLOPPINESS=locale \
		cmake --build $(BUILD) -j$(JOBS)

# The unit tests and the gateway itself under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DGW_SANITIZE=ON -DGW_ONLY_UNIT_TESTS=OFF \
		-DGW_E2E_MODULES=$(CURDIR)/$(BUILD)/e2e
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
