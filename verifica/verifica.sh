#!/usr/bin/env bash
# Exhaustive safety search of the booking model with SPIN: the faithful model on each
# configuration must hold every property, and every mutant must be caught.
# Usage: verifica/verifica.sh [WORKDIR]
set -uo pipefail
qui="$(cd "$(dirname "$0")" && pwd)"
lavoro="${1:-build/verifica}"
mkdir -p "$lavoro"
cd "$lavoro" || exit 1
command -v spin >/dev/null || { echo "verifica: spin non trovato (apt-get install spin)"; exit 1; }

# rows seats threads, then further switches
configurazioni=("2 3 2" "3 2 2" "2 4 2" "2 3 2 -DGIA_PRESI=1" "3 3 2 -DGIA_PRESI=2" "2 2 3 -DSENZA_ELENCO")
mutanti=(ORDINE_INVERTITO FILA_SENZA_LOCK CONTEGGIO_FUORI_LOCK RITORNO_PRIMA_DELLO_SBLOCCO ESITO_INIZIALE_PRENOTATO
    VERSIONE_PRIMA_DEL_LOCK VERSIONE_DIMENTICATA)
# The mutants run on a configuration small enough to be quick and large enough to show each fault.
# A row already part-booked lets two threads update the sector count at once.
perMutanti="-DFILE=2 -DPOSTI=2 -DTHREAD=2 -DGIA_PRESI=1"

errori=0

# Builds and runs the verifier for one set of -D switches; leaves its output in esito.txt.
esegui() {
    rm -f pan pan.* prenotazione.pml.trail
    spin -a "$@" "$qui/prenotazione.pml" >spin.txt 2>&1 || { cat spin.txt; return 2; }
    gcc -O1 -w -DSAFETY -DCOLLAPSE -DMEMLIM=4096 -o pan pan.c 2>gcc.txt || { cat gcc.txt; return 2; }
    ./pan -m1000000 >esito.txt 2>&1
    return 0
}

campo() { sed -n "$1" esito.txt | head -1; }

for c in "${configurazioni[@]}"; do
    read -r f p t altro <<<"$c"
    # shellcheck disable=SC2086
    if ! esegui -DFILE="$f" -DPOSTI="$p" -DTHREAD="$t" ${altro:-}; then errori=$((errori + 1)); continue; fi
    stati=$(campo 's/^ *\([0-9.e+]*\) states, stored.*/\1/p')
    profondita=$(campo 's/.*depth reached \([0-9]*\).*/\1/p')
    tempo=$(campo 's/^pan: elapsed time \([0-9.e+]*\) seconds.*/\1/p')
    nerrori=$(campo 's/.*errors: \([0-9]*\).*/\1/p')
    if [ "$nerrori" = "0" ] && ! grep -q 'max search depth too small' esito.txt; then
        echo "configurazione $f file x $p posti, $t thread${altro:+ $altro}: stati $stati, profondità $profondita, tempo ${tempo:-0} s, errori 0"
    else
        echo "configurazione $f file x $p posti, $t thread${altro:+ $altro}: ERRORE nel modello fedele"
        grep -E '^pan:|errors:|depth too small' esito.txt
        errori=$((errori + 1))
    fi
done

for m in "${mutanti[@]}"; do
    # shellcheck disable=SC2086
    if ! esegui $perMutanti -D"$m"; then errori=$((errori + 1)); continue; fi
    profondita=$(campo 's/^pan:1: .*(at depth \([0-9]*\)).*/\1/p')
    motivo=$(campo 's/^pan:1: \(.*\) (at depth.*/\1/p')
    if [ -n "$profondita" ]; then
        echo "mutante $m: rilevato (profondità $profondita) - $motivo"
    else
        echo "mutante $m: NON rilevato"
        errori=$((errori + 1))
    fi
done

if [ "$errori" -eq 0 ]; then
    echo "verifica: ${#configurazioni[@]} configurazioni senza errori, ${#mutanti[@]} mutanti rilevati"
else
    echo "verifica: $errori esiti sbagliati"
fi
exit $((errori > 0))
