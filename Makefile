# Front door. `make run` builds and starts the server; `make test` builds and runs every test,
# plain, under AddressSanitizer+UndefinedBehaviorSanitizer, and the concurrency tests under
# ThreadSanitizer.
PORT   ?= 5000
PREFIX ?= /usr/local
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE  ?= cmake
CTEST  ?= ctest
CTEST_FLAGS = --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all build run test test-plain test-asan test-tsan install bench fuzz soak format clean

all: build

build:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build -j $(JOBS)

run: build
	./build/bin/server $(PORT)

test: test-plain test-asan test-tsan

test-plain: build
	$(CTEST) --test-dir build $(CTEST_FLAGS)

test-asan:
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
	$(CMAKE) --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) --test-dir build-asan $(CTEST_FLAGS)

test-tsan:
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread
	$(CMAKE) --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) --test-dir build-tsan -L concorrenza $(CTEST_FLAGS)

install: build
	$(CMAKE) --install build --prefix $(PREFIX)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz

bench:
	$(CMAKE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCON_BENCH=ON -DCON_TEST=OFF
	$(CMAKE) --build build-bench -j $(JOBS)
	./build-bench/bin/microbench --benchmark_min_time=0.2
	./build-bench/bin/generatoreCarico --json build-bench/carico.json --cartella build-bench $(BENCH_FLAGS)
