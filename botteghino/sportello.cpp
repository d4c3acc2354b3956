#include "botteghino/sportello.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "comune/messaggi.h"
#include "comune/rete.h"
#include "stadio/gestioneStadio.h"

namespace {

// Idle connections kept: as many as the bookings that may be under way at once, and of those the
// listing's refreshes leave at most POOL_AGGIORNAMENTI (each refresh opens one).
constexpr size_t POOL_MASSIMO = 64;
constexpr size_t POOL_AGGIORNAMENTI = 16;
// The least time left before a deadline for a request to go out (a round trip takes well under 1 ms).
constexpr auto MARGINE_INVIO = std::chrono::milliseconds(100);

std::string ragione(const char *cosa) {
    return std::string(cosa) + ": " + strerror(errno);
}

// Milliseconds left before `scadenza` for poll(), rounded up, 0 when it has passed.
int restanti(Orologio::time_point scadenza) {
    const auto d = std::chrono::ceil<std::chrono::milliseconds>(scadenza - Orologio::now()).count();
    return d <= 0 ? 0 : d > 60000 ? 60000 : static_cast<int>(d);
}

enum class Attesa { pronto, scaduto, errore };

// Waits for `eventi` on `fd` until `scadenza`.
Attesa attendi(int fd, short eventi, Orologio::time_point scadenza) {
    for (;;) {
        pollfd p = {fd, eventi, 0};
        const int r = poll(&p, 1, restanti(scadenza));
        if (r > 0) return Attesa::pronto;
        if (r == 0) return Attesa::scaduto;
        if (errno != EINTR) return Attesa::errore;
    }
}

// A non-blocking TCP connection to the server, made before `scadenza`, or -1 with *errore.
int connetti(Sportello *s, Orologio::time_point scadenza, std::string *errore) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *errore = ragione("socket");
        return -1;
    }
    // Request and reply are small messages that must leave at once.
    const int si = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&s->indirizzo), sizeof s->indirizzo) < 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            *errore = ragione("connessione al server");
            annotaCaduta(s, errno == ECONNREFUSED, *errore);
            close(fd);
            return -1;
        }
        const Attesa a = attendi(fd, POLLOUT, scadenza);
        int e = 0;
        socklen_t n = sizeof e;
        if (a == Attesa::pronto && getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &n) == 0 && e != 0) errno = e;
        if (a != Attesa::pronto || e != 0) {
            *errore = a == Attesa::scaduto ? "connessione al server: nessuna risposta entro il limite"
                                           : ragione("connessione al server");
            annotaCaduta(s, a == Attesa::pronto && e == ECONNREFUSED, *errore);
            close(fd);
            return -1;
        }
    }
    return fd;
}

enum class Ricezione { completa, chiusa, scaduta, errore, estranea, incompleta };

// Receives one whole message into `dati` before `scadenza`: the first listing when `conRisposta`
// is false, otherwise a reply and the listing after it; *n gets the bytes. The server sends nothing
// beyond them until the next request, so more bytes than that make the stream estranea.
// `capienza` must hold the longest such message (DIM_RISPOSTA + DIM_ELENCO).
// As ricevi, without waiting: reads what is there, *n the bytes so far (0 at the start);
// incompleta when the message is not whole yet.
Ricezione riceviOra(int fd, bool conRisposta, char *dati, size_t capienza, size_t *n) {
    for (;;) {
        const size_t attesi = conRisposta ? attesiDopoRisposta(dati, *n) : DIM_ELENCO;
        if (attesi != 0 && *n > attesi) return Ricezione::estranea;
        if (attesi != 0 && *n == attesi) return Ricezione::completa;
        const ssize_t r = recv(fd, dati + *n, capienza - *n, MSG_DONTWAIT);
        if (r == 0) return Ricezione::chiusa;
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Ricezione::incompleta;
            return Ricezione::errore;
        }
        *n += static_cast<size_t>(r);
    }
}

Ricezione ricevi(int fd, bool conRisposta, char *dati, size_t capienza, size_t *n,
                 Orologio::time_point scadenza) {
    *n = 0;
    for (;;) {
        const size_t attesi = conRisposta ? attesiDopoRisposta(dati, *n) : DIM_ELENCO;
        if (attesi != 0 && *n > attesi) return Ricezione::estranea;
        if (attesi != 0 && *n == attesi) return Ricezione::completa;
        const Attesa a = attendi(fd, POLLIN, scadenza);
        if (a == Attesa::scaduto) return Ricezione::scaduta;
        if (a == Attesa::errore) return Ricezione::errore;
        const Ricezione r = riceviOra(fd, conRisposta, dati, capienza, n);
        if (r != Ricezione::incompleta) return r;
    }
}

// Sends the whole request before `scadenza`. Returns the bytes sent: fewer than `n` when the send
// failed (errno set) or the deadline passed (errno ETIMEDOUT).
size_t invia(int fd, const void *dati, size_t n, Orologio::time_point scadenza) {
    const char *p = static_cast<const char *>(dati);
    size_t inviati = 0;
    while (inviati < n) {
        const ssize_t r = send(fd, p + inviati, n - inviati, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            inviati += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
        const Attesa a = attendi(fd, POLLOUT, scadenza);
        if (a == Attesa::scaduto) errno = ETIMEDOUT;
        if (a != Attesa::pronto) break;
    }
    return inviati;
}

// Tells whoever follows it when the server's reachability changed with a connection's outcome:
// once when one fails after the server was reachable (or at the first try), once when a new one
// reads its listing after failures; the first success is no news.
void segnaRaggiungibile(Sportello *s, bool si, const std::string &motivo) {
    const int ora = si ? 1 : -1, prima = s->raggiungibile.exchange(ora);
    if (prima != ora && (prima != 0 || !si) && s->allaRaggiungibilita) s->allaRaggiungibilita(si, motivo);
}

}  // namespace

int liberiNelloSlot(std::string_view elenco, size_t i) {
    const std::vector<SettoreVisto> v = settoriDellElenco(elenco.substr(i * DIM_SLOT, DIM_SLOT));
    return v.empty() ? -1 : v[0].postiLiberi;
}

// Keeps a listing received. Counts only fall while the server runs, and listings arrive out of
// order (a new connection's first one may be older than a reply that came meanwhile on another):
// each sector keeps the lowest count seen, whatever the connection. Only when the server restarted
// (a listing names another run) does a listing replace the kept one whole; of a server that names
// no run, a new connection's listing when it may have restarted (annotaCaduta). Tells
// whoever follows the sectors when they changed. A listing equal to the kept one (most replies:
// nothing changed since the last) only makes it fresh; otherwise only the slots that differ are read.
void conservaElenco(Sportello *s, const char *elenco, bool nuovaConnessione) {
    if (nuovaConnessione) segnaRaggiungibile(s, true, "");  // a connection that works
    bool cambiato = false;
    {
        Presa g(&s->guardiaElenco);
        if (nuovaConnessione) s->connessioniVive++;
        const std::string_view nuovo(elenco, DIM_ELENCO);
        // The server restarted, and every booking of its earlier run is gone, when a listing names
        // another run than the kept one: that listing replaces the kept one whole. One of an
        // earlier run (a reply that was on its way when the server went down) is stale. Of a
        // server that names no run, a restart is only guessed (forseRiavviato: every connection
        // failed), and then a new connection's listing is taken whole.
        const uint64_t corsa = leggiCorsa(elenco, DIM_ELENCO);
        if (corsa != 0 && std::find(s->corsePrecedenti.begin(), s->corsePrecedenti.end(), corsa) !=
                              s->corsePrecedenti.end())
            return;
        const bool ripartito = corsa != s->corsa && !s->elenco.empty();
        if (corsa != s->corsa) {
            if (s->corsa != 0) s->corsePrecedenti.push_back(s->corsa);
            s->corsa = corsa;
        }
        s->quando = Orologio::now();
        const bool intero = s->elenco.size() != DIM_ELENCO || ripartito ||
                            (corsa == 0 && nuovaConnessione && s->forseRiavviato);
        if (nuovaConnessione) s->forseRiavviato = false;
        if (nuovo == s->elenco) return;
        if (intero) {
            cambiato = ripartito;  // a new run is news even where the counts look the same
            s->elenco.assign(nuovo);
        } else {
            bool sostituito = false;
            for (size_t i = 0; i < NUM_SETTORI; i++) {
                const std::string_view slot = nuovo.substr(i * DIM_SLOT, DIM_SLOT);
                if (slot == std::string_view(s->elenco).substr(i * DIM_SLOT, DIM_SLOT)) continue;
                const int n = liberiNelloSlot(nuovo, i), vecchio = liberiNelloSlot(s->elenco, i);
                if (n >= 0 && (vecchio < 0 || n < vecchio)) {
                    s->elenco.replace(i * DIM_SLOT, DIM_SLOT, slot);
                    sostituito = true;
                }
            }
            if (!sostituito) return;
        }
        std::vector<SettoreVisto> settori = settoriDellElenco(s->elenco);
        if (settori != s->settori || cambiato) {
            s->settori = std::move(settori);
            s->versione++;
            s->versioneLibera = s->versione;
            cambiato = true;
        }
    }
    if (cambiato && s->alCambio) s->alCambio();
}

namespace {

// A new connection that has read its first listing, or -1 with *errore set.
int apri(Sportello *s, Orologio::time_point scadenza, std::string *errore) {
    const int fd = connetti(s, scadenza, errore);
    if (fd < 0) return -1;
    char elenco[DIM_ELENCO];
    size_t n = 0;
    const Ricezione r = ricevi(fd, false, elenco, sizeof elenco, &n, scadenza);
    if (r != Ricezione::completa) {
        *errore = r == Ricezione::chiusa    ? "il server ha chiuso la connessione"
                  : r == Ricezione::scaduta ? "il server non ha mandato l'elenco entro il limite"
                                            : ragione("lettura dal server");
        close(fd);
        annotaCaduta(s, false, *errore);
        return -1;
    }
    conservaElenco(s, elenco, true);
    return fd;
}

// An idle pooled connection, or a new one.
int prendi(Sportello *s, Orologio::time_point scadenza, std::string *errore) {
    const int fd = prendiInattiva(s);
    return fd >= 0 ? fd : apri(s, scadenza, errore);
}

// Puts `fd` back among the idle connections, or closes it when `massimo` are already idle.
void restituisci(Sportello *s, int fd, size_t massimo = POOL_MASSIMO)
    EXCLUDES(s->guardiaPool, s->guardiaElenco) {
    {
        Presa g(&s->guardiaPool);
        if (s->libere.size() < massimo) {
            s->libere.push_back(fd);
            return;
        }
    }
    chiudiConnessione(s, fd, false);
}

// The decimal number at the start of `t` (digits only, at most 9), or -1; `t` moves past it.
int numeroIniziale(std::string_view *t) {
    int v = 0;
    const char *fine = t->data() + (t->size() < 9 ? t->size() : 9);
    const auto [p, e] = std::from_chars(t->data(), fine, v);
    if (e != std::errc() || v < 0) return -1;  // from_chars succeeds only past a digit
    t->remove_prefix(static_cast<size_t>(p - t->data()));
    return v;
}

// Takes `parola` off the start of `t`.
bool togli(std::string_view *t, std::string_view parola) {
    if (!t->starts_with(parola)) return false;
    t->remove_prefix(parola.size());
    return true;
}

}  // namespace

size_t attesiDopoRisposta(const char *dati, size_t n) {
    const size_t esame = n < DIM_RISPOSTA ? n : DIM_RISPOSTA;
    const void *nul = memchr(dati, '\0', esame);
    if (nul == nullptr) return n >= DIM_RISPOSTA ? DIM_RISPOSTA + DIM_ELENCO : 0;
    const size_t testo = static_cast<size_t>(static_cast<const char *>(nul) - dati);
    const bool prenotati = std::string_view(dati, testo).starts_with(INIZIO_PRENOTATI);
    return (prenotati ? DIM_RISPOSTA : testo + 1) + DIM_ELENCO;
}

std::optional<Prenotata> leggiRisposta(const char *dati, size_t n) {
    const size_t dimensione = n - DIM_ELENCO;
    const std::optional<TipoRisposta> tipo = tipoDellaRisposta(std::string_view(dati, dimensione));
    if (!tipo) return std::nullopt;
    Prenotata p;
    p.elenco.assign(dati + dimensione, DIM_ELENCO);
    p.testo.assign(dati, lunghezzaTesto(dati, dimensione));
    switch (*tipo) {
        case TipoRisposta::prenotati: {
            p.esito = EsitoSportello::prenotati;
            RecordPosti record;
            if (leggiRecordPosti(dati, dimensione, &record)) p.posti = record;
            break;
        }
        case TipoRisposta::troppiPosti:
            p.esito = EsitoSportello::troppiPosti;
            break;
        case TipoRisposta::nonDisponibili:
            p.esito = EsitoSportello::nonDisponibili;
            break;
        case TipoRisposta::settoreInesistente:
            p.esito = EsitoSportello::settoreInesistente;
            break;
    }
    return p;
}

// An idle pooled connection still open at the server's end (nothing to read, no hang-up), or -1
// when there is none; never waits. One that the server closed while idle (it was restarted) is
// dropped, and the next one tried.
int prendiInattiva(Sportello *s) {
    for (;;) {
        int fd;
        {
            Presa g(&s->guardiaPool);
            if (s->libere.empty()) return -1;
            fd = s->libere.back();
            s->libere.pop_back();
        }
        pollfd p = {fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 0) == 0) return fd;
        chiudiConnessione(s, fd, true);
    }
}

bool preparaSportello(Sportello *s, const char *host, uint16_t porta, std::string *errore) {
    s->indirizzo = {};
    s->indirizzo.sin_family = AF_INET;
    s->indirizzo.sin_port = htons(porta);
    if (!risolviHost(host, &s->indirizzo.sin_addr)) {
        *errore = std::string("host ") + host + " sconosciuto";
        return false;
    }
    return true;
}

void chiudiSportello(Sportello *s) {
    std::vector<int> libere;
    {
        Presa g(&s->guardiaPool);
        libere.swap(s->libere);
    }
    for (int fd : libere) chiudiConnessione(s, fd, false);
}

void annotaCaduta(Sportello *s, bool rifiutata, const std::string &motivo) {
    {
        Presa g(&s->guardiaElenco);
        if (rifiutata || s->connessioniVive == 0) s->forseRiavviato = true;
    }
    segnaRaggiungibile(s, false, motivo);
}

void chiudiConnessione(Sportello *s, int fd, bool guasto) {
    close(fd);
    Presa g(&s->guardiaElenco);
    s->connessioniVive--;
    if (guasto && s->connessioniVive == 0) s->forseRiavviato = true;
}

namespace {

// A dialogue whose reply did not come whole: the connection is closed, never pooled again.
Prenotata interrotta(Sportello *s, int fd, Ricezione r) {
    Prenotata p;
    p.esito = r == Ricezione::scaduta ? EsitoSportello::scaduto : EsitoSportello::interrotto;
    p.errore = r == Ricezione::chiusa     ? "il server ha chiuso la connessione"
               : r == Ricezione::scaduta  ? "il server non ha risposto entro il limite"
               : r == Ricezione::estranea ? "il server ha mandato byte che non sono una risposta"
                                          : ragione("lettura dal server");
    if (fd >= 0) chiudiConnessione(s, fd, true);
    return p;
}

// The outcome of a dialogue whose reply and listing are whole in `dati` (`n` bytes); the connection
// goes back to the pool only when the reply is one of the four.
// *tenere: the reply is one of the four, and its listing is kept.
Prenotata esitoDi(Sportello *s, const char *dati, size_t n, bool *tenere) {
    std::optional<Prenotata> p = leggiRisposta(dati, n);
    *tenere = p.has_value();
    if (!p) {
        Prenotata rotta;
        rotta.esito = EsitoSportello::interrotto;
        rotta.errore = "il server ha mandato una risposta che non è nessuna delle quattro";
        return rotta;
    }
    conservaElenco(s, dati + n - DIM_ELENCO, false);
    return std::move(*p);
}

Prenotata concludi(Sportello *s, int fd, const char *dati, size_t n) {
    bool tenere = false;
    Prenotata p = esitoDi(s, dati, n, &tenere);
    if (tenere)
        restituisci(s, fd);
    else
        chiudiConnessione(s, fd, true);
    return p;
}

// Sends the request on `fd` before `scadenza`: nothing when it went out whole, otherwise the
// outcome (fd closed, or back in the pool when not sent for want of time).
// A request sent with no time left for its answer would only make an outcome unknown: it is not
// sent (`fd` goes back to the pool), and nothing is booked.
std::optional<Prenotata> senzaTempo(Sportello *s, int fd, Orologio::time_point scadenza) {
    if (scadenza - Orologio::now() >= MARGINE_INVIO) return std::nullopt;
    restituisci(s, fd);
    Prenotata p;
    p.esito = EsitoSportello::irraggiungibile;
    p.errore = "nessun tempo rimasto per la risposta, la richiesta non è stata inviata";
    return p;
}

std::optional<Prenotata> inviaRichiesta(Sportello *s, int fd, int32_t codice, int32_t numPosti,
                                        Orologio::time_point scadenza) {
    if (std::optional<Prenotata> p = senzaTempo(s, fd, scadenza)) return p;
    Prenotata p;
    const Prenotazione richiesta = {codice, numPosti};
    const size_t inviati = invia(fd, &richiesta, sizeof richiesta, scadenza);
    if (inviati == sizeof richiesta) return std::nullopt;
    // Not one byte out: nothing the server could take for a request, nothing booked.
    p.esito = inviati == 0         ? EsitoSportello::irraggiungibile
              : errno == ETIMEDOUT ? EsitoSportello::scaduto
                                   : EsitoSportello::interrotto;
    p.errore = ragione("invio della richiesta");
    chiudiConnessione(s, fd, true);
    return p;
}

}  // namespace

Prenotata prenota(Sportello *s, int32_t codice, int32_t numPosti, Orologio::time_point scadenza) {
    Prenotata p;
    const int fd = prendi(s, scadenza, &p.errore);
    if (fd < 0) {
        p.esito = EsitoSportello::irraggiungibile;
        return p;
    }
    if (std::optional<Prenotata> fallita = inviaRichiesta(s, fd, codice, numPosti, scadenza)) return *fallita;
    char dati[DIM_RISPOSTA + DIM_ELENCO];
    size_t n = 0;
    const Ricezione r = ricevi(fd, true, dati, sizeof dati, &n, scadenza);
    if (r != Ricezione::completa) return interrotta(s, fd, r);
    return concludi(s, fd, dati, n);
}

Prenotata scadutaPrenotazione(Sportello *s, DialogoPrenotazione *d) {
    const Prenotata p = interrotta(s, d->fd, Ricezione::scaduta);
    d->fd = -1;
    return p;
}

int avviaConnessione(Sportello *s, std::string *errore) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *errore = ragione("socket");
        return -1;
    }
    const int si = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
    int r;
    do r = connect(fd, reinterpret_cast<const sockaddr *>(&s->indirizzo), sizeof s->indirizzo);
    while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EINPROGRESS) {
        *errore = ragione("connessione al server");
        annotaCaduta(s, errno == ECONNREFUSED, *errore);
        close(fd);
        return -1;
    }
    return fd;
}

bool connessioneRiuscita(Sportello *s, int fd, std::string *errore) {
    int e = 0;
    socklen_t n = sizeof e;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &n) < 0) e = errno;
    if (e == 0) return true;
    errno = e;
    *errore = ragione("connessione al server");
    annotaCaduta(s, e == ECONNREFUSED, *errore);
    return false;
}

LetturaElenco leggiPrimoElenco(Sportello *s, DialogoPrenotazione *d, std::string *errore) {
    const Ricezione r = riceviOra(d->fd, false, d->dati, DIM_ELENCO, &d->n);
    if (r == Ricezione::incompleta) return LetturaElenco::incompleta;
    if (r == Ricezione::completa) {
        conservaElenco(s, d->dati, true);
        d->n = 0;
        return LetturaElenco::letto;
    }
    *errore = r == Ricezione::chiusa ? "il server ha chiuso la connessione" : ragione("lettura dal server");
    annotaCaduta(s, false, *errore);
    return LetturaElenco::fallita;
}

AvvioDialogo inviaSuPropria(DialogoPrenotazione *d, int32_t codice, int32_t numPosti,
                            Orologio::time_point scadenza, Prenotata *esito) {
    if (scadenza - Orologio::now() < MARGINE_INVIO) {
        esito->esito = EsitoSportello::irraggiungibile;
        esito->errore = "nessun tempo rimasto per la risposta, la richiesta non è stata inviata";
        return AvvioDialogo::concluso;
    }
    const Prenotazione richiesta = {codice, numPosti};
    ssize_t r;
    do r = send(d->fd, &richiesta, sizeof richiesta, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return AvvioDialogo::nonAvviato;
    if (static_cast<size_t>(r) < sizeof richiesta) {
        esito->esito = EsitoSportello::interrotto;
        esito->errore = "invio della richiesta: inviati " + std::to_string(r) + " byte su " +
                        std::to_string(sizeof richiesta);
        return AvvioDialogo::concluso;
    }
    d->n = 0;
    d->scadenza = scadenza;
    return AvvioDialogo::inCorso;
}

bool riceviSuPropria(Sportello *s, DialogoPrenotazione *d, Prenotata *esito, bool *tenere) {
    const Ricezione r = riceviOra(d->fd, true, d->dati, sizeof d->dati, &d->n);
    if (r == Ricezione::incompleta) return false;
    *tenere = false;
    *esito = r == Ricezione::completa ? esitoDi(s, d->dati, d->n, tenere) : interrotta(s, -1, r);
    d->n = 0;
    return true;
}

bool elencoRecente(Sportello *s, uint64_t *versione) {
    Presa g(&s->guardiaElenco);
    *versione = s->versione;
    return !s->elenco.empty() && Orologio::now() - s->quando < ETA_MASSIMA_ELENCO;
}

std::vector<SettoreVisto> settoriConservati(Sportello *s, uint64_t *versione) {
    Presa g(&s->guardiaElenco);
    *versione = s->versione;
    return s->settori;
}

uint64_t versioneConservata(Sportello *s) {
    Presa g(&s->guardiaElenco);
    return s->versione;
}

std::vector<SettoreVisto> settoriVisti(Sportello *s, Orologio::time_point scadenza, std::string *errore,
                                       uint64_t *versione) {
    {
        Presa g(&s->guardiaElenco);
        for (;;) {
            const Orologio::time_point ora = Orologio::now();
            if (!s->elenco.empty() && ora - s->quando < ETA_MASSIMA_ELENCO) {
                if (versione) *versione = s->versione;
                return s->settori;
            }
            if (!s->inAggiornamento) {
                // A refresh that failed a moment ago stands for this one too: a server that is down
                // is not asked more often than a working one.
                if (!s->ultimoErrore.empty() && ora - s->ultimoTentativo < ETA_MASSIMA_ELENCO) {
                    *errore = s->ultimoErrore;
                    return {};
                }
                break;
            }
            const uint64_t giro = s->giri;
            const timespec fine =
                scadenzaTra(std::chrono::ceil<std::chrono::milliseconds>(scadenza - Orologio::now()).count());
            while (s->giri == giro)
                if (!attendiFino(&s->elencoArrivato, &s->guardiaElenco, fine)) break;
            if (s->giri == giro) {
                *errore = "il server non ha mandato l'elenco entro il limite";
                return {};
            }
            if (!s->ultimoErrore.empty()) {
                *errore = s->ultimoErrore;
                return {};
            }
        }
        // This caller makes the dialogue; the listing the server sends first is all it needs, and
        // the connection is kept for a booking if the pool has room.
        s->inAggiornamento = true;
        s->ultimoTentativo = Orologio::now();
        s->dialoghiElenco++;
    }
    std::string e;
    const int fd = apri(s, scadenza, &e);
    if (fd >= 0) restituisci(s, fd, POOL_AGGIORNAMENTI);
    Presa g(&s->guardiaElenco);
    s->inAggiornamento = false;
    s->giri++;
    s->ultimoErrore = fd >= 0 ? "" : e;
    segnalaTutti(&s->elencoArrivato);
    if (fd < 0) {
        *errore = e;
        return {};
    }
    if (versione) *versione = s->versione;
    return s->settori;
}

std::vector<SettoreVisto> settoriDellElenco(std::string_view elenco) {
    std::vector<SettoreVisto> v;
    for (size_t i = 0; i < NUM_SETTORI && elenco.size() >= (i + 1) * DIM_SLOT; i++) {
        const char *slot = elenco.data() + i * DIM_SLOT;
        const size_t lunghezza = lunghezzaTesto(slot, DIM_SLOT);
        if (lunghezza == DIM_SLOT) continue;  // no NUL: not a line of this protocol
        // "Codice: %d, %s, posti liberi: %d, prezzo: %d, posti fila: %d\n"
        std::string_view riga(slot, lunghezza);
        const std::string_view chiave = ", posti liberi: ";
        const size_t liberi = riga.rfind(chiave);
        SettoreVisto s;
        if (!togli(&riga, "Codice: ") || (s.codice = numeroIniziale(&riga)) < 0 || !togli(&riga, ", ") ||
            liberi == std::string_view::npos || liberi < lunghezza - riga.size())
            continue;
        s.nome.assign(riga.substr(0, liberi - (lunghezza - riga.size())));
        riga = std::string_view(slot + liberi + chiave.size(), lunghezza - liberi - chiave.size());
        if ((s.postiLiberi = numeroIniziale(&riga)) < 0 || !togli(&riga, ", prezzo: ") ||
            (s.prezzo = numeroIniziale(&riga)) < 0 || !togli(&riga, ", posti fila: ") ||
            (s.postiFila = numeroIniziale(&riga)) < 0 || riga != "\n")
            continue;
        s.file = s.codice >= 1 && s.codice <= NUM_SETTORI ? tabellaSettori[s.codice - 1].numeroFile : 0;
        RecordFile record;
        if (leggiRecordFile(slot, DIM_SLOT, &record))
            s.liberiPerFila.assign(record.liberiPerFila, record.liberiPerFila + record.numFile);
        v.push_back(std::move(s));
    }
    return v;
}

CorsaVista corsaVista(Sportello *s) {
    Presa g(&s->guardiaElenco);
    return {s->corsa, s->corsePrecedenti};
}
