// generatoreCarico: drives a running booking server, and the null server beside it, over the real
// wire protocol from many connections at once, each in its own thread, and prints what it measured.
//
//   generatoreCarico [--secondi S] [--ripetizioni R] [--json FILE] [--cartella DIR] [--solo C]
//
// It starts `server` and `serverNullo` from its own folder itself, each on a port the system
// chooses, the server's log going to a file in DIR, as an operator would run it. Scenarios:
//   andata e ritorno  C connections repeat requests that change nothing; requests/s and latency
//   esaurimento       64 connections sell a fresh stadium out in blocks of 1 or 2 seats; checked exact
//   ricambio          64 threads connect, read, ask once, read, close, again; connections/s
// Every figure is the median of R runs, printed beside the null server's with their ratio.
// --solo C (--solo-nullo C) runs round trips with C connections alone, against the server (the
// null server) alone, for profiling.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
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

// Connections of one churn run: well inside the local port range, which TIME_WAIT sockets hold.
constexpr long CONNESSIONI_RICAMBIO = 8000;

// "[passo/passi] what" on one line of the terminal, overwritten by the next.
void progresso(int passo, int passi, const char *cosa, int connessioni, const char *chi) {
    if (!terminale) return;
    if (passo == 0) {
        fprintf(stderr, "\r\033[K");
    } else if (connessioni > 0) {
        fprintf(stderr, "\r\033[K[%d/%d] %s, %d connessioni, %s", passo, passi, cosa, connessioni, chi);
    } else {
        fprintf(stderr, "\r\033[K[%d/%d] %s, %s", passo, passi, cosa, chi);
    }
}

// A server process started by the bench through the test library, with its log in a file.
std::unique_ptr<ServerInProva> avvia(const std::string &programma, const std::string &log) {
    auto s = std::make_unique<ServerInProva>();
    s->avviaConLog(log, nullptr, programma);
    if (s->porta == 0) {
        fprintf(stderr, "generatoreCarico: %s non si e' avviato (log in %s)\n", programma.c_str(),
                log.c_str());
        exit(1);
    }
    return s;
}

// Stops it as an operator would, so that its log is complete.
void ferma(std::unique_ptr<ServerInProva> &s) {
    if (s) s->processo.ferma(SIGTERM);
    s.reset();
}

// One connection as the bench drives it: socket, message reader, and the last listing.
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

// One request, its reply and the listing after it.
bool giro(Connessione *c, Prenotazione r) {
    size_t n;
    return inviaCompleto(c->socket, &r, sizeof r) == 0 &&
           leggiRisposta(&c->lettore, c->risposta, &c->lunghezzaRisposta) == EsitoLettura::completo &&
           leggiElenco(&c->lettore, c->elenco, &n) == EsitoLettura::completo;
}

struct Figure {
    double alSecondo = 0;               // requests or connections per second
    double p50 = 0, p99 = 0, p999 = 0;  // microseconds
    long conteggio = 0;
    long errori = 0;
    long memoriaPerConnessione = -1;  // KiB, where measured
};

double percentile(std::vector<uint32_t> &v, double q) {
    if (v.empty()) return 0;
    size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i] / 1000.0;
}

// Requests that change nothing: a nonexistent sector, and more seats than the sector has.
Figure andataRitorno(const ServerInProva &server, int connessioni, double secondi, bool misuraMemoria) {
    std::vector<Connessione> conn(static_cast<size_t>(connessioni));
    Figure f;
    long prima = memoriaResidenteKiB(server.processo.pid);
    for (auto &c : conn) {
        if (!apri(&c, server.porta)) f.errori++;
    }
    if (misuraMemoria) {
        // Each connection has its dialogue thread by now: it sent the first listing.
        long dopo = memoriaResidenteKiB(server.processo.pid);
        f.memoriaPerConnessione = (dopo - prima) / connessioni;
    }
    std::atomic<bool> via{false}, stop{false};
    std::vector<std::vector<uint32_t>> latenze(conn.size());
    std::vector<long> errori(conn.size());
    std::vector<std::thread> thread;
    for (size_t i = 0; i < conn.size(); i++) {
        if (conn[i].socket < 0) continue;
        latenze[i].reserve(1 << 16);
        thread.emplace_back([&, i] {
            while (!via.load(std::memory_order_acquire)) std::this_thread::yield();
            for (long k = 0; !stop.load(std::memory_order_relaxed); k++) {
                Prenotazione r =
                    k % 2 ? Prenotazione{10, 1} : Prenotazione{static_cast<int32_t>(k % 9) + 1, 1000000};
                auto t0 = Orologio::now();
                if (!giro(&conn[i], r)) {
                    errori[i]++;
                    return;
                }
                latenze[i].push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Orologio::now() - t0).count()));
            }
        });
    }
    auto t0 = Orologio::now();
    via = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(secondi));
    stop = true;
    for (auto &t : thread) t.join();
    double durata = std::chrono::duration<double>(Orologio::now() - t0).count();
    std::vector<uint32_t> tutte;
    for (size_t i = 0; i < conn.size(); i++) {
        tutte.insert(tutte.end(), latenze[i].begin(), latenze[i].end());
        f.errori += errori[i];
        if (conn[i].socket >= 0) close(conn[i].socket);
    }
    f.conteggio = static_cast<long>(tutte.size());
    f.alSecondo = static_cast<double>(tutte.size()) / durata;
    f.p50 = percentile(tutte, 0.50);
    f.p99 = percentile(tutte, 0.99);
    f.p999 = percentile(tutte, 0.999);
    return f;
}

// Connect, listing, one request, reply and listing, close; again and again, `massimo` times in
// all (each leaves a socket in TIME_WAIT, so the count and not the time bounds the run).
Figure ricambio(const ServerInProva &server, int quanti, long massimo) {
    std::atomic<long> fatte{0}, errori{0};
    std::vector<std::thread> thread;
    auto t0 = Orologio::now();
    for (int t = 0; t < quanti; t++) {
        thread.emplace_back([&] {
            auto c = std::make_unique<Connessione>();
            for (;;) {
                if (fatte.fetch_add(1) >= massimo) {
                    fatte--;
                    return;
                }
                bool ok = apri(c.get(), server.porta) && giro(c.get(), Prenotazione{10, 1});
                if (c->socket >= 0) close(c->socket);
                if (!ok) {
                    errori++;
                    fatte--;
                    if (errori > 100) return;
                }
            }
        });
    }
    for (auto &t : thread) t.join();
    double durata = std::chrono::duration<double>(Orologio::now() - t0).count();
    Figure f;
    f.conteggio = fatte;
    f.errori = errori;
    f.alSecondo = static_cast<double>(fatte) / durata;
    return f;
}

struct Esaurimento {
    double secondi = 0;
    long posti = 0;
    long richieste = 0;
    bool elencoVuoto = false;
    long errori = 0;
};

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
                if (!giro(c.get(), Prenotazione{settore, n})) {
                    errori++;
                    break;
                }
                richieste++;
                if (std::string_view(c->risposta, c->lunghezzaRisposta).starts_with(INIZIO_PRENOTATI)) {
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
            while (giro(c.get(), Prenotazione{s, 1}) &&
                   std::string_view(c->risposta, c->lunghezzaRisposta).starts_with(INIZIO_PRENOTATI)) {
                posti++;
            }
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

double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Median of each figure over several runs.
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
    for (const auto &g : v) {
        f.conteggio += g.conteggio;
        f.errori += g.errori;
        f.memoriaPerConnessione = std::max(f.memoriaPerConnessione, g.memoriaPerConnessione);
    }
    return f;
}

std::string json(const Figure &f) {
    char b[400];
    snprintf(
        b, sizeof b,
        "{\"al_secondo\": %.1f, \"p50_us\": %.1f, \"p99_us\": %.1f, \"p999_us\": %.1f, \"conteggio\": %ld, "
        "\"errori\": %ld, \"memoria_kib_per_connessione\": %ld}",
        f.alSecondo, f.p50, f.p99, f.p999, f.conteggio, f.errori, f.memoriaPerConnessione);
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    terminale = isatty(2);
    double secondi = 2;
    int ripetizioni = 3;
    std::string fileJson, cartella = "/tmp";
    int solo = 0;
    bool soloNullo = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--secondi" && i + 1 < argc) {
            secondi = atof(argv[++i]);
        } else if (a == "--ripetizioni" && i + 1 < argc) {
            ripetizioni = std::max(1, atoi(argv[++i]));
        } else if (a == "--json" && i + 1 < argc) {
            fileJson = argv[++i];
        } else if (a == "--cartella" && i + 1 < argc) {
            cartella = argv[++i];
        } else if ((a == "--solo" || a == "--solo-nullo") && i + 1 < argc) {
            solo = atoi(argv[++i]);
            soloNullo = a == "--solo-nullo";
        } else {
            fprintf(stderr,
                    "uso: generatoreCarico [--secondi S] [--ripetizioni R] [--json FILE] [--cartella DIR]\n");
            return 2;
        }
    }
    // A thousand connections on each side.
    rlimit limite;
    getrlimit(RLIMIT_NOFILE, &limite);
    limite.rlim_cur = std::min<rlim_t>(limite.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &limite);

    std::string qui = argv[0];
    qui = qui.substr(0, qui.rfind('/') + 1);
    const std::string programmaServer = qui + "server", programmaNullo = qui + "serverNullo";
    const std::string logServer = cartella + "/server-bench.log",
                      logNullo = cartella + "/serverNullo-bench.log";

    if (solo > 0) {
        std::unique_ptr<ServerInProva> server =
            soloNullo ? avvia(programmaNullo, logNullo) : avvia(programmaServer, logServer);
        Figure f = andataRitorno(*server, solo, secondi, false);
        printf("andata e ritorno, %d connessioni: %.0f/s, p50/p99/p99.9 %.0f/%.0f/%.0f us, errori %ld\n",
               solo, f.alSecondo, f.p50, f.p99, f.p999, f.errori);
        ferma(server);
        return 0;
    }
    std::unique_ptr<ServerInProva> nullo = avvia(programmaNullo, logNullo);
    std::unique_ptr<ServerInProva> server = avvia(programmaServer, logServer);

    const int livelli[] = {1, 8, 64, 1000};
    struct Riga {
        int connessioni;
        Figure server, nullo;
    };
    std::vector<Riga> righe;
    int passo = 0;
    const int passi = (4 + 1) * 2 * ripetizioni + ripetizioni;
    for (int c : livelli) {
        std::vector<Figure> fs, fn;
        for (int r = 0; r < ripetizioni; r++) {
            progresso(++passo, passi, "andata e ritorno", c, "server");
            fs.push_back(andataRitorno(*server, c, secondi, c == 1000));
            progresso(++passo, passi, "andata e ritorno", c, "nullo");
            fn.push_back(andataRitorno(*nullo, c, secondi, c == 1000));
        }
        righe.push_back({c, medianaFigure(fs), medianaFigure(fn)});
    }
    // Short churn runs: each connection leaves a socket in TIME_WAIT.
    std::vector<Figure> rs, rn;
    for (int r = 0; r < ripetizioni; r++) {
        progresso(++passo, passi, "ricambio", 0, "server");
        rs.push_back(ricambio(*server, 64, CONNESSIONI_RICAMBIO));
        progresso(++passo, passi, "ricambio", 0, "nullo");
        rn.push_back(ricambio(*nullo, 64, CONNESSIONI_RICAMBIO));
    }
    Figure ricambioServer = medianaFigure(rs), ricambioNullo = medianaFigure(rn);

    std::vector<Esaurimento> esauriti;
    for (int r = 0; r < ripetizioni; r++) {
        progresso(++passo, passi, "esaurimento", 0, "stadio nuovo");
        ferma(server);
        server = avvia(programmaServer, logServer);
        esauriti.push_back(esaurimento(*server, 64));
    }
    progresso(0, 0, "", 0, "");
    ferma(server);
    ferma(nullo);

    // The table.
    printf("%-22s %6s %14s %14s %8s   %-23s %-23s\n", "scenario", "conn", "server", "nullo", "rapporto",
           "server p50/p99/p99.9 us", "nullo p50/p99/p99.9 us");
    bool errori = false;
    for (const Riga &r : righe) {
        char ls[64], ln[64];
        snprintf(ls, sizeof ls, "%.0f/%.0f/%.0f", r.server.p50, r.server.p99, r.server.p999);
        snprintf(ln, sizeof ln, "%.0f/%.0f/%.0f", r.nullo.p50, r.nullo.p99, r.nullo.p999);
        printf("%-22s %6d %12.0f/s %12.0f/s %8.2f   %-23s %-23s p99 %.2f\n", "andata e ritorno",
               r.connessioni, r.server.alSecondo, r.nullo.alSecondo, r.server.alSecondo / r.nullo.alSecondo,
               ls, ln, r.server.p99 / r.nullo.p99);
        errori = errori || r.server.errori || r.nullo.errori;
    }
    printf("%-22s %6d %12.0f/s %12.0f/s %8.2f\n", "ricambio", 64, ricambioServer.alSecondo,
           ricambioNullo.alSecondo, ricambioServer.alSecondo / ricambioNullo.alSecondo);
    const Riga &mille = righe.back();
    printf("%-22s %6d %11ld KiB %11ld KiB %8.2f   (memoria residente del server per connessione aperta)\n",
           "memoria", 1000, mille.server.memoriaPerConnessione, mille.nullo.memoriaPerConnessione,
           mille.nullo.memoriaPerConnessione > 0 ? static_cast<double>(mille.server.memoriaPerConnessione) /
                                                       static_cast<double>(mille.nullo.memoriaPerConnessione)
                                                 : 0.0);
    std::vector<double> tempi;
    bool esatto = true;
    for (const Esaurimento &e : esauriti) {
        tempi.push_back(e.secondi);
        esatto = esatto && e.posti == 9850 && e.elencoVuoto && e.errori == 0;
        printf("%-22s %6d %12.3f s  posti %ld, richieste %ld, elenco finale a 0: %s, errori %ld\n",
               "esaurimento", 64, e.secondi, e.posti, e.richieste, e.elencoVuoto ? "si" : "no", e.errori);
    }
    printf("%-22s %6s %12.3f s  %s\n", "esaurimento (mediana)", "", mediana(tempi),
           esatto ? "esatto" : "ERRATO");
    if (errori || ricambioServer.errori || ricambioNullo.errori)
        printf("attenzione: errori di trasferimento durante le misure\n");

    if (!fileJson.empty()) {
        std::ofstream j(fileJson);
        j << "{\n  \"secondi\": " << secondi << ", \"ripetizioni\": " << ripetizioni
          << ",\n  \"andata_ritorno\": [\n";
        for (size_t i = 0; i < righe.size(); i++) {
            j << "    {\"connessioni\": " << righe[i].connessioni << ", \"server\": " << json(righe[i].server)
              << ", \"nullo\": " << json(righe[i].nullo)
              << ", \"rapporto\": " << righe[i].server.alSecondo / righe[i].nullo.alSecondo
              << ", \"rapporto_p99\": " << righe[i].server.p99 / righe[i].nullo.p99 << "}"
              << (i + 1 < righe.size() ? ",\n" : "\n");
        }
        j << "  ],\n  \"ricambio\": {\"thread\": 64, \"server\": " << json(ricambioServer)
          << ", \"nullo\": " << json(ricambioNullo)
          << ", \"rapporto\": " << ricambioServer.alSecondo / ricambioNullo.alSecondo << "},\n";
        j << "  \"esaurimento\": {\"connessioni\": 64, \"secondi_mediana\": " << mediana(tempi)
          << ", \"esatto\": " << (esatto ? "true" : "false") << "}\n}\n";
    }
    return esatto ? 0 : 1;
}
