#!/usr/bin/env bash
# make web: the booking server on PORTA and the box office on PORTA_WEB, together, each one's lines
# on this terminal as they come. The box office starts only once the server is listening, on the
# port the server's ready line names (so PORTA 0 works too). When either fails to start (a port
# taken, a program missing) both are stopped and the status is 1, with the reason; when either
# ends later by itself the other is stopped too, status 1. Ctrl-C or SIGTERM stops both, status 0.
# Usage: strumenti/web.sh CARTELLA_PROGRAMMI PORTA PORTA_WEB
set -u
[ $# -eq 3 ] || { echo "uso: web.sh CARTELLA_PROGRAMMI PORTA PORTA_WEB" >&2; exit 2; }
bin=$1 porta=$2 portaWeb=$3
lavoro=$(mktemp -d)
processi=()  # every program started, from the moment it is: a Ctrl-C may come at any time

ferma() {
    local p
    for p in "${processi[@]}"; do kill -TERM "$p" 2>/dev/null; done
    for p in "${processi[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$lavoro"
}
trap 'trap - INT TERM; ferma; exit 0' INT TERM

# Starts "$@" with its standard output on a FIFO, copies its lines here until one matches $1 (a
# pattern), then leaves the rest to a cat of its own. Sets avviato to its pid, riga to the line
# that matched, ultima to the last line it wrote; false when it ended before such a line.
avvia() {
    local attesa=$1 nome=$2
    shift 2
    mkfifo "$lavoro/$nome"
    "$@" >"$lavoro/$nome" &
    avviato=$!
    processi+=("$avviato")
    exec 3<"$lavoro/$nome"
    riga='' ultima=''
    while IFS= read -r riga <&3; do
        printf '%s\n' "$riga"
        ultima=$riga
        # shellcheck disable=SC2053
        if [[ $riga == $attesa ]]; then
            cat <&3 &
            exec 3<&-
            return 0
        fi
    done
    exec 3<&-
    return 1
}

# What ended a program that did not start: its last line, or its exit status.
perche() {
    local pid=$1 ultima=$2 stato
    wait "$pid"
    stato=$?
    echo "${ultima:-stato di uscita $stato}"
}

if ! avvia '*pronto sulla porta *' server "$bin/server" "$porta"; then
    motivo=$(perche "$avviato" "$ultima")
    # The server's bind line names no reason: a listener already there is the usual one.
    if [ "$porta" != 0 ] && (exec 4<>"/dev/tcp/127.0.0.1/$porta") 2>/dev/null; then
        motivo="$motivo: la porta $porta è già in uso"
    fi
    echo "make web: il server non è partito sulla porta $porta ($motivo): nulla è avviato"
    rm -rf "$lavoro"
    exit 1
fi
server=$avviato
portaServer=${riga##*pronto sulla porta }

if ! avvia 'botteghino: http://*' botteghino "$bin/botteghino" 127.0.0.1 "$portaServer" "$portaWeb"; then
    motivo=$(perche "$avviato" "$ultima")
    echo "make web: il botteghino non è partito sulla porta $portaWeb ($motivo): fermo anche il server"
    trap - INT TERM
    ferma
    exit 1
fi
botteghino=$avviato

# Both run: the first to end by itself stops the other.
wait -n "$server" "$botteghino"
stato=$?
if kill -0 "$server" 2>/dev/null; then finito=botteghino; else finito=server; fi
trap - INT TERM
echo "make web: il $finito è terminato (stato di uscita $stato): fermo anche l'altro"
ferma
exit 1
