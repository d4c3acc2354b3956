// The box office's side of the booking dialogue: a small pool of connections to a running server,
// the latest listing seen, bookings, and the listing reader. Every exchange with the server has a
// deadline: connect, send and receive wait in poll() for the time left, never longer.
//
// Thread safety: every function may be called from any number of threads at once; the pool and
// the listing are guarded by locks of their own, never held during a transfer. One connection
// carries one booking at a time. Lock order: guardiaElenco is never held while taking guardiaPool.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comune/annotazioni.h"
#include "comune/protocollo.h"

using Orologio = std::chrono::steady_clock;

// One sector as the listing shows it, with its rows from the stadium's fixed table.
struct SettoreVisto {
    int codice = 0;
    std::string nome;
    int postiLiberi = 0;
    int prezzo = 0;
    int postiFila = 0;
    int file = 0;
    std::vector<int> liberiPerFila;  // row 1 first; empty when the slot carries no valid row record
    bool operator==(const SettoreVisto &) const = default;
};

// The sectors of a listing (at most DIM_ELENCO bytes are read, slot by slot, each within its
// DIM_SLOT bytes); slots without a NUL or whose line does not parse are left out.
std::vector<SettoreVisto> settoriDellElenco(std::string_view elenco);

// How old the kept listing may be before a reader asks the server again: at most four listing
// dialogues a second, whatever the number of readers.
constexpr auto ETA_MASSIMA_ELENCO = std::chrono::milliseconds(250);

struct Sportello {
    sockaddr_in indirizzo{};                 // the booking server, set by preparaSportello
    std::chrono::milliseconds limite{2000};  // the longest any exchange may take
    std::function<void()> alCambio;          // called, with no lock held, when the sectors change
    // Called, with no lock held, once when a connection to the server fails after it was reachable
    // (or at the first try), with the reason, and once when a new one reads its listing again: one
    // call per episode however many requests and connections meet it.
    std::function<void(bool raggiungibile, const std::string &motivo)> allaRaggiungibilita;
    std::atomic<int> raggiungibile{0};  // 1 reachable, -1 not, 0 not tried yet

    Mutex guardiaPool = {PTHREAD_MUTEX_INITIALIZER};
    std::vector<int> libere GUARDED_BY(guardiaPool);  // idle connections that have read their listing

    Mutex guardiaElenco = {PTHREAD_MUTEX_INITIALIZER};
    Condizione elencoArrivato = {PTHREAD_COND_INITIALIZER};  // a refresh ended (giri moved on)
    // The latest listing (DIM_ELENCO bytes), or "".
    std::string elenco GUARDED_BY(guardiaElenco);
    std::vector<SettoreVisto> settori GUARDED_BY(guardiaElenco);  // what `elenco` shows
    uint64_t versione GUARDED_BY(guardiaElenco) = 0;  // moves on each time `settori` changes
    // `versione`, written with guardiaElenco held, for a glance without it.
    std::atomic<uint64_t> versioneLibera{0};
    Orologio::time_point quando GUARDED_BY(guardiaElenco);  // when `elenco` was last known fresh
    bool inAggiornamento GUARDED_BY(guardiaElenco) = false;  // a refresh dialogue is under way
    uint64_t giri GUARDED_BY(guardiaElenco) = 0;  // refreshes ended
    Orologio::time_point ultimoTentativo GUARDED_BY(guardiaElenco);  // start of the last refresh
    std::string ultimoErrore GUARDED_BY(guardiaElenco);  // why the last refresh failed, "" when it did not
    // Refresh dialogues started, for tests and figures.
    uint64_t dialoghiElenco GUARDED_BY(guardiaElenco) = 0;
    // Connections open that have read their first listing.
    int connessioniVive GUARDED_BY(guardiaElenco) = 0;
    // The next new connection's listing is taken whole.
    bool forseRiavviato GUARDED_BY(guardiaElenco) = false;
    // The run of the server that `elenco` comes from, 0: unnamed; and the runs seen before it,
    // oldest first.
    uint64_t corsa GUARDED_BY(guardiaElenco) = 0;
    std::vector<uint64_t> corsePrecedenti GUARDED_BY(guardiaElenco);
};

// The booking server's run as the listings show it. A listing that names another run than the
// kept one, and none seen before, means the server restarted: its bookings are gone.
struct CorsaVista {
    uint64_t corsa = 0;                 // 0 before the first listing, or from a server that names none
    std::vector<uint64_t> precedenti;   // the earlier runs, oldest first: one for each restart seen
};
CorsaVista corsaVista(Sportello *s) EXCLUDES(s->guardiaElenco);

// Looks the server up (once: later exchanges never wait on a name lookup). False with *errore.
bool preparaSportello(Sportello *s, const char *host, uint16_t porta, std::string *errore);

// Closes every idle connection.
void chiudiSportello(Sportello *s) EXCLUDES(s->guardiaPool, s->guardiaElenco);

enum class EsitoSportello {
    prenotati,
    nonDisponibili,
    troppiPosti,
    settoreInesistente,
    irraggiungibile,  // the request was not sent: nothing was booked
    interrotto,       // after the request went out the server closed or sent none of the four replies
    scaduto,          // after the request went out no whole answer came before the deadline
};

struct Prenotata {
    EsitoSportello esito = EsitoSportello::irraggiungibile;
    std::string testo;                 // the server's reply text
    std::optional<RecordPosti> posti;  // on prenotati, the seats it got
    std::string errore;                // when no reply came, the system's reason
    std::string elenco;                // the listing that came with the reply: it shows this booking
};

// The free count in slot `i` of `elenco` (DIM_ELENCO bytes), or -1 when the slot does not read.
int liberiNelloSlot(std::string_view elenco, size_t i);

// Keeps a listing received (`elenco`, DIM_ELENCO bytes) by connections new (`nuovaConnessione`)
// or not: whole when nothing is kept yet, or when it is a new connection's and the server may have
// restarted (annotaCaduta); otherwise slot by slot, where a slot that reads shows fewer free seats
// than the kept one (or the kept one does not read). When the sectors it shows change, moves
// s->versione on and calls s->alCambio with no lock held.
void conservaElenco(Sportello *s, const char *elenco, bool nuovaConnessione) EXCLUDES(s->guardiaElenco);

// How many bytes of `dati` make a reply and the listing after it, or 0 while that is not known
// yet: a reply runs to its NUL, the booked one on to DIM_RISPOSTA bytes, one with no NUL within
// DIM_RISPOSTA bytes ends there (and is none of the four).
size_t attesiDopoRisposta(const char *dati, size_t n);

// What a reply and its listing, `n` bytes of `dati` as attesiDopoRisposta counts them, tell of a
// booking; nothing when the reply is none of the four.
std::optional<Prenotata> leggiRisposta(const char *dati, size_t n);

// Books `numPosti` seats in the sector with code `codice` (both already checked: 1..9 and >= 1)
// over a pooled connection, opening one if none is idle, all before `scadenza`. Never sends a
// request twice; a connection whose dialogue did not end with one of the four replies and a whole
// listing is closed, never pooled again.
Prenotata prenota(Sportello *s, int32_t codice, int32_t numPosti, Orologio::time_point scadenza);

// A booking's dialogue for a caller that waits on the connection itself (in an event loop, with
// no thread blocked on it). The same dialogue as prenota's, on a connection the caller holds.
struct DialogoPrenotazione {
    int fd = -1;  // the connection, to watch for input while the dialogue is under way
    Orologio::time_point scadenza;
    size_t n = 0;                          // bytes received so far
    char dati[DIM_RISPOSTA + DIM_ELENCO];  // the reply and its listing (its first n bytes)
};

// How inviaSuPropria left a booking's dialogue (see there).
enum class AvvioDialogo {
    nonAvviato,  // nothing sent: the connection is broken
    inCorso,     // the request is out: riceviSuPropria when d->fd is readable
    concluso,    // the outcome is already known (*esito)
};

// Ends a dialogue under way whose deadline passed: the outcome is not known, the connection is closed.
Prenotata scadutaPrenotazione(Sportello *s, DialogoPrenotazione *d);

// ---- connections owned by their caller (one event loop that keeps its own) ----
// The caller opens them, watches them and keeps the idle ones; every function here returns at
// once. A connection that has read its first listing is closed with chiudiConnessione.

// Starts a non-blocking connection to the server: its descriptor (the connection may still be
// under way: wait for it to be writable, then connessioneRiuscita), or -1 with *errore.
int avviaConnessione(Sportello *s, std::string *errore);

// Whether the connection that avviaConnessione started was made; false with *errore (the caller
// closes fd).
bool connessioneRiuscita(Sportello *s, int fd, std::string *errore);

enum class LetturaElenco { incompleta, letto, fallita };

// Reads the first listing of d->fd, d->n its bytes so far (0 at the start): letto once whole and
// kept (d->n is 0 again, the connection idle); fallita with *errore (the caller closes d->fd).
LetturaElenco leggiPrimoElenco(Sportello *s, DialogoPrenotazione *d, std::string *errore);

// Sends a booking's request on the idle connection d->fd. inCorso: out whole (riceviSuPropria
// when readable); concluso: *esito (nothing sent for want of time: d->fd is still idle, or part
// sent: the outcome is not known, close d->fd); nonAvviato: nothing sent, d->fd is broken.
AvvioDialogo inviaSuPropria(DialogoPrenotazione *d, int32_t codice, int32_t numPosti,
                            Orologio::time_point scadenza, Prenotata *esito);

// Reads the reply of the dialogue under way on d->fd, without waiting: true with *esito once it
// ended; *tenere then says whether d->fd may carry the next booking (otherwise close it).
bool riceviSuPropria(Sportello *s, DialogoPrenotazione *d, Prenotata *esito, bool *tenere);

// An idle connection of the shared pool (one that a listing refresh left) still open at the
// server's end, now the caller's, or -1 when there is none. Never waits.
int prendiInattiva(Sportello *s) EXCLUDES(s->guardiaPool, s->guardiaElenco);

// Closes a connection that has read its first listing; `guasto`: for a fault (closed by the
// server, broken, stalled) rather than the box office's choice.
void chiudiConnessione(Sportello *s, int fd, bool guasto) EXCLUDES(s->guardiaElenco);

// The one place where the box office decides that the server may have restarted, and so that a
// new connection's listing may show more free seats than the kept one: when a connection was
// refused (`rifiutata`: nothing listens at the server's address), or when a connection failed
// while no other one was open. Called on every failure to open a connection, with its reason
// (`motivo`, for allaRaggiungibilita).
void annotaCaduta(Sportello *s, bool rifiutata, const std::string &motivo) EXCLUDES(s->guardiaElenco);

// The nine sectors as the server last showed them, and their version. When the kept listing is
// older than ETA_MASSIMA_ELENCO, one dialogue (connect, read the listing) fetches a fresh one; the
// callers that come meanwhile wait for that same dialogue, until `scadenza` at most. Bookings bring
// a fresh listing too; as they may arrive out of order, each sector keeps the lowest count they
// show (counts only fall while the server runs; a new connection's listing replaces them all, in
// case the server was restarted). Empty when the server cannot be reached; *errore then says why.
std::vector<SettoreVisto> settoriVisti(Sportello *s, Orologio::time_point scadenza, std::string *errore,
                                       uint64_t *versione = nullptr)
    EXCLUDES(s->guardiaPool, s->guardiaElenco);

// True when the kept listing is fresh enough to serve without asking the server; *versione is its
// version.
bool elencoRecente(Sportello *s, uint64_t *versione) EXCLUDES(s->guardiaElenco);

// The kept sectors and their version, however old (empty before the first listing).
std::vector<SettoreVisto> settoriConservati(Sportello *s, uint64_t *versione) EXCLUDES(s->guardiaElenco);

// The version of the kept sectors alone.
uint64_t versioneConservata(Sportello *s) EXCLUDES(s->guardiaElenco);
