// The stadium held in memory: nine sectors of equal rows of numbered seats, and the rule that books
// a block of adjacent seats in one row.
//
// Thread safety: inizializzaStadio runs once, in one thread, before any other thread exists. After
// that, stampaDescrizioneSettore and prenotaPosti may be called from any number of threads at once.
//
// Locks: a sector's postiLiberi and its copy of the rows' counts (liberiPerFila) are guarded by its
// sector mutex (error-checking); a row's postiLiberi and the occupato flags of its seats by the row
// mutex (default type). Every other field is fixed
// after construction and read without a lock. Lock order: row, then sector. At most one row lock is
// held at a time, and no row lock is ever taken while a sector lock is held.
#pragma once

#include <cstdint>

#include "comune/annotazioni.h"

constexpr int NUM_SETTORI = 9;

// Rows of a sector and seats of a row, at most: each sector keeps one byte per row of free seats.
constexpr int32_t MASSIMO_FILE = 50;
constexpr int32_t MASSIMO_POSTI_FILA = 40;

// A booking request. On the wire and in the client `settore` is the sector code 1..9; prenotaPosti
// wants the sector index 0..8.
struct Prenotazione {
    int32_t settore;
    int32_t numPosti;
};
static_assert(sizeof(Prenotazione) == 8, "a request is 8 bytes on the wire");

struct Posto {
    int32_t numero;
    int32_t occupato;  // 0 free, anything else taken. Guarded by the row mutex (Fila::posti).
};

struct Fila {
    int32_t numero;
    int32_t postiLiberi GUARDED_BY(mutex);
    int32_t postiFila;
    Posto *posti PT_GUARDED_BY(mutex);  // the seats' occupato flags are the row's
    Mutex mutex;                        // default type
};

struct Settore {
    int32_t codice;  // sector index 0..8; users see codice + 1
    char nome[64];
    int32_t numeroFile;
    Fila *file;
    int32_t postiLiberi GUARDED_BY(mutex);
    int32_t prezzo;
    // PTHREAD_MUTEX_ERRORCHECK. Every listing takes it, from every dialogue thread, so it has a
    // cache line of its own, apart from the fields that never change.
    alignas(64) Mutex mutex;
    // Each row's postiLiberi as the booking rule last left it, row 0 first, 0 past numeroFile.
    // Written in the same critical section as the sector's postiLiberi, so under the lock they
    // always sum to it, and a reader needs no row lock to see the whole seat map.
    uint8_t liberiPerFila[MASSIMO_FILE] GUARDED_BY(mutex);
};

// Size of the buffer that stampaDescrizioneSettore writes into; the longest line is 79 characters.
constexpr int DIM_DESCRIZIONE = 256;

// The stadium's fixed table, by sector index: rows, seats per row, price. inizializzaStadio builds
// from it; a program that only shows the stadium (the box office) reads the rows from it.
struct RigaTabella {
    int32_t numeroFile;
    int32_t postiPerFila;
    int32_t prezzo;
};

inline constexpr RigaTabella tabellaSettori[NUM_SETTORI] = {
    {35, 30, 20},  {30, 30, 28}, {30, 30, 28}, {50, 40, 55}, {50, 35, 90},
    {20, 20, 200}, {35, 30, 20}, {30, 30, 28}, {30, 30, 28},
};

constexpr bool tabellaNeiLimiti() {
    for (const RigaTabella &r : tabellaSettori) {
        if (r.numeroFile < 1 || r.numeroFile > MASSIMO_FILE || r.postiPerFila < 1 ||
            r.postiPerFila > MASSIMO_POSTI_FILA)
            return false;
    }
    return true;
}
static_assert(tabellaNeiLimiti(), "every sector's rows fit the row counts it keeps");

extern Settore settori[NUM_SETTORI];
// The sectors' names, code 1 first: fixed like the table, so that a reader of a listing knows a
// sector's name even where the listing does not show it.
inline constexpr const char *nomiSettori[NUM_SETTORI] = {
    "Curva Sud",       "Distinti Sud", "Distinti Ovest", "Tribuna Tevere", "Tribuna Monte Mario",
    "Tribuna d'Onore", "Curva Nord",   "Distinti Est",   "Distinti Nord",
};

// Builds all nine sectors with every seat free and prints "<SERVER-INFO> Stadio Inizializzato".
// Call once per process, before any other function of this module. If memory for the rows and seats
// cannot be obtained it prints one line and ends the process with status 1.
void inizializzaStadio() NO_THREAD_SAFETY_ANALYSIS;

// Sets price and row count of the sector with index `settore` and builds its rows and seats.
// Called only by inizializzaStadio.
void creaFilePosti(int32_t settore, int32_t numeroFile, int32_t postiPerFila,
                   int32_t prezzo) NO_THREAD_SAFETY_ANALYSIS;

// Writes the sector's description line, ending in '\n', into `buffer` (DIM_DESCRIZIONE bytes),
// NUL-terminated, and right after the NUL the sector's row record (RecordFile, comune/protocollo.h).
// Free count and row counts are copied in one hold of the sector lock, which is the only lock taken.
void stampaDescrizioneSettore(char *buffer, Settore *settore) EXCLUDES(settore->mutex);

// The stadium's version: it grows after every change of a sector's free count, and is read with
// acquire order, so a listing built (under the sector locks) after reading version v shows every
// count as of v or later. A listing kept with its version needs rebuilding only when it differs.
uint64_t versioneStadio();

// Marks a change of the free counts made outside prenotaPosti (a test's reset of the stadium).
void notaCambioConteggi();

// Books `numPosti` adjacent free seats in the first row of sector index `settore` that holds them.
// Returns 1 booked, 0 no row holds the block, -1 the sector has fewer free seats than asked (or the
// request is out of range: `settore` outside 0..8, `numPosti` below 1). `idClient` names the caller
// in the refusal line. Takes row locks one at a time, and the sector lock alone or inside a row lock;
// returns holding no lock.
int prenotaPosti(const Prenotazione *richiesta, int32_t idClient);

// What a booking took: a row and a run of seats, by index (users count both from 1).
struct Assegnazione {
    int32_t fila;
    int32_t primoPosto;
    int32_t numPosti;
};

// prenotaPosti, telling on a result of 1 which row and seats it booked into *assegnazione (when
// not null). Same results, locks and log lines.
int prenotaPostiAssegnati(const Prenotazione *richiesta, int32_t idClient, Assegnazione *assegnazione);
