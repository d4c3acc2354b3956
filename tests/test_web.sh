#!/usr/bin/env bash
# make web's runner (strumenti/web.sh) with the programs of a build: with a port taken, server's
# or box office's, it stops whatever it started and ends with status 1 and a line naming why;
# with both running, Ctrl-C (SIGINT to its process group, as a terminal sends it) stops both and
# it ends with status 0; and when the server dies, the box office is stopped too (status 1).
# Usage: test_web.sh SOURCE_DIR BIN_DIR
set -uo pipefail
sorgenti=$1 bin=$2
lavoro=$(mktemp -d)
occupante=
web=
fine() {
    [ -n "$web" ] && kill -KILL -- "-$web" 2>/dev/null
    [ -n "$occupante" ] && kill "$occupante" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$lavoro"
}
trap fine EXIT
fallisci() { echo "FALLITO: $*"; echo "--- web.sh:"; cat "$lavoro/uscita"; exit 1; }

# A free loopback port: bound by the system, then released.
portaLibera() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A listener of the test's own on 127.0.0.1:$1 (the kernel's backlog answers connects).
occupa() {
    python3 -c 'import socket,sys,time; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen(); print("pronto", flush=True); time.sleep(600)' "$1" >"$lavoro/occupante" &
    occupante=$!
    for _ in $(seq 100); do grep -q pronto "$lavoro/occupante" && return 0; sleep 0.05; done
    fallisci "the test's listener on $1 did not start"
}

# Starts web.sh in a process group of its own with SIGINT at its default (a background job of a
# script starts with it ignored), its output to $lavoro/uscita.
avvia() {
    setsid env --default-signal=INT "$sorgenti/strumenti/web.sh" "$bin" "$1" "$2" >"$lavoro/uscita" 2>&1 &
    web=$!
}

# Waits for web.sh to end, at most 30 s; sets stato.
attendiFine() {
    for _ in $(seq 600); do
        kill -0 "$web" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$web" 2>/dev/null && fallisci "web.sh still running after 30 s"
    wait "$web"
    stato=$?
}

attendiRiga() {
    for _ in $(seq 600); do
        grep -q -- "$1" "$lavoro/uscita" && return 0
        kill -0 "$web" 2>/dev/null || fallisci "ended before \"$1\""
        sleep 0.05
    done
    fallisci "no \"$1\" within 30 s"
}

# Nothing of what it started still runs: no process in its group.
nessunoRimasto() {
    for _ in $(seq 100); do
        pgrep -g "$web" >/dev/null || return 0
        sleep 0.05
    done
    fallisci "$1: left running: $(pgrep -a -g "$web")"
}

# The server's port taken: nothing starts, status 1, the reason named.
p=$(portaLibera)
occupa "$p"
avvia "$p" "$(portaLibera)"
attendiFine
[ "$stato" = 1 ] || fallisci "server's port taken: status $stato"
grep -q "^make web: il server non è partito sulla porta $p (<SERVER-ERR> server [0-9]*: bind fallita: la porta $p è già in uso): nulla è avviato$" \
    "$lavoro/uscita" || fallisci "server's port taken: no line naming why"
grep -q "botteghino:" "$lavoro/uscita" && fallisci "server's port taken: the box office started"
nessunoRimasto "server's port taken"
kill "$occupante"; wait "$occupante" 2>/dev/null; occupante=

# The box office's port taken: the server it started is stopped, status 1, the reason named.
w=$(portaLibera)
occupa "$w"
avvia 0 "$w"
attendiFine
[ "$stato" = 1 ] || fallisci "web port taken: status $stato"
grep -q "pronto sulla porta" "$lavoro/uscita" || fallisci "web port taken: the server did not start first"
grep -q "^make web: il botteghino non è partito sulla porta $w (botteghino: impossibile ascoltare su 127.0.0.1:$w: bind: Address already in use): fermo anche il server$" \
    "$lavoro/uscita" || fallisci "web port taken: no line naming why"
nessunoRimasto "web port taken"
kill "$occupante"; wait "$occupante" 2>/dev/null; occupante=

# Both running, on the port the server chose: Ctrl-C stops both, status 0.
avvia 0 0
attendiRiga "(server delle prenotazioni 127.0.0.1:"
porta=$(sed -n 's/.*pronto sulla porta \([0-9]*\)$/\1/p' "$lavoro/uscita")
grep -q "^botteghino: http://127.0.0.1:[0-9]*/ (server delle prenotazioni 127.0.0.1:$porta)$" "$lavoro/uscita" ||
    fallisci "the box office is not on the server's port $porta"
kill -INT -- "-$web"
attendiFine
[ "$stato" = 0 ] || fallisci "Ctrl-C: status $stato"
nessunoRimasto "Ctrl-C"

# Both running, then the server dies: the box office is stopped, status 1.
avvia 0 0
attendiRiga "(server delle prenotazioni 127.0.0.1:"
server=$(sed -n 's/.*server \([0-9]*\): pronto sulla porta.*/\1/p' "$lavoro/uscita")
kill -KILL "$server"
attendiFine
[ "$stato" = 1 ] || fallisci "server killed: status $stato"
grep -q "^make web: il server è terminato (stato di uscita 137): fermo anche l'altro$" "$lavoro/uscita" ||
    fallisci "server killed: no line naming it"
nessunoRimasto "server killed"
web=
echo "make web: superato"
