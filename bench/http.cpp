/*
 * Drives an HTTP server with keep-alive connections in closed loops and times a single page load.
 * guidaHttp opens the connections, splits them among epoll threads, starts and stops those threads
 * with two atomic flags, and merges their records after the join. Each thread collects an answer
 * piece by piece, sends the same request again once it is whole, and reopens a connection whose
 * answer announced a close. Requests left without an answer enter the latencies but not the
 * throughput.
 */
#include "bench/http.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench/avvio.h"
#include "bench/guide.h"
#include "comune/rete.h"
#include "provaLib/pari.h"

namespace {

// State of one connection, kept across reopenings. The socket is negative after a failed
// reopening, and risposte tells at the end whether the connection was ever served.
struct ConnessioneHttp {
    int socket = -1;
    std::string dati;
    int64_t inviato = 0;
    long risposte = 0;
    bool attesa = false;  // a request is out and its answer not yet in
};

struct RaccoltaHttp {
    Latenze latenze;
    long errori = 0, riconnessioni = 0, altriStati = 0, inAttesa = 0;
};

void guidaConnessioni(int porta, std::vector<ConnessioneHttp *> conn, const std::string *richiesta,
                      int statoAtteso, const std::atomic<bool> *via, const std::atomic<bool> *stop,
                      RaccoltaHttp *r) {
    const int ep = osservaTutte(conn);
    auto aggiungi = [&](ConnessioneHttp *c) {  // a connection opened again
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c->socket, &e);
    };
    // Drops the previous answer, since lengths are measured from the start of dati, and stamps the
    // time before writing so that the send is part of the latency.
    auto invia = [&](ConnessioneHttp *c) {
        c->dati.clear();
        c->inviato = adessoNs();
        c->attesa = true;
        return inviaCompleto(c->socket, richiesta->data(), richiesta->size()) == 0;
    };
    while (!via->load(std::memory_order_acquire)) std::this_thread::yield();
    size_t attive = 0;
    for (ConnessioneHttp *c : conn) {
        if (invia(c))
            attive++;
        else
            r->errori++;
    }
    // Gives the connection up without closing it; guidaHttp closes what is still open after the
    // join.
    auto lascia = [&](ConnessioneHttp *c) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c->socket, nullptr);
        c->attesa = false;
        attive--;
    };
    std::vector<epoll_event> eventi(std::max<size_t>(conn.size(), 1));
    char b[65536];
    while (attive > 0) {
        const int n = epoll_wait(ep, eventi.data(), static_cast<int>(eventi.size()), 1000);
        if (n <= 0) {
            // Ends the wait after stop once a full second passes with no event, even if some
            // answers are still due.
            if (n == 0 && stop->load()) break;
            continue;
        }
        for (int i = 0; i < n; i++) {
            ConnessioneHttp *c = static_cast<ConnessioneHttp *>(eventi[i].data.ptr);
            const ssize_t letti = recv(c->socket, b, sizeof b, MSG_DONTWAIT);
            if (letti < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (letti > 0) c->dati.append(b, static_cast<size_t>(letti));
            // Measured even when recv returned 0 or an error, because an answer already complete
            // in the buffer is still valid. A length of 0 means more is to come only if bytes have
            // just arrived.
            const size_t lunghezza = lunghezzaRisposta(c->dati);
            Testata t;
            if (lunghezza == 0 && letti > 0) continue;
            if (lunghezza == 0 || lunghezza == SIZE_MAX || !leggiTestata(c->dati, &t)) {
                // Closed without an answer, or a malformed one.
                r->errori++;
                lascia(c);
                continue;
            }
            r->latenze.push_back(nanosecondiDa(c->inviato));
            c->attesa = false;
            c->risposte++;
            // An unexpected status is still an answer: it keeps its latency and its place in the
            // count.
            if (t.stato != statoAtteso) r->altriStati++;
            if (stop->load(std::memory_order_relaxed)) {
                lascia(c);
                continue;
            }
            if (t.chiude) {
                // The new socket has to be registered afresh, as the epoll entry belonged to the
                // old one. The time to reconnect stays out of the latencies, because invia reads
                // the clock afterwards.
                epoll_ctl(ep, EPOLL_CTL_DEL, c->socket, nullptr);
                close(c->socket);
                c->socket = connetti(porta);
                r->riconnessioni++;
                if (c->socket < 0) {
                    r->errori++;
                    c->attesa = false;
                    // Done by hand instead of through lascia, since there is no socket left to
                    // remove from the set.
                    attive--;
                    continue;
                }
                aggiungi(c);
            }
            if (!invia(c)) {
                r->errori++;
                lascia(c);
            }
        }
    }
    // Requests still unanswered a second after the end count with the time they have waited.
    for (ConnessioneHttp *c : conn) {
        if (c->socket < 0 || !c->attesa) continue;
        // A request sent 3 s ago enters as a latency of 3 s.
        r->latenze.push_back(nanosecondiDa(c->inviato));
        r->inAttesa++;
    }
    close(ep);
}

}  // namespace

// Connections that cannot be opened count as errors and take no part in the run. The request is
// shared by pointer, which holds because the threads are joined before returning.
FigureHttp guidaHttp(int porta, int connessioni, const std::string &richiesta, int statoAtteso,
                     double secondi) {
    FigureHttp h;
    std::vector<std::unique_ptr<ConnessioneHttp>> conn;
    for (int i = 0; i < connessioni; i++) {
        auto c = std::make_unique<ConnessioneHttp>();
        c->socket = connetti(porta);
        if (c->socket < 0) {
            h.f.errori++;
            continue;
        }
        conn.push_back(std::move(c));
    }
    const auto parti = spartisci(conn);
    std::atomic<bool> via{false}, stop{false};
    std::vector<RaccoltaHttp> raccolte(parti.size());
    std::vector<std::thread> thread;
    for (size_t t = 0; t < parti.size(); t++)
        thread.emplace_back(guidaConnessioni, porta, parti[t], &richiesta, statoAtteso, &via, &stop,
                            &raccolte[t]);
    const int64_t t0 = adessoNs();
    via = true;
    pausa(secondi);
    stop = true;
    for (auto &t : thread) t.join();
    const double durata = static_cast<double>(adessoNs() - t0) / 1e9;
    Latenze tutte;
    for (RaccoltaHttp &r : raccolte) {
        tutte.insert(tutte.end(), r.latenze.begin(), r.latenze.end());
        h.f.errori += r.errori;
        h.riconnessioni += r.riconnessioni;
        h.altriStati += r.altriStati;
        h.inAttesa += r.inAttesa;
    }
    for (auto &c : conn) {
        // Counts connections, however many answers each one had.
        if (c->risposte > 0) h.serviti++;
        if (c->socket >= 0) close(c->socket);
    }
    // The waits are in tutte but are not answers: 10000 latencies with 20 waits give a count of
    // 9980, while the percentiles use all 10000.
    h.f.conteggio = static_cast<long>(tutte.size()) - h.inAttesa;
    h.f.alSecondo = static_cast<double>(h.f.conteggio) / durata;
    riempiLatenze(tutte, &h.f);
    return h;
}

// Fetches the four paths in turn, and the clock also covers any reconnection between them.
double caricaPagina(int porta) {
    const int64_t t0 = adessoNs();
    int s = -1;
    bool ok = true;
    for (const char *percorso : {"/", "/pagina.js", "/pagina.css", "/api/settori"}) {
        if (s < 0) s = connetti(porta);  // as a browser does when the server closed the last one
        const RispostaWeb r = s >= 0 ? scambia(s, richiestaHttp(porta, "GET", percorso)) : RispostaWeb{};
        // Once false it stays false, so a single failed path makes the whole load return -1.
        ok = ok && r.stato == 200;
        if (ok && r.chiude) {
            close(s);
            s = -1;
        }
    }
    if (s >= 0) close(s);
    return ok ? static_cast<double>(adessoNs() - t0) / 1e6 : -1;
}
