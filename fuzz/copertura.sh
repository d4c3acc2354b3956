#!/usr/bin/env bash
# Line and branch coverage of the code that parses outside input, over the stored corpora: the fuzz
# targets built with clang's source-based coverage in build-copertura, each run once over
# fuzz/corpus/TARGET, the profiles merged (llvm-profdata) and reported (llvm-cov): one line per
# parsing module (a whole file, or the parsing functions of a file that also does other work),
# then every line and every branch direction of them that no stored input reaches.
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
cov() { "$COV" "$1" -instr-profile=$B/copertura.profdata "${oggetti[@]:1}" "${@:2}" 2>/dev/null; }

# The parsing modules. A file with a pattern counts only its functions whose names match it: of
# the box office's files, the request reader, the routes and the answers, the listing's reader and
# merge, and the reply's framing and reading; the rest of sportello.cpp is transfers.
moduli=(server/dialogo.cpp comune/messaggi.cpp comune/numeri.cpp registro/formato.cpp client/schermo.cpp)
declare -A funzioniDi=()
if [[ " ${BERSAGLI[*]} " == *" fuzzHttp "* ]]; then
    moduli+=(botteghino/api.cpp botteghino/sportello.cpp)
    funzioniDi[botteghino/sportello.cpp]='settoriDellElenco|numeroIniziale|togli|attesiDopoRisposta|leggiRisposta|conservaElenco|liberiNelloSlot'
fi
[[ " ${BERSAGLI[*]} " == *" fuzzMotore "* ]] && moduli+=(botteghino/ingresso.cpp)

percento() { awk -v t="$1" -v m="$2" 'BEGIN { if (t == 0) print "-"; else printf "%.1f %%", 100 * (t - m) / t }'; }

# Lines, lines missed, branches, branches missed of module $1: the file's own line of the report,
# or the sum over its functions that match its pattern (each function once, however many targets
# hold it: the copy that reaches most).
conti() {
    local m=$1 filtro=${funzioniDi[$1]:-}
    if [ -z "$filtro" ]; then
        cov report "$m" | awk '$1 ~ /\.cpp$/ { print $8, $9, $11, $12 }'
    else
        cov report -show-functions "$m" | awk -v f="$filtro" '
            $2 ~ /^[0-9]+$/ && $1 ~ f {
                if (!($1 in r) || $6 + $9 < rp[$1] + bp[$1]) { r[$1] = $5; rp[$1] = $6; b[$1] = $8; bp[$1] = $9 }
            }
            END { for (n in r) { R += r[n]; RP += rp[n]; B += b[n]; BP += bp[n] } print R + 0, RP + 0, B + 0, BP + 0 }'
    fi
}

printf '%-36s %6s %6s %9s %6s %6s %9s\n' modulo righe perse copertura rami persi copertura
for m in "${moduli[@]}"; do
    read -r r rp b bp < <(conti "$m")
    nome=$m
    [ -n "${funzioniDi[$m]:-}" ] && nome="$m (lettura)"
    printf '%-36s %6s %6s %9s %6s %6s %9s\n' "$nome" "$r" "$rp" "$(percento "$r" "$rp")" "$b" "$bp" "$(percento "$b" "$bp")"
done

# The lines and the branch directions of those functions that no stored input reaches, as
# FILE:LINE: text and FILE: Branch (LINE:COLUMN): [True: n, False: n].
echo
echo "Righe e rami mai raggiunti:"
for m in "${moduli[@]}"; do
    cov show -show-line-counts -show-branches=count -name-regex="${funzioniDi[$m]:-.}" "$m" |
        awk -v f="$m" '
            /^ *[0-9]+\| *0\|/ { split($0, c, "|"); gsub(/ /, "", c[1]); t = $0; sub(/^[^|]*\|[^|]*\|/, "", t); print f ":" c[1] ": " t; next }
            /Branch \(/ && (/True: 0,/ || /False: 0\]/) { l = $0; sub(/^[ |]*/, "", l); print f ": " l }'
done | awk '!visto[$0]++' | sort -t: -k1,1 -k2,2n
