#!/usr/bin/env bash
# make test's account of a failed stage (tests/riassunto.sh) over logs made here: a CTest log whose
# failed test left 8,000 descriptors open and then met a sanitizer's report, among tests that
# passed; and a log of 300 different lines with one assertion in the middle. Each account stays
# within about 40 lines, names the failed test, keeps the cause, counts the repeated lines, and
# leaves out the tests that passed.
# Usage: test_riassunto.sh SOURCE_DIR
set -uo pipefail
sorgenti=$1
lavoro=$(mktemp -d)
trap 'rm -rf "$lavoro"' EXIT
fallisci() { echo "FALLITO: $*"; echo "--- riassunto:"; cat "$lavoro/riassunto"; exit 1; }

{
    echo "      Start  1: Prova.Buona"
    echo "1/3 Test  #1: Prova.Buona ........   Passed    0.10 sec"
    echo "      Start  2: Prova.Rotta"
    echo "2/3 Test  #2: Prova.Rotta ........***Failed    0.20 sec"
    echo "[ RUN      ] Prova.Rotta"
    for i in $(seq 3 8002); do echo "descrittore $i lasciato aperto: socket:[$((40000 + i))]"; done
    echo "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010"
    echo "    #0 0x4f1000 in leggiElenco comune/messaggi.cpp:61"
    echo "    #1 0x4f2000 in main client/client.cpp:77"
    echo "SUMMARY: AddressSanitizer: heap-use-after-free comune/messaggi.cpp:61 in leggiElenco"
    echo "      Start  3: Prova.AltraBuona"
    echo "3/4 Test  #3: Prova.AltraBuona ........   Passed    0.10 sec"
    echo "rumore della prova buona"
    echo "      Start  4: Uscite/Param.Caso/file  # GetParam() = true"
    echo "4/4 Test  #4: Uscite/Param.Caso/file  # GetParam() = true ....***Failed    0.95 sec"
    echo "tests/test_param.cpp:475: Failure"
    echo
    echo "50% tests passed, 2 tests failed out of 4"
    echo
    echo "The following tests FAILED:"
    echo "	  2 - Prova.Rotta (Failed)"
    echo "	  4 - Uscite/Param.Caso/file  # GetParam() = true (Failed)"
} >"$lavoro/ctest.log"
"$sorgenti/tests/riassunto.sh" "$lavoro/ctest.log" >"$lavoro/riassunto" || fallisci "status $?"
[ "$(wc -l <"$lavoro/riassunto")" -le 42 ] || fallisci "$(wc -l <"$lavoro/riassunto") lines"
grep -qx -- "---- Prova.Rotta" "$lavoro/riassunto" || fallisci "the failed test not named"
grep -qx -- "prove fallite: 2" "$lavoro/riassunto" || fallisci "the failed tests not counted"
grep -qx -- "---- Uscite/Param.Caso/file" "$lavoro/riassunto" || fallisci "a parameterized test not named"
grep -q "^tests/test_param.cpp:475: Failure" "$lavoro/riassunto" || fallisci "a parameterized test's cause"
grep -q "^==4242==ERROR: AddressSanitizer: heap-use-after-free" "$lavoro/riassunto" || fallisci "no cause"
grep -q "#0 0x4f1000 in leggiElenco comune/messaggi.cpp:61" "$lavoro/riassunto" || fallisci "no first frame"
grep -qF "[... e altre 7997 righe come questa]" "$lavoro/riassunto" || fallisci "repeated lines not counted"
grep -q "rumore della prova buona\|AltraBuona" "$lavoro/riassunto" && fallisci "a test that passed is shown"
grep -qx -- "---- il log intero: $lavoro/ctest.log" "$lavoro/riassunto" || fallisci "the log not named"

{
    for i in $(seq 150); do echo "passo $i: $(printf '%*s' "$i" '' | tr ' ' a)"; done
    echo "tests/test_client.cpp:88: Failure"
    echo "Expected equality of these values:"
    for i in $(seq 151 300); do echo "passo $i: $(printf '%*s' "$i" '' | tr ' ' b)"; done
} >"$lavoro/lungo.log"
"$sorgenti/tests/riassunto.sh" "$lavoro/lungo.log" >"$lavoro/riassunto" || fallisci "status $?"
[ "$(wc -l <"$lavoro/riassunto")" -le 42 ] || fallisci "$(wc -l <"$lavoro/riassunto") lines"
grep -qx "tests/test_client.cpp:88: Failure" "$lavoro/riassunto" || fallisci "the assertion left out"
grep -qx "Expected equality of these values:" "$lavoro/riassunto" || fallisci "the assertion's text left out"
grep -q "^passo 300: " "$lavoro/riassunto" || fallisci "the last line left out"
grep -q "righe omesse" "$lavoro/riassunto" || fallisci "no count of the lines left out"
echo "riassunto: superato"
