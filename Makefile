# Front door. `make run` builds the server alone and starts it (it needs only a compiler, CMake and
# make); `make test` makes sure the Debian packages its stages need are there, then builds and runs
# every test, plain, the whole tree with clang's thread-safety analysis, under
# AddressSanitizer+UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, the fuzz targets briefly, the model of the booking protocol and the browser
# tests, and ends with one summary line.
MAKEFLAGS += --no-print-directory
PORT   ?= 5000
PREFIX ?= /usr/local
BUILD  ?= build
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
SHELL  := /bin/bash
CMAKE  ?= cmake
CTEST  ?= ctest
# Two tests beyond the cores: many tests spend seconds waiting on a timeout or a peer, and a core
# left idle meanwhile makes make test slower on a small machine.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
CTEST_FLAGS = --output-on-failure -j $(CTEST_JOBS) --timeout 300
# Extra arguments for configuring $(BUILD), e.g. CMAKE_FLAGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON.
CMAKE_FLAGS ?=

FUZZ_BREVE   ?= 4
SOAK_SECONDI ?= 300

.PHONY: web web-nginx test-browser test-annotazioni uninstall all configura build run test test-plain test-asan test-tsan test-fuzz test-verifica verifica install bench fuzz fuzz-build fuzz-velocita fuzz-copertura soak format clean

all: build

configura:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configura
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# Ctrl-C reaches the server, which stops; the recipe then ends with status 0, so that make does not
# report the interrupt as a failure.
PORTA_MOSTRATA = $(if $(filter 0,$(PORT)),PORTA,$(PORT))
run: configura
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target server
	@echo "== Prenota da un terminale: $(BUILD)/bin/client 127.0.0.1 $(PORTA_MOSTRATA) 0$(if $(filter 0,$(PORT)), (PORTA: quella della riga «pronto sulla porta»))"
	@echo "== Il botteghino nel browser: make web PORT=$(PORT) WEB_PORT=$(WEB_PORT) (server e botteghino insieme, al posto di questo)"
	@echo "== Ctrl-C ferma il server"
	@trap 'exit 0' INT; $(BUILD)/bin/server $(PORT)

STADI = test-plain test-annotazioni test-asan test-tsan test-fuzz test-verifica test-browser

test:
	@strumenti/dipendenze.sh
	@tests/stadi.sh $(STADI)

# Each test in a process of its own, then each test program whole with its tests shuffled.
test-plain: build
	$(CTEST) --test-dir $(BUILD) $(CTEST_FLAGS) -LE mescolato
	$(CTEST) --test-dir $(BUILD) $(CTEST_FLAGS) -L mescolato

# The sanitizer builds keep line tables only (-g1): their reports name every frame's file and line,
# and the builds take a third less time.
test-asan:
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DSANITIZE=address,undefined
	$(CMAKE) --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) --test-dir build-asan $(CTEST_FLAGS)

test-tsan:
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DSANITIZE=thread
	$(CMAKE) --build build-tsan -j $(JOBS) --target proveConcorrenza
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp $(CTEST) --test-dir build-tsan -L concorrenza $(CTEST_FLAGS)

# The whole tree analysed by clang++ -Wthread-safety -Werror, which holds every lock contract written
# in the code (comune/annotazioni.h), and the faults it must reject (tests/annotazioni/errate.cpp).
test-annotazioni:
	tests/annotazioni/verifica.sh build-annotazioni $(JOBS)

# libFuzzer targets, built with clang, ASan and UBSan, over in-memory transfers. test-fuzz replays
# every stored corpus (fuzz/corpus/TARGET) and fuzzes each target FUZZ_BREVE seconds; fuzz runs
# each to FUZZ_ESECUZIONI executions in fork mode over FUZZ_PROCESSI processes, prints one table
# and merges what is new into the stored corpora; fuzz-velocita runs each alone in one process for
# FUZZ_SECONDI seconds and prints its executions a second; fuzz-copertura gives the line and branch
# coverage of the parsing modules over the stored corpora (fuzz/copertura.sh). FUZZ_BERSAGLI names
# a subset of the targets, e.g. FUZZ_BERSAGLI="fuzzParola fuzzStampa".
FUZZ_ESECUZIONI ?= 10000000
FUZZ_PROCESSI   ?= $(JOBS)
FUZZ_SECONDI    ?= 60
FUZZ_BERSAGLI   ?=
export FUZZ_BERSAGLI
fuzz-build:
	$(CMAKE) -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSANITIZE=address,undefined -DCON_FUZZ=ON -DCON_TEST=OFF
	$(CMAKE) --build build-fuzz -j $(JOBS) --target bersagliFuzz

test-fuzz: fuzz-build
	fuzz/fuzz.sh breve $(FUZZ_BREVE)

fuzz: fuzz-build
	fuzz/fuzz.sh lungo $(FUZZ_ESECUZIONI) $(FUZZ_PROCESSI)

fuzz-velocita: fuzz-build
	fuzz/fuzz.sh velocita $(FUZZ_SECONDI)

fuzz-copertura:
	fuzz/copertura.sh $(JOBS)

# The box office page in Debian's Chromium, driven by Playwright (pinned in tests/browser's
# package-lock.json; no browser download), at both sizes at once (tests/browser/prove.sh). The
# screenshot lands in build/botteghino.png.
test-browser: build
	cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
	tests/browser/prove.sh $(CURDIR)/build/bin $(CURDIR)/build/botteghino.png

# The booking server on PORT and the box office on WEB_PORT, both built alone; either failing to
# start stops both (status 1, with the reason); Ctrl-C stops both (strumenti/web.sh).
WEB_PORT ?= 8080
web: configura
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target server botteghino
	@echo "== Il botteghino: http://127.0.0.1:$(WEB_PORT)/ (la riga «botteghino: http://...» qui sotto dice quello aperto)"
	@echo "== Ctrl-C ferma server e botteghino"
	@strumenti/web.sh $(BUILD)/bin $(PORT) $(WEB_PORT)

# The booking server on PORT and BOTTEGHINI box offices behind nginx on WEB_PORT
# (strumenti/botteghini.sh); Ctrl-C stops them all.
BOTTEGHINI ?= 2
web-nginx: build
	@trap 'trap - INT TERM EXIT; kill $$(jobs -p) 2>/dev/null; wait' INT TERM EXIT; \
	./build/bin/server $(PORT) & \
	sleep 0.3; strumenti/botteghini.sh -n $(BOTTEGHINI) -p $(WEB_PORT) -b build/bin 127.0.0.1 $(PORT) & \
	wait

# The booking protocol's model, searched exhaustively by SPIN, with its mutants.
verifica test-verifica:
	verifica/verifica.sh build/verifica

soak: build
	./build/tests/provaDiDurata $(SOAK_SECONDI)

install: build
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

# Removes exactly what install put into PREFIX (the list kept there), then the folders it made if
# they are empty.
uninstall:
	@DESTDIR="$(DESTDIR)" strumenti/disinstalla.sh "$(PREFIX)"

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Every folder the build and the tests make: build/, build-*/ (the sanitizer, bench and fuzz
# builds, build-stadi/ with the stages' logs) and the browser tests' npm packages.
clean:
	rm -rf build build-*/ tests/browser/node_modules

# Release build, the micro-benchmarks, then every scenario of the load generator (BENCHMARKS.md).
# BENCH_FLAGS passes its options, e.g. BENCH_FLAGS="--scenari pipe,folla" for a subset;
# BENCH_PRIMA runs an earlier server beside this one: a path to its binary, or a commit whose
# server is built from `git archive` in build-bench/prima.
BENCH_PRIMA ?=
bench:
	$(CMAKE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCON_BENCH=ON -DCON_TEST=OFF
	$(CMAKE) --build build-bench -j $(JOBS)
	./build-bench/bin/microbench --benchmark_min_time=0.2
	@prima="$(BENCH_PRIMA)"; \
	if [ -n "$$prima" ] && [ ! -x "$$prima" ]; then \
	  echo "== server di $$prima in build-bench/prima"; \
	  rm -rf build-bench/prima && mkdir -p build-bench/prima/sorgenti && \
	  git archive "$$prima" | tar -x -C build-bench/prima/sorgenti && \
	  $(CMAKE) -S build-bench/prima/sorgenti -B build-bench/prima/build -DCMAKE_BUILD_TYPE=Release -DCON_TEST=OFF >/dev/null && \
	  $(CMAKE) --build build-bench/prima/build -j $(JOBS) --target server >/dev/null || exit 1; \
	  prima=build-bench/prima/build/bin/server; \
	fi; \
	./build-bench/bin/generatoreCarico --json build-bench/carico.json --svg build-bench/carico.svg --cartella build-bench \
	  $${prima:+--server-prima $$prima} $(BENCH_FLAGS)
