// The box office's HTTP contract against a real server over real sockets: its JSON API, each reply
// kind and the buyer's words for it, bad input that never reaches the server, requests from other
// sites refused, a kept-alive connection, a server that stops, stalls or answers nonsense, and
// concurrent bookings selling out a sector exactly.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "botteghino/api.h"
#include "botteghino/sportello.h"
#include "comune/messaggi.h"
#include "comune/protocollo.h"
#include "comune/rete.h"
#include "provaLib/attesi.h"
#include "provaLib/limiti.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"
#include "stadio/gestioneStadio.h"
#include "tests/provaBotteghino.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(BotteghinoInProva, SettoriComeNellElenco) {
    const RispostaWeb r = chiedi(web.porta, "GET", "/api/settori");
    ASSERT_EQ(r.stato, 200) << r.corpo;
    EXPECT_EQ(r.campi.at("content-type"), "application/json; charset=utf-8");
    const json j = jsonDi(r);
    ASSERT_TRUE(j.is_object()) << r.corpo;
    ASSERT_EQ(j["settori"].size(), static_cast<size_t>(NUM_SETTORI));
    for (int i = 0; i < NUM_SETTORI; i++) {
        const json &s = j["settori"][static_cast<size_t>(i)];
        const RigaTabella &t = tabellaSettori[i];
        EXPECT_EQ(s["codice"], i + 1);
        EXPECT_EQ(s["nome"], NOMI_SETTORI[static_cast<size_t>(i)]);
        EXPECT_EQ(s["postiLiberi"], LIBERI_INIZIALI[static_cast<size_t>(i)]);
        EXPECT_EQ(s["prezzo"], t.prezzo);
        EXPECT_EQ(s["postiFila"], t.postiPerFila);
        EXPECT_EQ(s["file"], t.numeroFile);
        // The rows, when the server sends them, are the whole sector free.
        ASSERT_TRUE(s["liberiPerFila"].is_array());
        if (!s["liberiPerFila"].empty()) {
            EXPECT_EQ(s["liberiPerFila"].size(), static_cast<size_t>(t.numeroFile));
            for (const json &n : s["liberiPerFila"]) EXPECT_EQ(n, t.postiPerFila);
        }
    }
}

// A page keeps its connection: several requests, bookings among them, one after another on it.
TEST_F(BotteghinoInProva, ConnessioneTenutaViva) {
    const int s = connetti(web.porta);
    ASSERT_GE(s, 0);
    const std::string domande[] = {
        richiestaHttp(web.porta, "GET", "/"),
        richiestaHttp(web.porta, "GET", "/api/settori"),
        richiestaHttp(web.porta, "POST", "/api/prenotazioni", "{\"settore\": 6, \"posti\": 2}",
                      {"Content-Type: application/json"}),
        richiestaHttp(web.porta, "GET", "/api/settori"),
    };
    const int stati[] = {200, 200, 201, 200};
    for (size_t i = 0; i < std::size(domande); i++) {
        ASSERT_EQ(inviaCompleto(s, domande[i].data(), domande[i].size()), 0) << i;
        const RispostaWeb r = riceviRisposta(s);
        EXPECT_EQ(r.stato, stati[i]) << i;
    }
    close(s);
}

TEST_F(BotteghinoInProva, PrenotazioneVistaDaUnClientDelTerminale) {
    RispostaWeb r = prenota("{\"settore\": 6, \"posti\": 4}");
    ASSERT_EQ(r.stato, 201) << r.corpo;
    json j = jsonDi(r);
    EXPECT_EQ(j["esito"], "prenotati");
    EXPECT_TRUE(j["testo"].get<std::string>().starts_with(
        "*** PRENOTATI 4 posti nel settore Tribuna d'Onore.\nPremere"));
    EXPECT_EQ(j["messaggio"], "Prenotati 4 posti in Tribuna d'Onore: fila 1, posti 1-4, € 800");
    EXPECT_EQ(j["fila"], 1);
    EXPECT_EQ(j["primoPosto"], 1);
    EXPECT_EQ(j["ultimoPosto"], 4);
    EXPECT_EQ(j["importo"], 800);
    EXPECT_EQ(liberiIn(r, 6), 396);
    // A second block in the same row follows the first.
    r = prenota("{\"settore\": 6, \"posti\": 3}");
    j = jsonDi(r);
    EXPECT_EQ(j["primoPosto"], 5);
    EXPECT_EQ(j["ultimoPosto"], 7);
    r = prenota("{\"settore\": 6, \"posti\": 1}");
    EXPECT_EQ(jsonDi(r)["messaggio"], "Prenotato 1 posto in Tribuna d'Onore: fila 1, posto 8, € 200");

    EsitoProcesso e = esegui({programma("client"), "127.0.0.1", std::to_string(server.porta), "0"}, "0\n");
    EXPECT_EQ(e.stato, 0);
    EXPECT_NE(e.uscita.find("°°° " + rigaAttesa(5, 392)), std::string::npos) << e.uscita;
}

TEST_F(BotteghinoInProva, OgniRispostaDelServer) {
    const struct {
        std::string corpo;
        int stato;
        const char *esito;
        TipoRisposta tipo;
        const char *messaggio;
    } casi[] = {
        {"{\"settore\": 1, \"posti\": 30}", 201, "prenotati", TipoRisposta::prenotati,
         "Prenotati 30 posti in Curva Sud: fila 1, posti 1-30, € 600"},
        {"{\"settore\": 6, \"posti\": 401}", 409, "troppiPosti", TipoRisposta::troppiPosti,
         "In Tribuna d'Onore le file hanno 20 posti: scegli al massimo 20 posti vicini"},
        {"{\"settore\": 6, \"posti\": 21}", 409, "nonDisponibili", TipoRisposta::nonDisponibili,
         "In Tribuna d'Onore le file hanno 20 posti: scegli al massimo 20 posti vicini"},
    };
    for (const auto &c : casi) {
        const RispostaWeb r = prenota(c.corpo);
        EXPECT_EQ(r.stato, c.stato) << c.corpo;
        const json j = jsonDi(r);
        ASSERT_TRUE(j.is_object()) << r.corpo;
        EXPECT_EQ(j["esito"], c.esito) << r.corpo;
        std::string testo = rispostaAttesa(c.tipo, 30, "Curva Sud");
        EXPECT_EQ(j["testo"], testo.substr(0, testo.find('\0')));
        EXPECT_EQ(j["messaggio"], c.messaggio);
        EXPECT_EQ(j["settori"][0]["codice"], 1);
    }
}

// The buyer's words for each refusal, from the sector as the reply's own listing shows it.
TEST_F(BotteghinoInProva, ParolePerChiCompra) {
    RispostaWeb r = prenota("{\"settore\": 1, \"posti\": 31}");
    EXPECT_EQ(jsonDi(r)["messaggio"],
              "In Curva Sud le file hanno 30 posti: scegli al massimo 30 posti vicini");
    // Tribuna d'Onore: 20 rows of 20. 17 seats of each row taken leave 60 free, 3 in a row.
    for (int i = 0; i < 20; i++) ASSERT_EQ(prenota("{\"settore\": 6, \"posti\": 17}").stato, 201);
    r = prenota("{\"settore\": 6, \"posti\": 5}");
    EXPECT_EQ(r.stato, 409);
    const std::string m = jsonDi(r)["messaggio"];
    EXPECT_TRUE(m.starts_with("In Tribuna d'Onore nessuna fila ha ora 5 posti vicini liberi")) << m;
    // With the rows in the listing, the largest block still possible.
    if (!settoreIn(jsonDi(r)["settori"], 6)["liberiPerFila"].empty()) {
        EXPECT_TRUE(m.ends_with(": al massimo 3")) << m;
    }
    for (int i = 0; i < 19; i++) ASSERT_EQ(prenota("{\"settore\": 6, \"posti\": 3}").stato, 201);
    r = prenota("{\"settore\": 6, \"posti\": 5}");
    EXPECT_EQ(r.stato, 409);
    EXPECT_EQ(jsonDi(r)["messaggio"], "Restano solo 3 posti in Tribuna d'Onore");
    ASSERT_EQ(prenota("{\"settore\": 6, \"posti\": 2}").stato, 201);
    EXPECT_EQ(jsonDi(prenota("{\"settore\": 6, \"posti\": 2}"))["messaggio"],
              "Resta solo 1 posto in Tribuna d'Onore");
    ASSERT_EQ(prenota("{\"settore\": 6, \"posti\": 1}").stato, 201);
    r = prenota("{\"settore\": 6, \"posti\": 1}");
    EXPECT_EQ(r.stato, 409);
    EXPECT_EQ(jsonDi(r)["messaggio"], "Tribuna d'Onore è esaurita");
    // Distinti Sud, 30 rows of 30: the plural.
    for (int i = 0; i < 30; i++) ASSERT_EQ(prenota("{\"settore\": 2, \"posti\": 30}").stato, 201);
    // What would work instead: the other sectors at the same price with room.
    EXPECT_EQ(jsonDi(prenota("{\"settore\": 2, \"posti\": 1}"))["messaggio"],
              "Distinti Sud sono esauriti. Allo stesso prezzo Distinti Ovest, Distinti Est e Distinti Nord hanno 1 "
              "posto libero");
}

// The buyer's words for replies a running server seldom gives: amounts of any sign and size, a
// listing that does not show the sector (the name comes from the stadium's table), a single seat.
TEST(ParolePerChiCompra, RisposteInsolite) {
    Botteghino b;
    const std::string senzaSettori(DIM_ELENCO, '\0');
    const auto prenotati = [](int32_t importo) {
        Prenotata p;
        p.esito = EsitoSportello::prenotati;
        p.testo = "*** PRENOTATI 4 posti nel settore Tribuna d'Onore.";
        RecordPosti r{};
        memcpy(r.etichetta, ETICHETTA_POSTI, sizeof r.etichetta);
        r.fila = 2;
        r.primoPosto = 5;
        r.ultimoPosto = 8;
        r.importo = importo;
        p.posti = r;
        return p;
    };
    const auto rifiuto = [](EsitoSportello esito) {
        Prenotata p;
        p.esito = esito;
        p.testo = "rifiuto";
        return p;
    };
    const struct {
        int32_t settore, posti;
        Prenotata p;
        const char *messaggio;
    } casi[] = {
        {6, 4, prenotati(800), "Prenotati 4 posti in Tribuna d'Onore: fila 2, posti 5-8, € 800"},
        {6, 4, prenotati(12345), "Prenotati 4 posti in Tribuna d'Onore: fila 2, posti 5-8, € 12.345"},
        {6, 4, prenotati(-123456), "Prenotati 4 posti in Tribuna d'Onore: fila 2, posti 5-8, € -123.456"},
        {6, 4, prenotati(-800), "Prenotati 4 posti in Tribuna d'Onore: fila 2, posti 5-8, € -800"},
        {6, 4, prenotati(INT32_MIN),
         "Prenotati 4 posti in Tribuna d'Onore: fila 2, posti 5-8, € -2.147.483.648"},
        {9, 4, rifiuto(EsitoSportello::nonDisponibili), "In Distinti Nord nessuna fila ha ora 4 posti vicini liberi"},
        {9, 1, rifiuto(EsitoSportello::nonDisponibili), "In Distinti Nord nessuna fila ha ora 1 posto libero"},
        {9, 5, rifiuto(EsitoSportello::troppiPosti), "In Distinti Nord non restano 5 posti liberi"},
        {9, 1, rifiuto(EsitoSportello::troppiPosti), "In Distinti Nord non resta 1 posto libero"},
    };
    for (const auto &c : casi) {
        RichiestaWeb w;
        w.settore = c.settore;
        w.posti = c.posti;
        Prenotata p = c.p;
        p.elenco = senzaSettori;
        const RispostaHttp r = rispostaAllaPrenotazione(&b, w, p);
        EXPECT_EQ(json::parse(r.corpo)["messaggio"], c.messaggio) << r.corpo;
    }
}

// Bad bodies are answered by the box office alone; the server sees none of them.
TEST_F(BotteghinoInProva, RichiesteSbagliateNonArrivanoAlServer) {
    const std::pair<std::string, const char *> casi[] = {
        {"", "la richiesta non è JSON valido"},
        {"settore=6&posti=4", "la richiesta non è JSON valido"},
        {"{\"settore\": 6, \"posti\": 4", "la richiesta non è JSON valido"},
        {std::string("{\"settore\":3,\"posti\":2,\"\\\0\":0}", 30), "la richiesta non è JSON valido"},
        {"[6, 4]", "la richiesta deve essere un oggetto JSON con \"settore\" e \"posti\""},
        {"{\"posti\": 4}", "manca il campo \"settore\""},
        {"{\"settore\": 6}", "manca il campo \"posti\""},
        {"{\"settore\": \"6\", \"posti\": 4}", "il campo \"settore\" deve essere un numero intero"},
        {"{\"settore\": 6, \"posti\": 4.5}", "il campo \"posti\" deve essere un numero intero"},
        {"{\"settore\": 6, \"posti\": 1e3}", "il campo \"posti\" deve essere un numero intero"},
        {"{\"settore\": 6, \"posti\": null}", "il campo \"posti\" deve essere un numero intero"},
        {"{\"settore\": 0, \"posti\": 4}", "il campo \"settore\" deve essere tra 1 e 9"},
        {"{\"settore\": 10, \"posti\": 4}", "il campo \"settore\" deve essere tra 1 e 9"},
        {"{\"settore\": -1, \"posti\": 4}", "il campo \"settore\" deve essere tra 1 e 9"},
        {"{\"settore\": 6, \"posti\": 0}", "il campo \"posti\" deve essere tra 1 e 2147483647"},
        {"{\"settore\": 6, \"posti\": -4}", "il campo \"posti\" deve essere tra 1 e 2147483647"},
        {"{\"settore\": 6, \"posti\": 2147483648}", "il campo \"posti\" deve essere tra 1 e 2147483647"},
        {"{\"settore\": 6, \"posti\": 99999999999999999999999}",
         "il campo \"posti\" deve essere tra 1 e 2147483647"},
        {"{\"settore\": 6, \"posti\": 4, \"settore\": 1}", "la richiesta ha due volte la chiave \"settore\""},
        {"{\"settore\": 6, \"posti\": 4, \"nota\": \"" + std::string(5000, 'x') + "\"}",
         "richiesta troppo grande: al massimo 4096 byte"},
    };
    for (const auto &[corpo, errore] : casi) {
        const RispostaWeb r = prenota(corpo);
        EXPECT_EQ(r.stato, corpo.size() > 4096 ? 413 : 400) << corpo.substr(0, 80);
        const json j = jsonDi(r);
        ASSERT_TRUE(j.is_object()) << r.corpo;
        EXPECT_EQ(j["errore"], errore) << corpo.substr(0, 80);
        EXPECT_TRUE(j["messaggio"].is_string());
    }
    EXPECT_EQ(jsonDi(prenota("{\"settore\": 6, \"posti\": 0}"))["messaggio"], "Scegli da 1 a 40 posti");
    // None reached the server: it logged no request, and nothing was booked.
    const std::string log = server.processo.log();
    EXPECT_EQ(conta(log, "<SERVER-WARN>"), 0) << log;
    EXPECT_EQ(prenotazioniNelLog(), 0) << log;
    EXPECT_EQ(liberiIn(chiedi(web.porta, "GET", "/api/settori"), 6), 400);
}

// ---- who may ask ----

// Other sites cannot book: a plain form or a text/plain fetch (neither needs a preflight), a JSON
// post with a foreign Origin, and any request under a foreign Host name (DNS rebinding).
TEST_F(BotteghinoInProva, AltriSitiNonPrenotano) {
    const std::string corpo = "{\"settore\": 6, \"posti\": 4}";
    const std::string porta = std::to_string(web.porta);
    const struct {
        const char *caso;
        std::vector<std::string> campi;
        std::string corpo;
        int stato;
    } casi[] = {
        {"text/plain", {"Content-Type: text/plain"}, corpo, 415},
        {"text/plain da un'altra pagina",
         {"Content-Type: text/plain;charset=UTF-8", "Origin: http://127.0.0.1:9"},
         corpo,
         403},
        {"modulo", {"Content-Type: application/x-www-form-urlencoded"}, "settore=6&posti=4", 415},
        {"modulo da un altro sito",
         {"Content-Type: application/x-www-form-urlencoded", "Origin: http://esempio.it"},
         "settore=6&posti=4",
         403},
        {"senza tipo", {}, corpo, 415},
        {"JSON da un altro sito",
         {"Content-Type: application/json", "Origin: http://esempio.it"},
         corpo,
         403},
        {"JSON da un'altra porta",
         {"Content-Type: application/json", "Origin: http://localhost:1"},
         corpo,
         403},
        {"origine nulla", {"Content-Type: application/json", "Origin: null"}, corpo, 403},
        {"altro host", {"Content-Type: application/json", "Host: esempio.it"}, corpo, 421},
        {"host con un'altra porta", {"Content-Type: application/json", "Host: 127.0.0.1:1"}, corpo, 421},
        {"host di rebinding",
         {"Content-Type: application/json", "Host: attacco.esempio.it:" + porta},
         corpo,
         421},
    };
    for (const auto &c : casi) {
        const RispostaWeb r = prenotaWeb(web.porta, c.corpo, c.campi);
        EXPECT_EQ(r.stato, c.stato) << c.caso << ": " << r.corpo;
        EXPECT_TRUE(jsonDi(r).contains("messaggio")) << c.caso;
    }
    EXPECT_EQ(chiedi(web.porta, "GET", "/", "", {"Host: esempio.it:" + porta}).stato, 421);
    EXPECT_EQ(chiedi(web.porta, "GET", "/api/settori", "", {"Origin: http://esempio.it"}).stato, 403);
    // Nothing reached the server.
    EXPECT_EQ(prenotazioniNelLog(), 0) << server.processo.log();
    EXPECT_EQ(liberiIn(chiedi(web.porta, "GET", "/api/settori"), 6), 400);
    // The page's own requests, under either name, do book.
    for (const std::string nome : {"127.0.0.1:", "localhost:"}) {
        const RispostaWeb r = prenotaWeb(web.porta, corpo,
                                         {"Content-Type: application/json; charset=utf-8",
                                          "Host: " + nome + porta, "Origin: http://" + nome + porta});
        EXPECT_EQ(r.stato, 201) << nome << r.corpo;
    }
    ASSERT_TRUE(server.processo.attendi("ha prenotato", 2));
    EXPECT_EQ(prenotazioniNelLog(), 2);
}

// ---- the server stopped, gone, broken ----

TEST_F(BotteghinoInProva, ServerFermatoERiavviato) {
    ASSERT_EQ(prenota("{\"settore\": 2, \"posti\": 1}").stato, 201);  // a pooled connection now
    const int porta = server.porta;
    server.processo.ferma();
    std::this_thread::sleep_for(ETA_MASSIMA_ELENCO + 50ms);  // the kept listing is old now
    RispostaWeb s = chiedi(web.porta, "GET", "/api/settori");
    EXPECT_EQ(s.stato, 503);
    EXPECT_TRUE(
        jsonDi(s)["errore"].get<std::string>().starts_with("server delle prenotazioni non raggiungibile"));
    EXPECT_EQ(jsonDi(s)["messaggio"],
              "Il botteghino non riesce a raggiungere il server delle prenotazioni: riprova tra poco");
    RispostaWeb r = prenota("{\"settore\": 2, \"posti\": 1}");
    EXPECT_EQ(r.stato, 503) << r.corpo;
    EXPECT_EQ(chiedi(web.porta, "GET", "/").stato, 200);
    // The box office's own terminal hears of it once, with the reason, however many requests failed.
    const std::string via = "botteghino: server delle prenotazioni non raggiungibile: ";
    EXPECT_TRUE(web.processo.attendi(via));
    EXPECT_EQ(chiedi(web.porta, "GET", "/api/settori").stato, 503);
    EXPECT_EQ(conta(web.processo.log(), "non raggiungibile"), 1) << web.processo.log();

    ProcessoInProva nuovo;
    nuovo.avvia({programma("server"), std::to_string(porta)});
    ASSERT_TRUE(nuovo.attendi("pronto sulla porta"));
    r = prenota("{\"settore\": 2, \"posti\": 1}");
    EXPECT_EQ(r.stato, 201) << r.corpo;
    EXPECT_EQ(jsonDi(r)["primoPosto"], 1);  // a fresh stadium
    EXPECT_EQ(liberiIn(r, 2), 899);
    EXPECT_EQ(prenota("{\"settore\": 2, \"posti\": 1}").stato, 201);
    EXPECT_TRUE(web.processo.attendi("botteghino: server delle prenotazioni di nuovo raggiungibile"));
    const std::string log = web.processo.log();
    EXPECT_EQ(conta(log, "di nuovo raggiungibile"), 1) << log;
    EXPECT_EQ(conta(log, "non raggiungibile"), 1) << log;
    EXPECT_LT(log.find(via), log.find("di nuovo raggiungibile")) << log;
}

// True once every thread of process `pid` is stopped (a signal's stop takes effect after kill()
// returns), within `secondi`.
bool tuttiFermi(pid_t pid, int secondi = 10) {
    const auto fine = Orologio::now() + std::chrono::seconds(secondi);
    while (Orologio::now() < fine) {
        bool fermi = true;
        int thread = 0;
        const std::string cartella = "/proc/" + std::to_string(pid) + "/task";
        if (DIR *d = opendir(cartella.c_str())) {
            while (dirent *v = readdir(d)) {
                if (v->d_name[0] == '.') continue;
                const std::string stat = leggiFile(cartella + "/" + v->d_name + "/stat");
                const size_t p = stat.rfind(')');
                thread++;
                fermi &= p != std::string::npos && p + 2 < stat.size() &&
                         (stat[p + 2] == 'T' || stat[p + 2] == 't');
            }
            closedir(d);
        }
        if (thread > 0 && fermi) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A box office in front of a server in a process group of its own. The kernel sends SIGHUP and
// SIGCONT to a group that is orphaned while one of its processes is stopped, as the tests' group is
// when the shell that started them exits while they run: the server would take the SIGHUP for a
// stop, and the SIGCONT would wake it. Its own group, whose parent is the test, is never orphaned.
class BotteghinoServerSospendibile : public BotteghinoInProva {
  protected:
    std::function<void()> preparaServer() override {
        return [] { setpgid(0, 0); };
    }
};

// A server that stops answering (SIGSTOP) costs a booking 2 s at most: 504, outcome unknown, the
// connection dropped and the request never sent again; the page is served all along.
TEST_F(BotteghinoServerSospendibile, ServerSospesoRispostaEntroDueSecondi) {
    ASSERT_EQ(prenota("{\"settore\": 3, \"posti\": 2}").stato, 201);
    // Each of the box office's loops opens a connection of its own at start: once the server has
    // accepted them all (and sent each its listing), whichever loop takes the next booking has one.
    const std::string avvio = web.processo.log(), loop = "botteghino: ";
    const int loops = convertiIntero(avvio.c_str() + avvio.find(loop) + loop.size());
    ASSERT_GE(loops, 2) << avvio;
    ASSERT_TRUE(server.processo.attendi("accettata una nuova connessione", loops)) << server.processo.log();
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(kill(server.processo.pid, SIGSTOP), 0);
    ASSERT_TRUE(tuttiFermi(server.processo.pid)) << server.processo.log();
    const auto inizio = Orologio::now();
    const RispostaWeb r = prenota("{\"settore\": 3, \"posti\": 2}");
    const auto durata = Orologio::now() - inizio;
    EXPECT_EQ(r.stato, 504) << r.corpo;
    EXPECT_EQ(jsonDi(r)["messaggio"],
              "Il server delle prenotazioni non ha risposto in tempo: la prenotazione potrebbe essere stata "
              "registrata, la mappa lo mostrerà");
    EXPECT_LT(durata, limiteDiTempo(2500ms));
    EXPECT_EQ(chiedi(web.porta, "GET", "/", "", {}, 2).stato, 200);
    const RispostaWeb settori = chiedi(web.porta, "GET", "/api/settori", "", {}, 5);
    EXPECT_TRUE(settori.stato == 503 || settori.stato == 200) << settori.stato;
    ASSERT_EQ(kill(server.processo.pid, SIGCONT), 0);
    EXPECT_EQ(chiedi(web.porta, "GET", "/").stato, 200);
    // The stalled request was in the server's socket: it books once, when the server resumes.
    ASSERT_TRUE(server.processo.attendi("ha prenotato", 2))
        << r.corpo << "\n-- server:\n" << server.processo.log() << "\n-- box office:\n" << web.processo.log();
    const RispostaWeb dopo = prenota("{\"settore\": 3, \"posti\": 1}");
    ASSERT_EQ(dopo.stato, 201) << dopo.corpo << "\n-- server:\n" << server.processo.log() << "\n-- box office:\n"
                               << web.processo.log();
    EXPECT_EQ(liberiIn(dopo, 3), 900 - 5);
    ASSERT_TRUE(server.processo.attendi("ha prenotato", 3));
    EXPECT_EQ(prenotazioniNelLog(), 3) << server.processo.log();
}

// A reply that is none of the four closes its connection: a fake server answers with bytes of the
// right size that are no reply, and sees its connection closed.
TEST(BotteghinoGuasti, RispostaEstraneaChiudeLaConnessione) {
    int portaFinta = 0;
    const int ascolto = ascoltaSuLoopback(&portaFinta);
    ASSERT_GE(ascolto, 0);
    // Every connection the box office opens gets the listing; the one that carries the booking
    // gets bytes that are none of the four replies, and must then be closed.
    std::atomic<bool> basta{false}, chiusa{false};
    std::atomic<int> richieste{0};
    std::vector<std::thread> connessioni;
    std::thread finto([&] {
        while (!basta) {
            pollfd p = {ascolto, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const int c = accept(ascolto, nullptr, nullptr);
            if (c < 0) continue;
            connessioni.emplace_back([&, c] {
                const std::string elenco = elencoNuovo();
                inviaCompleto(c, elenco.data(), elenco.size());
                char richiesta[DIM_RICHIESTA];
                while (!basta) {
                    pollfd q = {c, POLLIN, 0};
                    if (poll(&q, 1, 100) != 1) continue;
                    if (riceviCompleto(c, richiesta, sizeof richiesta) != static_cast<ssize_t>(sizeof richiesta))
                        break;
                    richieste++;
                    std::string estranea(sizeof TESTO_SETTORE_INESISTENTE, 'x');
                    estranea.back() = '\0';
                    inviaCompleto(c, (estranea + elenco).data(), estranea.size() + elenco.size());
                    chiusa = chiusoDalPeer(c, 10);
                    break;
                }
                close(c);
            });
        }
    });
    BotteghinoAvviato web;
    web.avvia(portaFinta);
    ASSERT_GT(web.porta, 0);
    const RispostaWeb r = prenotaWeb(web.porta, "{\"settore\": 6, \"posti\": 4}");
    EXPECT_EQ(r.stato, 504) << r.corpo;
    EXPECT_NE(jsonDi(r)["errore"].get<std::string>().find("nessuna delle quattro"), std::string::npos)
        << r.corpo;
    for (int i = 0; i < 100 && !chiusa; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    basta = true;
    finto.join();
    for (auto &t : connessioni) t.join();
    EXPECT_TRUE(chiusa);
    EXPECT_EQ(richieste, 1);
    close(ascolto);
}

// ---- many at once ----

// Fifty bookings at once sell out Tribuna Tevere exactly: 50 rows of 40, every seat once.
TEST_F(BotteghinoInProva, CinquantaPrenotazioniInsiemeEsauriscono) {
    std::vector<std::thread> thread;
    std::vector<RispostaWeb> risposte(50);
    for (size_t i = 0; i < 50; i++)
        thread.emplace_back([&, i] { risposte[i] = prenota("{\"settore\": 4, \"posti\": 40}"); });
    for (auto &t : thread) t.join();
    std::set<std::pair<int, int>> posti;
    for (const RispostaWeb &r : risposte) {
        ASSERT_EQ(r.stato, 201) << r.corpo << "\n" << web.processo.log();
        const json j = jsonDi(r);
        EXPECT_EQ(j["primoPosto"], 1);
        EXPECT_EQ(j["ultimoPosto"], 40);
        EXPECT_EQ(j["importo"], 40 * 55);
        for (int p = 1; p <= 40; p++) posti.insert({j["fila"].get<int>(), p});
    }
    EXPECT_EQ(posti.size(), 2000u);
    const RispostaWeb r = prenota("{\"settore\": 4, \"posti\": 1}");
    EXPECT_EQ(r.stato, 409);
    EXPECT_EQ(liberiIn(r, 4), 0);
    EXPECT_EQ(jsonDi(r)["messaggio"], "Tribuna Tevere è esaurita");
}

}  // namespace
