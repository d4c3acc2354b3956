#include "bench/scenariBotteghino.h"

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "bench/avvio.h"
#include "bench/giri.h"
#include "bench/guide.h"
#include "bench/progresso.h"
#include "comune/rete.h"
#include "provaLib/attesi.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"
#include "provaLib/sistema.h"

namespace {

// One seat in the largest sector: booked on a fresh stadium, refused by the server (no seats left)
// once the stadium is sold out, which is how the API bookings are measured: each a whole round
// trip with the server that changes nothing.
const std::string CORPO_UN_POSTO = "{\"settore\": 4, \"posti\": 1}";

struct Impianto {
    Avviato server, botteghino;
};

Impianto avviaImpianto(const ProgrammiBotteghino &p, const std::string &nome) {
    Impianto i;
    i.server = avvia({p.server, "0"}, Uscita::file, p.cartella + "/server-" + nome + ".log");
    i.botteghino = avvia({p.botteghino, "127.0.0.1", std::to_string(i.server.porta), "0"}, Uscita::file,
                         p.cartella + "/botteghino-" + nome + ".log");
    return i;
}

void fermaImpianto(Impianto *i) {
    ferma(&i->botteghino);
    ferma(&i->server);
}

// What the server logged since *letti bytes of its log (*letti moves to its end): the lines that
// stand for one exchange with a client (each request's line, and each accepted connection: a
// dialogue that only reads the first listing), and the accepted connections alone.
struct NelLog {
    long scambi = 0, connessioni = 0;
};
NelLog nelLog(const std::string &log, std::streamoff *letti) {
    std::ifstream f(log, std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff fine = f.tellg();
    if (fine <= *letti) return {};
    std::string t(static_cast<size_t>(fine - *letti), '\0');
    f.seekg(*letti);
    f.read(t.data(), static_cast<std::streamsize>(t.size()));
    t.resize(static_cast<size_t>(f.gcount()));
    *letti += static_cast<std::streamoff>(t.size());
    NelLog n;
    n.connessioni = conta(t, "accettata una nuova connessione");
    n.scambi = n.connessioni;
    for (const char *frammento : {"ha specificato", "ha prenotato", "ha richiesto", "non sono presenti"})
        n.scambi += conta(t, frammento);
    return n;
}

// One booking of one seat through the box office on a connection of its own, as its page books.
RispostaWeb prenotaUnaVolta(int porta) {
    const int s = connetti(porta);
    if (s < 0) return {};
    const RispostaWeb r = scambia(s, richiestaDellaPagina(porta, "/api/prenotazioni", CORPO_UN_POSTO, true));
    close(s);
    return r;
}

// nginx with `lavoratori` workers, each listening socket its own (reuseport), in a folder of its
// own, on a port of its own: `http` gives what its http block holds beside the common settings,
// from the folder and the port.
template <typename F>
Avviato avviaNginx(const ProgrammiBotteghino &p, int lavoratori, const std::string &nome, F http) {
    char modello[] = "/tmp/bench-nginx-XXXXXX";
    const std::string cartella = mkdtemp(modello);
    // As root nginx's workers run as nobody, and must read what is served there.
    chmod(cartella.c_str(), 0755);
    // Held until nginx listens there (it binds with SO_REUSEADDR), so that nobody takes it meanwhile.
    const PortaRiservata riservata;
    const int porta = riservata.porta();
    std::ofstream c(cartella + "/nginx.conf");
    c << "daemon off;\nmaster_process on;\nworker_processes " << lavoratori << ";\n"
      << "worker_rlimit_nofile 200000;\n"
      << "pid " << cartella << "/nginx.pid;\nerror_log " << cartella << "/errori.log warn;\n"
      << "events { worker_connections 100000; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << cartella << "/t1;\n  proxy_temp_path " << cartella << "/t2;\n"
      << "  fastcgi_temp_path " << cartella << "/t3;\n  uwsgi_temp_path " << cartella << "/t4;\n"
      << "  scgi_temp_path " << cartella << "/t5;\n"
      << "  keepalive_timeout 300s;\n  keepalive_requests 100000000;\n"
      << http(cartella, porta) << "}\n";
    c.close();
    return avviaInAscolto(
        {p.nginx, "-p", cartella, "-c", cartella + "/nginx.conf", "-e", cartella + "/errori.log"},
        p.cartella + "/nginx-" + nome + ".log", porta);
}

std::string ascolta(int porta) {
    return "    listen 127.0.0.1:" + std::to_string(porta) + " reuseport backlog=4096;\n";
}

// nginx serving `json` as /api/settori, a file.
Avviato avviaNginxFile(const ProgrammiBotteghino &p, int lavoratori, const std::string &json) {
    return avviaNginx(p, lavoratori, "file", [&](const std::string &cartella, int porta) {
        mkdir((cartella + "/www").c_str(), 0755);
        mkdir((cartella + "/www/api").c_str(), 0755);
        std::ofstream(cartella + "/www/api/settori") << json;
        return "  server {\n" + ascolta(porta) + "    root " + cartella + "/www;\n" +
               "    location = /api/settori { default_type application/json; }\n  }\n";
    });
}

const char CSP[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// nginx answering every request with `return 200` and `corpo`, under the box office's own headers.
Avviato avviaNginxRisposta(const ProgrammiBotteghino &p, int lavoratori, const std::string &corpo) {
    std::string citato;  // a string of nginx's configuration, in double quotes
    for (char ch : corpo) {
        if (ch == '"' || ch == '\\' || ch == '$') citato += '\\';
        citato += ch;
    }
    return avviaNginx(p, lavoratori, "risposta", [&](const std::string &, int porta) {
        return "  server {\n" + ascolta(porta) + "    default_type \"application/json; charset=utf-8\";\n" +
               "    add_header Content-Security-Policy \"" + CSP + "\";\n" +
               "    add_header X-Content-Type-Options nosniff;\n    add_header Cache-Control no-store;\n" +
               "    location / { return 200 \"" + citato + "\"; }\n  }\n";
    });
}

// nginx as a reverse proxy of the nginx on `fondo`, through a pool of kept-alive connections large
// enough that it opens none in steady state.
Avviato avviaNginxProxy(const ProgrammiBotteghino &p, int lavoratori, int fondo) {
    return avviaNginx(p, lavoratori, "proxy", [&](const std::string &, int porta) {
        return "  upstream fondo {\n    server 127.0.0.1:" + std::to_string(fondo) + ";\n" +
               "    keepalive 1024;\n    keepalive_requests 100000000;\n    keepalive_timeout 300s;\n  }\n" +
               "  server {\n" + ascolta(porta) +
               "    location / {\n      proxy_pass http://fondo;\n      proxy_http_version 1.1;\n" +
               "      proxy_set_header Connection \"\";\n    }\n  }\n";
    });
}

// The CPU time of a process and of its children (nginx's master and its workers), in microseconds.
long long cpuConFigli(pid_t pid) {
    long long t = tempoCpuMicrosecondi(pid);
    std::ifstream figli("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t f; figli >> f;) t += std::max(0LL, tempoCpuMicrosecondi(f));
    return t;
}

FigureHttp riassumi(const std::vector<FigureHttp> &v) {
    FigureHttp h;
    std::vector<Figure> f;
    h.serviti = LONG_MAX;
    for (const FigureHttp &x : v) {
        f.push_back(x.f);
        h.serviti = std::min(h.serviti, x.serviti);  // the worst run
        h.riconnessioni += x.riconnessioni;
        h.altriStati += x.altriStati;
        h.inAttesa += x.inAttesa;
    }
    h.f = medianaFigure(f);
    return h;
}

void misuraSettori(const ProgrammiBotteghino &p, const OpzioniBotteghino &o, const Impianto &i,
                   const std::string &json, RisultatiBotteghino *r) {
    Avviato nginx = avviaNginxFile(p, o.lavoratoriNginx, json);
    for (int c : o.livelli) {
        std::vector<FigureHttp> b, n;
        for (int k = 0; k < o.ripetizioni; k++) {
            for (int turno = 0; turno < 2; turno++) {
                const bool tocca = (turno == 0) == (k % 2 == 0);  // true: the box office's turn
                progresso(std::to_string(c) + " connessioni, " + (tocca ? "botteghino" : "nginx") +
                          ", giro " + std::to_string(k + 1));
                const int porta = tocca ? i.botteghino.porta : nginx.porta;
                (tocca ? b : n)
                    .push_back(
                        guidaHttp(porta, c, richiestaHttp(porta, "GET", "/api/settori"), 200, o.secondi));
                pausa(c >= 1000 ? 1.0 : 0.2);
            }
        }
        r->settori.push_back({c, riassumi(b), riassumi(n)});
    }
    ferma(&nginx);
}

// One level of API bookings, in turn with direct round trips, nginx's proxy and the nginx behind
// it, R runs each with the order rotating, after a run of API bookings that warms the box office's
// pool of server connections up.
PrenotazioniApi prenotazioniA(const OpzioniBotteghino &o, const Impianto &i, const Avviato &proxy,
                              const Avviato &fondo, int connessioni) {
    PrenotazioniApi p;
    p.connessioni = connessioni;
    const std::string richiesta =
        richiestaDellaPagina(i.botteghino.porta, "/api/prenotazioni", CORPO_UN_POSTO);
    const std::string aProxy = richiestaDellaPagina(proxy.porta, "/api/prenotazioni", CORPO_UN_POSTO);
    const std::string aFondo = richiestaDellaPagina(fondo.porta, "/api/prenotazioni", CORPO_UN_POSTO);
    progresso(std::to_string(connessioni) + " connessioni, API, riscaldamento");
    guidaHttp(i.botteghino.porta, connessioni, richiesta, 409, o.secondi / 2);
    pausa(connessioni >= 1000 ? 1.0 : 0.2);
    std::vector<FigureHttp> api, perProxy, perFondo;
    std::vector<Figure> diretto;
    std::vector<double> cpuB, cpuSA, cpuSD, cpuP, alServer, aperte;
    const char *nomi[] = {"API", "TCP diretto", "nginx proxy", "nginx diretto"};
    for (int k = 0; k < o.ripetizioni; k++) {
        for (int turno = 0; turno < 4; turno++) {
            const int chi = (turno + k) % 4;
            if (chi >= 2 && proxy.pid < 0) continue;  // no nginx
            progresso(std::to_string(connessioni) + " connessioni, " + nomi[chi] + ", giro " +
                      std::to_string(k + 1));
            if (chi == 0) {
                std::streamoff letti = 0;
                nelLog(i.server.log, &letti);
                const long long s0 = tempoCpuMicrosecondi(i.server.pid),
                                b0 = tempoCpuMicrosecondi(i.botteghino.pid);
                const int64_t t0 = adessoNs();
                FigureHttp h = guidaHttp(i.botteghino.porta, connessioni, richiesta, 409, o.secondi);
                const double durata = static_cast<double>(adessoNs() - t0) / 1e9;
                const double n = static_cast<double>(std::max(1L, h.f.conteggio));
                cpuB.push_back(static_cast<double>(tempoCpuMicrosecondi(i.botteghino.pid) - b0) / n);
                cpuSA.push_back(static_cast<double>(tempoCpuMicrosecondi(i.server.pid) - s0) / n);
                const NelLog l = nelLog(i.server.log, &letti);
                alServer.push_back(static_cast<double>(l.scambi) / n);
                aperte.push_back(static_cast<double>(l.connessioni) / durata);
                api.push_back(h);
            } else if (chi == 1) {
                Figure f = andataRitorno({i.server.pid, i.server.porta}, connessioni, o.secondi,
                                         richiestaSettorePieno);
                cpuSD.push_back(f.cpuPerGiro);
                diretto.push_back(f);
            } else if (chi == 2) {
                const long long c0 = cpuConFigli(proxy.pid);
                FigureHttp h = guidaHttp(proxy.porta, connessioni, aProxy, 200, o.secondi);
                cpuP.push_back(static_cast<double>(cpuConFigli(proxy.pid) - c0) /
                               static_cast<double>(std::max(1L, h.f.conteggio)));
                perProxy.push_back(h);
            } else {
                perFondo.push_back(guidaHttp(fondo.porta, connessioni, aFondo, 200, o.secondi));
            }
            pausa(connessioni >= 1000 ? 1.0 : 0.2);
        }
    }
    p.api = riassumi(api);
    p.proxy = riassumi(perProxy);
    p.nginx = riassumi(perFondo);
    p.diretto = medianaFigure(diretto);
    p.cpuBotteghino = mediana(cpuB);
    p.cpuServerApi = mediana(cpuSA);
    p.cpuServerDiretto = mediana(cpuSD);
    p.cpuProxy = mediana(cpuP);
    p.alServer = mediana(alServer);
    p.connessioniAlSecondo = mediana(aperte);
    return p;
}

void misuraPrenotazioni(const ProgrammiBotteghino &p, const OpzioniBotteghino &o, const Impianto &i,
                        RisultatiBotteghino *r) {
    progresso("esaurimento dello stadio");
    const Esaurimento e = esaurimento({i.server.pid, i.server.porta}, 64);
    const RispostaWeb esaurito = prenotaUnaVolta(i.botteghino.porta);
    if (esaurito.stato != 409) {
        r->perche = "POST /api/prenotazioni a stadio esaurito risponde " + std::to_string(esaurito.stato);
        return;
    }
    const bool conNginx = access(p.nginx.c_str(), X_OK) == 0;
    if (!conNginx) r->perche = "nginx non c'e' in " + p.nginx + ": prenotazioni senza la coppia di nginx";
    Avviato fondo, proxy;
    if (conNginx) {
        fondo = avviaNginxRisposta(p, o.lavoratoriNginx, esaurito.corpo);
        proxy = avviaNginxProxy(p, o.lavoratoriNginx, fondo.porta);
    }
    for (int c : o.livelli) {
        r->prenotazioni.push_back(prenotazioniA(o, i, proxy, fondo, c));
        if (!esatto({e})) r->prenotazioni.back().errori++;
    }
    ferma(&proxy);
    ferma(&fondo);
}

// ---- the crowd ----

struct Flusso {
    int socket = -1;
    DecodificaEventi corpo;
    std::string ultimo;               // the last event's data
    std::atomic<bool> pronto{false};  // its first event is in
    std::atomic<bool> chiuso{false};
    std::atomic<int64_t> cambiato{0};  // when its events first changed after `dal`
};

struct Coro {
    std::vector<std::unique_ptr<Flusso>> flussi;
    std::atomic<int64_t> dal{0};  // the moment the current booking was sent
    std::atomic<bool> stop{false};
};

void ascoltaFlussi(Coro *coro, std::vector<Flusso *> miei) {
    const int ep = osservaTutte(miei);
    std::vector<epoll_event> eventi(1024);
    std::vector<std::string> nuovi;
    char b[65536];
    while (!coro->stop.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(ep, eventi.data(), static_cast<int>(eventi.size()), 100);
        for (int i = 0; i < n; i++) {
            Flusso *f = static_cast<Flusso *>(eventi[i].data.ptr);
            const ssize_t letti = recv(f->socket, b, sizeof b, MSG_DONTWAIT);
            if (letti < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (letti > 0) f->corpo.grezzo.append(b, static_cast<size_t>(letti));
            nuovi.clear();
            if (letti <= 0 || !decodificaEventi(&f->corpo, &nuovi)) {
                epoll_ctl(ep, EPOLL_CTL_DEL, f->socket, nullptr);
                f->chiuso = true;
                continue;
            }
            const int64_t adesso = adessoNs();
            for (std::string &d : nuovi) {
                if (f->pronto.load(std::memory_order_relaxed) && d != f->ultimo &&
                    f->cambiato.load(std::memory_order_relaxed) < coro->dal.load(std::memory_order_acquire))
                    f->cambiato.store(adesso, std::memory_order_release);
                f->ultimo = std::move(d);
                f->pronto.store(true, std::memory_order_release);
            }
        }
    }
    close(ep);
}

// Connections that hold the box office without finishing a request: slowloris sends a header one
// byte at a time, the idle ones send nothing. Any the box office closes is opened again.
struct Molesti {
    std::vector<int> lenti, inattivi;
    std::atomic<long> lentiRiaperti{0}, inattiviRiaperti{0};
};

void molesta(int porta, Molesti *m, const std::atomic<bool> *stop) {
    const std::string inizio = testataSenzaFine(porta, "/", "X-a: ");
    for (int &s : m->lenti) {
        s = connetti(porta);
        if (s >= 0) send(s, inizio.data(), inizio.size(), MSG_NOSIGNAL);
    }
    for (int &s : m->inattivi) s = connetti(porta);
    while (!stop->load()) {
        for (int i = 0; i < 20 && !stop->load(); i++) pausa(0.1);
        for (int &s : m->lenti) {
            if (s >= 0 && send(s, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
            if (s >= 0) close(s);
            s = connetti(porta);
            if (s >= 0) send(s, inizio.data(), inizio.size(), MSG_NOSIGNAL);
            m->lentiRiaperti++;
        }
        for (int &s : m->inattivi) {
            char c;
            pollfd p = {s, POLLIN, 0};
            if (s >= 0 && poll(&p, 1, 0) == 0) continue;
            if (s >= 0 && recv(s, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) continue;
            if (s >= 0) close(s);
            s = connetti(porta);
            m->inattiviRiaperti++;
        }
    }
    for (int s : m->lenti)
        if (s >= 0) close(s);
    for (int s : m->inattivi)
        if (s >= 0) close(s);
}

// Sends a booking (through `prenota`) and waits until every open stream has shown a change, at most
// `limite` seconds; the delay of each stream, unreached ones at the limit, go into `latenze`.
template <typename F>
long attendiPropagazione(Coro *coro, F prenota, double limite, Latenze *latenze) {
    const int64_t t0 = adessoNs();
    coro->dal.store(t0, std::memory_order_release);
    if (!prenota()) return -1;
    const int64_t scadenza = t0 + static_cast<int64_t>(limite * 1e9);
    long mancanti = 0;
    for (;;) {
        mancanti = 0;
        for (auto &f : coro->flussi)
            if (f->pronto && !f->chiuso && f->cambiato.load(std::memory_order_acquire) < t0) mancanti++;
        if (mancanti == 0 || adessoNs() > scadenza) break;
        pausa(0.005);
    }
    for (auto &f : coro->flussi) {
        if (!f->pronto || f->chiuso) continue;
        const int64_t c = f->cambiato.load(std::memory_order_acquire);
        latenze->push_back(c >= t0 ? static_cast<uint32_t>(std::min<int64_t>(c - t0, UINT32_MAX))
                                   : static_cast<uint32_t>(limite * 1e9));
    }
    return mancanti;
}

// The same booking: the milliseconds from its connect to the last byte of its answer, or -1 when
// it did not book.
double prenotaDalBotteghino(int porta) {
    const int64_t t0 = adessoNs();
    return prenotaUnaVolta(porta).stato == 201 ? static_cast<double>(adessoNs() - t0) / 1e6 : -1;
}

// A single booking's own answer as a latency (a failure counts as 4 s).
uint32_t comeLatenza(double ms) {
    return static_cast<uint32_t>(ms < 0 ? 4e9 : ms * 1e6);
}

// The sectors in proportion to their seats, one entry per 50: bookings dealt out over them sell
// the stadium evenly.
std::vector<int> settoriInProporzione() {
    std::vector<int> v;
    for (int s = 0; s < NUM_SETTORI; s++)
        for (int k = 0; k < LIBERI_INIZIALI[s] / 50; k++) v.push_back(s + 1);
    return v;
}

// `connessioni` threads, each on a keep-alive connection of its own, book one seat again as soon as
// the last answer is in, until `quante` answers in all or `secondi` have passed: bookings a second.
// The seats are taken over every sector in proportion to its size.
double prenotazioniInSerie(int porta, int connessioni, long quante, double secondi) {
    const std::vector<int> settori = settoriInProporzione();
    std::vector<std::string> richieste;
    for (int s = 1; s <= NUM_SETTORI; s++)
        richieste.push_back(richiestaDellaPagina(porta, "/api/prenotazioni",
                                                 "{\"settore\": " + std::to_string(s) + ", \"posti\": 1}"));
    std::atomic<long> prossima{0}, risposte{0};
    const int64_t t0 = adessoNs(), fine = t0 + static_cast<int64_t>(secondi * 1e9);
    std::vector<std::thread> thread;
    for (int t = 0; t < connessioni; t++) {
        thread.emplace_back([&] {
            int s = -1;
            for (long k; (k = prossima++) < quante && adessoNs() < fine;) {
                if (s < 0) s = connetti(porta);
                if (s < 0) continue;
                const size_t settore = static_cast<size_t>(settori[static_cast<size_t>(k) % settori.size()]);
                const RispostaWeb r = scambia(s, richieste[settore - 1]);
                if (r.stato == 201) risposte++;
                if (r.stato == 0 || r.chiude) {
                    close(s);
                    s = -1;
                }
            }
            if (s >= 0) close(s);
        });
    }
    for (auto &t : thread) t.join();
    return static_cast<double>(risposte) / (static_cast<double>(adessoNs() - t0) / 1e9);
}

// A connection to the box office from 127.0.0.(1 + sorgente), its port chosen at connect so that
// each source address has every ephemeral port; -1 on failure.
int connettiDa(int porta, int sorgente) {
    if (sorgente == 0) return tentaConnessione(porta);
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int uno = 1;
    setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &uno, sizeof uno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(sorgente));
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(static_cast<uint16_t>(porta));
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&d), sizeof d) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Streams from one source address at most: well under the ephemeral ports of one.
constexpr int FLUSSI_PER_INDIRIZZO = 25000;
constexpr int PRENOTAZIONI_IN_SERIE = 3000;

// The crowd: `flussi` event streams on a fresh box office. `completa`: with slowloris and idle
// connections, and bookings (sustained ones before and with the crowd, single ones through the box
// office and from a terminal, each until it reached every stream); otherwise the streams' memory,
// the refreshes and page loads alone.
void misuraFolla(const ProgrammiBotteghino &p, const OpzioniBotteghino &o, int flussi, bool completa,
                 Folla *esito) {
    Folla &f = *esito;
    // The generator and the box office each hold a descriptor per stream, and a few more: as many
    // streams as the limit allows, where it is lower than asked (and cannot be raised).
    rlimit limite;
    getrlimit(RLIMIT_NOFILE, &limite);
    const long margine = (completa ? o.lenti + o.inattive : 0) + 1000;
    f.flussiChiesti = flussi;
    if (static_cast<rlim_t>(flussi + margine) > limite.rlim_cur) {
        f.limiteDescrittori = static_cast<long>(limite.rlim_cur);
        flussi = static_cast<int>(std::max(0L, static_cast<long>(limite.rlim_cur) - margine));
    }
    Impianto i = avviaImpianto(p, completa ? "folla" : "folla-grande");
    const int porta = i.botteghino.porta;
    int stato = 0;
    {  // a stream never ends: its head alone tells whether there is one
        FlussoEventi prova;
        if (prova.apri(porta)) stato = prova.attendiTestata(5);
    }
    if (stato != 200) {
        f.perche = "GET /api/eventi risponde " + std::to_string(stato);
        fermaImpianto(&i);
        return;
    }
    f.disponibile = true;
    if (completa) {
        progresso("prenotazioni senza flussi");
        f.prenotazioniSenza = prenotazioniInSerie(porta, 64, PRENOTAZIONI_IN_SERIE, std::max(2.0, o.secondi));
        Latenze l;
        for (int k = 0; k < 20; k++) l.push_back(comeLatenza(prenotaDalBotteghino(porta)));
        f.rispostaSenzaP50Ms = percentile(l, 0.50) / 1000;
        f.rispostaSenzaP99Ms = percentile(l, 0.99) / 1000;
    }
    Coro coro;
    const long primaKiB = memoriaResidenteKiB(i.botteghino.pid);
    progresso("apertura di " + std::to_string(flussi) + " flussi di eventi");
    const std::string q = richiestaHttp(porta, "GET", "/api/eventi");
    f.indirizzi =
        flussi > FLUSSI_PER_INDIRIZZO ? (flussi + FLUSSI_PER_INDIRIZZO - 1) / FLUSSI_PER_INDIRIZZO : 1;
    for (int k = 0; k < flussi; k++) {
        auto x = std::make_unique<Flusso>();
        // Past one address's share, from 127.0.0.2 on.
        x->socket = connettiDa(porta, f.indirizzi > 1 ? 1 + k / FLUSSI_PER_INDIRIZZO : 0);
        if (x->socket < 0 || inviaCompleto(x->socket, q.data(), q.size()) != 0) {
            if (x->socket >= 0) close(x->socket);
            continue;
        }
        coro.flussi.push_back(std::move(x));
    }
    f.flussi = flussi;
    const auto parti = spartisci(coro.flussi);
    std::vector<std::thread> ascolto;
    for (auto &parte : parti) ascolto.emplace_back(ascoltaFlussi, &coro, parte);
    for (int k = 0; k < 600; k++) {
        long pronti = 0;
        for (auto &x : coro.flussi) pronti += x->pronto || x->chiuso;
        if (pronti == static_cast<long>(coro.flussi.size())) break;
        pausa(0.1);
    }
    for (auto &x : coro.flussi) f.flussiAperti += x->pronto && !x->chiuso;
    const long dopoKiB = memoriaResidenteKiB(i.botteghino.pid);
    if (f.flussiAperti > 0 && primaKiB > 0 && dopoKiB > 0)
        f.memoriaPerFlussoKiB = static_cast<double>(dopoKiB - primaKiB) / static_cast<double>(f.flussiAperti);

    Molesti m;
    std::atomic<bool> stopMolesti{false};
    std::thread molestatore;
    if (completa) {
        progresso("connessioni lente e inattive");
        m.lenti.assign(static_cast<size_t>(o.lenti), -1);
        m.inattivi.assign(static_cast<size_t>(o.inattive), -1);
        molestatore = std::thread(molesta, porta, &m, &stopMolesti);
        pausa(1);
        f.lenti = o.lenti;
        f.inattive = o.inattive;
    }

    progresso("aggiornamenti senza prenotazioni");
    std::streamoff letti = 0;
    nelLog(i.server.log, &letti);
    const int64_t t0 = adessoNs();
    pausa(3);
    f.aggiornamentiAlSecondo = static_cast<double>(nelLog(i.server.log, &letti).scambi) /
                               (static_cast<double>(adessoNs() - t0) / 1e9);

    progresso("pagine caricate da connessioni nuove");
    Latenze pagine;
    const int64_t finePagine = adessoNs() + 20'000'000'000;
    for (int k = 0; k < 100 && adessoNs() < finePagine; k++) {
        const double ms = caricaPagina(porta);
        f.pagine++;
        if (ms < 0) f.pagineFallite++;
        // A page that failed to load counts as one that never came.
        pagine.push_back(ms < 0 ? UINT32_MAX : static_cast<uint32_t>(ms * 1e6));
    }
    Figure fp;
    riempiLatenze(pagine, &fp);
    f.paginaP99Ms = fp.p99 / 1000;
    f.paginaMassimoMs = fp.massimoMs;

    if (completa) {
        progresso("prenotazioni con la folla");
        f.prenotazioniCon = prenotazioniInSerie(porta, 64, PRENOTAZIONI_IN_SERIE, std::max(2.0, o.secondi));
        Latenze daB, daT, risposte;
        for (int k = 0; k < 30; k++) {
            progresso("prenotazione dal botteghino " + std::to_string(k + 1));
            double ms = -1;
            const long mancanti = attendiPropagazione(
                &coro,
                [&] {
                    ms = prenotaDalBotteghino(porta);
                    return ms >= 0;
                },
                2, &daB);
            risposte.push_back(comeLatenza(ms));
            if (mancanti < 0)
                f.prenotazioniBotteghinoFallite++;
            else
                f.nonRaggiuntiBotteghino += mancanti;
            pausa(0.2);
        }
        for (int k = 0; k < 10; k++) {
            progresso("prenotazione dal terminale " + std::to_string(k + 1));
            const long mancanti = attendiPropagazione(
                &coro, [&] { return prenotaDalTerminale(i.server.porta, 4, 1); }, 3, &daT);
            if (mancanti > 0) f.nonRaggiuntiTerminale += mancanti;
            pausa(0.2);
        }
        f.rispostaConP50Ms = percentile(risposte, 0.50) / 1000;
        f.rispostaConP99Ms = percentile(risposte, 0.99) / 1000;
        if (!daB.empty()) {
            f.daBotteghinoP50Ms = percentile(daB, 0.50) / 1000;
            f.daBotteghinoP99Ms = percentile(daB, 0.99) / 1000;
        }
        if (!daT.empty()) {
            f.daTerminaleP50Ms = percentile(daT, 0.50) / 1000;
            f.daTerminaleP99Ms = percentile(daT, 0.99) / 1000;
        }
        stopMolesti = true;
        molestatore.join();
        f.lentiRiaperti = m.lentiRiaperti;
        f.inattiveRiaperte = m.inattiviRiaperti;
    }
    for (auto &x : coro.flussi) f.flussiChiusi += x->chiuso;
    coro.stop = true;
    for (auto &t : ascolto) t.join();
    for (auto &x : coro.flussi) close(x->socket);
    fermaImpianto(&i);
}

}  // namespace

RisultatiBotteghino misuraBotteghino(const ProgrammiBotteghino &p, const OpzioniBotteghino &o) {
    RisultatiBotteghino r;
    r.lavoratoriNginx = o.lavoratoriNginx;
    if (access(p.botteghino.c_str(), X_OK) != 0) {  // left out of the build for want of its libraries
        r.perche = p.botteghino + " non c'e'";
        r.folla.perche = r.follaGrande.perche = r.perche;
        return r;
    }
    if (o.settori || o.prenotazioni) {
        Impianto i = avviaImpianto(p, "bench");
        const RispostaWeb settori = chiedi(i.botteghino.porta, "GET", "/api/settori");
        const int stato = settori.stato;
        const std::string &json = settori.corpo;
        if (stato != 200) {
            r.perche = "GET /api/settori risponde " + std::to_string(stato);
        } else {
            r.disponibile = true;
            if (o.settori && access(p.nginx.c_str(), X_OK) != 0) {
                r.perche = "nginx non c'e' in " + p.nginx;
            } else if (o.settori) {
                inizioScenario("botteghino contro nginx, GET /api/settori");
                misuraSettori(p, o, i, json, &r);
            }
            if (o.prenotazioni) {
                inizioScenario("prenotazioni dall'API contro TCP diretto, accanto a nginx proxy di nginx");
                misuraPrenotazioni(p, o, i, &r);
            }
        }
        fermaImpianto(&i);
    }
    if (o.folla) {
        inizioScenario("folla: flussi di eventi, slowloris, connessioni inattive");
        misuraFolla(p, o, o.flussi, true, &r.folla);
    }
    if (o.follaGrande && o.flussiGrandi > 0) {
        inizioScenario("folla grande: " + std::to_string(o.flussiGrandi) + " flussi di eventi");
        misuraFolla(p, o, o.flussiGrandi, false, &r.follaGrande);
    }
    return r;
}
