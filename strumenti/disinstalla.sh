#!/usr/bin/env bash
# make uninstall: removes from PREFIX exactly what make install put there, as the list kept in
# PREFIX says (files, then the folders install made, if they are empty), and tells what it removed.
# Usage: disinstalla.sh PREFIX   (DESTDIR in the environment as for make install)
set -uo pipefail
[ $# -eq 1 ] || { echo "uso: disinstalla.sh PREFIX" >&2; exit 2; }
prefisso=$(realpath -m -s "$1")
radice=${DESTDIR:-}
manifesto="$radice$prefisso/libexec/prenotazioniStadio/installati.txt"
if [ ! -f "$manifesto" ]; then
    echo "uninstall: nulla di installato in $prefisso"
    exit 0
fi

file=()
cartelle=()
while IFS= read -r riga || [ -n "$riga" ]; do
    case $riga in
        "file $prefisso/"*) file+=("${riga#file }") ;;
        "cartella "*) cartelle+=("${riga#cartella }") ;;
        "") ;;
        *) echo "uninstall: riga estranea nell'elenco, ignorata: $riga" ;;
    esac
done <"$manifesto"

stato=0
for f in "${file[@]}"; do
    if [ -e "$radice$f" ] || [ -L "$radice$f" ]; then
        if rm -f -- "$radice$f"; then echo "rimosso $radice$f"; else stato=1; fi
    fi
done
# Deepest first; a folder that still holds something not installed here stays.
while IFS= read -r c; do
    [ -n "$c" ] && [ -d "$radice$c" ] && rmdir -- "$radice$c" 2>/dev/null && echo "rimossa la cartella $radice$c"
done < <(printf '%s\n' "${cartelle[@]}" | sort -r)
exit $stato
