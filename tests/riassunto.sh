#!/usr/bin/env bash
# What make test prints of a stage that failed, from its log: for each failed test of a CTest log
# (at most MASSIMO_PROVE of them) its own output, else the whole log, each cut to about
# MASSIMO_RIGHE lines: a line repeated more than three times (the same but for its numbers) is
# shown three times and then counted; past the limit, the first lines, the lines that name a
# failure (assertions, sanitizer reports and their first frames, errors), and the last lines.
# The log itself stays whole where it is.
# Usage: tests/riassunto.sh LOG
set -uo pipefail
log=$1
MASSIMO_RIGHE=${MASSIMO_RIGHE:-40}
MASSIMO_PROVE=${MASSIMO_PROVE:-5}

# A block of lines (standard input) cut as above.
condensa() {
    local blocco
    blocco=$(mktemp)
    cat >"$blocco"
    awk -v massimo="$MASSIMO_RIGHE" '
        function chiave(r) { gsub(/0x[0-9a-fA-F]+/, "X", r); gsub(/[0-9]+/, "N", r); return r }
        NR == FNR { conta[chiave($0)]++; next }
        {
            k = chiave($0); visti[k]++
            if (visti[k] > 3) next
            righe[++n] = $0
            if (visti[k] == 3 && conta[k] > 3) righe[++n] = "    [... e altre " conta[k] - 3 " righe come questa]"
        }
        END {
            if (n <= massimo) { for (i = 1; i <= n; i++) print righe[i]; exit }
            testa = 10; coda = 10; scelte = 0
            for (i = 1; i <= testa; i++) print righe[i]
            for (i = testa + 1; i <= n - coda && scelte < massimo - testa - coda - 1; i++)
                if (righe[i] ~ /Failure|Expected|Which is|Value of|Actual|[Ee]rror|ERROR|SUMMARY|FALLITO|fallit|[Aa]ssert|Abort|abort|[Tt]imeout|guasto|lasciato|#[0-3] /) {
                    print righe[i]; scelte++; stampata[i] = 1
                }
            omesse = 0
            for (i = testa + 1; i <= n - coda; i++) if (!stampata[i]) omesse++
            print "    [... " omesse " righe omesse]"
            for (i = n - coda + 1; i <= n; i++) print righe[i]
        }' "$blocco" "$blocco"
    rm -f "$blocco"
}

if grep -q '^The following tests FAILED:' "$log"; then
    # "  12 - Suite.Name (Failed)" after that line (a parameterized test's name is followed by its
    # "  # GetParam() = ..." before the status); each one's output follows its status line
    # ("NN/MM Test #12: Suite.Name ....***Failed") up to the next status or start line.
    mapfile -t fallite < <(sed -n '/^The following tests FAILED:/,$p' "$log" |
        sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*\([^)]*\)$/\1/p')
    echo "prove fallite: ${#fallite[@]}"
    for ((i = 0; i < ${#fallite[@]} && i < MASSIMO_PROVE; i++)); do
        nome=${fallite[i]}
        echo "---- $nome"
        awk -v nome="$nome" '
            $0 ~ /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { dentro = (index($0, " " nome " ") > 0); if (dentro) print; next }
            $0 ~ /^ *Start +[0-9]+: / || $0 ~ /^[0-9]+% tests passed/ { dentro = 0; next }
            dentro { print }' "$log" | condensa
    done
    if [ "${#fallite[@]}" -gt "$MASSIMO_PROVE" ]; then
        echo "---- e altre $((${#fallite[@]} - MASSIMO_PROVE)) prove fallite: $(printf '%s ' "${fallite[@]:MASSIMO_PROVE}")"
    fi
else
    condensa <"$log"
fi
echo "---- il log intero: $log"
