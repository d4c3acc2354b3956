#!/usr/bin/env bash
# strumenti/dipendenze.sh run by someone other than root on a machine that lacks packages (here:
# no command at all is found on its PATH): it installs nothing, fails at once, and prints the one
# apt-get line that installs what is missing.
# Usage: test_dipendenze.sh SOURCE_DIR
set -uo pipefail
sorgenti=$1
lavoro=$(mktemp -d)
trap 'rm -rf "$lavoro"' EXIT
fallisci() { echo "FALLITO: $*"; exit 1; }
chmod 755 "$lavoro"
cp "$sorgenti/strumenti/dipendenze.sh" "$lavoro/"
chmod 755 "$lavoro/dipendenze.sh"

comeUtente=()
if [ "$EUID" -eq 0 ]; then
    command -v setpriv >/dev/null || { echo "setpriv non disponibile: salto"; exit 0; }
    comeUtente=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
"${comeUtente[@]}" /usr/bin/env PATH="$lavoro/nessuno" /bin/bash "$lavoro/dipendenze.sh" \
    >"$lavoro/uscita" 2>"$lavoro/errori" </dev/null
stato=$?
[ "$stato" = 1 ] || fallisci "status $stato"
[ ! -s "$lavoro/uscita" ] || fallisci "standard output: $(cat "$lavoro/uscita")"
[ "$(wc -l <"$lavoro/errori")" = 2 ] || fallisci "standard error: $(cat "$lavoro/errori")"
riga=$(tail -1 "$lavoro/errori")
[[ $riga == "apt-get install -y --no-install-recommends "* ]] || fallisci "the line to run: $riga"
# Every command it looks for is missing from that PATH, so each of their packages is named once.
for p in g++ cmake make pkg-config clang spin chromium nodejs npm; do
    [ "$(tr ' ' '\n' <<<"$riga" | grep -cx -- "$p")" = 1 ] || fallisci "$p not named once in: $riga"
done
echo "dipendenze senza root: superato"
