#!/usr/bin/env bash
# make test: runs each stage with its output kept in build-stadi/STAGE.log, prints one header line
# per stage, a short account of a stage that fails (each failed test's own output cut to about 40
# lines, tests/riassunto.sh; the log stays whole), and at the end one line per stage and the total.
# Usage: tests/stadi.sh STAGE...   (each STAGE a make target: test-plain, test-asan, ...)
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p build-stadi

totaleOk=0
totaleKo=0
riepilogo=()

# Passed and failed counts of a stage's log: ctest's closing line, libFuzzer's runs, the model's lines.
conta() {
    local log=$1 ok=0 ko=0
    local riga
    while IFS= read -r riga; do
        if [[ $riga =~ tests\ passed,\ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
            ko=$((ko + BASH_REMATCH[1]))
            ok=$((ok + BASH_REMATCH[2] - BASH_REMATCH[1]))
        elif [[ $riga =~ ^==\ fuzz.*\ superato ]] || [[ $riga =~ ^configurazione.*errori\ 0$ ]] ||
            [[ $riga =~ ^mutante.*:\ rilevato ]] || [[ $riga =~ ^prova\ browser.*:\ superata ]] ||
            [[ $riga =~ ^(compilazione|analisi|annotazioni).*:\ superata$ ]]; then
            ok=$((ok + 1))
        elif [[ $riga =~ ^==\ fuzz.*\ fallito ]] || [[ $riga =~ ^configurazione.*ERRORE ]] ||
            [[ $riga =~ ^mutante.*NON\ rilevato ]] || [[ $riga =~ ^prova\ browser.*:\ fallita ]] ||
            [[ $riga =~ ^(compilazione|analisi|annotazioni).*:\ fallita ]]; then
            ko=$((ko + 1))
        fi
    done <"$log"
    echo "$ok $ko"
}

for stadio in "$@"; do
    nome=${stadio#test-}
    log=build-stadi/$nome.log
    echo "== $nome"
    inizio=$(date +%s)
    make --no-print-directory "$stadio" >"$log" 2>&1
    stato=$?
    secondi=$(($(date +%s) - inizio))
    read -r ok ko < <(conta "$log")
    if [ "$stato" -ne 0 ] && [ "$ko" -eq 0 ]; then ko=1; fi  # a build or run that failed outright
    if [ "$stato" -ne 0 ]; then
        echo "-- $nome: fallito ($log):"
        tests/riassunto.sh "$log"
    fi
    riepilogo+=("$(printf '%-11s %5d passed, %d failed  (%d s)' "$nome" "$ok" "$ko" "$secondi")")
    totaleOk=$((totaleOk + ok))
    totaleKo=$((totaleKo + ko))
done

echo
for r in "${riepilogo[@]}"; do echo "$r"; done
echo "$totaleOk passed, $totaleKo failed"
[ "$totaleKo" -eq 0 ]
