// Listings built from a fuzz input slot by slot, for the targets that read listings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "comune/protocollo.h"

// The input read byte by byte; past its end every byte is 0.
struct Lettore {
    const uint8_t *p;
    const uint8_t *fine;
    uint8_t byte() { return p < fine ? *p++ : 0; }
    uint32_t numero(int byteCount) {
        uint32_t v = 0;
        for (int i = 0; i < byteCount; i++) v = v << 8 | byte();
        return v;
    }
    std::string testo(size_t massimo) {
        std::string t;
        for (size_t l = byte() % (massimo + 1); l > 0 && p < fine; l--) t.push_back(static_cast<char>(*p++));
        return t;
    }
};

// One slot built from the input (DIM_SLOT bytes at `slot`): a description line made of fields or
// of raw bytes, with or without its NUL, padding, and after the NUL a row record (well formed from
// fields, raw, or another record's tag), and after a row record from fields sometimes a run record.
inline void costruisciSlot(Lettore *l, char *slot) {
    const uint8_t forma = l->byte();
    std::string riga;
    if ((forma & 3) != 3) {
        // A line of fields; in its name, bytes that would end it early become '?'.
        std::string nome = l->testo(70);
        for (char &c : nome)
            if (c == '\0') c = '?';
        const uint32_t codice = l->byte() % 12, liberi = l->numero(2), prezzo = l->numero(2),
                       fila = l->byte();
        riga = "Codice: " + std::to_string(codice) + ", " + nome +
               ", posti liberi: " + std::to_string(liberi) + ", prezzo: " + std::to_string(prezzo) +
               ", posti fila: " + std::to_string(fila) + "\n";
        if ((forma & 3) == 2) riga += l->testo(8);  // a tail of raw bytes
    } else {
        riga = l->testo(255);
    }
    const bool nul = (forma & 4) == 0;
    memset(slot, (forma & 128) ? '9' : (forma & 8) ? '#' : '\0', DIM_SLOT);  // the padding
    const size_t n = std::min(riga.size(), DIM_SLOT);
    memcpy(slot, riga.data(), n);
    if (!nul) {
        // No NUL anywhere in the slot.
        for (size_t i = 0; i < DIM_SLOT; i++)
            if (slot[i] == '\0') slot[i] = '#';
        return;
    }
    const size_t testo = strnlen(slot, n);  // raw bytes may hold a NUL already
    if (testo == DIM_SLOT) return;
    slot[testo] = '\0';
    char *dopo = slot + testo + 1;
    const size_t spazio = DIM_SLOT - testo - 1;
    char record[sizeof(RecordFile) + sizeof(RecordCorsa)] = {};
    size_t lunghezza = sizeof(RecordFile);
    switch ((forma >> 4) & 3) {
        case 0:
            return;  // padding only
        case 1: {
            // A row record from fields: a row count and that many counts, sometimes one too many;
            // the same byte's high part puts a run record after it (run 1, 2 or 3, or 0).
            memcpy(record, ETICHETTA_FILE, sizeof ETICHETTA_FILE);
            const uint8_t b = l->byte(), numFile = b % (MAX_FILE + 2), corsa = b / (MAX_FILE + 2);
            record[4] = static_cast<char>(numFile);
            for (size_t i = 0; i < numFile && i < MAX_FILE; i++)
                record[5 + i] = static_cast<char>(l->byte() % 42);
            if ((forma & 64) && numFile < MAX_FILE) record[5 + numFile] = 1;
            if (corsa > 0) {
                const uint64_t identita = corsa % 4;
                memcpy(record + sizeof(RecordFile), ETICHETTA_CORSA, sizeof ETICHETTA_CORSA);
                memcpy(record + sizeof(RecordFile) + sizeof ETICHETTA_CORSA, &identita, sizeof identita);
                lunghezza += sizeof(RecordCorsa);
            }
            break;
        }
        case 2:
            for (size_t i = 0; i < sizeof(RecordFile); i++) record[i] = static_cast<char>(l->byte());
            break;
        case 3:
            memcpy(record, ETICHETTA_POSTI, sizeof ETICHETTA_POSTI);
            for (size_t i = 4; i < sizeof(RecordFile); i++) record[i] = static_cast<char>(l->byte() % 41);
            break;
    }
    memcpy(dopo, record, std::min(spazio, lunghezza));
}
