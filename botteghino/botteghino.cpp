// botteghino HOST PORTA [PORTA_WEB] [--chiave FILE] [--evento NOME] [--data DATA]: the box office in
// the browser. Serves one web page, a JSON API
// and a stream of the sectors on 127.0.0.1:PORTA_WEB (8080; 0 lets the system choose), each booking
// a real dialogue with the booking server at HOST:PORTA over its wire protocol.
//
// One event loop per core (at least two): a Boost.Asio io_context each, run by its own thread
// alone, each with its own listening socket on the same port (the kernel spreads connections over
// them) and its own connections to the booking server. The loop that reads a booking's request
// sends it on one of its idle server connections, reads the reply in the same loop and writes the
// answer: no other thread touches a booking. Bookings beyond the idle connections wait in the
// loop's queue, up to a bound, for the next to come free. Asio only says when a descriptor is
// ready (its reactor registers each descriptor once, edge-triggered): the reads and writes are
// this file's own, non-blocking. A connection waits for input once a read found its socket empty
// (by a one-byte peek, which Asio tries at once and otherwise queues without a system call), and
// for room to write while its output does not fit. One timer per loop wakes it at the
// nearest deadline. Event streams belong to the loop that accepted them: every 100 ms it sends
// each of its streams the latest sectors when they changed, after the answers of that round. Only
// what has to wait on a listing refresh (GET /api/settori on an old listing) goes to a few
// workers, which post the answer back to the loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "botteghino/api.h"
#include "botteghino/ingresso.h"
#include "comune/annotazioni.h"
#include "comune/avvio.h"
#include "comune/numeri.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Descrittore = asio::ip::tcp::socket;

constexpr auto LIMITE_TESTATA = 10s;  // a request's whole head, from its first byte
constexpr auto INATTIVITA = 10s;      // a kept-alive connection with no request
constexpr auto LIMITE_CORPO = 10s;    // the whole body, from the end of the head
constexpr auto PASSO = 100ms;         // streams get at most one event each this often
constexpr auto BATTITO = 5s;          // a comment on quiet streams, for proxies' idle limits
constexpr size_t CODA_MASSIMA = 4096;  // bookings waiting in one loop for a server connection
constexpr int LAVORATORI = 8;          // requests waiting on a listing refresh at once
constexpr int RISERVA_DESCRITTORI = 64;
constexpr size_t DIM_LETTURA = 65536;

Botteghino botteghino;
size_t connessioniServerPerLoop = 8;  // set at start from the number of loops
long connessioniMassime = 256;        // client connections, all loops together
std::atomic<long> connessioniAperte{0};

// ---- the latest event, shared by every loop ----

struct Evento {
    std::string grezzo;  // "data: ...\n\n" (HTTP/1.0 streams)
    std::string aPezzi;  // the same as one chunk (HTTP/1.1 streams)
};

std::shared_ptr<const Evento> inEvento(std::string testo) {
    auto e = std::make_shared<Evento>();
    char lunghezza[24];
    snprintf(lunghezza, sizeof lunghezza, "%zx\r\n", testo.size());
    e->aPezzi = lunghezza + testo + "\r\n";
    e->grezzo = std::move(testo);
    return e;
}

const std::shared_ptr<const Evento> COMMENTO = inEvento(":\n\n");

Mutex guardiaEventi = {PTHREAD_MUTEX_INITIALIZER};
Condizione flussoAperto = {PTHREAD_COND_INITIALIZER};  // flussiAperti grew
std::shared_ptr<const Evento> evento GUARDED_BY(guardiaEventi);  // the latest event
// The sectors' version it shows, when it is not an error.
uint64_t versionePubblicata GUARDED_BY(guardiaEventi) = 0;
bool inErrore GUARDED_BY(guardiaEventi) = false;
// Written under guardiaEventi, read without it by the loops at every step:
std::atomic<uint64_t> numeroEvento{0};  // the latest event's number, from 1
std::atomic<uint64_t> battito{0};
std::atomic<long> flussiAperti{0};

// The kept sectors as the next event, when they are not the one already out.
void pubblica() EXCLUDES(guardiaEventi) {
    uint64_t versione = 0;
    const std::shared_ptr<const std::string> json = jsonSettori(&botteghino, &versione);
    if (versione == 0) return;  // no listing yet
    Presa g(&guardiaEventi);
    if (versione <= versionePubblicata && !inErrore) return;
    evento = inEvento("data: " + *json + "\n\n");
    versionePubblicata = versione;
    inErrore = false;
    numeroEvento++;
}

// Tells the streams that the server cannot be reached: an event of its own kind, once.
void pubblicaErrore(const std::string &motivo) EXCLUDES(guardiaEventi) {
    Presa g(&guardiaEventi);
    if (inErrore) return;
    evento = inEvento("event: errore\ndata: " + jsonIrraggiungibile(motivo) + "\n\n");
    inErrore = true;
    numeroEvento++;
}

std::shared_ptr<const Evento> eventoAttuale(uint64_t *numero) EXCLUDES(guardiaEventi) {
    Presa g(&guardiaEventi);
    *numero = numeroEvento;
    return evento;
}

// While a stream is open: the listing refreshed at most four times a second (one dialogue for
// every stream and page), each change an event; none while no stream is open.
void aggiornatore() {
    Orologio::time_point ultimoBattito = Orologio::now();
    for (;;) {
        {
            Presa g(&guardiaEventi);
            while (flussiAperti == 0) attendi(&flussoAperto, &guardiaEventi);
        }
        std::string motivo;
        if (settoriVisti(&botteghino.sportello, Orologio::now() + botteghino.sportello.limite, &motivo)
                .empty())
            pubblicaErrore(motivo);
        else
            pubblica();
        if (Orologio::now() - ultimoBattito >= BATTITO) {
            ultimoBattito = Orologio::now();
            battito++;
        }
        std::this_thread::sleep_for(ETA_MASSIMA_ELENCO);
    }
}

// ---- connections ----

// What a descriptor's wait reported.
enum Pronto : uint32_t { LEGGIBILE = 1, SCRIVIBILE = 2 };

enum class Stato : uint8_t {
    testata,    // reading a request's head (or idle between requests)
    corpo,      // the head is in, its body is not
    inServizio,  // a booking or a refresh under way: input waits
    flusso,     // an event stream
};

struct Loop;

struct Connessione {
    explicit Connessione(Loop *l);
    Loop *loop;
    Descrittore presa;  // the socket, for its waits
    int attese = 0;     // waits whose handler has not run: c is freed after the last
    bool scartata = false;     // to be freed once `attese` is 0
    bool attendeIngresso = false;  // a wait for input is pending
    bool attendeUscita = false;    // a wait for room to write is pending
    Stato stato = Stato::testata;
    bool conByte = false;     // a byte of the next request has come (since `inizio`)
    bool chiudiDopo = false;  // close once the output is out
    bool rotta = false;       // a transfer failed: close
    bool abbandonata = false;  // closed while a booking or a refresh was under way: free it after
    bool testa = false;       // the request under way is a HEAD
    bool daRiprendere = false;  // listed in its loop's `riprendi`
    bool http11 = false;
    int fd = -1;
    size_t posizione = 0;  // in its loop's `tutte`
    size_t posizioneFlusso = 0;
    Orologio::time_point inizio;    // the request's first byte, the head's end, or the last answer
    Orologio::time_point scadenza;  // a booking's: its answer comes by then
    std::string ingresso;           // bytes received and not yet used (usually none)
    // Output not yet sent: `uscita` from `inviati`, then `corpo` (a kept answer or event, never
    // copied) from `inviatiCorpo`.
    std::string uscita;
    size_t inviati = 0;
    std::shared_ptr<const void> tiene;  // keeps `corpo` alive
    std::string_view corpo;
    size_t inviatiCorpo = 0;
    uint64_t numero = 0;   // a stream's last event
    uint64_t battito = 0;  // and its last comment
    RichiestaWeb web;      // a booking's checked fields
};

enum class StatoServer : uint8_t { connessione, elenco, libera, occupata };

struct ConnessioneServer {
    explicit ConnessioneServer(Loop *l);
    Loop *loop;
    Descrittore presa;
    int attese = 0;
    bool scartata = false;
    bool tolta = false;  // no longer the loop's: its waits only end
    bool attendeIngresso = false;
    StatoServer stato = StatoServer::connessione;
    Connessione *cliente = nullptr;  // occupata: whose booking
    Orologio::time_point apertaEntro;
    DialogoPrenotazione d;
};

// A request that waits on a listing refresh, done by a worker.
struct Lavoro {
    Loop *loop;
    Connessione *c;
    RichiestaHttp richiesta;
    Orologio::time_point scadenza;
};

struct Loop {
    // Run by this loop's thread alone: the reactor's descriptors need no locks of their own.
    asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    asio::ip::tcp::acceptor ascolto{io};
    asio::steady_timer sveglia{io};
    Orologio::time_point svegliaPer = Orologio::time_point::max();  // when `sveglia` is set for
    bool giroInAttesa = false;  // the end of this round is posted
    int riserva = -1;   // a spare descriptor, for accept() at the process's limit
    std::vector<Connessione *> tutte;
    std::vector<Connessione *> flussi;
    std::vector<ConnessioneServer *> server;  // all of this loop's, whatever their state
    std::vector<ConnessioneServer *> libere;
    std::deque<Connessione *> coda;  // bookings waiting for a server connection, oldest first
    // Connections answered whose input is read after the current event (never from within
    // another connection's reading, which uses `lettura`).
    std::vector<Connessione *> riprendi;
    size_t inApertura = 0;
    uint64_t numero = 0;  // the event this loop's streams are sent
    std::shared_ptr<const Evento> evento;
    uint64_t battito = 0;
    uint64_t versioneVista = 0;
    Orologio::time_point ultimoPasso, prossimaPulizia;
    // Reused by every request, so that the hot path allocates nothing once warm.
    RichiestaHttp richiesta;
    std::string testata;
    char lettura[DIM_LETTURA];
    char sbirciata = 0;  // where the waits for input peek
};

Connessione::Connessione(Loop *l) : loop(l), presa(l->io) {}
ConnessioneServer::ConnessioneServer(Loop *l) : loop(l), presa(l->io) {}

// A connection whose last reference went: freed now, or by its last wait's handler.
template <typename T>
void scarta(T *c) {
    if (c->attese == 0)
        delete c;
    else
        c->scartata = true;
}

template <typename T>
void attesaFinita(T *c) {
    if (--c->attese == 0 && c->scartata) delete c;
}

void servito(Loop *l, Connessione *c, RispostaHttp &&r);
void richiediGiro(Loop *l);
void riprendi(Loop *l);

// ---- the workers ----

Mutex guardiaLavori = {PTHREAD_MUTEX_INITIALIZER};
Condizione lavoroArrivato = {PTHREAD_COND_INITIALIZER};
std::deque<Lavoro> lavori GUARDED_BY(guardiaLavori);

void lavoratore() EXCLUDES(guardiaLavori) {
    for (;;) {
        Lavoro l;
        {
            Presa g(&guardiaLavori);
            while (lavori.empty()) attendi(&lavoroArrivato, &guardiaLavori);
            l = std::move(lavori.front());
            lavori.pop_front();
        }
        asio::post(l.loop->io, [loop = l.loop, c = l.c,
                                r = rispondiEntro(&botteghino, l.richiesta, l.scadenza)]() mutable {
            riprendi(loop);
            servito(loop, c, std::move(r));
            richiediGiro(loop);
        });
    }
}

// ---- output ----

const char *frase(int stato) {
    switch (stato) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

// The headers every answer carries, as written.
const std::string &comuni() {
    static const std::string t = [] {
        std::string v;
        for (const auto &[nome, valore] : intestazioniComuni()) v += nome + ": " + valore + "\r\n";
        return v;
    }();
    return t;
}

bool pendente(const Connessione *c) {
    return c->inviati < c->uscita.size() || c->inviatiCorpo < c->corpo.size();
}

void eventoCliente(Loop *l, Connessione *c, uint32_t eventi);

// The handler of one of c's waits: its event. The next wait is set by what the event does: for
// input once a read found the socket empty (attendiIngresso), for room while output is pending.
void attesaCliente(Connessione *c, bool uscita) {
    if (uscita)
        c->attendeUscita = false;
    else
        c->attendeIngresso = false;
    if (c->fd >= 0) {
        Loop *l = c->loop;
        riprendi(l);
        if (c->fd >= 0) eventoCliente(l, c, uscita ? SCRIVIBILE : LEGGIBILE);
        richiediGiro(l);
    }
    attesaFinita(c);
}

// Input is waited for by peeking at one byte: Asio tries that at once and otherwise queues it on
// the descriptor as it stands, where a plain wait would re-arm it in the kernel each time.
template <typename T>
void sbircia(T *c, void (*fatto)(T *, bool)) {
    c->attendeIngresso = true;
    c->attese++;
    c->presa.async_receive(asio::buffer(&c->loop->sbirciata, 1), asio::socket_base::message_peek,
                           [c, fatto](const boost::system::error_code &, size_t) { fatto(c, false); });
}

// c's socket has no more input for now (or it is a stream's): a wait for more, when none is pending.
void attendiIngresso(Connessione *c) {
    if (c->attendeIngresso || c->fd < 0) return;
    sbircia(c, attesaCliente);
}

// Output is pending and the socket takes no more: a wait for room, when none is pending.
void attendiUscita(Connessione *c) {
    if (c->attendeUscita || c->fd < 0) return;
    c->attendeUscita = true;
    c->attese++;
    c->presa.async_wait(asio::socket_base::wait_write, [c](const boost::system::error_code &) { attesaCliente(c, true); });
}

// Sends what is pending, as far as the socket takes it.
void svuota(Connessione *c) {
    while (pendente(c) && !c->rotta) {
        iovec v[2];
        int n = 0;
        if (c->inviati < c->uscita.size())
            v[n++] = {c->uscita.data() + c->inviati, c->uscita.size() - c->inviati};
        if (c->inviatiCorpo < c->corpo.size())
            v[n++] = {const_cast<char *>(c->corpo.data()) + c->inviatiCorpo, c->corpo.size() - c->inviatiCorpo};
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = static_cast<size_t>(n);
        const ssize_t r = sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                c->rotta = true;
            else
                attendiUscita(c);
            return;
        }
        size_t k = static_cast<size_t>(r);
        const size_t a = std::min(k, c->uscita.size() - c->inviati);
        c->inviati += a;
        k -= a;
        c->inviatiCorpo += k;
    }
    if (!pendente(c)) {
        c->uscita.clear();
        c->inviati = 0;
        c->tiene.reset();
        c->corpo = {};
        c->inviatiCorpo = 0;
    }
}

// Sends `testata` and then `corpo`, in one write when the socket takes them; what it does not
// take is kept: `testata` copied, `corpo` by `tiene` when given (an event, never copied), copied
// otherwise. Nothing may be pending.
void manda(Connessione *c, std::string_view testata, const std::shared_ptr<const void> &tiene,
           std::string_view corpo) {
    size_t inviati = 0;
    const size_t tutti = testata.size() + corpo.size();
    while (inviati < tutti) {
        iovec v[2];
        int n = 0;
        if (inviati < testata.size()) v[n++] = {const_cast<char *>(testata.data()) + inviati, testata.size() - inviati};
        const size_t daCorpo = inviati > testata.size() ? inviati - testata.size() : 0;
        if (daCorpo < corpo.size()) v[n++] = {const_cast<char *>(corpo.data()) + daCorpo, corpo.size() - daCorpo};
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = static_cast<size_t>(n);
        const ssize_t r = sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                c->rotta = true;
                return;
            }
            break;
        }
        inviati += static_cast<size_t>(r);
    }
    if (inviati == tutti) return;
    attendiUscita(c);
    if (inviati < testata.size()) c->uscita.assign(testata.substr(inviati));
    c->inviati = 0;
    const size_t daCorpo = inviati > testata.size() ? inviati - testata.size() : 0;
    if (tiene) {
        c->tiene = tiene;
        c->corpo = corpo;
        c->inviatiCorpo = daCorpo;
    } else {
        c->uscita.append(corpo.substr(daCorpo));
    }
}

// The answer `r` to the request under way, in one write when the socket takes it.
void rispondi(Loop *l, Connessione *c, RispostaHttp &&r) {
    std::string &t = l->testata;
    t.clear();
    t += "HTTP/1.1 ";
    char numero[32];
    snprintf(numero, sizeof numero, "%d ", r.stato);
    t += numero;
    t += frase(r.stato);
    t += "\r\nContent-Type: ";
    t += r.tipo;
    snprintf(numero, sizeof numero, "%zu", corpoDi(r).size());
    t += "\r\nContent-Length: ";
    t += numero;
    t += "\r\n";
    if (r.comuni) t += comuni();
    for (const auto &[nome, valore] : r.intestazioni) {
        t += nome;
        t += ": ";
        t += valore;
        t += "\r\n";
    }
    if (c->chiudiDopo)
        t += "Connection: close\r\n";
    else if (!c->http11)
        t += "Connection: keep-alive\r\n";
    t += "\r\n";
    const std::string_view corpo = c->testa ? std::string_view() : corpoDi(r);
    manda(c, t, r.condiviso, corpo);
    c->inizio = Orologio::now();
    c->conByte = false;
}

// ---- the loop's bookkeeping ----

void togliDa(std::vector<Connessione *> *v, Connessione *c, size_t Connessione::*posizione) {
    Connessione *ultima = v->back();
    (*v)[c->*posizione] = ultima;
    ultima->*posizione = c->*posizione;
    v->pop_back();
}

// Closes c. One whose booking or refresh is under way is freed when that ends.
void chiudi(Loop *l, Connessione *c) {
    boost::system::error_code e;
    c->presa.close(e);  // its waits end, each handler with nothing to do
    c->fd = -1;
    connessioniAperte--;
    togliDa(&l->tutte, c, &Connessione::posizione);
    if (c->stato == Stato::flusso) {
        togliDa(&l->flussi, c, &Connessione::posizioneFlusso);
        flussiAperti--;
    }
    if (c->stato == Stato::inServizio || c->daRiprendere)
        c->abbandonata = true;
    else
        scarta(c);
}

// Ends the service of c with the answer `r`; its input is read again after the current event.
void servito(Loop *l, Connessione *c, RispostaHttp &&r) {
    if (c->abbandonata) {
        if (!c->daRiprendere) scarta(c);
        return;
    }
    c->stato = Stato::testata;
    rispondi(l, c, std::move(r));
    if (!c->daRiprendere) {
        c->daRiprendere = true;
        l->riprendi.push_back(c);
    }
}

void prenotazioneFinita(Loop *l, Connessione *c, const Prenotata &p) {
    if (c->abbandonata) {
        if (!c->daRiprendere) scarta(c);
        return;
    }
    servito(l, c, prenotataDelMotore(&botteghino, c->web, p));
}

// ---- connections to the booking server ----

// Takes s's descriptor back from the reactor (its waits end), before it is closed or handed on.
void stacca(ConnessioneServer *s) {
    if (s->presa.is_open()) s->presa.release();
}

void togliServer(Loop *l, ConnessioneServer *s) {
    stacca(s);
    s->tolta = true;
    l->server.erase(std::find(l->server.begin(), l->server.end(), s));
    const auto i = std::find(l->libere.begin(), l->libere.end(), s);
    if (i != l->libere.end()) l->libere.erase(i);
    scarta(s);
}

// Closes a server connection; `letto` once it read its first listing.
void chiudiServer(Loop *l, ConnessioneServer *s, bool letto, bool guasto) {
    stacca(s);
    if (letto)
        chiudiConnessione(&botteghino.sportello, s->d.fd, guasto);
    else
        close(s->d.fd);
    if (s->stato == StatoServer::connessione || s->stato == StatoServer::elenco) l->inApertura--;
    togliServer(l, s);
}

void apriServer(Loop *l);

// Sends the booking of c on the idle connection s. False when s turned out broken (closed, c not
// served: the caller finds another way).
bool avvia(Loop *l, ConnessioneServer *s, Connessione *c) {
    Prenotata p;
    switch (inviaSuPropria(&s->d, c->web.settore, c->web.posti, c->scadenza, &p)) {
        case AvvioDialogo::inCorso:
            s->stato = StatoServer::occupata;
            s->cliente = c;
            return true;
        case AvvioDialogo::nonAvviato:
            chiudiServer(l, s, true, true);
            return false;
        case AvvioDialogo::concluso:
            if (p.esito == EsitoSportello::irraggiungibile)
                l->libere.push_back(s);  // not sent for want of time: still idle
            else
                chiudiServer(l, s, true, true);
            prenotazioneFinita(l, c, p);
            return true;
    }
    return true;
}

// Gives the idle connection s to the oldest waiting booking, or keeps it idle.
void serviCoda(Loop *l, ConnessioneServer *s) {
    s->stato = StatoServer::libera;
    s->cliente = nullptr;
    while (!l->coda.empty()) {
        Connessione *c = l->coda.front();
        l->coda.pop_front();
        if (c->abbandonata) {
            scarta(c);
            continue;
        }
        if (avvia(l, s, c)) {
            // On concluso s may be idle again, and the next booking may take it.
            if (!l->libere.empty() && l->libere.back() == s) {
                l->libere.pop_back();
                continue;
            }
            return;
        }
        l->coda.push_front(c);
        apriServer(l);
        return;
    }
    l->libere.push_back(s);
}

// A connection opening failed: when none other is open or opening, the waiting bookings cannot be
// sent and are answered now.
void aperturaFallita(Loop *l, const std::string &errore) {
    if (!l->server.empty()) return;
    Prenotata p;
    p.esito = EsitoSportello::irraggiungibile;
    p.errore = errore;
    std::deque<Connessione *> coda;
    coda.swap(l->coda);
    for (Connessione *c : coda) prenotazioneFinita(l, c, p);
}

void eventoServer(Loop *l, ConnessioneServer *s, uint32_t eventi);

// The handler of one of s's waits; input is waited for again once the connection is made.
void attesaServer(ConnessioneServer *s, bool uscita) {
    if (!uscita) s->attendeIngresso = false;
    if (!s->tolta) {
        Loop *l = s->loop;
        riprendi(l);
        if (!s->tolta) eventoServer(l, s, uscita ? SCRIVIBILE : LEGGIBILE);
        if (!s->tolta && s->stato != StatoServer::connessione && !s->attendeIngresso) sbircia(s, attesaServer);
        richiediGiro(l);
    }
    attesaFinita(s);
}

// The connection s to the reactor: waiting for the connect's end (`inApertura`), else for input.
void registra(ConnessioneServer *s, bool inApertura) {
    boost::system::error_code e;
    s->presa.assign(asio::ip::tcp::v4(), s->d.fd, e);
    s->presa.non_blocking(true, e);
    if (!inApertura) {
        sbircia(s, attesaServer);
        return;
    }
    s->attese++;
    s->presa.async_wait(asio::socket_base::wait_write, [s](const boost::system::error_code &) { attesaServer(s, true); });
}

// Whether the server closed fd, or (`oAltro`) sent anything at all: the reactor's wake-up says
// only that there is something to look at.
bool chiusaDalServer(int fd, bool oAltro) {
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int r;
    do r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || (oAltro && (p.revents & POLLIN) != 0);
}

// Adds a server connection: one a listing refresh left idle, or a new one.
void apriServer(Loop *l) {
    if (l->server.size() >= connessioniServerPerLoop) return;
    auto *s = new ConnessioneServer(l);
    s->d.fd = prendiInattiva(&botteghino.sportello);
    if (s->d.fd >= 0) {
        l->server.push_back(s);
        registra(s, false);
        serviCoda(l, s);
        return;
    }
    std::string errore;
    s->d.fd = avviaConnessione(&botteghino.sportello, &errore);
    if (s->d.fd < 0) {
        delete s;
        aperturaFallita(l, errore);
        return;
    }
    s->d.n = 0;
    s->apertaEntro = Orologio::now() + botteghino.sportello.limite;
    l->server.push_back(s);
    l->inApertura++;
    registra(s, true);
}

void eventoServer(Loop *l, ConnessioneServer *s, uint32_t eventi) {
    std::string errore;
    if (s->stato == StatoServer::connessione) {
        if ((eventi & SCRIVIBILE) == 0) return;  // a failed connect wakes both waits
        if (!connessioneRiuscita(&botteghino.sportello, s->d.fd, &errore)) {
            chiudiServer(l, s, false, true);
            aperturaFallita(l, errore);
            return;
        }
        s->stato = StatoServer::elenco;
    }
    if (s->stato == StatoServer::elenco) {
        switch (leggiPrimoElenco(&botteghino.sportello, &s->d, &errore)) {
            case LetturaElenco::incompleta:
                return;
            case LetturaElenco::fallita:
                chiudiServer(l, s, false, true);
                aperturaFallita(l, errore);
                return;
            case LetturaElenco::letto:
                l->inApertura--;
                s->stato = StatoServer::libera;
                if (chiusaDalServer(s->d.fd, false)) {
                    chiudiServer(l, s, true, true);
                    aperturaFallita(l, "il server ha chiuso la connessione");
                    return;
                }
                serviCoda(l, s);
                return;
        }
    }
    if (s->stato == StatoServer::libera) {
        // An idle connection has nothing to say: input or a hang-up means the server closed it.
        if ((eventi & LEGGIBILE) && chiusaDalServer(s->d.fd, true)) chiudiServer(l, s, true, true);
        return;
    }
    if ((eventi & LEGGIBILE) == 0) return;
    Prenotata p;
    bool tenere = false;
    if (!riceviSuPropria(&botteghino.sportello, &s->d, &p, &tenere)) return;
    Connessione *c = s->cliente;
    s->cliente = nullptr;
    // The answer first; then the connection serves the next booking.
    prenotazioneFinita(l, c, p);
    if (tenere && !chiusaDalServer(s->d.fd, false))
        serviCoda(l, s);
    else
        chiudiServer(l, s, true, true);
}

// A booking whose fields are checked: on an idle connection now, or in the queue.
void prenota(Loop *l, Connessione *c) {
    c->stato = Stato::inServizio;
    c->scadenza = Orologio::now() + botteghino.sportello.limite;
    while (!l->libere.empty()) {
        ConnessioneServer *s = l->libere.back();
        l->libere.pop_back();
        if (avvia(l, s, c)) return;
    }
    if (l->coda.size() >= CODA_MASSIMA) {
        Prenotata p;
        p.esito = EsitoSportello::irraggiungibile;
        p.errore = "troppe prenotazioni in attesa di una connessione al server";
        prenotazioneFinita(l, c, p);
        return;
    }
    l->coda.push_back(c);
    if (l->coda.size() > l->inApertura) apriServer(l);
}

// Deadlines: bookings out with no reply (504, the connection dropped), bookings that waited in the
// queue with no time left to send them (503, nothing sent), connections that do not open.
void scadenze(Loop *l, Orologio::time_point ora) {
    std::vector<ConnessioneServer *> scadute;
    for (ConnessioneServer *s : l->server)
        if ((s->stato == StatoServer::occupata && s->d.scadenza <= ora) ||
            ((s->stato == StatoServer::connessione || s->stato == StatoServer::elenco) && s->apertaEntro <= ora))
            scadute.push_back(s);
    for (ConnessioneServer *s : scadute) {
        if (s->stato == StatoServer::occupata) {
            Connessione *c = s->cliente;
            stacca(s);
            const Prenotata p = scadutaPrenotazione(&botteghino.sportello, &s->d);
            togliServer(l, s);
            prenotazioneFinita(l, c, p);
        } else {
            annotaCaduta(&botteghino.sportello, false, "il server non ha mandato l'elenco entro il limite");
            chiudiServer(l, s, false, true);
            aperturaFallita(l, "il server non ha mandato l'elenco entro il limite");
        }
    }
    while (!l->coda.empty() && l->coda.front()->scadenza - ora < 100ms) {
        Connessione *c = l->coda.front();
        l->coda.pop_front();
        Prenotata p;
        p.esito = EsitoSportello::irraggiungibile;
        p.errore = "nessuna connessione al server si è liberata entro il limite";
        prenotazioneFinita(l, c, p);
    }
}

// ---- event streams ----

// The latest event to c when it has not had it, or a comment when the beat moved on.
void aggiornaFlusso(Loop *l, Connessione *c) {
    if (pendente(c) || c->rotta) return;
    if (l->evento && c->numero != l->numero) {
        c->numero = l->numero;
        const std::string &t = c->http11 ? l->evento->aPezzi : l->evento->grezzo;
        manda(c, {}, l->evento, t);
    } else if (c->battito != l->battito) {
        c->battito = l->battito;
        manda(c, {}, COMMENTO, c->http11 ? COMMENTO->aPezzi : COMMENTO->grezzo);
    }
}

void apriFlusso(Loop *l, Connessione *c) EXCLUDES(guardiaEventi) {
    std::string &t = l->testata;
    t = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
    t += comuni();
    if (c->testa) c->chiudiDopo = true;
    t += c->testa || !c->http11 ? "Connection: close\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n";
    manda(c, t, nullptr, {});
    if (c->testa) return;
    c->chiudiDopo = false;
    c->stato = Stato::flusso;
    std::string().swap(c->ingresso);
    c->posizioneFlusso = l->flussi.size();
    l->flussi.push_back(c);
    c->battito = l->battito;
    {
        Presa g(&guardiaEventi);
        flussiAperti++;
    }
    segnala(&flussoAperto);
    // The kept listing goes out at once; a fresher one follows as soon as the refresh brings it.
    pubblica();
    l->evento = eventoAttuale(&l->numero);
    c->numero = 0;
    aggiornaFlusso(l, c);
}

// Whether the streams have something new: sectors, an error, a beat.
bool novita(const Loop *l) {
    return botteghino.sportello.versioneLibera != l->versioneVista || numeroEvento != l->numero ||
           battito != l->battito;
}

// The streams of this loop get what changed: at most once each PASSO, at once when the last time
// was longer ago than that.
// True when an event went out (a comment alone does not count against PASSO).
bool passo(Loop *l) {
    if (l->flussi.empty()) return false;
    const uint64_t numeroPrima = l->numero;
    const uint64_t v = versioneConservata(&botteghino.sportello);
    if (v != l->versioneVista) {
        l->versioneVista = v;
        pubblica();
    }
    if (numeroEvento != l->numero) l->evento = eventoAttuale(&l->numero);
    l->battito = battito;
    std::vector<Connessione *> rotte;
    for (Connessione *c : l->flussi) {
        aggiornaFlusso(l, c);
        if (c->rotta) rotte.push_back(c);
    }
    for (Connessione *c : rotte) chiudi(l, c);
    return l->numero != numeroPrima;
}

// ---- requests ----

// Handles one whole request, `t` its head and `corpo` its body (views that die on return).
void servi(Loop *l, Connessione *c, const TestataRichiesta &t, std::string_view corpo) EXCLUDES(guardiaLavori) {
    c->testa = t.metodo == "HEAD";
    c->http11 = t.http11;
    c->chiudiDopo = !t.tieniViva;
    if (t.rifiuto) {
        c->chiudiDopo = true;
        rispondi(l, c, rifiutoHttp(t.rifiuto, t.motivo));
        return;
    }
    RichiestaHttp &r = l->richiesta;
    r.metodo.assign(t.metodo);
    r.percorso.assign(t.percorso);
    r.host.assign(t.host);
    r.origine.assign(t.origine);
    r.tipoContenuto.assign(t.tipoContenuto);
    r.corpo.assign(corpo);
    RichiestaWeb web;
    if (std::optional<RispostaHttp> subito = rispostaDelMotore(&botteghino, r, &web)) {
        rispondi(l, c, std::move(*subito));
        return;
    }
    if (r.metodo == "POST") {
        c->web = std::move(web);
        prenota(l, c);
    } else if (r.percorso == "/api/eventi") {
        apriFlusso(l, c);
    } else {
        c->stato = Stato::inServizio;
        {
            Presa g(&guardiaLavori);
            lavori.push_back({l, c, r, Orologio::now() + botteghino.sportello.limite});
        }
        segnala(&lavoroArrivato);
    }
}

bool pronta(const Connessione *c) {
    return (c->stato == Stato::testata || c->stato == Stato::corpo) && !pendente(c) && !c->chiudiDopo &&
           !c->rotta;
}

// Handles the whole requests at the start of `dati`, while c can take them; returns the bytes used.
size_t elabora(Loop *l, Connessione *c, const char *dati, size_t n) {
    size_t usati = 0;
    while (pronta(c) && usati < n) {
        const char *p = dati + usati;
        const size_t resto = n - usati;
        if (!c->conByte) {
            c->conByte = true;
            c->inizio = Orologio::now();
        }
        const size_t h = fineTestata(p, resto);
        if (h == 0) break;
        TestataRichiesta t;
        // A head that cannot end within the limit is refused as too long (431) however much of it
        // has come: leggiTestata refuses that length before it reads a byte.
        leggiTestata(p, h > DIM_MASSIMA_TESTATA ? h : std::min(h, resto), &t);
        if (t.rifiuto == 0 && resto < h + t.lunghezzaCorpo) {
            if (c->stato == Stato::testata) {
                c->stato = Stato::corpo;
                c->inizio = Orologio::now();
                if (t.attendeContinua) {
                    // Refused by its head alone: the answer goes out before the body is sent.
                    RichiestaHttp &r = l->richiesta;
                    r = {std::string(t.metodo), std::string(t.percorso), std::string(t.host),
                         std::string(t.origine), std::string(t.tipoContenuto), ""};
                    if (std::optional<RispostaHttp> rifiuto = rispostaDallaTestata(&botteghino, r)) {
                        c->chiudiDopo = true;
                        c->http11 = t.http11;
                        c->testa = false;
                        rispondi(l, c, std::move(*rifiuto));
                        return n;
                    }
                    manda(c, "HTTP/1.1 100 Continue\r\n\r\n", nullptr, {});
                }
            }
            break;
        }
        c->stato = Stato::testata;
        const size_t tutta = t.rifiuto ? resto : h + t.lunghezzaCorpo;
        servi(l, c, t, std::string_view(p + h, t.rifiuto ? 0 : t.lunghezzaCorpo));
        usati += tutta;
    }
    return usati;
}

// Reads and handles c's input until the socket has no more or c cannot take more now.
void leggi(Loop *l, Connessione *c) {
    if (!c->ingresso.empty() && pronta(c)) {
        const size_t usati = elabora(l, c, c->ingresso.data(), c->ingresso.size());
        c->ingresso.erase(0, usati);
    }
    while (pronta(c)) {
        ssize_t r;
        if (c->ingresso.empty()) {
            r = recv(c->fd, l->lettura, sizeof l->lettura, 0);
            if (r > 0) {
                const size_t usati = elabora(l, c, l->lettura, static_cast<size_t>(r));
                if (usati < static_cast<size_t>(r)) c->ingresso.assign(l->lettura + usati, static_cast<size_t>(r) - usati);
                continue;
            }
        } else {
            const size_t prima = c->ingresso.size();
            c->ingresso.resize(prima + 16384);
            r = recv(c->fd, c->ingresso.data() + prima, 16384, 0);
            c->ingresso.resize(prima + static_cast<size_t>(std::max<ssize_t>(r, 0)));
            if (r > 0) {
                const size_t usati = elabora(l, c, c->ingresso.data(), c->ingresso.size());
                c->ingresso.erase(0, usati);
                continue;
            }
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            attendiIngresso(c);
            break;
        }
        if (r == 0)
            c->chiudiDopo = true;  // the peer sends no more: what is under way is still answered
        else
            c->rotta = true;
    }
    if (c->stato == Stato::flusso) attendiIngresso(c);  // a stream's input is read and dropped
    if (c->stato == Stato::inServizio) return;
    if (c->rotta || (c->chiudiDopo && !pendente(c))) chiudi(l, c);
}

void eventoCliente(Loop *l, Connessione *c, uint32_t eventi) {
    if (c->stato == Stato::flusso) {
        if (eventi & LEGGIBILE) {
            for (;;) {  // a stream's peer sends nothing more; what it does send is read and dropped
                const ssize_t r = recv(c->fd, l->lettura, sizeof l->lettura, 0);
                if (r > 0) continue;
                if (r < 0 && errno == EINTR) continue;
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    c->rotta = true;
                else
                    attendiIngresso(c);
                break;
            }
        }
        if (!c->rotta && (eventi & SCRIVIBILE)) {
            svuota(c);
            aggiornaFlusso(l, c);  // the newest event, not the ones it missed
        }
        if (c->rotta || (c->chiudiDopo && !pendente(c))) chiudi(l, c);
        return;
    }
    if (eventi & SCRIVIBILE) svuota(c);
    if (c->stato == Stato::inServizio) return;  // its input waits for the answer
    leggi(l, c);  // a fault shows in recv() as well
}

// ---- accepting ----

// Closes a connection of this loop still sending its head (the oldest first), else an idle one:
// false when there is none.
bool faiPosto(Loop *l) {
    Connessione *scelta = nullptr;
    for (Connessione *c : l->tutte) {
        if (c->stato != Stato::testata || pendente(c)) continue;
        if (scelta == nullptr || (c->conByte && !scelta->conByte) ||
            (c->conByte == scelta->conByte && c->inizio < scelta->inizio))
            scelta = c;
    }
    if (scelta == nullptr) return false;
    chiudi(l, scelta);
    return true;
}

// Accepts what is waiting, 64 at most: true once the backlog is empty.
bool accetta(Loop *l) {
    const int ascolto = l->ascolto.native_handle();
    for (int i = 0; i < 64; i++) {
        const int fd = accept4(ascolto, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if ((errno == EMFILE || errno == ENFILE) && l->riserva >= 0) {
                // No descriptor left: the spare one makes room to refuse the connection at once.
                close(l->riserva);
                const int rifiutata = accept(ascolto, nullptr, nullptr);
                if (rifiutata >= 0) close(rifiutata);
                l->riserva = open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            continue;
        }
        if (connessioniAperte >= connessioniMassime && !faiPosto(l)) {
            close(fd);
            continue;
        }
        const int si = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
        auto *c = new Connessione(l);
        c->fd = fd;
        c->inizio = Orologio::now();
        c->posizione = l->tutte.size();
        l->tutte.push_back(c);
        connessioniAperte++;
        boost::system::error_code e;
        c->presa.assign(asio::ip::tcp::v4(), fd, e);
        c->presa.non_blocking(true, e);
        attendiIngresso(c);
    }
    return false;
}

// The reactor wakes a wait on the listening socket once for each batch of connections (it is
// edge-triggered): a backlog not emptied is taken up again after what else is ready.
void ingressi(Loop *l) {
    riprendi(l);
    if (accetta(l))
        l->ascolto.async_wait(asio::ip::tcp::acceptor::wait_read, [l](const boost::system::error_code &e) {
            if (!e) ingressi(l);
        });
    else
        asio::post(l->io, [l] { ingressi(l); });
    richiediGiro(l);
}

// Connections past their limits: a head not whole 10 s after its first byte, a body not whole 10 s
// after its head, a kept-alive connection idle for 10 s.
void pulizia(Loop *l, Orologio::time_point ora) {
    std::vector<Connessione *> scadute;
    for (Connessione *c : l->tutte) {
        if (c->stato == Stato::testata && !pendente(c)) {
            if (ora - c->inizio >= (c->conByte ? LIMITE_TESTATA : INATTIVITA)) scadute.push_back(c);
        } else if (c->stato == Stato::corpo && ora - c->inizio >= LIMITE_CORPO) {
            scadute.push_back(c);
        }
    }
    for (Connessione *c : scadute) chiudi(l, c);
}

void riprendi(Loop *l) {
    while (!l->riprendi.empty()) {
        std::vector<Connessione *> v;
        v.swap(l->riprendi);
        for (Connessione *c : v) {
            c->daRiprendere = false;
            if (c->abbandonata)
                scarta(c);
            else
                leggi(l, c);
        }
    }
}

void giro(Loop *l);

// Sets the loop's timer for `quando`, unless it is already set for sooner.
void svegliaEntro(Loop *l, Orologio::time_point quando) {
    if (quando >= l->svegliaPer) return;
    l->svegliaPer = quando;
    l->sveglia.expires_at(quando);
    l->sveglia.async_wait([l](const boost::system::error_code &e) {
        if (e) return;  // set again for sooner
        l->svegliaPer = Orologio::time_point::max();
        giro(l);
    });
}

// The end of a round, once the events that were ready are handled: deadlines, the streams, the
// connections past their limits, then the timer for the nearest of what comes next.
void giro(Loop *l) {
    riprendi(l);
    const Orologio::time_point ora = Orologio::now();
    scadenze(l, ora);
    riprendi(l);
    // The answers of this round are out: now the streams.
    if (!l->flussi.empty() && ora - l->ultimoPasso >= PASSO && novita(l) && passo(l)) l->ultimoPasso = ora;
    if (ora >= l->prossimaPulizia) {
        pulizia(l, ora);
        l->prossimaPulizia = ora + 1s;
    }
    Orologio::time_point sveglia = l->prossimaPulizia;
    // With streams open, a look for news every 10 ms, and no event sooner than PASSO after the last.
    if (!l->flussi.empty()) sveglia = std::min(sveglia, std::max(l->ultimoPasso + PASSO, Orologio::now() + 10ms));
    for (ConnessioneServer *s : l->server)
        if (s->stato == StatoServer::occupata) sveglia = std::min(sveglia, s->d.scadenza);
    if (!l->coda.empty()) sveglia = std::min(sveglia, l->coda.front()->scadenza - 100ms);
    svegliaEntro(l, sveglia);
}

// After an event: the end of the round is posted, once, behind the events already ready.
void richiediGiro(Loop *l) {
    if (l->giroInAttesa) return;
    l->giroInAttesa = true;
    asio::post(l->io, [l] {
        l->giroInAttesa = false;
        giro(l);
    });
}

// The loop's thread: it alone runs its io_context, for good.
void gira(Loop *l) {
    l->ultimoPasso = Orologio::now();
    l->prossimaPulizia = Orologio::now() + 1s;
    apriServer(l);  // one connection ready before the first booking
    ingressi(l);
    giro(l);
    const auto lavoro = asio::make_work_guard(l->io);
    l->io.run();
}

// ---- start ----

unsigned numeroLoop() {
    cpu_set_t insieme;
    CPU_ZERO(&insieme);
    const int n = sched_getaffinity(0, sizeof insieme, &insieme) == 0 ? CPU_COUNT(&insieme) : 0;
    return static_cast<unsigned>(std::max(n, 2));
}

// A listening socket on 127.0.0.1:porta (SO_REUSEPORT with `condiviso`), or -1 with errno set.
int ascolta(uint16_t porta, bool condiviso) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int si = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    if (condiviso) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &si, sizeof si);
    // The loopback address only: the box office is not for other machines.
    sockaddr_in indirizzo{};
    indirizzo.sin_family = AF_INET;
    indirizzo.sin_port = htons(porta);
    indirizzo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&indirizzo), sizeof indirizzo) < 0 ||
        (condiviso && listen(fd, SOMAXCONN) < 0)) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

uint16_t portaDi(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

void fallito(int porta, const char *cosa) {
    printf("botteghino: impossibile ascoltare su 127.0.0.1:%d: %s: %s\n", porta, cosa, strerror(errno));
    fflush(stdout);
    _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    apriDescrittoriStandard();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    Argomenti argomenti;
    std::string errore;
    if (!leggiArgomenti(argc, argv, &argomenti, &errore)) {
        printf("%s\n", errore == USO_BOTTEGHINO ? USO_BOTTEGHINO : ("botteghino: " + errore).c_str());
        return 1;
    }
    // The tickets' key: from its file, or made now and kept only in memory (the tickets then
    // verify only while this process runs).
    if (!(argomenti.chiave.empty() ? chiaveCasuale(&botteghino.chiave, &errore)
                                   : chiaveDaFile(argomenti.chiave.c_str(), &botteghino.chiave, &errore))) {
        printf("botteghino: %s\n", errore.c_str());
        return 1;
    }
    botteghino.evento = argomenti.evento;
    if (!preparaSportello(&botteghino.sportello, argomenti.host.c_str(), convertiPorta(argomenti.porta.c_str()),
                          &errore)) {
        printf("botteghino: %s\n", errore.c_str());
        return 1;
    }
    // The operator's terminal hears of a server gone and back, once each time.
    botteghino.sportello.allaRaggiungibilita = [](bool raggiungibile, const std::string &motivo) {
        if (raggiungibile) {
            printf("botteghino: server delle prenotazioni di nuovo raggiungibile\n");
        } else {
            printf("botteghino: server delle prenotazioni non raggiungibile: %s\n", motivo.c_str());
        }
    };
    const int portaWeb = convertiPorta(argomenti.portaWeb.c_str());
    const unsigned loop = numeroLoop();
    connessioniServerPerLoop = std::clamp<size_t>(128 / loop, 4, 16);
    const long descrittori = alzaLimiteDescrittori();
    const long riserva = RISERVA_DESCRITTORI + static_cast<long>(loop * (connessioniServerPerLoop + 4));
    connessioniMassime = std::max(16L, descrittori - riserva);

    // A first socket without SO_REUSEPORT finds out whether the port is free (another process's
    // reuse group would otherwise share it silently) and, for port 0, which one the system gives.
    const int prova = ascolta(static_cast<uint16_t>(portaWeb), false);
    if (prova < 0) fallito(portaWeb, "bind");
    const uint16_t porta = portaDi(prova);
    close(prova);
    std::vector<Loop *> loops;
    for (unsigned i = 0; i < loop; i++) {
        Loop *l = new Loop;
        const int fd = ascolta(porta, true);
        if (fd < 0) fallito(porta, "listen");
        boost::system::error_code e;
        l->ascolto.assign(asio::ip::tcp::v4(), fd, e);
        if (e) {
            errno = e.value();
            fallito(porta, "listen");
        }
        l->riserva = open("/dev/null", O_RDONLY | O_CLOEXEC);
        loops.push_back(l);
    }
    botteghino.portaWeb = porta;
    for (int i = 0; i < LAVORATORI; i++) std::thread(lavoratore).detach();
    std::thread(aggiornatore).detach();
    for (Loop *l : loops) std::thread(gira, l).detach();
    printf("botteghino: %u loop, fino a %ld connessioni\n", loop, connessioniMassime);
    printf("botteghino: http://127.0.0.1:%d/ (server delle prenotazioni %s:%s)\n", porta, argomenti.host.c_str(),
           argomenti.porta.c_str());
    // The loops do the work; this thread only waits for the end.
    for (;;) pause();
}
