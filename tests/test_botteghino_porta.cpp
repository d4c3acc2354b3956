// The box office's front door and its crowd, over real sockets: every request that is not plainly
// one request refused with its status on every route, heads that never end cut by time, the
// connection limit taking the slow heads first, a port already in use ending the process, counts
// that never rise while a hundred buyers book under watching streams, and bookings answered while
// two thousand streams are open.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "botteghino/sportello.h"
#include "comune/annotazioni.h"
#include "comune/rete.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"
#include "tests/provaBotteghino.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One whole answer on `s` and whatever follows it within a moment (a second head would).
std::string rispostaEResto(int s) {
    std::string dati = riceviFinche(s, [](const std::string &d) { return lunghezzaRisposta(d) != 0; });
    return dati + riceviFinche(s, [](const std::string &) { return false; }, 1);
}

// Every refusal of the front door: its status, one answer only, a JSON reason. None reaches the
// server.
TEST_F(BotteghinoInProva, RifiutiDellaPortaSuOgniPercorso) {
    const std::string p = std::to_string(web.porta);
    const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string corpo = "{\"settore\": 6, \"posti\": 4}";
    const std::string lunghezza = "Content-Length: " + std::to_string(corpo.size()) + "\r\n";
    const std::string prenota = "POST /api/prenotazioni HTTP/1.1\r\n";
    const struct {
        const char *caso;
        std::string richiesta;
        int stato;
    } casi[] = {
        {"eventi da un Host estraneo", "GET /api/eventi HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n", 421},
        {"eventi da un'origine estranea",
         "GET /api/eventi HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", 403},
        {"eventi da Origin null", "GET /api/eventi HTTP/1.1\r\n" + host + "Origin: null\r\n\r\n", 403},
        {"due Content-Length diversi",
         prenota + host + json + lunghezza + "Content-Length: 3\r\n\r\n" + corpo, 400},
        {"due Content-Length uguali", prenota + host + json + lunghezza + lunghezza + "\r\n" + corpo, 400},
        {"due Host", "GET /api/settori HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400},
        {"due Host sugli eventi", "GET /api/eventi HTTP/1.1\r\n" + host + host + "\r\n", 400},
        {"NUL nel Content-Type",
         prenota + host + std::string("Content-Type: application/json\0evil\r\n", 38) + lunghezza + "\r\n" + corpo,
         400},
        {"byte di controllo in un valore", "GET / HTTP/1.1\r\n" + host + "X-A: a\x01z\r\n\r\n", 400},
        {"DEL in un valore", "GET / HTTP/1.1\r\n" + host + "X-A: a\x7fz\r\n\r\n", 400},
        {"CR da solo in un valore", "GET / HTTP/1.1\r\n" + host + "X-A: a\rz\r\n\r\n", 400},
        {"intestazione ripiegata", "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n", 400},
        {"spazio prima dei due punti", "GET / HTTP/1.1\r\nHost : 127.0.0.1:" + p + "\r\n\r\n", 400},
        {"Content-Length non numerico", prenota + host + json + "Content-Length: 4x\r\n\r\n" + corpo, 400},
        {"Content-Length negativo", prenota + host + json + "Content-Length: -1\r\n\r\n", 400},
        {"Transfer-Encoding identity", prenota + host + json + "Transfer-Encoding: identity\r\n\r\n" + corpo, 501},
        {"Transfer-Encoding chunked", prenota + host + json + "Transfer-Encoding: chunked\r\n\r\n1a\r\n" + corpo +
                                          "\r\n0\r\n\r\n",
         501},
        {"Transfer-Encoding con Content-Length",
         prenota + host + json + lunghezza + "Transfer-Encoding: chunked\r\n\r\n" + corpo, 501},
        {"NUL codificato nel percorso", "GET /pagina.js%00.html HTTP/1.1\r\n" + host + "\r\n", 400},
        {"barra codificata", "GET /api%2fsettori HTTP/1.1\r\n" + host + "\r\n", 400},
        {"barra codificata maiuscola", "GET /api%2Feventi HTTP/1.1\r\n" + host + "\r\n", 400},
        {"escape non valido", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", 400},
        {"percorso non assoluto", "GET pagina.js HTTP/1.1\r\n" + host + "\r\n", 400},
        {"corpo oltre il limite", prenota + host + json + "Content-Length: 4097\r\n\r\n", 413},
        {"corpo enorme", prenota + host + json + "Content-Length: 99999999999999999999999999\r\n\r\n", 413},
        {"HTTP/1.1 senza Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"versione sconosciuta", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
        {"riga della richiesta con spazi in più", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"Expect sconosciuto", "GET / HTTP/1.1\r\n" + host + "Expect: subito\r\n\r\n", 417},
        {"testata troppo lunga", "GET / HTTP/1.1\r\n" + host + "X-A: " + std::string(9000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto &c : casi) {
        const int s = connetti(web.porta);
        ASSERT_GE(s, 0);
        ASSERT_EQ(inviaCompleto(s, c.richiesta.data(), c.richiesta.size()), 0) << c.caso;
        const std::string dati = rispostaEResto(s);
        close(s);
        size_t usati = 0;
        RispostaWeb r = leggiRispostaWeb(dati, &usati);
        EXPECT_EQ(r.stato, c.stato) << c.caso << "\n" << dati.substr(0, 300);
        EXPECT_EQ(usati, dati.size()) << c.caso << ": more than one answer\n" << dati.substr(0, 600);
        EXPECT_TRUE(jsonDi(r)["errore"].is_string()) << c.caso << "\n" << r.corpo;
        EXPECT_EQ(r.campi["x-content-type-options"], "nosniff") << c.caso;
    }
    // A path is matched as sent: an escaped dot is not the script.
    EXPECT_EQ(chiedi(web.porta, "GET", "/pagina%2ejs").stato, 404);
    // And the same door lets the plain requests in.
    EXPECT_EQ(chiedi(web.porta, "GET", "/api/settori").stato, 200);
    FlussoEventi f;
    ASSERT_TRUE(f.apri(web.porta));
    EXPECT_EQ(f.attendiTestata(), 200);
    EXPECT_EQ(prenotazioniNelLog(), 0) << server.processo.log();
}

// A head trickled a byte at a time never ends: it is cut 10 s after its first byte, however
// often bytes come, while a fresh page loads.
TEST_F(BotteghinoInProva, TestataGocciaAGocciaChiusaEntroIlLimite) {
    const int lenta = connetti(web.porta);
    ASSERT_GE(lenta, 0);
    const std::string inizio = testataSenzaFine(web.porta, "/", "X-Lento: ");
    std::atomic<bool> chiusa{false};
    std::thread goccia([&] {
        const auto fine = Orologio::now() + 30s;
        for (size_t i = 0; Orologio::now() < fine; i++) {
            if (send(lenta, i < inizio.size() ? &inizio[i] : "a", 1, MSG_NOSIGNAL) < 0) break;
            pollfd q = {lenta, POLLIN, 0};
            if (poll(&q, 1, 200) > 0) {
                char b[64];
                if (recv(lenta, b, sizeof b, 0) <= 0) {
                    chiusa = true;
                    return;
                }
            }
        }
    });
    std::this_thread::sleep_for(1s);
    const RispostaWeb pagina = chiedi(web.porta, "GET", "/");
    EXPECT_EQ(pagina.stato, 200);
    goccia.join();
    EXPECT_TRUE(chiusa) << "a head that never ends was still open after 30 s";
    close(lenta);
}

// At the connection limit a new connection takes the place of one still sending its head, the
// oldest first; connections kept alive between requests stay.
TEST(PortaDelBotteghino, AlLimiteCadonoPrimaLeTestateLente) {
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    ProcessoInProva web;
    // Two loops and few descriptors: a limit of some two hundred connections.
    ASSERT_TRUE(web.avvia({programma("botteghino"), "127.0.0.1", std::to_string(server.porta), "0"}, [] {
        const rlimit r = {300, 300};
        setrlimit(RLIMIT_NOFILE, &r);
        cpu_set_t uno;
        CPU_ZERO(&uno);
        CPU_SET(0, &uno);
        sched_setaffinity(0, sizeof uno, &uno);
    }));
    ASSERT_TRUE(web.attendi("/ (server")) << web.log();
    const std::string log = web.log();
    const std::string url = "http://127.0.0.1:", limite = "fino a ";
    const int porta = convertiIntero(log.c_str() + log.find(url) + url.size());
    const int massimo = convertiIntero(log.c_str() + log.find(limite) + limite.size());
    ASSERT_GT(massimo, 20) << log;
    ASSERT_LT(massimo, 300) << log;

    // Ten kept alive after an answer, then slow heads up to the limit and fifty beyond it.
    std::vector<int> vive, lente;
    const std::string domanda = richiestaHttp(porta, "GET", "/api/settori");
    for (int i = 0; i < 10; i++) {
        const int s = connetti(porta);
        ASSERT_GE(s, 0);
        ASSERT_EQ(scambia(s, domanda).stato, 200);
        vive.push_back(s);
    }
    const std::string inizio = testataSenzaFine(porta, "/", "X-Lento: a");
    for (int i = 0; i < massimo + 40; i++) {
        const int s = connetti(porta);
        ASSERT_GE(s, 0);
        inviaCompleto(s, inizio.data(), inizio.size());
        lente.push_back(s);
        // Each in before the next, so that "oldest" means the order here.
        if (i % 20 == 19) std::this_thread::sleep_for(20ms);
    }
    // A fresh page still loads.
    EXPECT_EQ(chiedi(porta, "GET", "/").stato, 200);
    // Slow heads were closed to make room, the oldest first (each loop closes its own oldest):
    // one for each connection beyond the limit, none among the newest; the kept-alive connections
    // still answer.
    std::this_thread::sleep_for(300ms);
    std::vector<pollfd> p;
    for (int s : lente) p.push_back({s, POLLIN | POLLRDHUP, 0});
    poll(p.data(), p.size(), 500);
    std::vector<bool> chiusa(lente.size(), false);
    size_t chiuse = 0;
    for (size_t i = 0; i < p.size(); i++) {
        char b;
        chiusa[i] = (p[i].revents & (POLLIN | POLLRDHUP | POLLHUP)) != 0 && recv(lente[i], &b, 1, MSG_DONTWAIT) <= 0;
        chiuse += chiusa[i];
    }
    // 10 kept alive, the slow heads and the page are 51 over the limit; two loops that accept at
    // the same moment may both take the last place.
    EXPECT_GE(chiuse, 48u);
    EXPECT_LE(chiuse, 60u);
    for (size_t i = lente.size() - 20; i < lente.size(); i++) EXPECT_FALSE(chiusa[i]) << "connection " << i;
    for (size_t i = 0; i < 20; i++) EXPECT_TRUE(chiusa[i]) << "connection " << i;
    for (int s : vive) EXPECT_EQ(scambia(s, domanda).stato, 200);
    for (int s : vive) close(s);
    for (int s : lente) close(s);
    web.ferma();
}

// A port already taken ends the box office at once, with status 1 and the port named.
TEST(PortaDelBotteghino, AscoltoFallitoEsceConUno) {
    int porta = 0;
    const int occupata = ascoltaSuLoopback(&porta);
    ASSERT_GE(occupata, 0);
    const EsitoProcesso e = esegui({programma("botteghino"), "127.0.0.1", "1", std::to_string(porta)}, "", "", 10);
    EXPECT_EQ(e.stato, 1) << e.uscita;
    EXPECT_NE(e.uscita.find("127.0.0.1:" + std::to_string(porta)), std::string::npos) << e.uscita;
    close(occupata);
}

// The free counts of an event, by sector.
std::map<int, int> liberiDi(const std::string &evento) {
    std::map<int, int> m;
    const json j = json::parse(evento, nullptr, false);
    if (!j.is_object() || !j["settori"].is_array()) return m;
    for (const json &s : j["settori"]) m[s["codice"].get<int>()] = s["postiLiberi"].get<int>();
    return m;
}

// A hundred buyers at once, through the box office and from terminals, while streams watch: no
// sector's count ever rises in any stream, and the last event shows what the server has.
TEST_F(BotteghinoInProva, ContiMaiInSalitaConCentoCompratori) {
    std::vector<std::unique_ptr<FlussoEventi>> flussi;
    for (int i = 0; i < 4; i++) {
        flussi.push_back(std::make_unique<FlussoEventi>());
        ASSERT_TRUE(flussi.back()->apri(web.porta));
    }
    std::atomic<bool> basta{false};
    Mutex guardia = {PTHREAD_MUTEX_INITIALIZER};
    std::vector<std::vector<std::string>> visti(flussi.size());  // under guardia while the readers run
    std::vector<std::thread> lettori;
    for (size_t i = 0; i < flussi.size(); i++)
        lettori.emplace_back([&, i] {
            while (!basta) {
                const std::string e = flussi[i]->prossimo(1);
                Presa g(&guardia);
                if (!e.empty()) visti[i].push_back(e);
            }
        });
    std::atomic<int> prenotate{0};
    std::vector<std::thread> compratori;
    for (int i = 0; i < 100; i++)
        compratori.emplace_back([&, i] {
            for (int k = 0; k < 5; k++) {
                const std::string corpo = "{\"settore\": " + std::to_string(1 + (i + k) % NUM_SETTORI) +
                                          ", \"posti\": " + std::to_string(1 + k % 3) + "}";
                if (prenotaWeb(web.porta, corpo).stato == 201) prenotate++;
            }
        });
    for (int i = 0; i < 4; i++) {
        EsitoProcesso e = esegui({programma("client"), "127.0.0.1", std::to_string(server.porta), "1"});
        EXPECT_EQ(e.stato, 0) << e.uscita;
    }
    for (auto &t : compratori) t.join();
    EXPECT_EQ(prenotate, 500);
    // Once the kept listing is old the box office asks the server: what it has now.
    std::this_thread::sleep_for(ETA_MASSIMA_ELENCO + 100ms);
    const RispostaWeb finale = chiedi(web.porta, "GET", "/api/settori");
    const std::map<int, int> attesi = liberiDi(finale.corpo);
    ASSERT_EQ(attesi.size(), static_cast<size_t>(NUM_SETTORI)) << finale.corpo;
    // Until every stream shows the final counts (the refresh brings the terminals' bookings).
    const auto fine = Orologio::now() + 15s;
    auto tuttiArrivati = [&] {
        Presa g(&guardia);
        for (const auto &v : visti)
            if (v.empty() || liberiDi(v.back()) != attesi) return false;
        return true;
    };
    while (Orologio::now() < fine && !tuttiArrivati()) std::this_thread::sleep_for(100ms);
    basta = true;
    for (auto &t : lettori) t.join();
    Presa g(&guardia);
    for (size_t i = 0; i < visti.size(); i++) {
        ASSERT_FALSE(visti[i].empty());
        EXPECT_EQ(liberiDi(visti[i].back()), attesi) << "stream " << i;
        std::map<int, int> prima = liberiDi(visti[i].front());
        for (const std::string &e : visti[i]) {
            const std::map<int, int> ora = liberiDi(e);
            for (const auto &[codice, liberi] : ora)
                EXPECT_LE(liberi, prima[codice]) << "stream " << i << ", sector " << codice << " rose";
            prima = ora;
        }
    }
}

// With two thousand streams open, bookings are answered and exact: fifty buyers sell out a
// sector row by row, and a stream opened last sees it sold out.
TEST_F(BotteghinoInProva, PrenotazioniConDuemilaFlussiAperti) {
    std::vector<int> flussi;
    const std::string domanda = richiestaHttp(web.porta, "GET", "/api/eventi", "", {"Accept: text/event-stream"});
    for (int i = 0; i < 2000; i++) {
        const int s = connetti(web.porta);
        ASSERT_GE(s, 0) << i;
        ASSERT_EQ(inviaCompleto(s, domanda.data(), domanda.size()), 0);
        flussi.push_back(s);
    }
    // Every stream answered: its head has come.
    for (int s : flussi) {
        const std::string t = riceviFinche(s, [](const std::string &d) { return d.find("\r\n\r\n") != std::string::npos; });
        ASSERT_EQ(t.rfind("HTTP/1.1 200 ", 0), 0u) << t;
    }
    std::vector<std::thread> thread;
    std::vector<RispostaWeb> risposte(50);
    for (size_t i = 0; i < 50; i++)
        thread.emplace_back([&, i] { risposte[i] = prenota("{\"settore\": 4, \"posti\": 40}"); });
    for (auto &t : thread) t.join();
    std::set<int> file;
    for (const RispostaWeb &r : risposte) {
        ASSERT_EQ(r.stato, 201) << r.corpo;
        file.insert(jsonDi(r)["fila"].get<int>());
    }
    EXPECT_EQ(file.size(), 50u);
    FlussoEventi ultimo;
    ASSERT_TRUE(ultimo.apri(web.porta));
    const auto fine = Orologio::now() + 10s;
    bool esaurito = false;
    while (!esaurito && Orologio::now() < fine) {
        const std::string e = ultimo.prossimo(1);
        esaurito = !e.empty() && liberiDi(e)[4] == 0;
    }
    EXPECT_TRUE(esaurito) << ultimo.tutti();
    for (int s : flussi) close(s);
}

}  // namespace
