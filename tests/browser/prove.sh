#!/usr/bin/env bash
# The browser tests at both sizes at once, each in a Chromium, a server and a box office of its own:
# most of a size's minute is spent waiting on the page, so two of them take little longer than one.
# Prints the desktop run's lines, then the phone's; fails if either fails.
# Usage: tests/browser/prove.sh PROGRAMS_DIR SCREENSHOT.png
set -uo pipefail
cd "$(dirname "$0")"
cartella=$1
schermata=$2
telefono=$(mktemp)
trap 'rm -f "$telefono"' EXIT
node botteghino.test.mjs "$cartella" "$schermata" telefono >"$telefono" 2>&1 &
pid=$!
node botteghino.test.mjs "$cartella" "$schermata" desktop
desktop=$?
wait "$pid"
esito=$?
cat "$telefono"
[ "$desktop" -eq 0 ] && [ "$esito" -eq 0 ]
