#!/usr/bin/env bash
# botteghini.sh [-n N] [-p PORTA_WEB] [-b CARTELLA_PROGRAMMI] [-l LAVORATORI] HOST PORTA
#
# N box offices (2 by default) against the booking server at HOST:PORTA, each on a port the system
# chooses, and nginx in front of them on 127.0.0.1:PORTA_WEB (8080), configured from
# botteghini.conf.in beside this script. Prints one line when nginx listens
# ("botteghini: http://127.0.0.1:PORTA_WEB/ (nginx davanti a N botteghini: porte ...)") and runs
# until it gets SIGINT or SIGTERM, or one of them ends: then it stops the others and exits (status
# 1 when one ended by itself). Everything lives in a temporary folder, removed at the end; nginx's
# errors are copied to standard error if it fails to start. NGINX names nginx (/usr/sbin/nginx).
set -uo pipefail

qui=$(cd "$(dirname "$0")" && pwd)
n=2
porta=8080
programmi="$qui/../build/bin"
lavoratori=$(nproc 2>/dev/null || echo 2)
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}

uso() {
    echo "uso: botteghini.sh [-n N] [-p PORTA_WEB] [-b CARTELLA_PROGRAMMI] [-l LAVORATORI] HOST PORTA" >&2
    exit 2
}
numero() { [[ "$1" =~ ^[0-9]+$ ]] && [ "${#1}" -le 6 ]; }
while getopts "n:p:b:l:" o; do
    case "$o" in
        n) n=$OPTARG ;;
        p) porta=$OPTARG ;;
        b) programmi=$OPTARG ;;
        l) lavoratori=$OPTARG ;;
        *) uso ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || uso
host=$1
portaServer=$2
numero "$n" && [ "$n" -ge 1 ] && [ "$n" -le 64 ] || { echo "botteghini: N va da 1 a 64, non $n" >&2; exit 2; }
numero "$porta" && [ "$porta" -ge 1 ] && [ "$porta" -le 65535 ] || { echo "botteghini: porta web $porta non valida" >&2; exit 2; }
numero "$lavoratori" && [ "$lavoratori" -ge 1 ] || { echo "botteghini: lavoratori $lavoratori non valido" >&2; exit 2; }
[ -x "$programmi/botteghino" ] || { echo "botteghini: $programmi/botteghino non c'è" >&2; exit 1; }
[ -x "$nginx" ] || { echo "botteghini: nginx non c'è ($nginx); apt-get install nginx-light" >&2; exit 1; }

cartella=$(mktemp -d /tmp/botteghini-XXXXXX) || exit 1
# As root nginx's workers run as nobody: they only connect, but they must reach the folder.
chmod 755 "$cartella"
figli=()
fine() {
    trap - EXIT INT TERM
    [ ${#figli[@]} -gt 0 ] && kill -TERM "${figli[@]}" 2>/dev/null
    wait
    rm -rf "$cartella"
}
trap fine EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Each child gets SIGTERM if this script dies, however it dies.
if command -v setpriv >/dev/null 2>&1; then
    conPadre=(setpriv --pdeathsig TERM --)
else
    conPadre=()
fi

# One key for all: a ticket issued by one box office is checked by whichever nginx picks.
(umask 077 && head -c 32 /dev/urandom >"$cartella/chiave") || { echo "botteghini: nessuna chiave per i biglietti" >&2; exit 1; }
porte=()
for ((k = 1; k <= n; k++)); do
    "${conPadre[@]}" "$programmi/botteghino" "$host" "$portaServer" 0 --chiave "$cartella/chiave" </dev/null \
        >"$cartella/botteghino$k.log" 2>&1 &
    figli+=($!)
done
for ((k = 1; k <= n; k++)); do
    p=""
    for ((t = 0; t < 200; t++)); do
        p=$(sed -n 's|^botteghino: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$cartella/botteghino$k.log" | head -n 1)
        [ -n "$p" ] && break
        kill -0 "${figli[k - 1]}" 2>/dev/null || break
        sleep 0.05
    done
    if [ -z "$p" ]; then
        echo "botteghini: il botteghino $k non si è avviato:" >&2
        cat "$cartella/botteghino$k.log" >&2
        exit 1
    fi
    porte+=("$p")
done

upstream="" spartizione="" mappa=""
for ((k = 1; k <= n; k++)); do
    upstream+="    upstream botteghino$k {"$'\n'"        server 127.0.0.1:${porte[k - 1]};"$'\n'
    upstream+="        keepalive 64;"$'\n'"    }"$'\n'
    if [ "$k" -lt "$n" ]; then
        quota=$((10000 / n))
        spartizione+="        $((quota / 100)).$(printf '%02d' $((quota % 100)))% botteghino$k;"$'\n'
    else
        spartizione+="        * botteghino$k;"$'\n'
    fi
    mappa+="        botteghino$k ${porte[k - 1]};"$'\n'
done
descrittori=$(ulimit -Hn)
[ "$descrittori" = unlimited ] && descrittori=1048576
connessioni=$((descrittori / 2 > 100000 ? 100000 : descrittori / 2))
testo=$(<"$qui/botteghini.conf.in")
testo=${testo//@UPSTREAM@/${upstream%$'\n'}}
testo=${testo//@SPARTIZIONE@/${spartizione%$'\n'}}
testo=${testo//@PORTE@/${mappa%$'\n'}}
testo=${testo//@PORTA@/$porta}
testo=${testo//@LAVORATORI@/$lavoratori}
testo=${testo//@DESCRITTORI@/$descrittori}
testo=${testo//@CONNESSIONI@/$connessioni}
testo=${testo//@CARTELLA@/$cartella}
printf '%s\n' "$testo" >"$cartella/nginx.conf"

ulimit -n "$descrittori" 2>/dev/null
"${conPadre[@]}" "$nginx" -p "$cartella" -c "$cartella/nginx.conf" -e "$cartella/errori.log" </dev/null \
    >"$cartella/nginx.log" 2>&1 &
figli+=($!)
pidNginx=$!
inAscolto=0
# nginx writes its pid file once it has bound its sockets: until then whatever answers on the port
# (another program holding it) is not nginx.
for ((t = 0; t < 200; t++)); do
    if [ -s "$cartella/nginx.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$porta") 2>/dev/null; then
        inAscolto=1
        break
    fi
    kill -0 "$pidNginx" 2>/dev/null || break
    sleep 0.05
done
if [ "$inAscolto" -eq 0 ]; then
    echo "botteghini: nginx non è in ascolto su 127.0.0.1:$porta:" >&2
    cat "$cartella/errori.log" "$cartella/nginx.log" >&2 2>/dev/null
    exit 1
fi
echo "botteghini: http://127.0.0.1:$porta/ (nginx davanti a $n botteghini: porte ${porte[*]})"

wait -n
echo "botteghini: un processo è finito da solo; fermo gli altri" >&2
for ((k = 1; k <= n; k++)); do
    kill -0 "${figli[k - 1]}" 2>/dev/null || { echo "botteghini: il botteghino $k è finito:" >&2; cat "$cartella/botteghino$k.log" >&2; }
done
kill -0 "$pidNginx" 2>/dev/null || cat "$cartella/errori.log" >&2 2>/dev/null
exit 1
