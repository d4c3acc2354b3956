#!/usr/bin/env bash
# Exhaustive safety search with SPIN of the booking model and of the log's model: the faithful
# model on each configuration must hold every property, and every mutant must be caught.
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
    VERSIONE_PRIMA_DEL_LOCK VERSIONE_DIMENTICATA FILE_FUORI_LOCK)
# The mutants run on a configuration small enough to be quick and large enough to show each fault.
# A row already part-booked lets two threads update the sector count at once.
perMutanti="-DFILE=2 -DPOSTI=2 -DTHREAD=2 -DGIA_PRESI=1"

# Every check runs in a folder of its own, as many at once as there are cores; their lines are
# printed in the order the checks are listed.
paralleli=${VERIFICA_JOBS:-$(nproc 2>/dev/null || echo 2)}
controlli=0
configurazioniViste=0
mutantiVisti=0

# Runs one check ("controllaConfigurazione ..." or "controllaMutante ...") in the background.
lancia() {
    controlli=$((controlli + 1))
    local cartella
    cartella=$(printf 'controllo%03d' "$controlli")
    mkdir -p "$cartella"
    (
        cd "$cartella" || exit 2
        "$@"
    ) >"$cartella.txt" 2>&1 &
    while [ "$(jobs -rp | wc -l)" -ge "$paralleli" ]; do wait -n; done
}

# Builds and runs the verifier of model $1 (a file here) for the -D switches that follow; leaves
# its output in esito.txt.
esegui() {
    local modello=$1
    shift
    rm -f pan pan.* ./*.trail
    spin -a "$@" "$qui/$modello" >spin.txt 2>&1 || { cat spin.txt; return 2; }
    gcc -O1 -w -DSAFETY -DCOLLAPSE -DMEMLIM=4096 -o pan pan.c 2>gcc.txt || { cat gcc.txt; return 2; }
    ./pan -m1000000 >esito.txt 2>&1
    return 0
}

campo() { sed -n "$1" esito.txt | head -1; }

# The faithful model $1, described as $2, with the switches that follow: no error allowed.
controllaConfigurazione() {
    local modello=$1 descrizione=$2
    shift 2
    if ! esegui "$modello" "$@"; then return 1; fi
    local stati profondita tempo nerrori
    stati=$(campo 's/^ *\([0-9.e+]*\) states, stored.*/\1/p')
    profondita=$(campo 's/.*depth reached \([0-9]*\).*/\1/p')
    tempo=$(campo 's/^pan: elapsed time \([0-9.e+]*\) seconds.*/\1/p')
    nerrori=$(campo 's/.*errors: \([0-9]*\).*/\1/p')
    if [ "$nerrori" = "0" ] && ! grep -q 'max search depth too small' esito.txt; then
        echo "configurazione $descrizione: stati $stati, profondità $profondita, tempo ${tempo:-0} s, errori 0"
    else
        echo "configurazione $descrizione: ERRORE nel modello fedele"
        grep -E '^pan:|errors:|depth too small' esito.txt
        return 1
    fi
}

# Mutant $2 of model $1, with the switches that follow: it must be caught.
controllaMutante() {
    local modello=$1 mutante=$2
    shift 2
    if ! esegui "$modello" "$@" -D"$mutante"; then return 1; fi
    local profondita motivo
    profondita=$(campo 's/^pan:1: .*(at depth \([0-9]*\)).*/\1/p')
    motivo=$(campo 's/^pan:1: \(.*\) (at depth.*/\1/p')
    if [ -n "$profondita" ]; then
        echo "mutante $mutante: rilevato (profondità $profondita) - $motivo"
    else
        echo "mutante $mutante: NON rilevato"
        return 1
    fi
}

for c in "${configurazioni[@]}"; do
    read -r f p t altro <<<"$c"
    # shellcheck disable=SC2086
    configurazioniViste=$((configurazioniViste + 1))
    lancia controllaConfigurazione prenotazione.pml "$f file x $p posti, $t thread${altro:+ $altro}" \
        -DFILE="$f" -DPOSTI="$p" -DTHREAD="$t" ${altro:-}
done

for m in "${mutanti[@]}"; do
    # shellcheck disable=SC2086
    mutantiVisti=$((mutantiVisti + 1))
    lancia controllaMutante prenotazione.pml "$m" $perMutanti
done

# The log's protocol: producers, requests each (a line each), slots of the ring, then further
# switches (FERMATE: stalls of the reader, 0 for none, 1 by default; FERMO_PER_SEMPRE: the last
# one never ends; ARRESTO: a signal at any moment, instead of the exit's end once every thread is
# done).
configurazioniRegistro=("2 2 2 -DFERMATE=0" "2 2 2" "3 1 2" "2 3 2" "2 2 2 -DARRESTO" "3 1 1 -DARRESTO"
    "2 2 3 -DFERMATE=2 -DARRESTO" "2 2 1 -DFERMATE=2 -DARRESTO -DFERMO_PER_SEMPRE")
# Each mutant on a configuration small enough to be quick that shows its fault: a stall for a
# line out of order, a signal for the rest.
mutantiRegistro=("RISPOSTA_PRIMA_DELLA_SCRITTURA 2 2 2" "FUORI_ORDINE_DOPO_LO_STALLO 2 2 2"
    "CONTO_SBAGLIATO 2 2 2 -DARRESTO" "PRENOTAZIONE_DOPO_IL_SEGNALE 2 2 2 -DARRESTO"
    "RISPOSTA_DOPO_IL_CONTO 2 2 2 -DARRESTO")

for c in "${configurazioniRegistro[@]}"; do
    read -r p r a altro <<<"$c"
    righe=richieste
    [ "$r" = 1 ] && righe=richiesta
    # shellcheck disable=SC2086
    configurazioniViste=$((configurazioniViste + 1))
    lancia controllaConfigurazione registro.pml "registro $p produttori x $r $righe, anello di $a${altro:+ $altro}" \
        -DPRODUTTORI="$p" -DRIGHE="$r" -DANELLO="$a" ${altro:-}
done

for c in "${mutantiRegistro[@]}"; do
    read -r m p r a altro <<<"$c"
    # shellcheck disable=SC2086
    mutantiVisti=$((mutantiVisti + 1))
    lancia controllaMutante registro.pml "$m" -DPRODUTTORI="$p" -DRIGHE="$r" -DANELLO="$a" ${altro:-}
done

wait
# A check that went wrong says so in its own lines (ERRORE, NON rilevato, or what spin or gcc
# printed); anything but one line of success counts as an error.
errori=0
for ((i = 1; i <= controlli; i++)); do
    esito=$(printf 'controllo%03d.txt' "$i")
    cat "$esito"
    grep -qE '^(configurazione .*errori 0|mutante .*: rilevato )' "$esito" || errori=$((errori + 1))
done

if [ "$errori" -eq 0 ]; then
    echo "verifica: $configurazioniViste configurazioni senza errori, $mutantiVisti mutanti rilevati"
else
    echo "verifica: $errori esiti sbagliati"
fi
exit $((errori > 0))
