#!/usr/bin/env bash
# The thread-safety stage of make test: analyses the whole tree with clang++ -Wthread-safety -Werror
# in DIR, and the fuzz targets' sources with the same flags, then checks that the same flags reject
# each lock fault of errate.cpp and accept its correct twin. One line per check, "...: superata" or
# "...: fallita".
# Usage: tests/annotazioni/verifica.sh DIR JOBS
set -uo pipefail
cd "$(dirname "$0")/../.."
dir=$1
lavori=$2
flag=(-Wall -Wextra -Wpedantic -Wthread-safety -Werror)
esito=0

# Every translation unit analysed and none compiled (-fsyntax-only; the analysis is the compiler's
# front end), nothing linked: the tree's build rules leave empty files in place of objects,
# libraries and programs.
if cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=None \
    "-DCMAKE_CXX_FLAGS=${flag[*]}" -DCON_BENCH=ON \
    "-DCMAKE_CXX_COMPILE_OBJECT=<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fsyntax-only <SOURCE> && touch <OBJECT>" \
    "-DCMAKE_CXX_LINK_EXECUTABLE=touch <TARGET>" "-DCMAKE_CXX_CREATE_STATIC_LIBRARY=touch <TARGET>" \
    "-DCMAKE_CXX_CREATE_SHARED_LIBRARY=touch <TARGET>" &&
    cmake --build "$dir" -j "$lavori"; then
    echo "compilazione con -Wthread-safety -Werror: superata"
else
    echo "compilazione con -Wthread-safety -Werror: fallita"
    esito=1
fi

# The box office's targets only where the box office was built (its libraries are there).
sorgentiFuzz=(comune/reteInMemoria.cpp)
for f in fuzz/*.cpp; do
    if grep -q '"botteghino/' "$f" && [ ! -e "$dir/bin/botteghino" ]; then continue; fi
    sorgentiFuzz+=("$f")
done
if printf '%s\n' "${sorgentiFuzz[@]}" |
    xargs -P "$lavori" -I{} clang++ -std=c++20 -fsyntax-only -I. "${flag[@]}" {}; then
    echo "analisi dei bersagli fuzz con -Wthread-safety -Werror: superata"
else
    echo "analisi dei bersagli fuzz con -Wthread-safety -Werror: fallita"
    esito=1
fi

compila() {
    clang++ -std=c++20 -fsyntax-only -I. "${flag[@]}" -DCASO="$1" tests/annotazioni/errate.cpp 2>&1
}

if uscita=$(compila 0); then
    echo "annotazioni, caso corretto accettato: superata"
else
    printf '%s\n' "$uscita"
    echo "annotazioni, caso corretto accettato: fallita"
    esito=1
fi
for caso in 1 2 3 4 5 6 7; do
    if uscita=$(compila "$caso"); then
        echo "annotazioni, caso errato $caso respinto: fallita (compilato senza errori)"
        esito=1
    elif grep -q -- '-Wthread-safety' <<<"$uscita"; then
        echo "annotazioni, caso errato $caso respinto: superata"
    else
        printf '%s\n' "$uscita"
        echo "annotazioni, caso errato $caso respinto: fallita (errore che non viene dall'analisi)"
        esito=1
    fi
done
exit "$esito"
