#!/usr/bin/env bash
# make install into a temporary prefix: the programs in libexec, only stadio-* names in bin, each
# of them working; then make uninstall removes every file it put there.
# Usage: test_installazione.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
sorgenti=$1
costruzione=$2
prefisso=$(mktemp -d)
trap 'rm -rf "$prefisso"' EXIT
fallisci() { echo "FALLITO: $*"; exit 1; }

cmake --install "$costruzione" --prefix "$prefisso" >/dev/null
cd "$prefisso"
atteso="bin/stadio-botteghino bin/stadio-client bin/stadio-drill bin/stadio-server bin/stadio-test"
[ "$(ls bin/* | sort | tr '\n' ' ')" = "$atteso " ] || fallisci "bin/ holds: $(ls bin)"
for p in server client drill test botteghino sonde/test sonde/sondaFissa sonde/sondaCasuale; do
    [ -x "libexec/prenotazioniStadio/$p" ] || fallisci "libexec/prenotazioniStadio/$p missing"
done
# Each installed name runs its program.
bin/stadio-drill | cmp - "$sorgenti/tests/attesi/drill.txt" || fallisci "stadio-drill output"
[ "$(bin/stadio-client 2>&1 || true)" = "Devi specificare: <host> <numero-della-porta> <tipo-client (0,1 o 2)" ] ||
    fallisci "stadio-client usage line"
[ "$(bin/stadio-server 2>&1 || true)" = "<SERVER-ERR> Devi specificare <numero-della-porta>" ] ||
    fallisci "stadio-server usage line"
[ "$(bin/stadio-botteghino 2>&1 || true)" = "Devi specificare: <host> <porta-del-server> [<porta-web>]" ] ||
    fallisci "stadio-botteghino usage line"
# The launcher finds ./client from any working folder: a client that cannot connect still ends.
uscita=$(cd / && "$prefisso/bin/stadio-test" 2 127.0.0.1 1 0 2>&1)
[ "$(grep -c 'durante la connect' <<<"$uscita")" = 2 ] || fallisci "stadio-test did not start ./client: $uscita"
[ "$(tail -1 <<<"$uscita")" = "test terminato" ] || fallisci "stadio-test: $uscita"

make --no-print-directory -C "$sorgenti" uninstall PREFIX="$prefisso" BUILD="$costruzione" >/dev/null
resto=$(find "$prefisso" -type f -o -type l)
[ -z "$resto" ] || fallisci "left after uninstall: $resto"
echo "installazione e rimozione: superate"
