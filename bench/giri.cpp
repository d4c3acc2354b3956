/*
 * Loads a booking server through its own protocol and turns the answers into figures. The
 * round-trip run opens its connections first, deals them out to epoll threads, releases the
 * threads together with one atomic flag and ends them with another; each thread fills its own
 * record, and the records are merged after the join. Churn and sell-out use blocking clients, one
 * per thread, that share atomic counters. In both styles the listing that arrives on connecting
 * must be read before the first request, and an answer is complete only when a reply and a further
 * listing are in.
 */
#include "bench/giri.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>

#include "bench/avvio.h"
#include "bench/guide.h"
#include "comune/messaggi.h"
#include "comune/rete.h"
#include "provaLib/attesi.h"
#include "provaLib/pari.h"
#include "provaLib/sistema.h"

namespace {

// Levels from which the server's memory per busy connection is read.
constexpr int SOGLIA_MEMORIA = 1000;
// Connection k passes k % 8, so 0 to 7, to the connect call as its address choice.
constexpr int INDIRIZZI_RICAMBIO = 8;

// One connection's closed loop. The buffer holds a single answer and is refilled from its start
// for each request; attesi stays 0 until the first bytes tell the answer's full size.
struct Andata {
    int socket = -1;
    long k = 0;
    size_t ricevuti = 0, attesi = 0;
    int64_t inviato = 0;
    char dati[DIM_RISPOSTA + DIM_ELENCO];
};

// Clears the counters before sending, so the next bytes received start a new answer. The clock is
// read before the send, which puts the send itself inside the latency. A partial send counts as
// failure, and MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
// would end the process.
bool inviaProssima(Andata *g, Richiesta richiesta) {
    const Prenotazione r = richiesta(g->k);
    g->ricevuti = 0;
    g->attesi = 0;
    g->inviato = adessoNs();
    return send(g->socket, &r, sizeof r, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof r);
}

// The reply's size and its listing's, told by its first bytes; 0 while too few are in.
size_t misuraRisposta(std::string_view inizio) {
    if (inizio.size() < 16) return 0;
    const size_t n = misuraRispostaInTesta(inizio);
    // Both special values pass through unchanged: 0 plus the listing would look like a known size,
    // and SIZE_MAX plus the listing would wrap round to a small one.
    return n == 0 || n == SIZE_MAX ? n : n + DIM_ELENCO;  // SIZE_MAX: not a reply
}

// One per thread, read by the main thread only after the join, so it needs no lock.
struct Raccolta {
    Latenze latenze;
    long errori = 0;
};

// Body of one epoll thread. It keeps one request in flight on each of its connections until stop
// is set, then waits for the answers still due.
void guida(std::vector<Andata *> giri, Richiesta richiesta, const std::atomic<bool> *via,
           const std::atomic<bool> *stop, Raccolta *r) {
    const int ep = osservaTutte(giri);
    while (!via->load(std::memory_order_acquire)) std::this_thread::yield();
    // Connections with a request out; the loop below runs until none is left.
    size_t inVolo = 0;
    for (Andata *g : giri) {
        if (inviaProssima(g, richiesta))
            inVolo++;
        else
            r->errori++;
    }
    // Stops watching the socket but leaves it open, since andataRitorno closes all of them after
    // the join.
    auto lascia = [&](Andata *g) {
        epoll_ctl(ep, EPOLL_CTL_DEL, g->socket, nullptr);
        inVolo--;
    };
    // At least one slot, because epoll_wait rejects a maximum of 0 and a thread may have been
    // dealt no connections.
    std::vector<epoll_event> eventi(std::max<size_t>(giri.size(), 1));
    while (inVolo > 0) {
        const int n = epoll_wait(ep, eventi.data(), static_cast<int>(eventi.size()), 1000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The one-second timeout is what lets a silent thread notice stop. Answers that keep
            // arriving after stop are still counted; only a whole second without any gives up on
            // the rest.
            if (stop->load()) {
                r->errori += static_cast<long>(inVolo);  // requests that were never answered
                break;
            }
            continue;
        }
        for (int i = 0; i < n; i++) {
            Andata *g = static_cast<Andata *>(eventi[i].data.ptr);
            // Until the size is known, ask for all the room left; after that, only for what is
            // missing. With 300 bytes expected and 120 in, it asks for 180.
            const size_t voluti = g->attesi > 0 ? g->attesi - g->ricevuti : sizeof g->dati - g->ricevuti;
            const ssize_t letti = recv(g->socket, g->dati + g->ricevuti, voluti, MSG_DONTWAIT);
            if (letti < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Zero means the server closed, a negative value that the socket failed; either way
            // the request is lost and the connection leaves the loop.
            if (letti <= 0) {
                r->errori++;
                lascia(g);
                continue;
            }
            g->ricevuti += static_cast<size_t>(letti);
            if (g->attesi == 0) g->attesi = misuraRisposta(std::string_view(g->dati, g->ricevuti));
            // With one request out at a time, bytes beyond the expected size cannot belong to a
            // later answer, so they count as a broken reply.
            if (g->attesi == SIZE_MAX || g->ricevuti > g->attesi) {
                r->errori++;
                lascia(g);
                continue;
            }
            if (g->attesi == 0 || g->ricevuti < g->attesi) continue;
            r->latenze.push_back(nanosecondiDa(g->inviato));
            g->k++;
            // Looked at only after a complete answer, so the last round trip still enters the
            // latencies.
            if (stop->load(std::memory_order_relaxed)) {
                lascia(g);
            } else if (!inviaProssima(g, richiesta)) {
                r->errori++;
                lascia(g);
            }
        }
    }
    close(ep);
}

// A blocking client. The reader is bound to the socket by apri, which must therefore run again for
// each new connection.
struct Connessione {
    int socket = -1;
    LettoreMessaggi lettore;
    char elenco[DIM_ELENCO];
    char risposta[DIM_RISPOSTA];
    size_t lunghezzaRisposta = 0;
};

// Connects and takes in the first listing, leaving the stream at the point where a request may go
// out. On false the socket may still be open, and the caller closes it if it is not negative.
bool apri(Connessione *c, int porta, int altro = 0) {
    c->socket = tentaConnessione(porta, altro);  // a refusal is counted by the caller
    if (c->socket < 0) return false;
    iniziaLettore(&c->lettore, c->socket);
    size_t n;
    return leggiElenco(&c->lettore, c->elenco, &n) == EsitoLettura::completo;
}

// The order of the && chain is the protocol's order. After a failure the position in the stream is
// unknown, so callers drop the connection. On success elenco holds the listing that followed this
// reply.
bool chiedi(Connessione *c, Prenotazione r) {
    size_t n;
    return inviaCompleto(c->socket, &r, sizeof r) == 0 &&
           leggiRisposta(&c->lettore, c->risposta, &c->lunghezzaRisposta) == EsitoLettura::completo &&
           leggiElenco(&c->lettore, c->elenco, &n) == EsitoLettura::completo;
}

// Meaningful only after chiedi has returned true, since it looks at the last reply stored.
bool prenotato(const Connessione &c) {
    return std::string_view(c.risposta, c.lunghezzaRisposta).starts_with(INIZIO_PRENOTATI);
}

}  // namespace

// Odd k asks for sector 10, beyond the nine that exist. Even k asks for a million seats and moves
// through the sectors: k = 0 gives sector 1, k = 2 sector 3, k = 10 sector 2.
Prenotazione richiestaInnocua(long k) {
    return k % 2 ? Prenotazione{10, 1} : Prenotazione{static_cast<int32_t>(k % NUM_SETTORI) + 1, 1000000};
}

Prenotazione richiestaSettorePieno(long) {
    return Prenotazione{4, 1};
}

Figure andataRitorno(const Bersaglio &b, int connessioni, double secondi, Richiesta richiesta) {
    Figure f;
    // Taken before any connection opens, as the base for the memory per connection.
    const long primaKiB = memoriaResidenteKiB(b.pid);
    std::vector<std::unique_ptr<Andata>> giri;
    for (int i = 0; i < connessioni; i++) {
        auto g = std::make_unique<Andata>();
        g->socket = connetti(b.porta);
        // The first listing has to be drained here, or the epoll thread would read it as the start
        // of its first reply.
        if (g->socket < 0 || riceviN(g->socket, DIM_ELENCO, 30).size() != DIM_ELENCO) {
            f.errori++;
            if (g->socket >= 0) close(g->socket);
            continue;
        }
        giri.push_back(std::move(g));
    }
    const auto parti = spartisci(giri);
    std::atomic<bool> via{false}, stop{false};
    // Sized before the threads start, because each keeps a pointer to its element.
    std::vector<Raccolta> raccolte(parti.size());
    std::vector<std::thread> thread;
    for (size_t t = 0; t < parti.size(); t++)
        thread.emplace_back(guida, parti[t], richiesta, &via, &stop, &raccolte[t]);

    const long long cpuPrima = tempoCpuMicrosecondi(b.pid);
    const int64_t t0 = adessoNs();
    via = true;
    pausa(secondi / 2);
    const long durante = memoriaResidenteKiB(b.pid);  // while every connection is busy
    pausa(secondi / 2);
    stop = true;
    for (auto &t : thread) t.join();
    // Covers the wait for the last answers too, since those answers are in the count: 50000 trips
    // in 5.01 s give about 9980 per second.
    const double durata = static_cast<double>(adessoNs() - t0) / 1e9;
    const long long cpuDopo = tempoCpuMicrosecondi(b.pid);

    Latenze tutte;
    for (Raccolta &r : raccolte) {
        tutte.insert(tutte.end(), r.latenze.begin(), r.latenze.end());
        f.errori += r.errori;
    }
    for (auto &g : giri) close(g->socket);
    f.conteggio = static_cast<long>(tutte.size());
    f.alSecondo = static_cast<double>(tutte.size()) / durata;
    // Growth in KiB shared among the connections: from 20000 to 36000 KiB with 1000 of them gives
    // 16.
    if (connessioni >= SOGLIA_MEMORIA && primaKiB > 0 && durante > 0)
        f.memoriaPerConnessione = static_cast<double>(durante - primaKiB) / connessioni;
    if (!tutte.empty() && cpuPrima >= 0 && cpuDopo >= 0)
        f.cpuPerGiro = static_cast<double>(cpuDopo - cpuPrima) / static_cast<double>(tutte.size());
    riempiLatenze(tutte, &f);
    // The dialogues end, their threads exit and their sockets close before the next run.
    pausa(connessioni >= SOGLIA_MEMORIA ? 1.0 : 0.2);
    return f;
}

Figure ricambio(const Bersaglio &b, int quanti, long massimo) {
    std::atomic<long> fatte{0}, errori{0};
    const long long cpuPrima = tempoCpuMicrosecondi(b.pid, b.pid);  // the accepting thread
    std::vector<std::thread> thread;
    const int64_t t0 = adessoNs();
    for (int t = 0; t < quanti; t++) {
        thread.emplace_back([&, t] {
            auto c = std::make_unique<Connessione>();
            // Thread t starts at k = t, so the threads begin on different addresses: thread 3 uses
            // 3, 4, up to 7, then 0.
            for (long k = t;; k++) {
                // A slot is claimed before connecting, so the threads together cannot exceed
                // massimo. With 100, the one that reads 99 makes the last connection and the one
                // that reads 100 gives its slot back.
                if (fatte.fetch_add(1) >= massimo) {
                    fatte--;
                    return;
                }
                bool ok = apri(c.get(), b.porta, static_cast<int>(k % INDIRIZZI_RICAMBIO)) &&
                          chiedi(c.get(), Prenotazione{10, 1});
                if (c->socket >= 0) close(c->socket);
                if (!ok) {
                    errori++;
                    // A failed attempt returns its slot and is tried again; without the limit on
                    // errors, a server that refuses everything would keep the threads here
                    // forever.
                    fatte--;
                    if (errori > 100) return;
                }
            }
        });
    }
    for (auto &t : thread) t.join();
    const double durata = static_cast<double>(adessoNs() - t0) / 1e9;
    const long long cpuDopo = tempoCpuMicrosecondi(b.pid, b.pid);
    Figure f;
    f.conteggio = fatte;
    f.errori = errori;
    f.alSecondo = static_cast<double>(fatte) / durata;
    // Requiring growth also keeps the divisor from being zero. 20000 connections over 500000
    // microseconds give 40000 per CPU second.
    if (cpuDopo > cpuPrima && cpuPrima >= 0)
        f.accettazioniPerSecondoCpu =
            static_cast<double>(fatte) / (static_cast<double>(cpuDopo - cpuPrima) / 1e6);
    return f;
}

Esaurimento esaurimento(const Bersaglio &b, int connessioni) {
    Esaurimento e;
    std::atomic<long> posti{0}, richieste{0}, errori{0};
    std::vector<std::thread> thread;
    const int64_t t0 = adessoNs();
    for (int t = 0; t < connessioni; t++) {
        thread.emplace_back([&, t] {
            auto c = std::make_unique<Connessione>();
            if (!apri(c.get(), b.porta)) {
                errori++;
                if (c->socket >= 0) close(c->socket);
                return;
            }
            // Refusals in a row; any booking sets it back to 0.
            int rifiuti = 0;
            for (long k = t; rifiuti < 2 * NUM_SETTORI; k++) {
                const int32_t settore = static_cast<int32_t>(k % NUM_SETTORI) + 1;
                // The block size changes at each pass over the sectors, and neighbouring threads
                // start on opposite sizes: thread 0 asks for 1 seat while k is 0 to 8 and 2 while
                // it is 9 to 17. Eighteen refusals in a row thus cover both sizes in all nine
                // sectors.
                const int32_t n = static_cast<int32_t>((k / NUM_SETTORI + t) % 2) + 1;
                if (!chiedi(c.get(), Prenotazione{settore, n})) {
                    errori++;
                    break;
                }
                richieste++;
                if (prenotato(*c)) {
                    posti += n;
                    rifiuti = 0;
                } else {
                    rifiuti++;
                }
            }
            close(c->socket);
        });
    }
    for (auto &t : thread) t.join();
    e.secondi = static_cast<double>(adessoNs() - t0) / 1e9;
    // Single seats that blocks of 2 left behind are refused only once they are gone too.
    auto c = std::make_unique<Connessione>();
    if (apri(c.get(), b.porta)) {
        // These seats add to posti but not to richieste, and their time is outside secondi.
        for (int32_t s = 1; s <= NUM_SETTORI; s++) {
            while (chiedi(c.get(), Prenotazione{s, 1}) && prenotato(*c)) posti++;
        }
        // Read from the listing that came with the last reply.
        e.elencoVuoto = true;
        for (int i = 0; i < NUM_SETTORI; i++)
            e.elencoVuoto = e.elencoVuoto && liberiNellElenco(std::string(c->elenco, DIM_ELENCO), i) == 0;
    } else {
        errori++;
    }
    if (c->socket >= 0) close(c->socket);
    e.posti = posti;
    e.richieste = richieste;
    e.errori = errori;
    return e;
}

// An empty list is rejected first, as all_of is true over nothing. A total of 9851 fails just as
// 9849 does: one seat sold twice, or one never sold.
bool esatto(const std::vector<Esaurimento> &esauriti) {
    return !esauriti.empty() && std::all_of(esauriti.begin(), esauriti.end(), [](const Esaurimento &e) {
        return e.posti == POSTI_STADIO && e.elencoVuoto && e.errori == 0;
    });
}

// False covers a failed connection as well as a refusal.
bool prenotaDalTerminale(int porta, int32_t settore, int32_t posti) {
    auto c = std::make_unique<Connessione>();
    const bool ok = apri(c.get(), porta) && chiedi(c.get(), Prenotazione{settore, posti}) && prenotato(*c);
    if (c->socket >= 0) close(c->socket);
    return ok;
}
