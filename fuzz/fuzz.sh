#!/usr/bin/env bash
# Runs the fuzz targets built in build-fuzz (the list is build-fuzz/bersagliFuzz.txt), each over
# its stored corpus fuzz/corpus/TARGET with its dictionary fuzz/dizionari/TARGET.dict when there is
# one and its input size cap (below).
#
#   fuzz/fuzz.sh breve SECONDS   every stored input once, then SECONDS of fuzzing each, two targets
#                                at a time; the stored corpora stay as they are. One line a target:
#                                "== fuzz TARGET: superato" or "== fuzz TARGET: fallito".
#   fuzz/fuzz.sh lungo RUNS JOBS each target to RUNS executions in fork mode over JOBS processes,
#                                with libFuzzer's progress lines; then one table (target,
#                                executions, executions/s, edges, findings), and what is new merged
#                                into the stored corpora, minimized. Findings land in
#                                build-fuzz/reperti/TARGET/.
#   fuzz/fuzz.sh velocita SECONDS each target alone in one process for SECONDS over its stored
#                                corpus, one after the other; then one table of executions a
#                                second on one core and per second of processor time, and the
#                                share of the core the process got. Nothing is merged.
#
# FUZZ_BERSAGLI, when set, names the targets to run (space-separated) instead of all of them.
set -uo pipefail
cd "$(dirname "$0")/.."

BIN=build-fuzz/bin
LAVORO=build-fuzz/lavoro

# Input size caps: past these sizes no input reaches code that smaller ones do not. A sector sells
# out in well under 512 bytes of requests; the reader meets every kind of message, the records and
# every way of cutting the stream within two rounds (listing, reply, listing, reply); a request
# body stops being read at 4,096 bytes; a booking's answer reads two bytes of request, then at most
# a reply and a listing, and the framing a byte of receive size, then as much; the listings' merge
# meets every way a slot is kept or replaced within three listings (the target reads four); a
# typed word past 64 characters and a text past 256 bytes (the longest the client prints at once)
# reach nothing new; a connection's bytes need a head past 8,192 bytes to meet its refusal; a
# command line meets every option, fault and date, and an event name past 200 bytes, in 512 bytes.
massimo() {
    case $1 in
        fuzzDialogo) echo 512 ;;
        fuzzLettore) echo 6144 ;;
        fuzzNumeri) echo 64 ;;
        fuzzFormato) echo 2048 ;;
        fuzzRichiesta) echo 4200 ;;
        fuzzElenco) echo 4096 ;;
        fuzzHttp) echo 4400 ;;
        fuzzPrenotazione) echo 2562 ;;
        fuzzRisposta) echo 2600 ;;
        fuzzConserva) echo 1024 ;;
        fuzzParola) echo 512 ;;
        fuzzStampa) echo 512 ;;
        fuzzMotore) echo 9000 ;;
        fuzzArgomenti) echo 512 ;;
        *) echo 4096 ;;
    esac
}

opzioni() {
    local b=$1
    echo "-max_len=$(massimo "$b")"
    [ -f "fuzz/dizionari/$b.dict" ] && echo "-dict=fuzz/dizionari/$b.dict"
}

if [ ! -f build-fuzz/bersagliFuzz.txt ]; then
    echo "fuzz: build-fuzz/bersagliFuzz.txt manca: prima make fuzz-build" >&2
    exit 2
fi
IFS=';' read -r -a BERSAGLI < <(tr -d '\n' < build-fuzz/bersagliFuzz.txt)
if [ -n "${FUZZ_BERSAGLI:-}" ]; then
    read -r -a BERSAGLI <<<"$FUZZ_BERSAGLI"
    for b in "${BERSAGLI[@]}"; do
        [ -x "$BIN/$b" ] || { echo "fuzz: $b non costruito in $BIN" >&2; exit 2; }
    done
fi

# Replays the stored corpus, then fuzzes for $2 seconds into a scratch corpus; its output goes to
# build-fuzz/breve/TARGET.log, its verdict to the last line.
breve() {
    local b=$1 secondi=$2 log=build-fuzz/breve/$1.log esito=0
    rm -rf "${LAVORO:?}/$b" "build-fuzz/breve/$b.esito"
    mkdir -p "$LAVORO/$b" "fuzz/corpus/$b" build-fuzz/breve "build-fuzz/reperti/$b"
    {
        # shellcheck disable=SC2046
        "$BIN/$b" $(opzioni "$b") -runs=0 -artifact_prefix="build-fuzz/reperti/$b/" "fuzz/corpus/$b" || esito=1
        # shellcheck disable=SC2046
        [ $esito -eq 0 ] && { "$BIN/$b" $(opzioni "$b") -max_total_time="$secondi" -print_final_stats=1 \
            -artifact_prefix="build-fuzz/reperti/$b/" "$LAVORO/$b" "fuzz/corpus/$b" || esito=1; }
    } >"$log" 2>&1
    local inputs esecuzioni
    inputs=$(find "fuzz/corpus/$b" -type f | wc -l)
    esecuzioni=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo $esito >"build-fuzz/breve/$b.esito"
    if [ $esito -eq 0 ]; then
        echo "== fuzz $b: superato (${inputs} ingressi ripetuti, ${esecuzioni:-0} esecuzioni in ${secondi} s)"
    else
        grep -E '^(==[0-9]+==|SUMMARY|fuzz[A-Za-z]*:|artifact_prefix|Test unit written)' "$log" | head -20
        echo "== fuzz $b: fallito (il log: $log)"
    fi
}

# The last progress line of a fork-mode log: "#RUNS: cov: E ft: F corp: C exec/s N oom/timeout/crash: a/b/c ...".
riassunto() {
    local log=$1
    grep -E '^#[0-9]+: cov:' "$log" | tail -1 |
        sed -E 's/^#([0-9]+): cov: ([0-9]+) .*exec\/s:? ([0-9]+) oom\/timeout\/crash: ([0-9]+)\/([0-9]+)\/([0-9]+).*/\1 \3 \2 \4 \5 \6/'
}

lungo() {
    local esecuzioni=$1 lavori=$2 tabella=() totale=0
    mkdir -p build-fuzz/lungo
    for b in "${BERSAGLI[@]}"; do
        local log=build-fuzz/lungo/$b.log
        rm -rf "${LAVORO:?}/$b" "build-fuzz/reperti/$b"
        mkdir -p "$LAVORO/$b" "fuzz/corpus/$b" "build-fuzz/reperti/$b"
        echo "== $b: $esecuzioni esecuzioni su $lavori processi"
        local inizio=$SECONDS
        # shellcheck disable=SC2046
        "$BIN/$b" $(opzioni "$b") -fork="$lavori" -runs="$esecuzioni" -ignore_crashes=1 -ignore_timeouts=1 \
            -ignore_ooms=1 -artifact_prefix="build-fuzz/reperti/$b/" "$LAVORO/$b" "fuzz/corpus/$b" 2>&1 |
            tee "$log" | grep --line-buffered -E '^#[0-9]+: cov:|^INFO: (fuzzed|exiting)|^(==[0-9]+==|SUMMARY)'
        local secondi=$((SECONDS - inizio)) r e s c oom to cr
        read -r r s c oom to cr < <(riassunto "$log")
        e=$((${oom:-0} + ${to:-0} + ${cr:-0}))
        s=$((${r:-0} / (secondi > 0 ? secondi : 1)))  # over the whole run, all processes together
        totale=$((totale + e))
        tabella+=("$(printf '%-16s %12s %12s %7s %8s %8s' "$b" "${r:-0}" "${s:-0}" "${c:-0}" "$e" "$secondi")")
        # What is new joins the stored inputs, minimized together by the edges they reach (not by
        # hit counts, which would keep thousands of inputs). The regression inputs and the seeds
        # made by hand (seme-*: a choice the edges do not show, a code no mutation can sign) stay
        # under their names, and the merge's copies of them (named by their SHA-1) go.
        local unione=build-fuzz/unione/$b
        rm -rf "$unione"
        mkdir -p "$unione"
        # shellcheck disable=SC2046
        "$BIN/$b" $(opzioni "$b") -merge=1 -use_counters=0 "$unione" "fuzz/corpus/$b" "$LAVORO/$b" >"build-fuzz/lungo/$b.unione.log" 2>&1 &&
            find "fuzz/corpus/$b" -type f ! -name 'regressione-*' ! -name 'seme-*' -delete &&
            cp "$unione"/* "fuzz/corpus/$b/" &&
            find "fuzz/corpus/$b" -type f \( -name 'regressione-*' -o -name 'seme-*' \) -exec sha1sum {} + |
            while read -r firma _; do rm -f "fuzz/corpus/$b/$firma"; done
    done
    echo
    printf '%-16s %12s %12s %7s %8s %8s\n' bersaglio esecuzioni "esecuzioni/s" archi reperti secondi
    for riga in "${tabella[@]}"; do echo "$riga"; done
    [ "$totale" -eq 0 ]
}

# Each target alone for $1 seconds in one process over a copy of its stored corpus (its loading
# included, as libFuzzer counts them): executions a second of the run's time, and a second of the
# processor time it got (user and system), which a loaded machine changes far less.
velocita() {
    local secondi=$1 tabella=()
    mkdir -p build-fuzz/velocita
    for b in "${BERSAGLI[@]}"; do
        local log=build-fuzz/velocita/$b.log copia=build-fuzz/velocita/$b.corpus tempi=build-fuzz/velocita/$b.tempi
        rm -rf "$copia" && mkdir -p "$copia" && cp -r "fuzz/corpus/$b/." "$copia/"
        # shellcheck disable=SC2046
        /usr/bin/time -f '%e %U %S' -o "$tempi" "$BIN/$b" $(opzioni "$b") -max_total_time="$secondi" \
            -print_final_stats=1 -artifact_prefix="build-fuzz/velocita/$b-" "$copia" >"$log" 2>&1
        local esecuzioni reale utente sistema
        esecuzioni=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        read -r reale utente sistema <"$tempi"
        local alSecondo perCpu
        alSecondo=$(awk -v e="${esecuzioni:-0}" -v t="$reale" 'BEGIN { printf "%d", (t > 0 ? e / t : 0) }')
        perCpu=$(awk -v e="${esecuzioni:-0}" -v u="$utente" -v s="$sistema" 'BEGIN { printf "%d", (u + s > 0 ? e / (u + s) : 0) }')
        tabella+=("$(printf '%-16s %12s %12s %14s %6s' "$b" "${esecuzioni:-0}" "$alSecondo" "$perCpu" "$(awk -v r="$reale" -v u="$utente" -v s="$sistema" 'BEGIN { printf "%.0f %%", 100 * (u + s) / r }')")")
        echo "== $b: $alSecondo esecuzioni/s, $perCpu per secondo di processore"
    done
    echo
    printf '%-16s %12s %12s %14s %6s\n' bersaglio esecuzioni "esecuzioni/s" "per s di cpu" cpu
    for riga in "${tabella[@]}"; do echo "$riga"; done
}

case ${1:-} in
    breve)
        secondi=${2:-5}
        mkdir -p build-fuzz/breve
        rm -f build-fuzz/breve/*.esito
        # Two targets at a time; each prints its own verdict line when it ends.
        for ((i = 0; i < ${#BERSAGLI[@]}; i += 2)); do
            breve "${BERSAGLI[i]}" "$secondi" &
            if ((i + 1 < ${#BERSAGLI[@]})); then breve "${BERSAGLI[i + 1]}" "$secondi" & fi
            wait
        done
        ! grep -qx 1 build-fuzz/breve/*.esito
        ;;
    lungo)
        lungo "${2:-10000000}" "${3:-$(nproc)}"
        ;;
    velocita)
        velocita "${2:-60}"
        ;;
    *)
        echo "uso: fuzz/fuzz.sh breve SECONDI | lungo ESECUZIONI PROCESSI | velocita SECONDI" >&2
        exit 2
        ;;
esac
