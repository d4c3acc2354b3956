// The box office's side of the booking dialogue: a small pool of connections to a running server,
// the latest listing seen, bookings, and the JSON the web page and scripts read.
//
// Thread safety: every function may be called from any number of threads at once (the HTTP
// server's pool); the pool and the listing are guarded by locks of their own, never held during a
// transfer. One connection carries one booking at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comune/messaggi.h"
#include "comune/protocollo.h"

// One sector as the listing shows it, with its rows from the stadium's fixed table.
struct SettoreVisto {
    int codice;
    std::string nome;
    int postiLiberi;
    int prezzo;
    int postiFila;
    int file;
};

// A connection to the server that has read its first listing.
struct ConnessioneServer {
    int socket = -1;
    LettoreMessaggi lettore;
};

struct Sportello {
    std::string host;
    uint16_t porta = 0;

    std::mutex guardiaPool;
    std::vector<std::unique_ptr<ConnessioneServer>> libere;  // guarded by guardiaPool

    std::mutex guardiaElenco;
    std::string elenco;  // guarded by guardiaElenco: the latest listing (DIM_ELENCO bytes), or ""
    std::chrono::steady_clock::time_point quando;  // guarded by guardiaElenco
};

enum class EsitoSportello {
    prenotati,
    nonDisponibili,
    troppiPosti,
    settoreInesistente,
    irraggiungibile,  // no connection to the server could be made
    interrotto,       // the server closed or failed in the middle of the dialogue
};

struct Prenotata {
    EsitoSportello esito = EsitoSportello::irraggiungibile;
    std::string testo;                 // the server's reply text
    std::optional<RecordPosti> posti;  // on prenotati, the seats it got
    std::string errore;                // on irraggiungibile or interrotto, the system's reason
    std::string elenco;                // the listing that came with the reply: it shows this booking
};

// Books `numPosti` seats in the sector with code `codice` (both already checked: 1..9 and >= 1)
// over a pooled connection, opening one if none is idle. Never sends a request twice: a dialogue
// that breaks after the request went out is reported as interrotto.
Prenotata prenota(Sportello *s, int32_t codice, int32_t numPosti);

// The nine sectors as the server last showed them. The listing is at most a second old: when it is
// older, one short dialogue (connect, read the listing, close) fetches a fresh one. Bookings bring
// a fresh listing too; as they may arrive out of order, each sector keeps the lowest count they
// show (counts only fall while the server runs; a new connection's listing replaces them all, in
// case the server was restarted). Empty when the server cannot be reached; *errore then says why.
std::vector<SettoreVisto> settoriVisti(Sportello *s, std::string *errore);

// The sectors of a listing (DIM_ELENCO bytes); slots that do not parse are left out.
std::vector<SettoreVisto> settoriDellElenco(const std::string &elenco);

// ---- JSON ----

// `testo` as a JSON string, quotes included; control bytes escaped, other bytes as they are.
std::string stringaJson(const std::string &testo);

// {"settori": [...]} or the array alone.
std::string settoriJson(const std::vector<SettoreVisto> &settori);

// The checked fields of a booking request, or the Italian message for a 400.
struct RichiestaWeb {
    int32_t settore = 0;
    int32_t posti = 0;
    std::string errore;  // empty when the request is good
};

// Parses and checks a POST /api/prenotazioni body: a JSON object with integer "settore" in 1..9
// and integer "posti" in 1..2147483647, at most DIM_MASSIMA_CORPO bytes.
RichiestaWeb leggiRichiestaWeb(const std::string &corpo);

constexpr size_t DIM_MASSIMA_CORPO = 4096;
