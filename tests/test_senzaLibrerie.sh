#!/usr/bin/env bash
# make run on a machine with a compiler, CMake and make and nothing else: pkg-config, GoogleTest,
# Google Benchmark, nlohmann-json and Boost are hidden from CMake. It configures a fresh build folder,
# leaves out each component that lacks a library with one line naming the Debian packages, builds
# the server alone and starts it, with three lines saying how to book from a terminal, how to open
# the box office and how to stop; the server answers a connection with its listing; Ctrl-C (SIGINT
# to make's process group, as a terminal sends it) stops it without make reporting an error.
# Usage: test_senzaLibrerie.sh SOURCE_DIR
set -uo pipefail
sorgenti=$1
lavoro=$(mktemp -d)
make_pid=
server_pid=
fine() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    [ -n "$make_pid" ] && kill -- "-$make_pid" 2>/dev/null
    [ -n "$make_pid" ] && wait "$make_pid" 2>/dev/null
    rm -rf "$lavoro"
}
trap fine EXIT
fallisci() { echo "FALLITO: $*"; echo "--- make run:"; cat "$lavoro/uscita"; exit 1; }

nascosti="-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
nascosti+=" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON"
nascosti+=" -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON"
# A make of its own, not a part of the make that may be running these tests, in a process group of
# its own with SIGINT at its default (a background job of a script starts with it ignored).
setsid env --default-signal=INT -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -C "$sorgenti" run \
    BUILD="$lavoro/build" PORT=0 JOBS=2 CMAKE_FLAGS="$nascosti -DCON_BENCH=ON" >"$lavoro/uscita" 2>&1 &
make_pid=$!

# Building takes a while; the bound only guards against a hang.
porta=
for _ in $(seq 1200); do
    riga=$(grep -m1 -E '^<SERVER-INFO> server [0-9]+: pronto sulla porta [0-9]+$' "$lavoro/uscita")
    if [ -n "$riga" ]; then
        read -r server_pid porta < <(sed -E 's/.*server ([0-9]+): pronto sulla porta ([0-9]+)/\1 \2/' <<<"$riga")
        break
    fi
    kill -0 "$make_pid" 2>/dev/null || fallisci "make run ended without starting the server"
    sleep 0.25
done
[ -n "$porta" ] || fallisci "no ready line"
[ "$porta" -gt 0 ] || fallisci "port $porta"

# One line for each component left out, naming what to install.
grep -qx -- '-- botteghino: non costruito, mancano i pacchetti Debian pkg-config libsodium-dev libqrencode-dev nlohmann-json3-dev libboost-dev' \
    "$lavoro/uscita" || fallisci "no line for the box office"
grep -qx -- '-- prove: non costruito, mancano i pacchetti Debian libgtest-dev' "$lavoro/uscita" ||
    fallisci "no line for the tests"
grep -qx -- '-- bench: non costruito, mancano i pacchetti Debian libbenchmark-dev nlohmann-json3-dev' \
    "$lavoro/uscita" || fallisci "no line for the bench"
[ "$(grep -c 'non costruito' "$lavoro/uscita")" = 3 ] || fallisci "more lines than components left out"
# The server alone was built.
programmi=$(cd "$lavoro/build/bin" && find . -type f | sort | tr "\n" " ")
[ "$programmi" = "./server " ] || fallisci "built: $programmi"

# The server serves: a connection gets the whole listing.
exec 3<>"/dev/tcp/127.0.0.1/$porta" || fallisci "cannot connect to $porta"
ricevuti=$(timeout 30 head -c 2304 <&3 | wc -c)
exec 3>&-
[ "$ricevuti" = 2304 ] || fallisci "listing of $ricevuti bytes"

# The three lines before the server's own, the client's command with the port to use.
grep -qx "== Prenota da un terminale: $lavoro/build/bin/client 127.0.0.1 PORTA 0 (PORTA: quella della riga «pronto sulla porta»)" \
    "$lavoro/uscita" || fallisci "no line on how to book"
grep -qx "== Il botteghino nel browser: make web PORT=0 WEB_PORT=8080 (server e botteghino insieme, al posto di questo)" \
    "$lavoro/uscita" || fallisci "no line on the box office"
grep -qx "== Ctrl-C ferma il server" "$lavoro/uscita" || fallisci "no line on how to stop"

# Ctrl-C: make ends, and says nothing of an error.
kill -INT -- "-$make_pid"
for _ in $(seq 200); do kill -0 "$make_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$make_pid" 2>/dev/null && fallisci "make run still running 10 s after Ctrl-C"
wait "$make_pid"
make_pid=
kill -0 "$server_pid" 2>/dev/null && fallisci "the server still runs after Ctrl-C"
server_pid=
grep -q '^make: \*\*\*' "$lavoro/uscita" && fallisci "make reported an error at Ctrl-C"
echo "make run senza librerie: superato"
