// generatoreCarico: drives the booking server, and the null server beside it, over the real wire
// protocol and prints what it measured, with the ratios and the targets they are held to.
//
//   generatoreCarico [--secondi S] [--ripetizioni R] [--json FILE] [--svg FILE] [--cartella DIR]
//                    [--livelli C,C,...] [--solo C | --solo-nullo C]
//
// It starts `server` and `serverNullo` from its own folder, each on a port the system chooses,
// the server's log going to a file in DIR, as an operator would run it. Scenarios:
//   andata e ritorno  C connections, all open at once, each repeating requests that change nothing
//                     (closed loop: the next request when the reply and listing are in); requests/s,
//                     latency p50/p99/p99.9 and the slowest, server CPU per round trip, and for the
//                     larger C the server's resident memory per busy connection
//   isolato           the same with the server pinned alone on cores 0-1 and the generator on the
//                     others (machines with 4 cores or more)
//   ricambio          64 threads connect, read, ask once, read, close, over 127.0.0.1-127.0.0.8;
//                     connections/s and accepts per CPU second of the accepting thread
//   esaurimento       64 connections sell a fresh stadium out in blocks of 1 or 2 seats; exact?
//   botteghino        8 clients book through the box office's JSON API (each a real round trip to
//                     the server, refused for too many seats) against 8 direct TCP connections
// Every figure is the median of R runs; the two servers take turns, in alternating order.
// --solo C (--solo-nullo C) runs round trips with C connections against one server alone.
#include <fcntl.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comune/messaggi.h"
#include "comune/protocollo.h"
#include "comune/rete.h"
#include "provaLib/attesi.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"
#include "provaLib/sistema.h"

namespace {

using Orologio = std::chrono::steady_clock;

bool terminale = false;

// Connections of one churn run, spread over eight destination addresses.
constexpr long CONNESSIONI_RICAMBIO = 16000;
constexpr int INDIRIZZI_RICAMBIO = 8;
// Levels from which the server's memory per busy connection is read.
constexpr int SOGLIA_MEMORIA = 1000;

// ---- options ----

struct Opzioni {
    double secondi = 2;
    int ripetizioni = 3;
    std::string fileJson, fileSvg, cartella = "/tmp";
    std::vector<int> livelli = {1, 8, 64, 1000, 5000, 10000};
    int solo = 0;
    bool soloNullo = false;
};

bool leggiOpzioni(int argc, char **argv, Opzioni *o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool valore = i + 1 < argc;
        if (a == "--secondi" && valore) {
            o->secondi = atof(argv[++i]);
        } else if (a == "--ripetizioni" && valore) {
            o->ripetizioni = std::max(1, atoi(argv[++i]));
        } else if (a == "--json" && valore) {
            o->fileJson = argv[++i];
        } else if (a == "--svg" && valore) {
            o->fileSvg = argv[++i];
        } else if (a == "--cartella" && valore) {
            o->cartella = argv[++i];
        } else if (a == "--livelli" && valore) {
            o->livelli.clear();
            for (const char *p = argv[++i]; *p != '\0';) {
                o->livelli.push_back(std::max(1, atoi(p)));
                while (*p != '\0' && *p != ',') p++;
                if (*p == ',') p++;
            }
        } else if ((a == "--solo" || a == "--solo-nullo") && valore) {
            o->solo = atoi(argv[++i]);
            o->soloNullo = a == "--solo-nullo";
        } else {
            return false;
        }
    }
    return true;
}

// ---- progress, servers, placement ----

void progresso(const std::string &testo) {
    if (!terminale) return;
    fprintf(stderr, "\r\033[K%s", testo.c_str());
}

// Where the server and the generator run: everywhere, or the server alone on cores 0-1.
cpu_set_t coreServer, coreGeneratore;

void mettiServerSuiSuoiCore() {
    sched_setaffinity(0, sizeof coreServer, &coreServer);
}

int coreDisponibili() {
    cpu_set_t tutti;
    sched_getaffinity(0, sizeof tutti, &tutti);
    return CPU_COUNT(&tutti);
}

// Sets the placement for the servers started next and for the generator's threads.
void disponi(bool isolato, const cpu_set_t &tutti) {
    coreServer = tutti;
    coreGeneratore = tutti;
    if (isolato) {
        CPU_ZERO(&coreServer);
        CPU_ZERO(&coreGeneratore);
        int visti = 0;
        for (int c = 0; c < CPU_SETSIZE; c++) {
            if (!CPU_ISSET(c, &tutti)) continue;
            CPU_SET(c, visti < 2 ? &coreServer : &coreGeneratore);
            visti++;
        }
    }
    sched_setaffinity(0, sizeof coreGeneratore, &coreGeneratore);
}

struct Programmi {
    std::string server, nullo, logServer, logNullo, botteghino;
};

std::unique_ptr<ServerInProva> avvia(const Programmi &p, bool nullo) {
    auto s = std::make_unique<ServerInProva>();
    const std::string &log = nullo ? p.logNullo : p.logServer;
    s->avviaConLog(log, mettiServerSuiSuoiCore, nullo ? p.nullo : p.server);
    if (s->porta == 0) {
        fprintf(stderr, "generatoreCarico: %s non si e' avviato (log in %s)\n",
                (nullo ? p.nullo : p.server).c_str(), log.c_str());
        exit(1);
    }
    return s;
}

// Stops it as an operator would, so that its log is complete.
void ferma(std::unique_ptr<ServerInProva> &s) {
    if (s) s->processo.ferma(SIGTERM);
    s.reset();
}

void pausa(double secondi) {
    std::this_thread::sleep_for(std::chrono::duration<double>(secondi));
}

// ---- figures ----

struct Figure {
    double alSecondo = 0;               // requests or connections per second
    double p50 = 0, p99 = 0, p999 = 0;  // microseconds
    double massimoMs = 0;               // the slowest round trip
    long conteggio = 0;
    long errori = 0;
    double memoriaPerConnessione = -1;  // KiB, where measured
    double cpuPerGiro = -1;             // server CPU microseconds per round trip
    double accettazioniPerSecondoCpu = -1;
};

double percentile(std::vector<uint32_t> &v, double q) {
    if (v.empty()) return 0;
    size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i] / 1000.0;
}

double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

Figure medianaFigure(const std::vector<Figure> &v) {
    Figure f;
    auto campo = [&](double Figure::*m) {
        std::vector<double> x;
        for (const auto &g : v) x.push_back(g.*m);
        return mediana(x);
    };
    f.alSecondo = campo(&Figure::alSecondo);
    f.p50 = campo(&Figure::p50);
    f.p99 = campo(&Figure::p99);
    f.p999 = campo(&Figure::p999);
    f.memoriaPerConnessione = campo(&Figure::memoriaPerConnessione);
    f.cpuPerGiro = campo(&Figure::cpuPerGiro);
    f.accettazioniPerSecondoCpu = campo(&Figure::accettazioniPerSecondoCpu);
    for (const auto &g : v) {
        f.conteggio += g.conteggio;
        f.errori += g.errori;
        f.massimoMs = std::max(f.massimoMs, g.massimoMs);
    }
    return f;
}

// ---- round trips: every connection open at once, driven from a few epoll threads ----

struct Andata {
    int socket = -1;
    long k = 0;
    size_t ricevuti = 0, attesi = 0;
    Orologio::time_point inviato;
    char dati[DIM_RISPOSTA + DIM_ELENCO];
};

// Requests that change nothing: a nonexistent sector, and more seats than any sector has.
Prenotazione richiestaNumero(long k) {
    return k % 2 ? Prenotazione{10, 1} : Prenotazione{static_cast<int32_t>(k % NUM_SETTORI) + 1, 1000000};
}

bool inviaProssima(Andata *g) {
    Prenotazione r = richiestaNumero(g->k);
    g->ricevuti = 0;
    g->attesi = 0;
    g->inviato = Orologio::now();
    return send(g->socket, &r, sizeof r, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof r);
}

// The reply's size, told by its first bytes; 0 while too few are in.
size_t misuraRisposta(std::string_view inizio) {
    if (inizio.size() < 16) return 0;
    const size_t n = misuraRispostaInTesta(inizio);
    return n == 0 || n == SIZE_MAX ? n : n + DIM_ELENCO;  // SIZE_MAX: not a reply
}

struct Raccolta {
    std::vector<uint32_t> latenze;
    long errori = 0;
};

void guida(std::vector<Andata *> giri, const std::atomic<bool> *via, const std::atomic<bool> *stop,
           Raccolta *r) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (Andata *g : giri) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = g;
        epoll_ctl(ep, EPOLL_CTL_ADD, g->socket, &e);
    }
    while (!via->load(std::memory_order_acquire)) std::this_thread::yield();
    size_t inVolo = 0;
    for (Andata *g : giri) {
        if (inviaProssima(g))
            inVolo++;
        else
            r->errori++;
    }
    std::vector<epoll_event> eventi(std::max<size_t>(giri.size(), 1));
    while (inVolo > 0) {
        int n = epoll_wait(ep, eventi.data(), static_cast<int>(eventi.size()), 1000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (stop->load()) break;  // something stopped answering
            continue;
        }
        for (int i = 0; i < n; i++) {
            Andata *g = static_cast<Andata *>(eventi[i].data.ptr);
            const size_t voluti = g->attesi > 0 ? g->attesi - g->ricevuti : sizeof g->dati - g->ricevuti;
            ssize_t letti = recv(g->socket, g->dati + g->ricevuti, voluti, MSG_DONTWAIT);
            if (letti < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (letti <= 0) {
                r->errori++;
                epoll_ctl(ep, EPOLL_CTL_DEL, g->socket, nullptr);
                inVolo--;
                continue;
            }
            g->ricevuti += static_cast<size_t>(letti);
            if (g->attesi == 0) g->attesi = misuraRisposta(std::string_view(g->dati, g->ricevuti));
            if (g->attesi == SIZE_MAX || g->ricevuti > g->attesi) {
                r->errori++;
                epoll_ctl(ep, EPOLL_CTL_DEL, g->socket, nullptr);
                inVolo--;
                continue;
            }
            if (g->attesi == 0 || g->ricevuti < g->attesi) continue;
            r->latenze.push_back(static_cast<uint32_t>(std::min<long long>(
                UINT32_MAX,
                std::chrono::duration_cast<std::chrono::nanoseconds>(Orologio::now() - g->inviato).count())));
            g->k++;
            if (stop->load(std::memory_order_relaxed) || !inviaProssima(g)) {
                epoll_ctl(ep, EPOLL_CTL_DEL, g->socket, nullptr);
                inVolo--;
            }
        }
    }
    close(ep);
}

Figure andataRitorno(const ServerInProva &server, int connessioni, double secondi) {
    Figure f;
    const pid_t pid = server.processo.pid;
    const long primaKiB = memoriaResidenteKiB(pid);
    std::vector<std::unique_ptr<Andata>> giri;
    for (int i = 0; i < connessioni; i++) {
        auto g = std::make_unique<Andata>();
        g->socket = connetti(server.porta);
        if (g->socket < 0 || riceviN(g->socket, DIM_ELENCO, 30).size() != DIM_ELENCO) {
            f.errori++;
            if (g->socket >= 0) close(g->socket);
            continue;
        }
        giri.push_back(std::move(g));
    }
    const int guide = std::max(1, std::min<int>(static_cast<int>(giri.size()), CPU_COUNT(&coreGeneratore)));
    std::vector<std::vector<Andata *>> parti(static_cast<size_t>(guide));
    for (size_t i = 0; i < giri.size(); i++) parti[i % parti.size()].push_back(giri[i].get());
    std::atomic<bool> via{false}, stop{false};
    std::vector<Raccolta> raccolte(parti.size());
    std::vector<std::thread> thread;
    for (size_t t = 0; t < parti.size(); t++) thread.emplace_back(guida, parti[t], &via, &stop, &raccolte[t]);

    const long long cpuPrima = tempoCpuMicrosecondi(pid);
    const auto t0 = Orologio::now();
    via = true;
    pausa(secondi / 2);
    const long durante = memoriaResidenteKiB(pid);  // while every connection is busy
    pausa(secondi / 2);
    stop = true;
    for (auto &t : thread) t.join();
    const double durata = std::chrono::duration<double>(Orologio::now() - t0).count();
    const long long cpuDopo = tempoCpuMicrosecondi(pid);

    std::vector<uint32_t> tutte;
    for (Raccolta &r : raccolte) {
        tutte.insert(tutte.end(), r.latenze.begin(), r.latenze.end());
        f.errori += r.errori;
    }
    for (auto &g : giri) close(g->socket);
    f.conteggio = static_cast<long>(tutte.size());
    f.alSecondo = static_cast<double>(tutte.size()) / durata;
    if (connessioni >= SOGLIA_MEMORIA && primaKiB > 0 && durante > 0)
        f.memoriaPerConnessione = static_cast<double>(durante - primaKiB) / connessioni;
    if (!tutte.empty() && cpuPrima >= 0 && cpuDopo >= 0)
        f.cpuPerGiro = static_cast<double>(cpuDopo - cpuPrima) / static_cast<double>(tutte.size());
    if (!tutte.empty())
        f.massimoMs = static_cast<double>(*std::max_element(tutte.begin(), tutte.end())) / 1e6;
    f.p50 = percentile(tutte, 0.50);
    f.p99 = percentile(tutte, 0.99);
    f.p999 = percentile(tutte, 0.999);
    // The dialogues end, their threads exit and their sockets close before the next run.
    pausa(connessioni >= SOGLIA_MEMORIA ? 1.0 : 0.2);
    return f;
}

// ---- churn ----

// Connect, listing, one request, reply and listing, close; `massimo` times in all, over eight
// destination addresses so that the ephemeral ports held in TIME_WAIT are not the ceiling.
Figure ricambio(const ServerInProva &server, int quanti, long massimo) {
    std::atomic<long> fatte{0}, errori{0};
    const pid_t pid = server.processo.pid;
    const long long cpuPrima = tempoCpuMicrosecondi(pid, pid);  // the accepting thread
    std::vector<std::thread> thread;
    auto t0 = Orologio::now();
    for (int t = 0; t < quanti; t++) {
        thread.emplace_back([&, t] {
            auto c = std::make_unique<LettoreMessaggi>();
            char elenco[DIM_ELENCO], risposta[DIM_RISPOSTA];
            for (long k = t;; k++) {
                if (fatte.fetch_add(1) >= massimo) {
                    fatte--;
                    return;
                }
                int s = connetti(server.porta, static_cast<int>(k % INDIRIZZI_RICAMBIO));
                size_t n = 0;
                bool ok = s >= 0;
                if (ok) {
                    iniziaLettore(c.get(), s);
                    Prenotazione r = {10, 1};
                    ok = leggiElenco(c.get(), elenco, &n) == EsitoLettura::completo &&
                         inviaCompleto(s, &r, sizeof r) == 0 &&
                         leggiRisposta(c.get(), risposta, &n) == EsitoLettura::completo &&
                         leggiElenco(c.get(), elenco, &n) == EsitoLettura::completo;
                    close(s);
                }
                if (!ok) {
                    errori++;
                    fatte--;
                    if (errori > 100) return;
                }
            }
        });
    }
    for (auto &t : thread) t.join();
    const double durata = std::chrono::duration<double>(Orologio::now() - t0).count();
    const long long cpuDopo = tempoCpuMicrosecondi(pid, pid);
    Figure f;
    f.conteggio = fatte;
    f.errori = errori;
    f.alSecondo = static_cast<double>(fatte) / durata;
    if (cpuDopo > cpuPrima && cpuPrima >= 0)
        f.accettazioniPerSecondoCpu =
            static_cast<double>(fatte) / (static_cast<double>(cpuDopo - cpuPrima) / 1e6);
    return f;
}

// ---- sell-out ----

struct Esaurimento {
    double secondi = 0;
    long posti = 0;
    long richieste = 0;
    bool elencoVuoto = false;
    long errori = 0;
};

struct Connessione {
    int socket = -1;
    LettoreMessaggi lettore;
    char elenco[DIM_ELENCO];
    char risposta[DIM_RISPOSTA];
    size_t lunghezzaRisposta = 0;
};

bool apri(Connessione *c, int porta) {
    c->socket = connetti(porta);
    if (c->socket < 0) return false;
    iniziaLettore(&c->lettore, c->socket);
    size_t n;
    return leggiElenco(&c->lettore, c->elenco, &n) == EsitoLettura::completo;
}

bool richiesta(Connessione *c, Prenotazione r) {
    size_t n;
    return inviaCompleto(c->socket, &r, sizeof r) == 0 &&
           leggiRisposta(&c->lettore, c->risposta, &c->lunghezzaRisposta) == EsitoLettura::completo &&
           leggiElenco(&c->lettore, c->elenco, &n) == EsitoLettura::completo;
}

bool prenotato(const Connessione &c) {
    return std::string_view(c.risposta, c.lunghezzaRisposta).starts_with(INIZIO_PRENOTATI);
}

// 64 connections book 1 or 2 seats at a time, in all nine sectors, until every request is refused.
Esaurimento esaurimento(const ServerInProva &server, int connessioni) {
    Esaurimento e;
    std::atomic<long> posti{0}, richieste{0}, errori{0};
    std::vector<std::thread> thread;
    auto t0 = Orologio::now();
    for (int t = 0; t < connessioni; t++) {
        thread.emplace_back([&, t] {
            auto c = std::make_unique<Connessione>();
            if (!apri(c.get(), server.porta)) {
                errori++;
                return;
            }
            int rifiuti = 0;
            for (long k = t; rifiuti < 2 * NUM_SETTORI; k++) {
                int32_t settore = static_cast<int32_t>(k % NUM_SETTORI) + 1;
                int32_t n = static_cast<int32_t>((k / NUM_SETTORI + t) % 2) + 1;
                if (!richiesta(c.get(), Prenotazione{settore, n})) {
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
    e.secondi = std::chrono::duration<double>(Orologio::now() - t0).count();
    // Single seats that blocks of 2 left behind are refused only once they are gone too.
    auto c = std::make_unique<Connessione>();
    if (apri(c.get(), server.porta)) {
        for (int32_t s = 1; s <= NUM_SETTORI; s++) {
            while (richiesta(c.get(), Prenotazione{s, 1}) && prenotato(*c)) posti++;
        }
        e.elencoVuoto = true;
        for (int i = 0; i < NUM_SETTORI; i++)
            e.elencoVuoto = e.elencoVuoto && liberiNellElenco(std::string(c->elenco, DIM_ELENCO), i) == 0;
        close(c->socket);
    } else {
        errori++;
    }
    e.posti = posti;
    e.richieste = richieste;
    e.errori = errori;
    return e;
}

// ---- the box office against direct round trips ----

struct Sportello {
    double apiAlSecondo = 0, direttoAlSecondo = 0;
    double cpuBotteghino = 0;                       // us per API booking
    double cpuServerApi = 0, cpuServerDiretto = 0;  // us per request
    double p50Api = 0, p50Diretto = 0;
    long errori = 0;
};

// `clienti` threads for `secondi` each, every request refused for too many seats after the
// server's free-seat test, so that each is a whole round trip and the stadium never changes.
Sportello misuraSportello(const Programmi &p, const Opzioni &o, int clienti) {
    Sportello r;
    std::unique_ptr<ServerInProva> server = avvia(p, false);
    ProcessoInProva web;
    web.avvia({p.botteghino, "127.0.0.1", std::to_string(server->porta), "0"}, mettiServerSuiSuoiCore);
    const std::string url = "http://127.0.0.1:";
    if (!web.attendi(url) || !web.attendi("/ (server")) {
        fprintf(stderr, "generatoreCarico: botteghino non si e' avviato\n");
        r.errori++;
        return r;
    }
    const std::string t = web.log();
    const int portaWeb = atoi(t.c_str() + t.find(url) + url.size());
    const pid_t pidServer = server->processo.pid;

    auto misura = [&](bool api, double *alSecondo, double *cpuServer, double *p50) {
        std::atomic<bool> stop{false};
        std::atomic<long> fatte{0}, errori{0};
        std::vector<std::vector<uint32_t>> latenze(static_cast<size_t>(clienti));
        std::vector<std::thread> thread;
        const long long cpuS0 = tempoCpuMicrosecondi(pidServer), cpuB0 = tempoCpuMicrosecondi(web.pid);
        const auto t0 = Orologio::now();
        for (int c = 0; c < clienti; c++) {
            thread.emplace_back([&, c] {
                httplib::Client http("127.0.0.1", portaWeb);
                http.set_keep_alive(true);
                http.set_tcp_nodelay(true);
                auto conn = std::make_unique<Connessione>();
                if (!api && !apri(conn.get(), server->porta)) {
                    errori++;
                    return;
                }
                while (!stop.load(std::memory_order_relaxed)) {
                    const auto inizio = Orologio::now();
                    bool ok;
                    if (api) {
                        auto risposta = http.Post("/api/prenotazioni", "{\"settore\": 6, \"posti\": 401}",
                                                  "application/json");
                        ok = risposta && risposta->status == 409;
                    } else {
                        ok = richiesta(conn.get(), Prenotazione{6, 401});
                    }
                    if (!ok) {
                        errori++;
                        break;
                    }
                    latenze[static_cast<size_t>(c)].push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(Orologio::now() - inizio)
                            .count()));
                    fatte++;
                }
                if (conn->socket >= 0) close(conn->socket);
            });
        }
        pausa(o.secondi);
        stop = true;
        for (auto &th : thread) th.join();
        const double durata = std::chrono::duration<double>(Orologio::now() - t0).count();
        std::vector<uint32_t> tutte;
        for (auto &l : latenze) tutte.insert(tutte.end(), l.begin(), l.end());
        *alSecondo = static_cast<double>(fatte) / durata;
        *p50 = percentile(tutte, 0.5);
        if (fatte > 0) {
            *cpuServer =
                static_cast<double>(tempoCpuMicrosecondi(pidServer) - cpuS0) / static_cast<double>(fatte);
            if (api)
                r.cpuBotteghino =
                    static_cast<double>(tempoCpuMicrosecondi(web.pid) - cpuB0) / static_cast<double>(fatte);
        }
        r.errori += errori;
    };
    progresso("[botteghino] API");
    misura(true, &r.apiAlSecondo, &r.cpuServerApi, &r.p50Api);
    progresso("[botteghino] TCP diretto");
    misura(false, &r.direttoAlSecondo, &r.cpuServerDiretto, &r.p50Diretto);
    web.ferma(SIGTERM);
    ferma(server);
    return r;
}

// ---- the steps of a whole run ----

struct Riga {
    int connessioni;
    Figure server, nullo;
};

struct Risultati {
    std::vector<Riga> andataRitorno;
    std::vector<Riga> isolato;  // empty on machines with fewer than 4 cores
    Figure ricambioServer, ricambioNullo;
    std::vector<Esaurimento> esauriti;
    Sportello sportello;
};

// Round trips at each level, both servers, R runs each in alternating order.
std::vector<Riga> misuraLivelli(const Programmi &p, const Opzioni &o, const std::vector<int> &livelli,
                                const char *nome) {
    std::unique_ptr<ServerInProva> server = avvia(p, false), nullo = avvia(p, true);
    std::vector<Riga> righe;
    for (int c : livelli) {
        std::vector<Figure> fs, fn;
        // Few connections are at the mercy of where the scheduler puts two threads (the same core's
        // cache or another's: 21 against 29 us a round trip here, for both servers alike), so
        // they get more runs for their median.
        const int ripetizioni = c <= 8 ? std::max(o.ripetizioni, 5) : o.ripetizioni;
        for (int r = 0; r < ripetizioni; r++) {
            for (int turno = 0; turno < 2; turno++) {
                const bool primoServer = r % 2 == 0;
                const bool tocca = (turno == 0) == primoServer;  // true: the server's turn
                progresso(std::string("[") + nome + "] " + std::to_string(c) + " connessioni, " +
                          (tocca ? "server" : "nullo") + ", giro " + std::to_string(r + 1) + "/" +
                          std::to_string(ripetizioni));
                (tocca ? fs : fn).push_back(andataRitorno(tocca ? *server : *nullo, c, o.secondi));
            }
        }
        righe.push_back({c, medianaFigure(fs), medianaFigure(fn)});
    }
    ferma(server);
    ferma(nullo);
    return righe;
}

void misuraRicambio(const Programmi &p, const Opzioni &o, Risultati *r) {
    std::vector<Figure> rs, rn;
    for (int k = 0; k < o.ripetizioni; k++) {
        for (int turno = 0; turno < 2; turno++) {
            const bool tocca = (turno == 0) == (k % 2 == 0);
            progresso("[ricambio] " + std::string(tocca ? "server" : "nullo") + ", giro " +
                      std::to_string(k + 1));
            // A fresh process each time, after a pause, so that neither inherits the other's
            // sockets in TIME_WAIT on the same port.
            std::unique_ptr<ServerInProva> s = avvia(p, !tocca);
            (tocca ? rs : rn).push_back(ricambio(*s, 64, CONNESSIONI_RICAMBIO));
            ferma(s);
            pausa(3);
        }
    }
    r->ricambioServer = medianaFigure(rs);
    r->ricambioNullo = medianaFigure(rn);
}

void misuraEsaurimento(const Programmi &p, const Opzioni &o, Risultati *r) {
    for (int k = 0; k < o.ripetizioni; k++) {
        progresso("[esaurimento] stadio nuovo, giro " + std::to_string(k + 1));
        std::unique_ptr<ServerInProva> s = avvia(p, false);
        r->esauriti.push_back(esaurimento(*s, 64));
        ferma(s);
    }
}

std::string latenze(const Figure &f) {
    char b[64];
    snprintf(b, sizeof b, "%.0f/%.0f/%.0f", f.p50, f.p99, f.p999);
    return b;
}

void stampaRighe(const char *scenario, const std::vector<Riga> &righe) {
    for (const Riga &r : righe) {
        printf("%-18s %6d %11.0f/s %11.0f/s %6.2f   %-17s %-17s %5.2f %8.0f %8.0f %7.1f %7.1f", scenario,
               r.connessioni, r.server.alSecondo, r.nullo.alSecondo, r.server.alSecondo / r.nullo.alSecondo,
               latenze(r.server).c_str(), latenze(r.nullo).c_str(), r.server.p99 / r.nullo.p99,
               r.server.massimoMs, r.nullo.massimoMs, r.server.cpuPerGiro, r.nullo.cpuPerGiro);
        if (r.server.memoriaPerConnessione >= 0)
            printf("  %5.1f/%5.1f KiB", r.server.memoriaPerConnessione, r.nullo.memoriaPerConnessione);
        if (r.server.errori || r.nullo.errori) printf("  errori %ld/%ld", r.server.errori, r.nullo.errori);
        printf("\n");
    }
}

bool esatto(const Risultati &r) {
    bool tutto = !r.esauriti.empty();
    for (const Esaurimento &e : r.esauriti)
        tutto = tutto && e.posti == 9850 && e.elencoVuoto && e.errori == 0;
    return tutto;
}

void stampaTabella(const Risultati &r) {
    printf("%-18s %6s %13s %13s %6s   %-17s %-17s %5s %8s %8s %7s %7s  %s\n", "scenario", "conn", "server",
           "nullo", "rapp.", "server p50/99/99.9", "nullo p50/99/99.9", "p99x", "max ms s", "max ms n",
           "cpu us s", "cpu us n", "memoria/conn s/n");
    stampaRighe("andata e ritorno", r.andataRitorno);
    stampaRighe("isolato (2 core)", r.isolato);
    printf(
        "%-18s %6d %11.0f/s %11.0f/s %6.2f   accettazioni per secondo di CPU del thread che accetta: %.0f / "
        "%.0f\n",
        "ricambio", 64, r.ricambioServer.alSecondo, r.ricambioNullo.alSecondo,
        r.ricambioServer.alSecondo / r.ricambioNullo.alSecondo, r.ricambioServer.accettazioniPerSecondoCpu,
        r.ricambioNullo.accettazioniPerSecondoCpu);
    std::vector<double> tempi;
    for (const Esaurimento &e : r.esauriti) {
        tempi.push_back(e.secondi);
        printf("%-18s %6d %11.3f s  posti %ld, richieste %ld, elenco finale a 0: %s, errori %ld\n",
               "esaurimento", 64, e.secondi, e.posti, e.richieste, e.elencoVuoto ? "si" : "no", e.errori);
    }
    printf("%-18s %6s %11.3f s  %s\n", "esaurimento (med.)", "", mediana(tempi),
           esatto(r) ? "esatto" : "ERRATO");
    const Sportello &s = r.sportello;
    printf(
        "%-18s %6d %11.0f/s %11.0f/s %6.2f   p50 %.0f / %.0f us; CPU per richiesta: botteghino %.1f us, "
        "server "
        "%.1f us (diretto %.1f us)%s\n",
        "botteghino/TCP", 8, s.apiAlSecondo, s.direttoAlSecondo,
        s.direttoAlSecondo > 0 ? s.apiAlSecondo / s.direttoAlSecondo : 0.0, s.p50Api, s.p50Diretto,
        s.cpuBotteghino, s.cpuServerApi, s.cpuServerDiretto, s.errori ? "  ERRORI" : "");
}

const Riga *riga(const std::vector<Riga> &righe, int connessioni) {
    for (const Riga &r : righe)
        if (r.connessioni == connessioni) return &r;
    return nullptr;
}

void obiettivo(const char *cosa, bool misurato, bool raggiunto, const std::string &valore) {
    printf("  %-52s %-22s %s\n", cosa, misurato ? valore.c_str() : "-",
           !misurato   ? "non misurato"
           : raggiunto ? "raggiunto"
                       : "NON raggiunto");
}

std::string cifra(const char *formato, double x) {
    char b[64];
    snprintf(b, sizeof b, formato, x);
    return b;
}

void stampaObiettivi(const Risultati &r) {
    printf("\nobiettivi\n");
    auto rapporto = [&](const char *cosa, const std::vector<Riga> &righe, int c, double minimo) {
        const Riga *x = riga(righe, c);
        obiettivo(cosa, x != nullptr, x && x->server.alSecondo / x->nullo.alSecondo >= minimo,
                  x ? cifra("%.3f", x->server.alSecondo / x->nullo.alSecondo) : "");
    };
    rapporto("1 connessione, rapporto >= 0.95", r.andataRitorno, 1, 0.95);
    rapporto("8 connessioni, server isolato su 2 core, >= 0.95", r.isolato, 8, 0.95);
    rapporto("64 connessioni, rapporto >= 0.98", r.andataRitorno, 64, 0.98);
    for (int c : {5000, 10000}) {
        const Riga *x = riga(r.andataRitorno, c);
        const std::string n = std::to_string(c);
        rapporto((n + " connessioni, rapporto >= 0.95").c_str(), r.andataRitorno, c, 0.95);
        obiettivo((n + " connessioni, p99 <= 1.5 x nullo").c_str(), x != nullptr,
                  x && x->server.p99 <= 1.5 * x->nullo.p99,
                  x ? cifra("%.2f x", x->server.p99 / x->nullo.p99) : "");
        obiettivo((n + " connessioni, nessun giro oltre 2 s").c_str(), x != nullptr,
                  x && x->server.massimoMs <= 2000, x ? cifra("max %.0f ms", x->server.massimoMs) : "");
    }
    for (int c : {1, 64}) {
        const Riga *x = riga(r.andataRitorno, c);
        obiettivo(("CPU per giro a " + std::to_string(c) + " entro il 10% del nullo").c_str(),
                  x != nullptr && x->nullo.cpuPerGiro > 0,
                  x && x->server.cpuPerGiro <= 1.1 * x->nullo.cpuPerGiro,
                  x ? cifra("%.2f x", x->server.cpuPerGiro / x->nullo.cpuPerGiro) : "");
    }
    obiettivo("ricambio, rapporto >= 0.95", true,
              r.ricambioServer.alSecondo >= 0.95 * r.ricambioNullo.alSecondo,
              cifra("%.3f", r.ricambioServer.alSecondo / r.ricambioNullo.alSecondo));
    obiettivo("esaurimento esatto a ogni giro", true, esatto(r), esatto(r) ? "si" : "no");
    double memoria = -1;
    for (const Riga &x : r.andataRitorno) memoria = std::max(memoria, x.server.memoriaPerConnessione);
    obiettivo("memoria per connessione attiva <= 16 KiB", memoria >= 0, memoria <= 16,
              cifra("%.1f KiB", memoria));
}

std::string json(const Figure &f) {
    char b[512];
    snprintf(
        b, sizeof b,
        "{\"al_secondo\": %.1f, \"p50_us\": %.1f, \"p99_us\": %.1f, \"p999_us\": %.1f, \"massimo_ms\": %.1f, "
        "\"conteggio\": %ld, \"errori\": %ld, \"memoria_kib_per_connessione\": %.1f, \"cpu_us_per_giro\": "
        "%.2f, \"accettazioni_per_secondo_cpu\": %.0f}",
        f.alSecondo, f.p50, f.p99, f.p999, f.massimoMs, f.conteggio, f.errori, f.memoriaPerConnessione,
        f.cpuPerGiro, f.accettazioniPerSecondoCpu);
    return b;
}

void scriviRigheJson(std::ofstream &j, const char *nome, const std::vector<Riga> &righe) {
    j << "  \"" << nome << "\": [\n";
    for (size_t i = 0; i < righe.size(); i++) {
        j << "    {\"connessioni\": " << righe[i].connessioni << ", \"server\": " << json(righe[i].server)
          << ", \"nullo\": " << json(righe[i].nullo)
          << ", \"rapporto\": " << righe[i].server.alSecondo / righe[i].nullo.alSecondo
          << ", \"rapporto_p99\": " << righe[i].server.p99 / righe[i].nullo.p99 << "}"
          << (i + 1 < righe.size() ? ",\n" : "\n");
    }
    j << "  ],\n";
}

void scriviJson(const std::string &file, const Opzioni &o, const Risultati &r) {
    std::ofstream j(file);
    j << "{\n  \"secondi\": " << o.secondi << ", \"ripetizioni\": " << o.ripetizioni << ",\n";
    scriviRigheJson(j, "andata_ritorno", r.andataRitorno);
    scriviRigheJson(j, "isolato", r.isolato);
    j << "  \"ricambio\": {\"thread\": 64, \"server\": " << json(r.ricambioServer)
      << ", \"nullo\": " << json(r.ricambioNullo)
      << ", \"rapporto\": " << r.ricambioServer.alSecondo / r.ricambioNullo.alSecondo << "},\n";
    std::vector<double> tempi;
    for (const Esaurimento &e : r.esauriti) tempi.push_back(e.secondi);
    j << "  \"esaurimento\": {\"connessioni\": 64, \"secondi_mediana\": " << mediana(tempi)
      << ", \"esatto\": " << (esatto(r) ? "true" : "false") << "},\n";
    j << "  \"botteghino\": {\"clienti\": 8, \"api_al_secondo\": " << r.sportello.apiAlSecondo
      << ", \"diretto_al_secondo\": " << r.sportello.direttoAlSecondo
      << ", \"cpu_us_botteghino\": " << r.sportello.cpuBotteghino
      << ", \"cpu_us_server_api\": " << r.sportello.cpuServerApi
      << ", \"cpu_us_server_diretto\": " << r.sportello.cpuServerDiretto << "}\n}\n";
}

// Two panels against the number of connections (log scale): round trips per second, and p99.
void scriviSvg(const std::string &file, const Risultati &r) {
    const auto &righe = r.andataRitorno;
    if (righe.empty()) return;
    std::ofstream s(file);
    const double L = 420, H = 260, margine = 80;
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << 2 * (L + margine + 40) + 20 << "\" height=\""
      << H + 2 * margine << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    const double cMin = std::log10(std::max(1, righe.front().connessioni));
    const double cMax = std::max(cMin + 1, std::log10(righe.back().connessioni));
    auto pannello = [&](int indice, const char *titolo, bool logaritmico, double Figure::*campo) {
        const double x0 = margine + indice * (L + margine + 40), y0 = margine;
        double massimo = 0, minimo = 1e300;
        for (const Riga &g : righe)
            for (double v : {g.server.*campo, g.nullo.*campo}) {
                massimo = std::max(massimo, v);
                if (v > 0) minimo = std::min(minimo, v);
            }
        if (massimo <= 0) return;
        const double a = logaritmico ? std::log10(minimo / 2) : 0,
                     b = logaritmico ? std::log10(massimo * 2) : massimo * 1.1;
        auto X = [&](int c) { return x0 + (std::log10(c) - cMin) / (cMax - cMin) * L; };
        auto Y = [&](double v) { return y0 + H - ((logaritmico ? std::log10(v) : v) - a) / (b - a) * H; };
        s << "<text x=\"" << x0 << "\" y=\"" << y0 - 20 << "\" font-size=\"14\">" << titolo << "</text>\n";
        s << "<rect x=\"" << x0 << "\" y=\"" << y0 << "\" width=\"" << L << "\" height=\"" << H
          << "\" fill=\"none\" stroke=\"#888\"/>\n";
        for (const Riga &g : righe) {
            s << "<text x=\"" << X(g.connessioni) << "\" y=\"" << y0 + H + 16 << "\" text-anchor=\"middle\">"
              << g.connessioni << "</text>\n";
        }
        s << "<text x=\"" << x0 + L / 2 << "\" y=\"" << y0 + H + 34
          << "\" text-anchor=\"middle\">connessioni</text>\n";
        for (int k = 0; k <= 4; k++) {
            const double v = logaritmico ? std::pow(10, a + (b - a) * k / 4) : (b * k / 4);
            const std::string etichetta = v >= 1000 ? cifra("%.0fk", v / 1000) : cifra("%.0f", v);
            s << "<text x=\"" << x0 - 6 << "\" y=\"" << Y(v) + 4 << "\" text-anchor=\"end\">" << etichetta
              << "</text>\n";
        }
        for (int chi = 0; chi < 2; chi++) {
            s << "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"" << (chi == 0 ? "#c0392b" : "#2c3e50")
              << "\"" << (chi == 1 ? " stroke-dasharray=\"6 4\"" : "") << " points=\"";
            for (const Riga &g : righe)
                s << X(g.connessioni) << "," << Y((chi == 0 ? g.server : g.nullo).*campo) << " ";
            s << "\"/>\n";
        }
        s << "<text x=\"" << x0 + L - 110 << "\" y=\"" << y0 + 18 << "\" fill=\"#c0392b\">server</text>\n";
        s << "<text x=\"" << x0 + L - 110 << "\" y=\"" << y0 + 34
          << "\" fill=\"#2c3e50\">server nullo</text>\n";
    };
    pannello(0, "andate e ritorni al secondo", false, &Figure::alSecondo);
    pannello(1, "latenza p99 (microsecondi, scala log)", true, &Figure::p99);
    s << "</svg>\n";
}

// Room for the largest level on this side; the servers raise their own limits.
void alzaLimiti() {
    rlimit limite;
    getrlimit(RLIMIT_NOFILE, &limite);
    limite.rlim_cur = limite.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limite);
}

int soloUnLivello(const Programmi &p, const Opzioni &o) {
    std::unique_ptr<ServerInProva> s = avvia(p, o.soloNullo);
    Figure f = andataRitorno(*s, o.solo, o.secondi);
    printf(
        "andata e ritorno, %d connessioni: %.0f/s, p50/p99/p99.9 %.0f/%.0f/%.0f us, max %.0f ms, cpu %.2f "
        "us, "
        "errori %ld\n",
        o.solo, f.alSecondo, f.p50, f.p99, f.p999, f.massimoMs, f.cpuPerGiro, f.errori);
    ferma(s);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    terminale = isatty(2);
    Opzioni o;
    if (!leggiOpzioni(argc, argv, &o)) {
        fprintf(stderr,
                "uso: generatoreCarico [--secondi S] [--ripetizioni R] [--json FILE] [--svg FILE] "
                "[--cartella DIR] "
                "[--livelli C,C,...] [--solo C | --solo-nullo C]\n");
        return 2;
    }
    alzaLimiti();
    rlimit limite;
    getrlimit(RLIMIT_NOFILE, &limite);
    std::erase_if(o.livelli, [&](int c) { return static_cast<rlim_t>(c) + 100 > limite.rlim_cur; });

    std::string qui = argv[0];
    qui = qui.substr(0, qui.rfind('/') + 1);
    const Programmi p = {qui + "server", qui + "serverNullo", o.cartella + "/server-bench.log",
                         o.cartella + "/serverNullo-bench.log", qui + "botteghino"};
    cpu_set_t tutti;
    sched_getaffinity(0, sizeof tutti, &tutti);
    disponi(false, tutti);
    if (o.solo > 0) return soloUnLivello(p, o);

    Risultati r;
    r.andataRitorno = misuraLivelli(p, o, o.livelli, "andata e ritorno");
    if (coreDisponibili() >= 4) {
        std::vector<int> piccoli;
        for (int c : o.livelli)
            if (c <= 1000) piccoli.push_back(c);
        disponi(true, tutti);
        r.isolato = misuraLivelli(p, o, piccoli, "isolato");
        disponi(false, tutti);
    }
    misuraRicambio(p, o, &r);
    misuraEsaurimento(p, o, &r);
    r.sportello = misuraSportello(p, o, 8);
    progresso("");

    stampaTabella(r);
    stampaObiettivi(r);
    if (coreDisponibili() < 4) printf("(isolato: meno di 4 core su questa macchina, non misurato)\n");
    if (!o.fileJson.empty()) scriviJson(o.fileJson, o, r);
    if (!o.fileSvg.empty()) scriviSvg(o.fileSvg, r);
    return esatto(r) ? 0 : 1;
}
