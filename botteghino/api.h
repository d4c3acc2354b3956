// The box office's HTTP API without an HTTP engine: who may ask (Host, Origin, Content-Type), the
// routes, the request body's validation and the JSON of every answer. The engine (botteghino.cpp)
// turns its requests into RichiestaHttp and sends back the RispostaHttp; tests and fuzz targets
// call the same functions in process.
//
// Thread safety: every function may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "botteghino/biglietto.h"
#include "botteghino/sportello.h"
#include "comune/annotazioni.h"

constexpr size_t DIM_MASSIMA_CORPO = 4096;  // the longest request body read

// A listing as a booking's reply brought it, read.
struct ElencoLetto {
    std::string elenco;                 // its DIM_ELENCO bytes
    std::vector<SettoreVisto> settori;  // what it shows
    std::string json;                   // [...]: `settori` in JSON
};

// A refusal's answer as written, and what it was written from.
struct RifiutoScritto {
    std::shared_ptr<const ElencoLetto> letto;
    EsitoSportello esito = EsitoSportello::irraggiungibile;
    int32_t settore = 0, posti = 0;
    std::string testo;  // the server's reply text
    std::shared_ptr<const std::string> corpo;
};

// The event the box office sells, as its command line names it; empty fields when it does not.
struct Evento {
    std::string nome;
    std::string data;    // "AAAA-MM-GG" or "AAAA-MM-GG HH:MM", as given
    std::string quando;  // the same in words: "sabato 9 gennaio 2027, ore 20:45"
};

struct Botteghino {
    Sportello sportello;
    std::atomic<int> portaWeb{0};  // the port of the box office's own address, for Host and Origin
    ChiaveBiglietti chiave{};      // signs the tickets; set before the first request, never shown
    Evento evento;                 // set before the first request

    Mutex guardiaJson = {PTHREAD_MUTEX_INITIALIZER};
    uint64_t versioneJson GUARDED_BY(guardiaJson) = UINT64_MAX;  // the version of `json`
    // {"settori": [...]} of the kept sectors.
    std::shared_ptr<const std::string> json GUARDED_BY(guardiaJson);
    // The listing of the latest booking's reply.
    std::shared_ptr<const ElencoLetto> letto GUARDED_BY(guardiaJson);
    RifiutoScritto rifiuto GUARDED_BY(guardiaJson);  // the latest refusal's answer
};

struct RichiestaHttp {
    std::string metodo, percorso, host, origine, tipoContenuto, corpo;
};

struct RispostaHttp {
    int stato;
    std::string tipo;  // Content-Type
    std::string corpo;
    std::vector<std::pair<std::string, std::string>> intestazioni;  // besides Content-Type
    // For the engine only (rispostaDelMotore, prenotataDelMotore): the body when it is a kept one,
    // never copied (`corpo` is then empty), and whether the common headers go with it (they are
    // then not in `intestazioni`). Every other function here returns them in corpo and intestazioni.
    std::shared_ptr<const std::string> condiviso = nullptr;
    bool comuni = false;
};

// The body of `r`, wherever it is.
std::string_view corpoDi(const RispostaHttp &r);

// The answer to `r`, asking the booking server when the request needs it (at most
// sportello.limite in all). GET /api/eventi gets the first event of the stream only.
RispostaHttp rispondiA(Botteghino *b, const RichiestaHttp &r);

// As rispondiA, with the exchange with the server ending by `scadenza`.
RispostaHttp rispondiEntro(Botteghino *b, const RichiestaHttp &r, Orologio::time_point scadenza);

// The answer to `r` when it needs no dialogue with the booking server (a refusal, a static file,
// bad input, a fresh listing), otherwise nothing. Never waits.
std::optional<RispostaHttp> rispostaImmediata(Botteghino *b, const RichiestaHttp &r);

struct RichiestaWeb;

// As rispostaImmediata for a request whose body is not read yet (r.corpo is not looked at): the
// answer its head alone decides; nothing for a booking, which its body decides.
std::optional<RispostaHttp> rispostaDallaTestata(Botteghino *b, const RichiestaHttp &r);

// As rispostaImmediata, for the HTTP engine: a kept body (a static file, the sectors' JSON, a
// refusal like the last) in `condiviso`, the common headers as `comuni`, nothing copied. When `r`
// is a booking left for the server, *web gets its checked fields.
std::optional<RispostaHttp> rispostaDelMotore(Botteghino *b, const RichiestaHttp &r, RichiestaWeb *web);

// As rispostaAllaPrenotazione, for the HTTP engine (as rispostaDelMotore).
RispostaHttp prenotataDelMotore(Botteghino *b, const RichiestaWeb &w, const Prenotata &p);

// The answer to a booking whose dialogue with the server ended with `p`, `w` its checked fields:
// what rispondiEntro answers to the same request.
RispostaHttp rispostaAllaPrenotazione(Botteghino *b, const RichiestaWeb &w, const Prenotata &p);

// A refusal of `r` by Host (421) or Origin (403), or nothing when it comes from the box office's
// own page or from no page at all.
std::optional<RispostaHttp> rifiutoDiProvenienza(const Botteghino *b, const RichiestaHttp &r);

// A request the front door refuses (`stato` 400, 413, 431, 501, ...; `motivo` why), as every
// refusal is written.
RispostaHttp rifiutoHttp(int stato, const std::string &motivo);

// The headers every answer carries: the page's CSP, nosniff, no caching.
const std::vector<std::pair<std::string, std::string>> &intestazioniComuni();

// {"settori": [...]} of the kept listing and its version, built once per version.
std::shared_ptr<const std::string> jsonSettori(Botteghino *b, uint64_t *versione)
    EXCLUDES(b->guardiaJson, b->sportello.guardiaElenco);

// {"errore": ..., "messaggio": ...} of a server that cannot be reached, `motivo` the reason.
std::string jsonIrraggiungibile(const std::string &motivo);

// {"settori": [...], "corsa": ..., "ripartenze": ...}: the sectors' JSON as GET /api/settori and
// every event carry it, with the booking server's run (16 hex digits, "" when it names none) and
// the restarts the box office has seen.
std::string settoriJson(const std::vector<SettoreVisto> &settori, const CorsaVista &corsa = {});

// The run identity as the JSON answers write it: 16 hex digits, "" for 0.
std::string corsaJson(uint64_t corsa);

// The box office's command line: HOST PORTA [PORTA_WEB] and, anywhere among them, the options
// --chiave FILE, --evento NOME and --data DATA (each also as --opzione=VALORE).
struct Argomenti {
    std::string host, porta, portaWeb;
    std::string chiave;  // the key's file, "" for a key made at start
    Evento evento;
};
constexpr char USO_BOTTEGHINO[] =
    "Devi specificare: <host> <porta-del-server> [<porta-web>] [--chiave <file>] [--evento <nome>] "
    "[--data <AAAA-MM-GG [HH:MM]>]";

// False with *errore when the command line is not that; the date is checked and put in words.
bool leggiArgomenti(int argc, const char *const *argv, Argomenti *a, std::string *errore);

// "AAAA-MM-GG" or "AAAA-MM-GG HH:MM" (or with a T) in words, or "" when it is no such date.
std::string dataInParole(std::string_view data);

// The checked fields of a booking request (both 0 when it is refused), or the reason for a 400.
struct RichiestaWeb {
    int32_t settore = 0;
    int32_t posti = 0;
    std::string errore;     // empty when the request is good; otherwise what is wrong, for scripts
    std::string messaggio;  // and in words for a buyer
};

// Checks a POST /api/prenotazioni body: strict JSON (RFC 8259, UTF-8), an object with no key
// twice, integer "settore" in 1..9 and integer "posti" in 1..2147483647, at most DIM_MASSIMA_CORPO
// bytes. Other members may hold any JSON value.
RichiestaWeb leggiRichiestaWeb(std::string_view corpo);
