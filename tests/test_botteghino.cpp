// The box office against a real server: its JSON API, each reply kind, bad input that never
// reaches the server, a server that stops and comes back, and concurrent bookings selling out a
// sector exactly, each ticket naming seats of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "botteghino/sportello.h"
#include "comune/protocollo.h"
#include "provaLib/attesi.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"
#include "stadio/gestioneStadio.h"

namespace {

// The integer after "chiave": in a JSON text, from `da`, or -1.
long numeroJson(const std::string &j, const std::string &chiave, size_t da = 0) {
    const std::string c = "\"" + chiave + "\": ";
    size_t p = j.find(c, da);
    return p == std::string::npos ? -1 : atol(j.c_str() + p + c.size());
}

// The free seats of the sector with `codice` in a JSON sector list.
long liberiJson(const std::string &j, int codice) {
    size_t p = j.find("{\"codice\": " + std::to_string(codice) + ",");
    return p == std::string::npos ? -1 : numeroJson(j, "postiLiberi", p);
}

struct Botteghino {
    ProcessoInProva processo;
    int porta = 0;
    void avvia(int portaServer) {
        processo.avvia({programma("botteghino"), "127.0.0.1", std::to_string(portaServer), "0"});
        const std::string url = "botteghino: http://127.0.0.1:";
        if (!processo.attendi(url)) return;
        processo.attendi("/ (server");
        const std::string t = processo.log();
        porta = atoi(t.c_str() + t.find(url) + url.size());
    }
};

class BotteghinoInProva : public testing::Test {
  protected:
    void SetUp() override {
        server.avvia();
        ASSERT_GT(server.porta, 0);
        web.avvia(server.porta);
        ASSERT_GT(web.porta, 0) << web.processo.log();
    }
    httplib::Result prenota(const std::string &corpo) {
        httplib::Client c("127.0.0.1", web.porta);
        return c.Post("/api/prenotazioni", corpo, "application/json");
    }
    ServerInProva server;
    Botteghino web;
};

TEST_F(BotteghinoInProva, SettoriComeNellElenco) {
    httplib::Client c("127.0.0.1", web.porta);
    auto r = c.Get("/api/settori");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    std::string atteso = "{\"settori\": [";
    for (int i = 0; i < NUM_SETTORI; i++) {
        const RigaTabella &t = tabellaSettori[i];
        atteso += (i ? ", " : "") + std::string("{\"codice\": ") + std::to_string(i + 1) + ", \"nome\": \"" +
                  NOMI_SETTORI[static_cast<size_t>(i)] +
                  "\", \"postiLiberi\": " + std::to_string(LIBERI_INIZIALI[static_cast<size_t>(i)]) +
                  ", \"prezzo\": " + std::to_string(t.prezzo) +
                  ", \"postiFila\": " + std::to_string(t.postiPerFila) +
                  ", \"file\": " + std::to_string(t.numeroFile) + "}";
    }
    EXPECT_EQ(r->body, atteso + "]}");
    auto pagina = c.Get("/");
    ASSERT_TRUE(pagina);
    EXPECT_EQ(pagina->status, 200);
    EXPECT_NE(pagina->body.find("<svg id=\"mappa\""), std::string::npos);
}

TEST_F(BotteghinoInProva, PrenotazioneVistaDaUnClientDelTerminale) {
    auto r = prenota("{\"settore\": 6, \"posti\": 4}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201) << r->body;
    EXPECT_NE(r->body.find("\"esito\": \"prenotati\""), std::string::npos);
    EXPECT_NE(r->body.find("\"testo\": \"*** PRENOTATI 4 posti nel settore Tribuna d'Onore.\\nPremere"),
              std::string::npos)
        << r->body;
    EXPECT_EQ(numeroJson(r->body, "fila"), 1);
    EXPECT_EQ(numeroJson(r->body, "primoPosto"), 1);
    EXPECT_EQ(numeroJson(r->body, "ultimoPosto"), 4);
    EXPECT_EQ(numeroJson(r->body, "importo"), 800);
    EXPECT_EQ(liberiJson(r->body, 6), 396);
    // A second block in the same row follows the first.
    r = prenota("{\"settore\": 6, \"posti\": 3}");
    ASSERT_TRUE(r);
    EXPECT_EQ(numeroJson(r->body, "primoPosto"), 5);
    EXPECT_EQ(numeroJson(r->body, "ultimoPosto"), 7);

    EsitoProcesso e = esegui({programma("client"), "127.0.0.1", std::to_string(server.porta), "0"}, "0\n");
    EXPECT_EQ(e.stato, 0);
    EXPECT_NE(e.uscita.find("°°° " + rigaAttesa(5, 393)), std::string::npos) << e.uscita;
}

TEST_F(BotteghinoInProva, OgniRispostaDelServer) {
    const struct {
        std::string corpo;
        int stato;
        const char *esito;
        TipoRisposta tipo;
    } casi[] = {
        {"{\"settore\": 1, \"posti\": 30}", 201, "prenotati", TipoRisposta::prenotati},
        {"{\"settore\": 6, \"posti\": 401}", 409, "troppiPosti", TipoRisposta::troppiPosti},
        {"{\"settore\": 6, \"posti\": 21}", 409, "nonDisponibili", TipoRisposta::nonDisponibili},
    };
    for (const auto &c : casi) {
        auto r = prenota(c.corpo);
        ASSERT_TRUE(r) << c.corpo;
        EXPECT_EQ(r->status, c.stato) << c.corpo;
        EXPECT_NE(r->body.find(std::string("\"esito\": \"") + c.esito + "\""), std::string::npos) << r->body;
        std::string testo = rispostaAttesa(c.tipo, 30, "Curva Sud");
        testo = testo.substr(0, testo.find('\0'));
        std::string escaped;
        for (char ch : testo) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        EXPECT_NE(r->body.find("\"testo\": \"" + escaped + "\""), std::string::npos) << r->body;
        EXPECT_NE(r->body.find("\"settori\": [{\"codice\": 1"), std::string::npos);
    }
}

TEST_F(BotteghinoInProva, RichiesteSbagliateNonArrivanoAlServer) {
    const std::pair<std::string, const char *> casi[] = {
        {"", "la richiesta non è JSON valido"},
        {"settore=6&posti=4", "la richiesta non è JSON valido"},
        {"{\"settore\": 6, \"posti\": 4", "la richiesta non è JSON valido"},
        {"[6, 4]", "la richiesta deve essere un oggetto JSON con \\\"settore\\\" e \\\"posti\\\""},
        {"{\"posti\": 4}", "manca il campo \\\"settore\\\""},
        {"{\"settore\": 6}", "manca il campo \\\"posti\\\""},
        {"{\"settore\": \"6\", \"posti\": 4}", "il campo \\\"settore\\\" deve essere un numero intero"},
        {"{\"settore\": 6, \"posti\": 4.5}", "il campo \\\"posti\\\" deve essere un numero intero"},
        {"{\"settore\": 6, \"posti\": 1e3}", "il campo \\\"posti\\\" deve essere un numero intero"},
        {"{\"settore\": 6, \"posti\": null}", "il campo \\\"posti\\\" deve essere un numero intero"},
        {"{\"settore\": 0, \"posti\": 4}", "il campo \\\"settore\\\" deve essere tra 1 e 9"},
        {"{\"settore\": 10, \"posti\": 4}", "il campo \\\"settore\\\" deve essere tra 1 e 9"},
        {"{\"settore\": -1, \"posti\": 4}", "il campo \\\"settore\\\" deve essere tra 1 e 9"},
        {"{\"settore\": 6, \"posti\": 0}", "il campo \\\"posti\\\" deve essere tra 1 e 2147483647"},
        {"{\"settore\": 6, \"posti\": -4}", "il campo \\\"posti\\\" deve essere tra 1 e 2147483647"},
        {"{\"settore\": 6, \"posti\": 2147483648}", "il campo \\\"posti\\\" deve essere tra 1 e 2147483647"},
        {"{\"settore\": 6, \"posti\": 99999999999999999999999}",
         "il campo \\\"posti\\\" deve essere tra 1 e 2147483647"},
        {"{\"settore\": 6, \"posti\": 4, \"nota\": \"" + std::string(5000, 'x') + "\"}",
         "richiesta troppo grande: al massimo 4096 byte"},
    };
    for (const auto &[corpo, messaggio] : casi) {
        auto r = prenota(corpo);
        ASSERT_TRUE(r) << corpo;
        EXPECT_EQ(r->status, 400) << corpo;
        EXPECT_EQ(r->body, std::string("{\"errore\": \"") + messaggio + "\"}") << corpo.substr(0, 80);
    }
    // None reached the server: it logged no request, and nothing was booked.
    const std::string log = server.processo.log();
    EXPECT_EQ(conta(log, "<SERVER-WARN>"), 0) << log;
    EXPECT_EQ(conta(log, "ha prenotato"), 0) << log;
    httplib::Client c("127.0.0.1", web.porta);
    auto s = c.Get("/api/settori");
    ASSERT_TRUE(s);
    EXPECT_EQ(liberiJson(s->body, 6), 400);
}

TEST_F(BotteghinoInProva, ServerFermatoERiavviato) {
    ASSERT_EQ(prenota("{\"settore\": 2, \"posti\": 1}")->status, 201);  // a pooled connection now
    const int porta = server.porta;
    server.processo.ferma();
    // The old listing is at most a second old: past that, the box office asks and finds no server.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    httplib::Client c("127.0.0.1", web.porta);
    auto s = c.Get("/api/settori");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 503);
    EXPECT_NE(s->body.find("\"errore\": \"server delle prenotazioni non raggiungibile"), std::string::npos);
    auto r = prenota("{\"settore\": 2, \"posti\": 1}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << r->body;

    ProcessoInProva nuovo;
    nuovo.avvia({programma("server"), std::to_string(porta)});
    ASSERT_TRUE(nuovo.attendi("pronto sulla porta"));
    r = prenota("{\"settore\": 2, \"posti\": 1}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201) << r->body;
    EXPECT_EQ(numeroJson(r->body, "primoPosto"), 1);  // a fresh stadium
    EXPECT_EQ(liberiJson(r->body, 2), 899);
}

// Fifty bookings at once sell out Tribuna Tevere exactly: 50 rows of 40, every seat once.
TEST_F(BotteghinoInProva, CinquantaPrenotazioniInsiemeEsauriscono) {
    std::vector<std::thread> thread;
    std::vector<std::string> corpi(50);
    std::vector<int> stati(50, 0);
    for (size_t i = 0; i < 50; i++) {
        thread.emplace_back([&, i] {
            auto r = prenota("{\"settore\": 4, \"posti\": 40}");
            if (r) {
                stati[i] = r->status;
                corpi[i] = r->body;
            } else {
                corpi[i] = "nessuna risposta: " + httplib::to_string(r.error());
            }
        });
    }
    for (auto &t : thread) t.join();
    std::set<std::pair<long, long>> posti;
    for (size_t i = 0; i < 50; i++) {
        ASSERT_EQ(stati[i], 201) << corpi[i] << "\n" << web.processo.log();
        const long fila = numeroJson(corpi[i], "fila"), primo = numeroJson(corpi[i], "primoPosto");
        EXPECT_EQ(primo, 1);
        EXPECT_EQ(numeroJson(corpi[i], "ultimoPosto"), 40);
        EXPECT_EQ(numeroJson(corpi[i], "importo"), 40 * 55);
        for (long p = primo; p <= 40; p++) posti.insert({fila, p});
    }
    EXPECT_EQ(posti.size(), 2000u);
    auto r = prenota("{\"settore\": 4, \"posti\": 1}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(liberiJson(r->body, 4), 0);
}

// The box office's own shared state (the pool, the latest listing) from fifty threads at once, with
// no HTTP library in between, so that a ThreadSanitizer run sees every access of this project's
// code: Tribuna Tevere sold out exactly, a row each, and every listing read meanwhile is whole.
TEST(Sportello, CinquantaThreadSuUnoSportello) {
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    Sportello s;
    s.host = "127.0.0.1";
    s.porta = static_cast<uint16_t>(server.porta);
    std::vector<std::thread> thread;
    std::vector<Prenotata> esiti(50);
    std::atomic<int> elenchiInteri{0};
    for (size_t i = 0; i < 50; i++) {
        thread.emplace_back([&, i] {
            esiti[i] = prenota(&s, 4, 40);
            std::string errore;
            if (settoriVisti(&s, &errore).size() == NUM_SETTORI) elenchiInteri++;
        });
    }
    for (auto &t : thread) t.join();
    std::set<int> file;
    for (const Prenotata &p : esiti) {
        ASSERT_EQ(p.esito, EsitoSportello::prenotati) << p.errore;
        ASSERT_TRUE(p.posti);
        EXPECT_EQ(p.posti->primoPosto, 1);
        EXPECT_EQ(p.posti->ultimoPosto, 40);
        file.insert(p.posti->fila);
    }
    EXPECT_EQ(file.size(), 50u);
    EXPECT_EQ(elenchiInteri, 50);
    std::string errore;
    std::vector<SettoreVisto> v = settoriVisti(&s, &errore);
    ASSERT_EQ(v.size(), static_cast<size_t>(NUM_SETTORI));
    EXPECT_EQ(v[3].postiLiberi, 0);
}

}  // namespace
