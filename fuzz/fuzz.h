// What the fuzz targets share.
#pragma once

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "comune/protocollo.h"

// A target's own checking code, left out of the coverage that steers the fuzzer: its branches
// are not the code under test.
#define SENZA_COPERTURA __attribute__((no_sanitize("coverage")))

// A finding: says what is wrong and aborts, so that libFuzzer keeps the input that caused it.
[[noreturn]] inline void guasto(const char *cosa) {
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, cosa);
    abort();
}

// Whether the view `v` lies within the n bytes at `dati` (an empty view anywhere).
SENZA_COPERTURA inline bool dentro(std::string_view v, const char *dati, size_t n) {
    return v.empty() || (v.data() >= dati && v.data() + v.size() <= dati + n);
}

// The row record of a listing slot (DIM_SLOT bytes) read byte by byte by its rules: right after
// the first NUL, room for it in the slot, its tag, 1..MAX_FILE rows, no count above
// MAX_POSTI_FILA and zeros past the rows.
SENZA_COPERTURA inline bool recordFileAtteso(const char *slot, RecordFile *record) {
    size_t testo = 0;
    while (testo < DIM_SLOT && slot[testo] != '\0') testo++;
    if (testo == DIM_SLOT || DIM_SLOT - testo - 1 < sizeof *record) return false;
    const auto *r = reinterpret_cast<const unsigned char *>(slot + testo + 1);
    if (r[0] != 'F' || r[1] != 'I' || r[2] != 'L' || r[3] != 'E' || r[4] < 1 || r[4] > MAX_FILE) return false;
    for (size_t i = 0; i < MAX_FILE; i++)
        if (i < r[4] ? r[5 + i] > MAX_POSTI_FILA : r[5 + i] != 0) return false;
    memcpy(record, r, sizeof *record);
    return true;
}

// The run identity of a listing, read byte by byte from its first slot: the record right after
// a valid row record, when there is room for it and its tag; 0 otherwise.
SENZA_COPERTURA inline uint64_t corsaAttesa(const char *elenco) {
    RecordFile file;
    if (!recordFileAtteso(elenco, &file)) return 0;
    const size_t inizio = strnlen(elenco, DIM_SLOT) + 1 + sizeof file;
    if (DIM_SLOT - inizio < sizeof(RecordCorsa)) return 0;
    const char *r = elenco + inizio;
    if (r[0] != 'C' || r[1] != 'O' || r[2] != 'R' || r[3] != 'S') return 0;
    uint64_t identita;
    memcpy(&identita, r + 4, sizeof identita);  // the machine's own byte order, as it travels
    return identita;
}
