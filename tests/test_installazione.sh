#!/usr/bin/env bash
# make install into two temporary prefixes: the programs in libexec, only stadio-* names in bin,
# each of them working; then make uninstall of one removes exactly what went into it, and the
# folders install made there, and leaves the other prefix whole.
# Usage: test_installazione.sh SOURCE_DIR BUILD_DIR CON_BOTTEGHINO(0|1)
set -euo pipefail
sorgenti=$1
costruzione=$2
conBotteghino=${3:-1}
lavoro=$(mktemp -d)
trap 'rm -rf "$lavoro"' EXIT
fallisci() { echo "FALLITO: $*"; exit 1; }
installa() { cmake --install "$costruzione" --prefix "$1" >/dev/null; }
disinstalla() { make --no-print-directory -C "$sorgenti" uninstall PREFIX="$1"; }
elenco() { (cd "$1" && find . \( -type f -o -type l \) | sort); }

# A does not exist yet (nor its parent): install makes both. B exists and already holds a file of
# its own in bin/.
A=$lavoro/nuova/a
B=$lavoro/b
mkdir -p "$B/bin"
echo estraneo >"$B/bin/estraneo"
installa "$A"
installa "$A"  # a second install into the same prefix
installa "$B"

cd "$A"
programmi="bin/stadio-client bin/stadio-drill bin/stadio-server bin/stadio-test"
[ "$conBotteghino" = 1 ] && programmi="bin/stadio-botteghino $programmi"
[ "$(ls bin/* | sort | tr '\n' ' ')" = "$programmi " ] || fallisci "bin/ holds: $(ls bin)"
for p in server client drill test sonde/test sonde/sondaFissa sonde/sondaCasuale; do
    [ -x "libexec/prenotazioniStadio/$p" ] || fallisci "libexec/prenotazioniStadio/$p missing"
done
# Each installed name runs its program.
bin/stadio-drill | cmp - "$sorgenti/tests/attesi/drill.txt" || fallisci "stadio-drill output"
[ "$(bin/stadio-client 2>&1 || true)" = "Devi specificare: <host> <numero-della-porta> <tipo-client (0,1 o 2)" ] ||
    fallisci "stadio-client usage line"
[ "$(bin/stadio-server 2>&1 || true)" = "<SERVER-ERR> Devi specificare <numero-della-porta>" ] ||
    fallisci "stadio-server usage line"
if [ "$conBotteghino" = 1 ]; then
    [ "$(bin/stadio-botteghino 2>&1 || true)" = "Devi specificare: <host> <porta-del-server> [<porta-web>] [--chiave <file>] [--evento <nome>] [--data <AAAA-MM-GG [HH:MM]>]" ] ||
        fallisci "stadio-botteghino usage line"
fi
# The launcher finds ./client from any working folder: a client that cannot connect still ends.
uscita=$(cd / && "$A/bin/stadio-test" 2 127.0.0.1 1 0 2>&1)
[ "$(grep -c 'durante la connect' <<<"$uscita")" = 2 ] || fallisci "stadio-test did not start ./client: $uscita"
[ "$(tail -1 <<<"$uscita")" = "test terminato" ] || fallisci "stadio-test: $uscita"
cd /

primaB=$(elenco "$B")
installatiA=$(elenco "$A" | wc -l)
# Uninstalling A names each file it removes and the folders install made, and leaves nothing of A.
uscita=$(disinstalla "$A")
[ "$(grep -c '^rimosso ' <<<"$uscita")" = "$installatiA" ] || fallisci "uninstall of A said: $uscita"
grep -qx "rimossa la cartella $lavoro/nuova" <<<"$uscita" || fallisci "uninstall of A said: $uscita"
[ ! -e "$lavoro/nuova" ] || fallisci "left after uninstall of A: $(find "$lavoro/nuova")"
# B is untouched.
[ "$(elenco "$B")" = "$primaB" ] || fallisci "uninstall of A changed B"
# A second uninstall finds nothing installed there.
uscita=$(disinstalla "$A")
[ "$uscita" = "uninstall: nulla di installato in $A" ] || fallisci "second uninstall of A said: $uscita"

# Uninstalling B leaves only what was there before the install: the folder and its own file.
disinstalla "$B" >/dev/null
[ "$(elenco "$B")" = "./bin/estraneo" ] || fallisci "left in B after uninstall: $(elenco "$B")"
[ ! -e "$B/libexec" ] || fallisci "libexec left in B"
echo "installazione e rimozione: superate"
