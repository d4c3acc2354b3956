// The box office's page against a real server over real sockets: the page, its script and style
// with the headers that keep other sites out, a crowd of idle, polling and slow connections that
// does not delay it, the event stream that keeps it current, the listing refresh its readers
// share, and two box offices behind nginx, the shipped configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "botteghino/api.h"
#include "botteghino/sportello.h"
#include "comune/rete.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"
#include "tests/provaBotteghino.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char CSP[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The page, its script and its style, each with the headers that keep other sites out.
TEST_F(BotteghinoInProva, PaginaScriptEStileConLeIntestazioni) {
    const struct {
        const char *percorso, *tipo, *frammento;
    } casi[] = {
        {"/", "text/html; charset=utf-8", "<script src=\"/pagina.js\""},
        {"/pagina.js", "text/javascript; charset=utf-8", "EventSource"},
        {"/pagina.css", "text/css; charset=utf-8", ".biglietto"},
        {"/api/settori", "application/json; charset=utf-8", "\"settori\""},
    };
    for (const auto &c : casi) {
        RispostaWeb r = chiedi(web.porta, "GET", c.percorso);
        ASSERT_EQ(r.stato, 200) << c.percorso;
        EXPECT_EQ(r.campi["content-type"], c.tipo) << c.percorso;
        EXPECT_EQ(r.campi["content-security-policy"], CSP) << c.percorso;
        EXPECT_EQ(r.campi["x-content-type-options"], "nosniff") << c.percorso;
        EXPECT_NE(r.corpo.find(c.frammento), std::string::npos) << c.percorso;
    }
    // Nothing inline for the CSP to forbid.
    const std::string pagina = chiedi(web.porta, "GET", "/").corpo;
    EXPECT_EQ(pagina.find("<script>"), std::string::npos);
    EXPECT_EQ(pagina.find("<style"), std::string::npos);
    EXPECT_EQ(pagina.find("style=\""), std::string::npos);
    EXPECT_EQ(chiedi(web.porta, "GET", "/altro").stato, 404);
    EXPECT_EQ(chiedi(web.porta, "POST", "/api/settori", "{}", {"Content-Type: application/json"}).stato, 405);
}

// ---- the crowd ----

// Opens `n` connections to the box office; each has sent `richiesta` (if any) and read its answer.
std::vector<int> apriConnessioni(int porta, int n, const std::string &richiesta) {
    std::vector<int> v;
    for (int i = 0; i < n; i++) {
        const int s = connetti(porta);
        if (s < 0) break;
        v.push_back(s);
        if (richiesta.empty()) continue;
        inviaCompleto(s, richiesta.data(), richiesta.size());
        riceviRisposta(s);
    }
    return v;
}

// 200 pages polling on kept-alive connections and 200 idle connections: one more page is served.
TEST_F(BotteghinoInProva, UnaPaginaInPiuDellaFolla) {
    const std::string domanda = richiestaHttp(web.porta, "GET", "/api/settori");
    std::vector<int> sondaggi = apriConnessioni(web.porta, 200, domanda);
    std::vector<int> ferme = apriConnessioni(web.porta, 200, "");
    ASSERT_EQ(sondaggi.size(), 200u);
    ASSERT_EQ(ferme.size(), 200u);
    std::atomic<bool> basta{false};
    std::atomic<int> servite{0};
    std::thread carico([&] {
        while (!basta) {
            for (int s : sondaggi) {
                if (inviaCompleto(s, domanda.data(), domanda.size()) < 0) continue;
                if (riceviRisposta(s).stato == 200) servite++;
                if (basta) break;
            }
        }
    });
    // A round of all 200 first, so that the page comes while they poll.
    for (int i = 0; i < 3000 && servite < 200; i++) std::this_thread::sleep_for(10ms);
    const RispostaWeb pagina = chiedi(web.porta, "GET", "/");
    const RispostaWeb settori = chiedi(web.porta, "GET", "/api/settori");
    basta = true;
    carico.join();
    EXPECT_EQ(pagina.stato, 200);
    EXPECT_NE(pagina.corpo.find("id=\"mappa\""), std::string::npos);
    EXPECT_EQ(settori.stato, 200);
    EXPECT_GE(servite, 200);
    for (int s : sondaggi) close(s);
    for (int s : ferme) close(s);
}

// Slow clients that send their header a byte at a time do not keep the page from others.
TEST_F(BotteghinoInProva, ConnessioniLenteNonRitardanoLaPagina) {
    std::vector<int> lente = apriConnessioni(web.porta, 100, "");
    ASSERT_EQ(lente.size(), 100u);
    const std::string inizio = testataSenzaFine(web.porta, "/", "X-Lento: ");
    std::atomic<bool> basta{false};
    std::thread goccia([&] {
        for (size_t i = 0; !basta; i++) {
            for (int s : lente) send(s, i < inizio.size() ? &inizio[i] : "a", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 5; i++) {
        const RispostaWeb pagina = chiedi(web.porta, "GET", "/");
        EXPECT_EQ(pagina.stato, 200);
    }
    basta = true;
    goccia.join();
    for (int s : lente) close(s);
}

// A connection that sends nothing, one whose header never ends and one whose body trickles in a
// byte every two seconds are all closed by the box office (idle 10 s, body whole 10 s after the
// header), and the trickled booking is never made.
TEST_F(BotteghinoInProva, ConnessioniFermeOLenteChiuse) {
    const int ferma = connetti(web.porta), testa = connetti(web.porta), corpo = connetti(web.porta);
    ASSERT_GE(ferma, 0);
    ASSERT_GE(testa, 0);
    ASSERT_GE(corpo, 0);
    const std::string inizio = testataSenzaFine(web.porta, "/");
    inviaCompleto(testa, inizio.data(), inizio.size());
    const std::string prenotazione =
        richiestaHttp(web.porta, "POST", "/api/prenotazioni", "{\"settore\": 6, \"posti\": 4}",
                      {"Content-Type: application/json"}, true);
    const size_t finecampi = prenotazione.find("\r\n\r\n") + 4;
    inviaCompleto(corpo, prenotazione.data(), finecampi);
    std::atomic<bool> chiusa{false};
    std::thread goccia([&] {
        for (size_t i = finecampi; i < prenotazione.size() && !chiusa; i++) {
            for (int k = 0; k < 20 && !chiusa; k++) std::this_thread::sleep_for(100ms);
            if (send(corpo, &prenotazione[i], 1, MSG_NOSIGNAL) < 0) break;
        }
    });
    EXPECT_TRUE(chiusoDalPeer(ferma, 60));
    EXPECT_TRUE(chiusoDalPeer(testa, 60));
    const std::string risposta = riceviFinche(
        corpo, [](const std::string &) { return false; }, 60);
    chiusa = true;
    goccia.join();
    EXPECT_EQ(risposta, "");  // closed with no answer
    for (int s : {ferma, testa, corpo}) close(s);
    EXPECT_EQ(prenotazioniNelLog(), 0);
    EXPECT_EQ(liberiIn(chiedi(web.porta, "GET", "/api/settori"), 6), 400);
}

// ---- the event stream ----

int liberiNellEvento(const std::string &evento, int codice) {
    const json j = json::parse(evento, nullptr, false);
    if (!j.is_object()) return -1;
    const json s = settoreIn(j["settori"], codice);
    return s.is_object() ? s["postiLiberi"].get<int>() : -1;
}

// Waits for an event in which sector `codice` shows `liberi` free seats.
bool attendiLiberi(FlussoEventi *f, int codice, int liberi, int secondi = 10) {
    const auto fine = Orologio::now() + std::chrono::seconds(secondi);
    while (Orologio::now() < fine) {
        const std::string e = f->prossimo(1);
        if (!e.empty() && liberiNellEvento(e, codice) == liberi) return true;
    }
    return false;
}

TEST_F(BotteghinoInProva, FlussoDiEventi) {
    FlussoEventi a, b;
    ASSERT_TRUE(a.apri(web.porta));
    ASSERT_TRUE(b.apri(web.porta));
    const std::string primo = a.prossimo();
    ASSERT_FALSE(primo.empty()) << a.testata();
    EXPECT_NE(a.testata().find("Content-Type: text/event-stream"), std::string::npos) << a.testata();
    EXPECT_NE(a.testata().find("Content-Security-Policy: "), std::string::npos);
    EXPECT_EQ(primo, chiedi(web.porta, "GET", "/api/settori").corpo);  // the same JSON
    EXPECT_EQ(liberiNellEvento(primo, 6), 400);
    EXPECT_FALSE(b.prossimo().empty());
    // A booking through the box office reaches both streams from its reply's own listing.
    ASSERT_EQ(prenota("{\"settore\": 6, \"posti\": 4}").stato, 201);
    EXPECT_TRUE(attendiLiberi(&a, 6, 396));
    EXPECT_TRUE(attendiLiberi(&b, 6, 396));
    // A terminal client's booking (the fixed client takes 20 seats in sector 6) comes from the
    // shared refresh.
    EsitoProcesso e = esegui({programma("client"), "127.0.0.1", std::to_string(server.porta), "1"});
    ASSERT_EQ(e.stato, 0) << e.uscita;
    EXPECT_TRUE(attendiLiberi(&a, 6, 376)) << a.tutti();
    EXPECT_TRUE(attendiLiberi(&b, 6, 376));
    // The in-process router gives the same event.
    Botteghino locale;
    std::string errore;
    ASSERT_TRUE(
        preparaSportello(&locale.sportello, "127.0.0.1", static_cast<uint16_t>(server.porta), &errore));
    locale.portaWeb = 1;
    const RispostaHttp r = rispondiA(&locale, {"GET", "/api/eventi", "127.0.0.1:1", "", "", ""});
    EXPECT_EQ(r.stato, 200);
    EXPECT_EQ(r.tipo, "text/event-stream");
    EXPECT_EQ(liberiNellEvento(r.corpo.substr(6), 6), 376);
    chiudiSportello(&locale.sportello);
}

// While streams are open the box office refreshes the listing (at most four dialogues a second);
// once their peers have gone it stops asking.
TEST_F(BotteghinoInProva, FlussiChiusiNessunDialogo) {
    {
        FlussoEventi a, b, c;
        for (FlussoEventi *f : {&a, &b, &c}) {
            ASSERT_TRUE(f->apri(web.porta));
            ASSERT_FALSE(f->prossimo().empty());
        }
        const int prima = connessioniNelLog();
        std::this_thread::sleep_for(1500ms);
        EXPECT_GT(connessioniNelLog(), prima);  // refreshes while the streams are open
    }
    // Closed: within a few seconds a whole second passes with no dialogue, and then another.
    int ultimo = connessioniNelLog();
    bool quieto = false;
    for (int i = 0; i < 20 && !quieto; i++) {
        std::this_thread::sleep_for(1s);
        const int ora = connessioniNelLog();
        quieto = ora == ultimo;
        ultimo = ora;
    }
    ASSERT_TRUE(quieto) << server.processo.log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(connessioniNelLog(), ultimo);
}

// Ten requests at once on a stale listing share one dialogue with the server; with no page or
// stream open the box office asks nothing.
TEST_F(BotteghinoInProva, AggiornamentoCondiviso) {
    ASSERT_EQ(chiedi(web.porta, "GET", "/api/settori").stato, 200);
    std::this_thread::sleep_for(ETA_MASSIMA_ELENCO + 200ms);
    const int prima = connessioniNelLog();
    // All ten connected and their requests written but the last byte, then the last bytes at once.
    const std::string domanda = richiestaHttp(web.porta, "GET", "/api/settori", "", {}, true);
    std::vector<int> connessioni = apriConnessioni(web.porta, 10, "");
    ASSERT_EQ(connessioni.size(), 10u);
    for (int s : connessioni) inviaCompleto(s, domanda.data(), domanda.size() - 1);
    std::this_thread::sleep_for(100ms);
    for (int s : connessioni) inviaCompleto(s, &domanda.back(), 1);
    for (int s : connessioni) {
        const RispostaWeb r = riceviRisposta(s);
        EXPECT_EQ(r.stato, 200);
        EXPECT_EQ(liberiIn(r, 6), 400);
        close(s);
    }
    // Give a late dialogue the time to show in the log, then count.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(connessioniNelLog() - prima, 1) << server.processo.log();
    const int dopo = connessioniNelLog();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(connessioniNelLog(), dopo);
}

// ---- several box offices behind nginx ----

std::string percorsoNginx() {
    for (const char *p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// strumenti/botteghini.sh: two box offices against the test's server, nginx in front of them on a
// reserved port. Stopped with SIGTERM, as an operator stops it, so that it stops its children.
struct BotteghiniDietroNginx {
    ProcessoInProva processo;
    int porta = 0;
    bool avvia(int portaServer) {
        const PortaRiservata riservata;  // until nginx listens on it
        if (!processo.avvia({CARTELLA_SORGENTI "/strumenti/botteghini.sh", "-n", "2", "-l", "2", "-p",
                             std::to_string(riservata.porta()), "-b", CARTELLA_PROGRAMMI, "127.0.0.1",
                             std::to_string(portaServer)}) ||
            !processo.attendi("botteghini: http://127.0.0.1:" + std::to_string(riservata.porta()) + "/"))
            return false;
        porta = riservata.porta();
        return true;
    }
    ~BotteghiniDietroNginx() { processo.ferma(SIGTERM); }
};

// The box office that answered, as nginx names it in the answer's head.
std::string chiHaRisposto(const std::string &testata) {
    const std::string campo = "X-Botteghino: ";
    const size_t p = testata.find(campo);
    if (p == std::string::npos) return "";
    return testata.substr(p + campo.size(), testata.find("\r\n", p) - p - campo.size());
}

class DietroNginx : public testing::Test {
  protected:
    void SetUp() override {
        if (percorsoNginx().empty())
            GTEST_SKIP() << "nginx non c'è: il botteghino dietro nginx non è provato "
                            "(strumenti/dipendenze.sh installa nginx-light)";
        server.avvia();
        ASSERT_GT(server.porta, 0);
        ASSERT_TRUE(davanti.avvia(server.porta)) << davanti.processo.log();
    }
    ServerInProva server;
    BotteghiniDietroNginx davanti;
};

// Connections are spread over the box offices by their source port: a stream opened through each,
// found within a few tries, then a booking on a connection that box office 1 serves reaches the
// stream of box office 2 (from its own refresh of the listing) as well as its own.
TEST_F(DietroNginx, PrenotazioneDaUnoNelFlussoDellAltro) {
    std::map<std::string, std::unique_ptr<FlussoEventi>> flussi;
    for (int k = 0; k < 64 && flussi.size() < 2; k++) {
        auto f = std::make_unique<FlussoEventi>();
        ASSERT_TRUE(f->apri(davanti.porta));
        const std::string primo = f->prossimo();
        ASSERT_EQ(liberiNellEvento(primo, 6), 400) << f->testata() << davanti.processo.log();
        EXPECT_NE(f->testata().find("Content-Type: text/event-stream"), std::string::npos) << f->testata();
        flussi.try_emplace(chiHaRisposto(f->testata()), std::move(f));
    }
    ASSERT_EQ(flussi.size(), 2u);
    ASSERT_TRUE(flussi.contains("botteghino1") && flussi.contains("botteghino2"));

    int s = -1;
    for (int k = 0; k < 64 && s < 0; k++) {
        s = connetti(davanti.porta);
        ASSERT_GE(s, 0);
        const RispostaWeb r = scambia(s, richiestaHttp(davanti.porta, "GET", "/api/settori"));
        ASSERT_EQ(r.stato, 200) << r.corpo;
        if (r.campi.contains("x-botteghino") && r.campi.at("x-botteghino") == "botteghino1") break;
        close(s);
        s = -1;
    }
    ASSERT_GE(s, 0);
    const RispostaWeb r = scambia(
        s, richiestaDellaPagina(davanti.porta, "/api/prenotazioni", "{\"settore\": 6, \"posti\": 4}"));
    close(s);
    ASSERT_EQ(r.stato, 201) << r.corpo;
    EXPECT_EQ(r.campi.at("x-botteghino"), "botteghino1");
    EXPECT_TRUE(attendiLiberi(flussi["botteghino2"].get(), 6, 396)) << flussi["botteghino2"]->tutti();
    EXPECT_TRUE(attendiLiberi(flussi["botteghino1"].get(), 6, 396)) << flussi["botteghino1"]->tutti();
    EXPECT_EQ(conta(server.processo.log(), "ha prenotato"), 1);
    // The ticket box office 1 issued is checked by either: they share the key.
    const std::string codice = jsonDi(r)["codice"];
    std::set<std::string> verificatori;
    for (int k = 0; k < 64 && verificatori.size() < 2; k++) {
        const RispostaWeb v = chiedi(davanti.porta, "GET", "/api/biglietti/" + codice);
        EXPECT_EQ(v.stato, 200) << v.corpo;
        if (v.campi.contains("x-botteghino")) verificatori.insert(v.campi.at("x-botteghino"));
    }
    EXPECT_EQ(verificatori.size(), 2u);
}

// nginx's own Host and Origin become the chosen box office's; any other goes on as it came, and
// the box office refuses it itself. Each case on several fresh connections, so on both.
TEST_F(DietroNginx, HostEOrigineControllatiDalBotteghino) {
    const std::string p = std::to_string(davanti.porta);
    const struct {
        std::vector<std::string> campi;
        int stato;
    } casi[] = {
        {{}, 200},
        {{"Host: localhost:" + p, "Origin: http://localhost:" + p}, 200},
        {{"Origin: http://127.0.0.1:" + p}, 200},
        {{"Origin: http://altro.example"}, 403},
        {{"Origin: null"}, 403},
        {{"Origin: http://127.0.0.1:" + p + ".altro.example"}, 403},
        {{"Host: altro.example:" + p}, 421},
        {{"Host: altro.example"}, 421},
    };
    for (const auto &c : casi) {
        std::set<std::string> chi;
        for (int k = 0; k < 8; k++) {
            const RispostaWeb r = chiedi(davanti.porta, "GET", "/api/settori", "", c.campi);
            EXPECT_EQ(r.stato, c.stato) << testing::PrintToString(c.campi) << r.corpo;
            chi.insert(r.campi.contains("x-botteghino") ? r.campi.at("x-botteghino") : "");
        }
        EXPECT_FALSE(chi.contains("")) << testing::PrintToString(c.campi);
    }
}

// What the script does when it cannot run: a wrong argument (status 2), no box office where it
// looks, a box office that does not start, nginx unable to listen (status 1); each says why, and
// none of them leaves a process behind (the script waits for every child it started).
TEST(BotteghiniSenzaAvvio, OgniCausaDetta) {
    if (percorsoNginx().empty())
        GTEST_SKIP() << "nginx non c'è (strumenti/dipendenze.sh installa nginx-light)";
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    int occupata = 0;
    const int ascolto = ascoltaSuLoopback(&occupata);
    ASSERT_GE(ascolto, 0);
    const std::string cartella = CARTELLA_PROGRAMMI;
    const std::string porta = std::to_string(server.porta);
    const struct {
        std::vector<std::string> argomenti;
        int stato;
        std::string frammento;
    } casi[] = {
        {{"-n", "0", "-b", cartella, "127.0.0.1", porta}, 2, "N va da 1 a 64"},
        {{"-p", "70000", "-b", cartella, "127.0.0.1", porta}, 2, "porta web 70000 non valida"},
        {{"-b", cartella, "127.0.0.1"}, 2, "uso: botteghini.sh"},
        {{"-b", "/nessuna/cartella", "127.0.0.1", porta}, 1, "/nessuna/cartella/botteghino non c'è"},
        {{"-b", cartella, "host.invalid", porta}, 1, "il botteghino 1 non si è avviato"},
        {{"-p", std::to_string(occupata), "-b", cartella, "127.0.0.1", porta},
         1,
         "nginx non è in ascolto su 127.0.0.1:" + std::to_string(occupata)},
    };
    for (const auto &c : casi) {
        std::vector<std::string> argv = {CARTELLA_SORGENTI "/strumenti/botteghini.sh"};
        argv.insert(argv.end(), c.argomenti.begin(), c.argomenti.end());
        const EsitoProcesso e = esegui(argv, "", "", 30);
        EXPECT_EQ(e.stato, c.stato) << testing::PrintToString(c.argomenti) << e.errori;
        EXPECT_NE(e.errori.find(c.frammento), std::string::npos)
            << testing::PrintToString(c.argomenti) << e.errori;
        EXPECT_EQ(e.uscita, "") << testing::PrintToString(c.argomenti);
    }
    close(ascolto);
}

}  // namespace
