#!/usr/bin/env bash
# Line coverage of the modules that parse outside input, over the stored corpora: the fuzz
# targets built with clang's source-based coverage in build-copertura, each run once over
# fuzz/corpus/TARGET, the profiles merged (llvm-profdata) and reported per file (llvm-cov), then
# every line of those modules that no stored input reaches.
# Usage: fuzz/copertura.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${1:-2}
B=build-copertura
PROFDATA=$(command -v llvm-profdata-14 || command -v llvm-profdata)
COV=$(command -v llvm-cov-14 || command -v llvm-cov)

cmake -S . -B $B -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCON_FUZZ=ON -DCON_TEST=OFF \
    -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" >/dev/null
cmake --build $B -j "$JOBS" --target bersagliFuzz >/dev/null
IFS=';' read -r -a BERSAGLI < <(tr -d '\n' <$B/bersagliFuzz.txt) || true  # no newline: read says EOF

rm -rf $B/profili
mkdir -p $B/profili
oggetti=()
for b in "${BERSAGLI[@]}"; do
    LLVM_PROFILE_FILE=$B/profili/$b.profraw $B/bin/$b -runs=0 "fuzz/corpus/$b" >$B/profili/$b.log 2>&1
    oggetti+=(-object "$B/bin/$b")
done
$PROFDATA merge -sparse $B/profili/*.profraw -o $B/copertura.profdata

# llvm-cov's table of functions as lines, lines missed, line coverage and the demangled name.
funzioni() {
    echo " righe perse copertura  funzione"
    grep -E '^[^ ]+ +[0-9]' | sed -E 's/^[a-z]+\.cpp://' | while read -r nome resto; do
        read -r -a c <<<"$resto"
        printf '%6s %5s %9s  %s\n' "${c[3]}" "${c[4]}" "${c[5]}" "$(c++filt "$nome" | cut -c1-80)"
    done
}

# The parsing modules: the dialogue's request handling, the client's reader and the records, the
# number conversion, the log's formatter, and the box office's request reader and handlers when
# it is built (its listing reader is one function of sportello.cpp, below).
moduli=(server/dialogo.cpp comune/messaggi.cpp comune/numeri.cpp registro/formato.cpp)
[ -f botteghino/api.cpp ] && [[ " ${BERSAGLI[*]} " == *" fuzzHttp "* ]] && moduli+=(botteghino/api.cpp)
# Inline functions of the headers are compiled into each target alike; llvm-cov warns about them.
$COV report -instr-profile=$B/copertura.profdata "${oggetti[@]:1}" "${moduli[@]}" 2>/dev/null
if [[ " ${moduli[*]} " == *" botteghino/api.cpp "* ]]; then
    echo
    echo "botteghino/api.cpp per funzione (quelle di una prenotazione vogliono il server, fuori da questi bersagli):"
    $COV report -instr-profile=$B/copertura.profdata "${oggetti[@]:1}" -show-functions botteghino/api.cpp 2>/dev/null |
        funzioni
fi
if [[ " ${BERSAGLI[*]} " == *" fuzzElenco "* ]]; then
    echo
    echo "Il lettore dell'elenco del botteghino (botteghino/sportello.cpp):"
    $COV report -instr-profile=$B/copertura.profdata "${oggetti[@]:1}" -show-functions botteghino/sportello.cpp 2>/dev/null |
        funzioni | grep -E 'righe perse|settoriDellElenco|numeroIniziale|togli'
fi
# The box office's files are summed up by function above: most of sportello.cpp is its transfers.
echo
echo "Righe mai raggiunte (moduli del server, del client e del registro):"
for m in "${moduli[@]}"; do
    [[ $m == botteghino/* ]] && continue
    $COV show -instr-profile=$B/copertura.profdata "${oggetti[@]:1}" "$m" -show-line-counts 2>/dev/null |
        awk -v f="$m" -F'|' '$2 ~ /^ *0$/ { sub(/^ +/, "", $1); print f ":" $1 ":" $3 }'
done
