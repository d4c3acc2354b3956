#include "bench/scenariBotteghino.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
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

// The server's log lines that stand for one exchange with a client (each request's line, and each
// accepted connection: a dialogue that only reads the first listing), written since *letti bytes
// of the log; *letti moves to its end.
long scambiNelLog(const std::string &log, std::streamoff *letti, long *aperte = nullptr) {
    std::ifstream f(log, std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff fine = f.tellg();
    if (fine <= *letti) return 0;
    std::string t(static_cast<size_t>(fine - *letti), '\0');
    f.seekg(*letti);
    f.read(t.data(), static_cast<std::streamsize>(t.size()));
    t.resize(static_cast<size_t>(f.gcount()));
    *letti += static_cast<std::streamoff>(t.size());
    long n = 0;
    for (const char *frammento : {"ha specificato", "ha prenotato", "ha richiesto", "non sono presenti",
                                  "accettata una nuova connessione"})
        n += conta(t, frammento);
    if (aperte) *aperte += conta(t, "accettata una nuova connessione");
    return n;
}

// nginx serving `json` as /api/settori from a folder of its own, on a port of its own.
Avviato avviaNginx(const ProgrammiBotteghino &p, const std::string &json) {
    char modello[] = "/tmp/bench-nginx-XXXXXX";
    const std::string cartella = mkdtemp(modello);
    mkdir((cartella + "/www").c_str(), 0700);
    mkdir((cartella + "/www/api").c_str(), 0700);
    std::ofstream(cartella + "/www/api/settori") << json;
    // Held until nginx listens there (it binds with SO_REUSEADDR), so that nobody takes it meanwhile.
    const PortaRiservata riservata;
    const int porta = riservata.porta();
    std::ofstream c(cartella + "/nginx.conf");
    c << "daemon off;\nmaster_process on;\nworker_processes auto;\nworker_rlimit_nofile 20000;\n"
      << "pid " << cartella << "/nginx.pid;\nerror_log " << cartella << "/errori.log warn;\n"
      << "events { worker_connections 16384; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << cartella << "/t1;\n  proxy_temp_path " << cartella << "/t2;\n"
      << "  fastcgi_temp_path " << cartella << "/t3;\n  uwsgi_temp_path " << cartella << "/t4;\n"
      << "  scgi_temp_path " << cartella << "/t5;\n"
      << "  keepalive_timeout 300s;\n  keepalive_requests 100000000;\n"
      << "  server {\n    listen 127.0.0.1:" << porta << ";\n    root " << cartella << "/www;\n"
      << "    location = /api/settori { default_type application/json; }\n  }\n}\n";
    c.close();
    return avviaInAscolto(
        {p.nginx, "-p", cartella, "-c", cartella + "/nginx.conf", "-e", cartella + "/errori.log"},
        p.cartella + "/nginx-bench.log", porta);
}

void misuraSettori(const ProgrammiBotteghino &p, const OpzioniBotteghino &o, const Impianto &i,
                   const std::string &json, RisultatiBotteghino *r) {
    Avviato nginx = avviaNginx(p, json);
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
        auto riassumi = [](const std::vector<FigureHttp> &v) {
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
        };
        r->settori.push_back({c, riassumi(b), riassumi(n)});
    }
    ferma(&nginx);
}

void misuraPrenotazioni(const OpzioniBotteghino &o, const Impianto &i, RisultatiBotteghino *r) {
    PrenotazioniApi &p = r->prenotazioni;
    p.connessioni = o.connessioniPrenotazioni;
    std::vector<Figure> api, diretto;
    long aperte = 0;
    double secondiApi = 0;
    std::vector<double> cpuB, cpuSA, cpuSD, alServer;
    progresso("esaurimento dello stadio");
    const Esaurimento e = esaurimento({i.server.pid, i.server.porta}, 64);
    if (!esatto({e})) p.errori++;
    long altriStati = 0, serviti = LONG_MAX;
    const std::string richiesta =
        richiestaDellaPagina(i.botteghino.porta, "/api/prenotazioni", CORPO_UN_POSTO);
    for (int k = 0; k < o.ripetizioni; k++) {
        for (int turno = 0; turno < 2; turno++) {
            const bool tocca = (turno == 0) == (k % 2 == 0);  // true: through the API
            progresso(std::string(tocca ? "API" : "TCP diretto") + ", giro " + std::to_string(k + 1));
            if (tocca) {
                std::streamoff letti = 0;
                scambiNelLog(i.server.log, &letti);
                const long long s0 = tempoCpuMicrosecondi(i.server.pid),
                                b0 = tempoCpuMicrosecondi(i.botteghino.pid);
                const int64_t t0 = adessoNs();
                FigureHttp h = guidaHttp(i.botteghino.porta, p.connessioni, richiesta, 409, o.secondi);
                if (k > 0) secondiApi += static_cast<double>(adessoNs() - t0) / 1e9;
                const double n = static_cast<double>(std::max(1L, h.f.conteggio));
                cpuB.push_back(static_cast<double>(tempoCpuMicrosecondi(i.botteghino.pid) - b0) / n);
                cpuSA.push_back(static_cast<double>(tempoCpuMicrosecondi(i.server.pid) - s0) / n);
                // The first run opens the box office's connections; the others show the steady state.
                long aperteQui = 0;
                alServer.push_back(static_cast<double>(scambiNelLog(i.server.log, &letti, &aperteQui)) / n);
                if (k > 0) aperte += aperteQui;
                altriStati += h.altriStati;
                serviti = std::min(serviti, h.serviti);
                api.push_back(h.f);
            } else {
                Figure f = andataRitorno({i.server.pid, i.server.porta}, p.connessioni, o.secondi,
                                         richiestaSettorePieno);
                cpuSD.push_back(f.cpuPerGiro);
                diretto.push_back(f);
            }
        }
    }
    p.misurato = true;
    p.api.f = medianaFigure(api);
    p.api.altriStati = altriStati;
    p.api.serviti = serviti;
    p.diretto = medianaFigure(diretto);
    p.cpuBotteghino = mediana(cpuB);
    p.cpuServerApi = mediana(cpuSA);
    p.cpuServerDiretto = mediana(cpuSD);
    p.alServer = mediana(alServer);
    if (secondiApi > 0) p.aperteAlSecondo = static_cast<double>(aperte) / secondiApi;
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

bool prenotaDalBotteghino(int porta) {
    const int s = connetti(porta);
    if (s < 0) return false;
    const bool ok =
        scambia(s, richiestaDellaPagina(porta, "/api/prenotazioni", CORPO_UN_POSTO, true)).stato == 201;
    close(s);
    return ok;
}

void misuraFolla(const ProgrammiBotteghino &p, const OpzioniBotteghino &o, RisultatiBotteghino *r) {
    Folla &f = r->folla;
    Impianto i = avviaImpianto(p, "folla");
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
    Coro coro;
    const long primaKiB = memoriaResidenteKiB(i.botteghino.pid);
    progresso("apertura di " + std::to_string(o.flussi) + " flussi di eventi");
    const std::string q = richiestaHttp(porta, "GET", "/api/eventi");
    for (int k = 0; k < o.flussi; k++) {
        auto x = std::make_unique<Flusso>();
        x->socket = connetti(porta);
        if (x->socket < 0 || inviaCompleto(x->socket, q.data(), q.size()) != 0) {
            if (x->socket >= 0) close(x->socket);
            continue;
        }
        coro.flussi.push_back(std::move(x));
    }
    f.flussi = o.flussi;
    const auto parti = spartisci(coro.flussi);
    std::vector<std::thread> ascolto;
    for (auto &parte : parti) ascolto.emplace_back(ascoltaFlussi, &coro, parte);
    for (int k = 0; k < 300; k++) {
        long pronti = 0;
        for (auto &x : coro.flussi) pronti += x->pronto || x->chiuso;
        if (pronti == static_cast<long>(coro.flussi.size())) break;
        pausa(0.1);
    }
    for (auto &x : coro.flussi) f.flussiAperti += x->pronto && !x->chiuso;
    const long dopoKiB = memoriaResidenteKiB(i.botteghino.pid);
    if (f.flussiAperti > 0 && primaKiB > 0 && dopoKiB > 0)
        f.memoriaPerFlussoKiB = static_cast<double>(dopoKiB - primaKiB) / static_cast<double>(f.flussiAperti);

    progresso("connessioni lente e inattive");
    Molesti m;
    m.lenti.assign(static_cast<size_t>(o.lenti), -1);
    m.inattivi.assign(static_cast<size_t>(o.inattive), -1);
    std::atomic<bool> stopMolesti{false};
    std::thread molestatore(molesta, porta, &m, &stopMolesti);
    pausa(1);
    f.lenti = o.lenti;
    f.inattive = o.inattive;

    progresso("aggiornamenti senza prenotazioni");
    std::streamoff letti = 0;
    scambiNelLog(i.server.log, &letti);
    const int64_t t0 = adessoNs();
    pausa(3);
    f.aggiornamentiAlSecondo = static_cast<double>(scambiNelLog(i.server.log, &letti)) /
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

    Latenze daB, daT, risposte;
    for (int k = 0; k < 10; k++) {
        progresso("prenotazione dal botteghino " + std::to_string(k + 1));
        const long mancanti = attendiPropagazione(
            &coro,
            [&] {
                const int64_t t0 = adessoNs();
                const bool ok = prenotaDalBotteghino(porta);
                risposte.push_back(static_cast<uint32_t>(std::min<int64_t>(adessoNs() - t0, UINT32_MAX)));
                return ok;
            },
            2, &daB);
        if (mancanti < 0)
            f.prenotazioniBotteghinoFallite++;
        else
            f.nonRaggiuntiBotteghino += mancanti;
        pausa(0.3);
    }
    for (int k = 0; k < 10; k++) {
        progresso("prenotazione dal terminale " + std::to_string(k + 1));
        const long mancanti = attendiPropagazione(
            &coro, [&] { return prenotaDalTerminale(i.server.porta, 4, 1); }, 3, &daT);
        if (mancanti > 0) f.nonRaggiuntiTerminale += mancanti;
        pausa(0.3);
    }
    if (!daB.empty()) {
        f.daBotteghinoP50Ms = percentile(daB, 0.50) / 1000;
        f.daBotteghinoP99Ms = percentile(daB, 0.99) / 1000;
    }
    if (!daT.empty()) {
        f.daTerminaleP50Ms = percentile(daT, 0.50) / 1000;
        f.daTerminaleP99Ms = percentile(daT, 0.99) / 1000;
    }
    if (!risposte.empty()) f.rispostaP99Ms = percentile(risposte, 0.99) / 1000;
    // Sustained bookings with every stream open, as the API scenario makes them with none.
    progresso("prenotazioni sostenute con i flussi aperti");
    const Esaurimento e = esaurimento({i.server.pid, i.server.porta}, 64);
    (void)e;
    pausa(0.5);  // the sold-out listing reaches the streams
    const FigureHttp sostenute = guidaHttp(
        porta, 64, richiestaDellaPagina(porta, "/api/prenotazioni", CORPO_UN_POSTO), 409, o.secondi);
    f.prenotazioniConFlussiAlSecondo = sostenute.f.alSecondo;
    f.prenotazioniConFlussiP99Ms = sostenute.f.p99 / 1000;
    for (auto &x : coro.flussi) f.flussiChiusi += x->chiuso;

    stopMolesti = true;
    molestatore.join();
    f.lentiRiaperti = m.lentiRiaperti;
    f.inattiveRiaperte = m.inattiviRiaperti;
    coro.stop = true;
    for (auto &t : ascolto) t.join();
    for (auto &x : coro.flussi) close(x->socket);
    fermaImpianto(&i);
}

}  // namespace

RisultatiBotteghino misuraBotteghino(const ProgrammiBotteghino &p, const OpzioniBotteghino &o) {
    RisultatiBotteghino r;
    if (access(p.botteghino.c_str(), X_OK) != 0) {  // left out of the build for want of its libraries
        r.perche = p.botteghino + " non c'e'";
        r.folla.perche = r.perche;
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
                inizioScenario("prenotazioni dall'API contro TCP diretto");
                misuraPrenotazioni(o, i, &r);
            }
        }
        fermaImpianto(&i);
    }
    if (o.folla) {
        inizioScenario("folla: flussi di eventi, slowloris, connessioni inattive");
        misuraFolla(p, o, &r);
    }
    return r;
}
