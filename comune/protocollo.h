// The booking dialogue on the wire: message sizes and reply texts, shared by server, client and
// probes. There is no framing beyond these sizes and the fixed order of the messages:
//   server -> listing; then repeatedly client -> request, server -> reply + listing.
// Integers travel in the machine's own byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stadio/gestioneStadio.h"

constexpr size_t DIM_RICHIESTA = sizeof(Prenotazione);
constexpr size_t DIM_SLOT = 256;  // one description line and its NUL, then padding
constexpr size_t DIM_ELENCO = NUM_SETTORI * DIM_SLOT;
constexpr size_t DIM_RISPOSTA = 256;  // the longest reply, the booked one, always goes out whole

static_assert(DIM_RICHIESTA == 8);
static_assert(DIM_ELENCO == 2304);
static_assert(DIM_SLOT >= DIM_DESCRIZIONE);

constexpr char TESTO_SETTORE_INESISTENTE[] =
    "Hai specificato un settore inesistente. Devi scegliere un settore diverso\n";
constexpr char TESTO_TROPPI_POSTI[] =
    "*** IL SETTORE SCELTO NON HA tutti questi posti disponibili. Indicare meno posti o cambiare "
    "settore\n";
constexpr char FORMATO_PRENOTATI[] =
    "*** PRENOTATI %d posti nel settore %s.\nPremere 0 o un carattere alfanumerico per uscire.\n"
    "Altrimenti effettua una nuova scelta.\n";
constexpr char TESTO_NON_DISPONIBILI[] =
    "Posti non disponibili. Premere 0 o un carattere alfanumerico per uscire.\nAltrimenti effettua "
    "una nuova scelta.\n";

// The three fixed replies go out with their NUL; the booked one as the whole DIM_RISPOSTA buffer.
static_assert(sizeof TESTO_SETTORE_INESISTENTE == 75);
static_assert(sizeof TESTO_TROPPI_POSTI == 101);
static_assert(sizeof TESTO_NON_DISPONIBILI == 112);

// The four replies. Their numbers are the ones in the dialogue's send error line, "(0)" to "(3)".
enum class TipoRisposta : int {
    settoreInesistente = 0,
    troppiPosti = 1,
    prenotati = 2,
    nonDisponibili = 3,
};

// Bytes of each reply on the wire.
constexpr size_t dimensioneRisposta(TipoRisposta tipo) {
    switch (tipo) {
        case TipoRisposta::settoreInesistente:
            return sizeof TESTO_SETTORE_INESISTENTE;
        case TipoRisposta::troppiPosti:
            return sizeof TESTO_TROPPI_POSTI;
        case TipoRisposta::prenotati:
            return DIM_RISPOSTA;
        case TipoRisposta::nonDisponibili:
            return sizeof TESTO_NON_DISPONIBILI;
    }
    return 0;
}
static_assert(dimensioneRisposta(TipoRisposta::prenotati) == 256);

// After the booked reply's text and its NUL: which seats were booked. Readers that stop at the
// NUL (the client, the probes) never see it; the reply stays DIM_RISPOSTA bytes. Integers in the
// machine's own byte order, like the rest of the dialogue; row and seats as users count them.
struct RecordPosti {
    char etichetta[4];    // ETICHETTA_POSTI
    int32_t fila;         // 1 = the sector's first row
    int32_t primoPosto;   // 1 = the row's first seat
    int32_t ultimoPosto;  // primoPosto + seats booked - 1
    int32_t importo;      // seats booked x the sector's price
};
constexpr char ETICHETTA_POSTI[4] = {'P', 'O', 'S', 'T'};
static_assert(sizeof(RecordPosti) == 20);
// The longest booked text (a 63-character name, an 11-character number) with its NUL and the record.
static_assert(sizeof FORMATO_PRENOTATI - 4 + 11 + 63 + 1 + sizeof(RecordPosti) <= DIM_RISPOSTA);

// After each listing slot's description line and its NUL: the free seats of each row of the
// sector. Taken seats form an unbroken run from each row's first seat, so these counts are
// the whole seat map. Readers that stop at the NUL (the client) never see it.
constexpr size_t MAX_FILE = 50;        // rows of a sector, at most
constexpr size_t MAX_POSTI_FILA = 40;  // seats of a row, at most
struct RecordFile {
    char etichetta[4];                // ETICHETTA_FILE
    uint8_t numFile;                  // rows of the sector, 1..MAX_FILE
    uint8_t liberiPerFila[MAX_FILE];  // row 1 first; entries past numFile are 0
};
constexpr char ETICHETTA_FILE[4] = {'F', 'I', 'L', 'E'};
static_assert(sizeof(RecordFile) == 55);
static_assert(MAX_FILE == MASSIMO_FILE && MAX_POSTI_FILA == MASSIMO_POSTI_FILA);

// How a receiver tells the booked reply, which it must read on to DIM_RISPOSTA bytes.
constexpr std::string_view INIZIO_PRENOTATI = "*** PRENOTATI ";

// After the first slot's row record: the identity of the server's run, a random number made when
// the server starts. A box office tells by it that the server has restarted since a listing, and
// with it every booking made before. Readers that stop at the row record never see it.
struct RecordCorsa {
    char etichetta[4];      // ETICHETTA_CORSA
    uint8_t identita[8];    // the run's identity, in the machine's own byte order, never 0
};
constexpr char ETICHETTA_CORSA[4] = {'C', 'O', 'R', 'S'};
static_assert(sizeof(RecordCorsa) == 12);
// The longest description line (79 characters), its NUL, the row record and this one fit a slot.
static_assert(79 + 1 + sizeof(RecordFile) + sizeof(RecordCorsa) <= DIM_SLOT);
