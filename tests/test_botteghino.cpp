// The box office against a real server over real sockets: its JSON API, each reply kind, bad
// input that never reaches the server, requests from other sites refused, a server that stops and
// comes back, a crowd of idle, polling and slow connections that does not delay the page, the
// event stream, the shared listing refresh, and concurrent bookings selling out a sector exactly.
// In process: the body reader, the listing reader and the reply classifier.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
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

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// ---- a small HTTP/1.1 client over a plain socket ----

struct RispostaWeb {
    int stato = 0;                             // 0: no whole answer
    std::map<std::string, std::string> campi;  // header names in lower case
    std::string corpo;
    json j() const { return json::parse(corpo, nullptr, false); }
};

// Receives on `s` until `fatto` says the bytes are whole, the stream ends or `secondi` pass.
template <typename F>
std::string riceviFinche(int s, F fatto, int secondi = 10) {
    std::string dati;
    const auto fine = Orologio::now() + std::chrono::seconds(secondi);
    while (!fatto(dati) && Orologio::now() < fine) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char b[65536];
        const ssize_t n = recv(s, b, sizeof b, 0);
        if (n <= 0) break;
        dati.append(b, static_cast<size_t>(n));
    }
    return dati;
}

// One whole answer at the start of `dati` (Content-Length framed), or stato 0; *usati gets its bytes.
RispostaWeb leggiRispostaWeb(const std::string &dati, size_t *usati = nullptr) {
    RispostaWeb r;
    const size_t fineCampi = dati.find("\r\n\r\n");
    if (fineCampi == std::string::npos) return r;
    size_t riga = dati.find("\r\n");
    for (size_t p = riga + 2; p < fineCampi;) {
        const size_t q = dati.find("\r\n", p);
        const std::string campo = dati.substr(p, q - p);
        const size_t due = campo.find(':');
        std::string nome = campo.substr(0, due);
        for (char &c : nome) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        r.campi[nome] = campo.substr(campo.find_first_not_of(' ', due + 1));
        p = q + 2;
    }
    const size_t lunghezza = r.campi.count("content-length") ? std::stoul(r.campi["content-length"]) : 0;
    if (dati.size() < fineCampi + 4 + lunghezza) return RispostaWeb{};
    r.corpo = dati.substr(fineCampi + 4, lunghezza);
    r.stato = atoi(dati.c_str() + dati.find(' ') + 1);
    if (usati) *usati = fineCampi + 4 + lunghezza;
    return r;
}

std::string richiestaWeb(int porta, const std::string &metodo, const std::string &percorso,
                         const std::string &corpo = "", std::vector<std::string> campi = {},
                         bool chiudi = true) {
    bool conHost = false;
    for (const std::string &c : campi) conHost |= c.starts_with("Host:");
    if (!conHost) campi.push_back("Host: 127.0.0.1:" + std::to_string(porta));
    std::string t = metodo + " " + percorso + " HTTP/1.1\r\n";
    for (const std::string &c : campi) t += c + "\r\n";
    if (chiudi) t += "Connection: close\r\n";
    if (metodo == "POST") t += "Content-Length: " + std::to_string(corpo.size()) + "\r\n";
    return t + "\r\n" + corpo;
}

// One request on a connection of its own.
RispostaWeb chiedi(int porta, const std::string &metodo, const std::string &percorso,
                   const std::string &corpo = "", const std::vector<std::string> &campi = {},
                   int secondi = 10) {
    const int s = connetti(porta);
    if (s < 0) return {};
    const std::string t = richiestaWeb(porta, metodo, percorso, corpo, campi);
    if (inviaCompleto(s, t.data(), t.size()) < 0) {
        close(s);
        return {};
    }
    const std::string dati = riceviFinche(
        s, [](const std::string &d) { return leggiRispostaWeb(d).stato != 0; }, secondi);
    close(s);
    return leggiRispostaWeb(dati);
}

RispostaWeb prenotaWeb(int porta, const std::string &corpo,
                       const std::vector<std::string> &campi = {"Content-Type: application/json"}) {
    return chiedi(porta, "POST", "/api/prenotazioni", corpo, campi);
}

// The sector with `codice` in a JSON sector list.
json settoreIn(const json &settori, int codice) {
    for (const json &s : settori)
        if (s["codice"] == codice) return s;
    return json();
}

int liberiIn(const RispostaWeb &r, int codice) {
    const json j = r.j();
    if (!j.is_object() || !j.contains("settori")) return -1;
    const json s = settoreIn(j["settori"], codice);
    return s.is_object() ? s["postiLiberi"].get<int>() : -1;
}

struct BotteghinoAvviato {
    ProcessoInProva processo;
    int porta = 0;
    void avvia(int portaServer, const std::string &host = "127.0.0.1") {
        processo.avvia({programma("botteghino"), host, std::to_string(portaServer), "0"});
        const std::string url = "botteghino: http://127.0.0.1:";
        if (!processo.attendi("/ (server")) return;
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
    RispostaWeb prenota(const std::string &corpo) { return prenotaWeb(web.porta, corpo); }
    // Booked seats and connections as the server's log counts them.
    int prenotazioniNelLog() { return conta(server.processo.log(), "ha prenotato"); }
    int connessioniNelLog() { return conta(server.processo.log(), "accettata una nuova connessione"); }
    ServerInProva server;
    BotteghinoAvviato web;
};

const char CSP[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

TEST_F(BotteghinoInProva, SettoriComeNellElenco) {
    const RispostaWeb r = chiedi(web.porta, "GET", "/api/settori");
    ASSERT_EQ(r.stato, 200) << r.corpo;
    EXPECT_EQ(r.campi.at("content-type"), "application/json; charset=utf-8");
    const json j = r.j();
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

// A page keeps its connection: several requests, bookings among them, one after another on it.
TEST_F(BotteghinoInProva, ConnessioneTenutaViva) {
    const int s = connetti(web.porta);
    ASSERT_GE(s, 0);
    const std::string domande[] = {
        richiestaWeb(web.porta, "GET", "/", "", {}, false),
        richiestaWeb(web.porta, "GET", "/api/settori", "", {}, false),
        richiestaWeb(web.porta, "POST", "/api/prenotazioni", "{\"settore\": 6, \"posti\": 2}",
                     {"Content-Type: application/json"}, false),
        richiestaWeb(web.porta, "GET", "/api/settori", "", {}, false),
    };
    const int stati[] = {200, 200, 201, 200};
    for (size_t i = 0; i < std::size(domande); i++) {
        ASSERT_EQ(inviaCompleto(s, domande[i].data(), domande[i].size()), 0) << i;
        const RispostaWeb r = leggiRispostaWeb(
            riceviFinche(s, [](const std::string &d) { return leggiRispostaWeb(d).stato != 0; }));
        EXPECT_EQ(r.stato, stati[i]) << i;
    }
    close(s);
}

TEST_F(BotteghinoInProva, PrenotazioneVistaDaUnClientDelTerminale) {
    RispostaWeb r = prenota("{\"settore\": 6, \"posti\": 4}");
    ASSERT_EQ(r.stato, 201) << r.corpo;
    json j = r.j();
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
    j = r.j();
    EXPECT_EQ(j["primoPosto"], 5);
    EXPECT_EQ(j["ultimoPosto"], 7);
    r = prenota("{\"settore\": 6, \"posti\": 1}");
    EXPECT_EQ(r.j()["messaggio"], "Prenotato 1 posto in Tribuna d'Onore: fila 1, posto 8, € 200");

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
        const json j = r.j();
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
    EXPECT_EQ(r.j()["messaggio"], "In Curva Sud le file hanno 30 posti: scegli al massimo 30 posti vicini");
    // Tribuna d'Onore: 20 rows of 20. 17 seats of each row taken leave 60 free, 3 in a row.
    for (int i = 0; i < 20; i++) ASSERT_EQ(prenota("{\"settore\": 6, \"posti\": 17}").stato, 201);
    r = prenota("{\"settore\": 6, \"posti\": 5}");
    EXPECT_EQ(r.stato, 409);
    const std::string m = r.j()["messaggio"];
    EXPECT_TRUE(m.starts_with("In Tribuna d'Onore nessuna fila ha ora 5 posti vicini liberi")) << m;
    // With the rows in the listing, the largest block still possible.
    if (!settoreIn(r.j()["settori"], 6)["liberiPerFila"].empty()) {
        EXPECT_TRUE(m.ends_with(": al massimo 3")) << m;
    }
    for (int i = 0; i < 19; i++) ASSERT_EQ(prenota("{\"settore\": 6, \"posti\": 3}").stato, 201);
    r = prenota("{\"settore\": 6, \"posti\": 5}");
    EXPECT_EQ(r.stato, 409);
    EXPECT_EQ(r.j()["messaggio"], "Restano solo 3 posti in Tribuna d'Onore");
    ASSERT_EQ(prenota("{\"settore\": 6, \"posti\": 2}").stato, 201);
    EXPECT_EQ(prenota("{\"settore\": 6, \"posti\": 2}").j()["messaggio"],
              "Resta solo 1 posto in Tribuna d'Onore");
    ASSERT_EQ(prenota("{\"settore\": 6, \"posti\": 1}").stato, 201);
    r = prenota("{\"settore\": 6, \"posti\": 1}");
    EXPECT_EQ(r.stato, 409);
    EXPECT_EQ(r.j()["messaggio"], "Tribuna d'Onore è esaurita");
    // Distinti Sud, 30 rows of 30: the plural.
    for (int i = 0; i < 30; i++) ASSERT_EQ(prenota("{\"settore\": 2, \"posti\": 30}").stato, 201);
    EXPECT_EQ(prenota("{\"settore\": 2, \"posti\": 1}").j()["messaggio"], "Distinti Sud sono esauriti");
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
        EXPECT_EQ(r.stato, 400) << corpo.substr(0, 80);
        const json j = r.j();
        ASSERT_TRUE(j.is_object()) << r.corpo;
        EXPECT_EQ(j["errore"], errore) << corpo.substr(0, 80);
        EXPECT_TRUE(j["messaggio"].is_string());
    }
    EXPECT_EQ(prenota("{\"settore\": 6, \"posti\": 0}").j()["messaggio"], "Scegli da 1 a 40 posti");
    // None reached the server: it logged no request, and nothing was booked.
    const std::string log = server.processo.log();
    EXPECT_EQ(conta(log, "<SERVER-WARN>"), 0) << log;
    EXPECT_EQ(prenotazioniNelLog(), 0) << log;
    EXPECT_EQ(liberiIn(chiedi(web.porta, "GET", "/api/settori"), 6), 400);
}

// The body reader in process: strict JSON with its escapes decoded, UTF-8 checked, keys once,
// integers apart from floats, nesting as deep as the size limit allows.
TEST(LetturaRichiesta, CasiDiJson) {
    const std::string profondo = std::string(1000, '[') + std::string(1000, ']');
    const struct {
        std::string corpo;
        int settore, posti;  // 0, 0: refused
        const char *errore;
    } casi[] = {
        {"{\"settore\": 6, \"posti\": 4}", 6, 4, ""},
        {" \t\r\n{\"posti\":4,\"settore\":6} \n", 6, 4, ""},
        {"{\"\\u0073ettore\": 6, \"p\\u006fsti\": 4}", 6, 4, ""},
        {"{\"settore\": 6, \"posti\": 4, \"x\": " + profondo + "}", 6, 4, ""},
        {"{\"settore\": 6, \"posti\": 4, \"x\": {\"settore\": 1, \"y\": {\"settore\": 2}}}", 6, 4, ""},
        {"{\"settore\": 6, \"posti\": 4, \"nome\": \"Caff\xc3\xa8 \\ud83d\\ude00\"}", 6, 4, ""},
        {"{\"settore\": 6, \"posti\": 4, \"nome\": \"\xff\"}", 0, 0, "la richiesta non è JSON valido"},
        {"{\"settore\": 6, \"posti\": 4, \"nome\": \"\xc3\"}", 0, 0, "la richiesta non è JSON valido"},
        {"{\"settore\": 6, \"posti\": 4, \"nome\": \"\xed\xa0\x80\"}", 0, 0,
         "la richiesta non è JSON valido"},
        {"{\"settore\": 6, \"posti\": 4, \"nome\": \"\\ud800\"}", 0, 0, "la richiesta non è JSON valido"},
        {std::string("{\"settore\":3,\"posti\":2,\"\\\0\":0}", 30), 0, 0, "la richiesta non è JSON valido"},
        {std::string("{\"settore\":3,\"posti\":2}\0", 25), 0, 0, "la richiesta non è JSON valido"},
        {std::string("{\"settore\":3,\"posti\":2}\0{\"x", 28), 0, 0, "la richiesta non è JSON valido"},
        {"{\"settore\": 6, \"posti\": 4, \"nome\": \"\\u0000\"}", 6, 4, ""},
        {"{\"settore\": 6, \"posti\": 4,}", 0, 0, "la richiesta non è JSON valido"},
        {"{'settore': 6, 'posti': 4}", 0, 0, "la richiesta non è JSON valido"},
        {"{\"settore\": 06, \"posti\": 4}", 0, 0, "la richiesta non è JSON valido"},
        {"{\"settore\": 6, \"posti\": 4} {}", 0, 0, "la richiesta non è JSON valido"},
        {"{\"settore\": 6, \"posti\": 4, \"x\": " + std::string(1000, '[') + "}", 0, 0,
         "la richiesta non è JSON valido"},
        {"{\"settore\": 6, \"posti\": 4, \"\\u0073ettore\": 6}", 0, 0,
         "la richiesta ha due volte la chiave \"settore\""},
        {"{\"settore\": 6, \"posti\": 4, \"x\": {\"a\": 1, \"a\": 2}}", 0, 0,
         "la richiesta ha due volte la chiave \"a\""},
        {"{\"settore\": 6, \"posti\": 4.0}", 0, 0, "il campo \"posti\" deve essere un numero intero"},
        {"{\"settore\": 6, \"posti\": -0}", 0, 0, "il campo \"posti\" deve essere tra 1 e 2147483647"},
        {"{\"settore\": 6, \"posti\": 18446744073709551616}", 0, 0,
         "il campo \"posti\" deve essere tra 1 e 2147483647"},
        {"{\"settore\": 6, \"posti\": true}", 0, 0, "il campo \"posti\" deve essere un numero intero"},
        {"{\"settore\": 6, \"posti\": [4]}", 0, 0, "il campo \"posti\" deve essere un numero intero"},
        {"\"settore\"", 0, 0, "la richiesta deve essere un oggetto JSON con \"settore\" e \"posti\""},
        {std::string(DIM_MASSIMA_CORPO + 1, ' '), 0, 0, "richiesta troppo grande: al massimo 4096 byte"},
    };
    for (const auto &c : casi) {
        const RichiestaWeb w = leggiRichiestaWeb(c.corpo);
        EXPECT_EQ(w.errore, c.errore) << c.corpo.substr(0, 80);
        EXPECT_EQ(w.settore, c.settore) << c.corpo.substr(0, 80);
        EXPECT_EQ(w.posti, c.posti) << c.corpo.substr(0, 80);
        EXPECT_EQ(w.messaggio.empty(), w.errore.empty()) << c.corpo.substr(0, 80);
    }
}

// ---- the listing reader and the reply classifier, in process ----

// A listing of a fresh stadium with the row record of sector index `i` made by `cambia`.
std::vector<char> elencoConRecord(size_t i, void (*cambia)(RecordFile *, std::vector<char> *slot)) {
    const std::string nuovo = elencoNuovo();
    std::vector<char> elenco(nuovo.begin(), nuovo.end());
    std::vector<char> slot(elenco.begin() + static_cast<long>(i * DIM_SLOT),
                           elenco.begin() + static_cast<long>((i + 1) * DIM_SLOT));
    RecordFile r = {};
    memcpy(r.etichetta, ETICHETTA_FILE, sizeof r.etichetta);
    r.numFile = static_cast<uint8_t>(tabellaSettori[i].numeroFile);
    for (size_t f = 0; f < r.numFile; f++) r.liberiPerFila[f] = static_cast<uint8_t>(f % 21);
    const size_t nul = static_cast<size_t>(std::find(slot.begin(), slot.end(), '\0') - slot.begin());
    memcpy(slot.data() + nul + 1, &r, sizeof r);
    cambia(reinterpret_cast<RecordFile *>(slot.data() + nul + 1), &slot);
    std::copy(slot.begin(), slot.end(), elenco.begin() + static_cast<long>(i * DIM_SLOT));
    return elenco;
}

TEST(LetturaElenco, RecordDelleFile) {
    const struct {
        const char *caso;
        void (*cambia)(RecordFile *, std::vector<char> *);
        bool valido;
    } casi[] = {
        {"valido", [](RecordFile *, std::vector<char> *) {}, true},
        {"altra etichetta", [](RecordFile *r, std::vector<char> *) { r->etichetta[0] = 'X'; }, false},
        {"nessuna fila", [](RecordFile *r, std::vector<char> *) { r->numFile = 0; }, false},
        {"troppe file", [](RecordFile *r, std::vector<char> *) { r->numFile = MAX_FILE + 1; }, false},
        {"fila troppo larga",
         [](RecordFile *r, std::vector<char> *) { r->liberiPerFila[2] = MAX_POSTI_FILA + 1; }, false},
        {"conteggio oltre le file",
         [](RecordFile *r, std::vector<char> *) { r->liberiPerFila[r->numFile] = 1; }, false},
    };
    for (const auto &c : casi) {
        const std::vector<char> elenco = elencoConRecord(5, c.cambia);
        const std::vector<SettoreVisto> v = settoriDellElenco(std::string_view(elenco.data(), elenco.size()));
        ASSERT_EQ(v.size(), static_cast<size_t>(NUM_SETTORI)) << c.caso;
        EXPECT_EQ(v[5].postiLiberi, 400) << c.caso;
        if (c.valido) {
            ASSERT_EQ(v[5].liberiPerFila.size(), 20u) << c.caso;
            for (size_t f = 0; f < 20; f++)
                EXPECT_EQ(v[5].liberiPerFila[f], static_cast<int>(f % 21)) << c.caso;
        } else {
            EXPECT_TRUE(v[5].liberiPerFila.empty()) << c.caso;
        }
        // The other slots keep the row records of a fresh stadium.
        EXPECT_EQ(v[4].liberiPerFila, std::vector<int>(50, 35)) << c.caso;
    }
}

// Slots that are not lines of the protocol are left out, and nothing past each slot is read: the
// listing lies in a buffer of exactly its size, so that AddressSanitizer sees any byte beyond.
TEST(LetturaElenco, SlotRottiSaltatiSenzaLeggereOltre) {
    const std::string nuovo = elencoNuovo();
    const struct {
        const char *caso;
        void (*rompi)(char *slot);
    } casi[] = {
        {"nessun NUL", [](char *s) { memset(s, 'x', DIM_SLOT); }},
        {"riga senza NUL fino alla fine", [](char *s) { memset(s + strlen(s), '7', DIM_SLOT - strlen(s)); }},
        {"numero troncato", [](char *s) { strcpy(s, "Codice: 6, Tribuna, posti liberi: "); }},
        {"numero senza fine",
         [](char *s) {
             strcpy(s, "Codice: 6, Tribuna, posti liberi: ");
             memset(s + strlen(s), '9', DIM_SLOT - strlen(s));
             s[DIM_SLOT - 1] = '\0';
         }},
        {"altro testo", [](char *s) { strcpy(s, "Hai specificato un settore inesistente\n"); }},
    };
    for (const auto &c : casi) {
        for (size_t i : {size_t{0}, size_t{5}, size_t{NUM_SETTORI - 1}}) {
            auto elenco = std::make_unique<char[]>(DIM_ELENCO);
            memcpy(elenco.get(), nuovo.data(), DIM_ELENCO);
            c.rompi(elenco.get() + i * DIM_SLOT);
            const std::vector<SettoreVisto> v = settoriDellElenco(std::string_view(elenco.get(), DIM_ELENCO));
            EXPECT_EQ(v.size(), static_cast<size_t>(NUM_SETTORI - 1)) << c.caso << " slot " << i;
            for (const SettoreVisto &s : v) EXPECT_NE(s.codice, static_cast<int>(i + 1)) << c.caso;
        }
    }
    // A short listing: only its whole slots.
    EXPECT_EQ(settoriDellElenco(std::string_view(nuovo.data(), 3 * DIM_SLOT + 100)).size(), 3u);
}

TEST(Classificatore, LeQuattroRisposteENessunAltra) {
    for (TipoRisposta t : {TipoRisposta::settoreInesistente, TipoRisposta::troppiPosti,
                           TipoRisposta::prenotati, TipoRisposta::nonDisponibili}) {
        const std::string r = rispostaAttesa(t, 4, "Tribuna d'Onore");
        EXPECT_EQ(tipoDellaRisposta(r), t);
        EXPECT_FALSE(tipoDellaRisposta(r.substr(0, r.size() - 1)));
        EXPECT_FALSE(tipoDellaRisposta(r + '\0'));
        std::string altra = r;
        altra[5] ^= 1;
        EXPECT_FALSE(tipoDellaRisposta(altra));
    }
    EXPECT_FALSE(tipoDellaRisposta(""));
    EXPECT_FALSE(tipoDellaRisposta(std::string(DIM_RISPOSTA, 'x')));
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
        EXPECT_TRUE(r.j().contains("messaggio")) << c.caso;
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
        s.j()["errore"].get<std::string>().starts_with("server delle prenotazioni non raggiungibile"));
    EXPECT_EQ(s.j()["messaggio"],
              "Il botteghino non riesce a raggiungere il server delle prenotazioni: riprova tra poco");
    RispostaWeb r = prenota("{\"settore\": 2, \"posti\": 1}");
    EXPECT_EQ(r.stato, 503) << r.corpo;
    EXPECT_EQ(chiedi(web.porta, "GET", "/").stato, 200);
    // The box office's own terminal hears of it once, with the reason, however many requests failed.
    const std::string via = "botteghino: server delle prenotazioni non raggiungibile: connessione al server: ";
    EXPECT_TRUE(web.processo.attendi(via));
    EXPECT_EQ(chiedi(web.porta, "GET", "/api/settori").stato, 503);
    EXPECT_EQ(conta(web.processo.log(), "non raggiungibile"), 1) << web.processo.log();

    ProcessoInProva nuovo;
    nuovo.avvia({programma("server"), std::to_string(porta)});
    ASSERT_TRUE(nuovo.attendi("pronto sulla porta"));
    r = prenota("{\"settore\": 2, \"posti\": 1}");
    EXPECT_EQ(r.stato, 201) << r.corpo;
    EXPECT_EQ(r.j()["primoPosto"], 1);  // a fresh stadium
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

// A server that stops answering (SIGSTOP) costs a booking 2 s at most: 504, outcome unknown, the
// connection dropped and the request never sent again; the page is served all along.
TEST_F(BotteghinoInProva, ServerSospesoRispostaEntroDueSecondi) {
    ASSERT_EQ(prenota("{\"settore\": 3, \"posti\": 2}").stato, 201);  // a pooled connection now
    ASSERT_EQ(kill(server.processo.pid, SIGSTOP), 0);
    ASSERT_TRUE(tuttiFermi(server.processo.pid)) << server.processo.log();
    const auto inizio = Orologio::now();
    const RispostaWeb r = prenota("{\"settore\": 3, \"posti\": 2}");
    const auto durata = Orologio::now() - inizio;
    EXPECT_EQ(r.stato, 504) << r.corpo;
    EXPECT_EQ(r.j()["messaggio"],
              "Il server delle prenotazioni non ha risposto in tempo: la prenotazione potrebbe essere stata "
              "registrata, la mappa lo mostrerà");
    EXPECT_LT(durata, limiteDiTempo(2500ms));
    EXPECT_EQ(chiedi(web.porta, "GET", "/", "", {}, 2).stato, 200);
    const RispostaWeb settori = chiedi(web.porta, "GET", "/api/settori", "", {}, 5);
    EXPECT_TRUE(settori.stato == 503 || settori.stato == 200) << settori.stato;
    ASSERT_EQ(kill(server.processo.pid, SIGCONT), 0);
    EXPECT_EQ(chiedi(web.porta, "GET", "/").stato, 200);
    // The stalled request was in the server's socket: it books once, when the server resumes.
    ASSERT_TRUE(server.processo.attendi("ha prenotato", 2));
    const RispostaWeb dopo = prenota("{\"settore\": 3, \"posti\": 1}");
    ASSERT_EQ(dopo.stato, 201) << dopo.corpo;
    EXPECT_EQ(liberiIn(dopo, 3), 900 - 5);
    ASSERT_TRUE(server.processo.attendi("ha prenotato", 3));
    EXPECT_EQ(prenotazioniNelLog(), 3) << server.processo.log();
}

// A booking whose time is up before its request goes out is not sent: nothing booked, and the
// next one gets the first seats.
TEST(Sportello, SenzaTempoLaRichiestaNonParte) {
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    Sportello s;
    std::string errore;
    ASSERT_TRUE(preparaSportello(&s, "127.0.0.1", static_cast<uint16_t>(server.porta), &errore));
    ASSERT_EQ(prenota(&s, 6, 4, Orologio::now() + s.limite).esito, EsitoSportello::prenotati);  // one pooled
    const Prenotata tardi = prenota(&s, 6, 4, Orologio::now() + 10ms);
    EXPECT_EQ(tardi.esito, EsitoSportello::irraggiungibile);
    EXPECT_FALSE(tardi.errore.empty());
    const Prenotata dopo = prenota(&s, 6, 4, Orologio::now() + s.limite);
    ASSERT_EQ(dopo.esito, EsitoSportello::prenotati) << dopo.errore;
    ASSERT_TRUE(dopo.posti);
    EXPECT_EQ(dopo.posti->primoPosto, 5);
    chiudiSportello(&s);
}

// A reply that is none of the four closes its connection: a fake server answers with bytes of the
// right size that are no reply, and sees its connection closed.
TEST(BotteghinoGuasti, RispostaEstraneaChiudeLaConnessione) {
    int portaFinta = 0;
    const int ascolto = ascoltaSuLoopback(&portaFinta);
    ASSERT_GE(ascolto, 0);
    std::atomic<bool> chiusa{false};
    std::thread finto([&] {
        const int c = accept(ascolto, nullptr, nullptr);
        if (c < 0) return;
        const std::string elenco = elencoNuovo();
        inviaCompleto(c, elenco.data(), elenco.size());
        char richiesta[DIM_RICHIESTA];
        if (riceviCompleto(c, richiesta, sizeof richiesta) == static_cast<ssize_t>(sizeof richiesta)) {
            std::string estranea(sizeof TESTO_SETTORE_INESISTENTE, 'x');
            estranea.back() = '\0';
            inviaCompleto(c, (estranea + elenco).data(), estranea.size() + elenco.size());
            chiusa = chiusoDalPeer(c, 10);
        }
        close(c);
    });
    BotteghinoAvviato web;
    web.avvia(portaFinta);
    ASSERT_GT(web.porta, 0);
    const RispostaWeb r = prenotaWeb(web.porta, "{\"settore\": 6, \"posti\": 4}");
    EXPECT_EQ(r.stato, 504) << r.corpo;
    EXPECT_NE(r.j()["errore"].get<std::string>().find("nessuna delle quattro"), std::string::npos) << r.corpo;
    finto.join();
    EXPECT_TRUE(chiusa);
    close(ascolto);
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
        riceviFinche(s, [](const std::string &d) { return leggiRispostaWeb(d).stato != 0; });
    }
    return v;
}

// 200 pages polling on kept-alive connections and 200 idle connections: one more page is served.
TEST_F(BotteghinoInProva, UnaPaginaInPiuDellaFolla) {
    const std::string domanda = richiestaWeb(web.porta, "GET", "/api/settori", "", {}, false);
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
                if (leggiRispostaWeb(riceviFinche(s, [](const std::string &d) {
                        return leggiRispostaWeb(d).stato != 0;
                    })).stato == 200)
                    servite++;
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
    const std::string inizio =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web.porta) + "\r\nX-Lento: ";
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
    const std::string inizio = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web.porta) + "\r\n";
    inviaCompleto(testa, inizio.data(), inizio.size());
    const std::string prenotazione =
        richiestaWeb(web.porta, "POST", "/api/prenotazioni", "{\"settore\": 6, \"posti\": 4}",
                     {"Content-Type: application/json"});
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

// The events of a stream, read off a raw socket: its chunked body, then each "data: " line.
struct FlussoEventi {
    int s = -1;
    std::string grezzo;  // bytes received, header included
    size_t letti = 0;    // events already taken by prossimo()

    bool apri(int porta) {
        s = connetti(porta);
        const std::string t =
            richiestaWeb(porta, "GET", "/api/eventi", "", {"Accept: text/event-stream"}, false);
        return s >= 0 && inviaCompleto(s, t.data(), t.size()) == 0;
    }
    // The body as far as it came, chunk headers taken out.
    std::string corpo() const {
        std::string c;
        size_t p = grezzo.find("\r\n\r\n");
        if (p == std::string::npos) return c;
        p += 4;
        for (;;) {
            const size_t riga = grezzo.find("\r\n", p);
            if (riga == std::string::npos) break;
            const size_t n = std::stoul(grezzo.substr(p, riga - p), nullptr, 16);
            if (n == 0 || grezzo.size() < riga + 2 + n) break;
            c += grezzo.substr(riga + 2, n);
            p = riga + 2 + n + 2;
        }
        return c;
    }
    std::vector<std::string> eventi() const {
        std::vector<std::string> v;
        const std::string c = corpo();
        for (size_t p = 0; (p = c.find("data: ", p)) != std::string::npos;) {
            const size_t fine = c.find("\n\n", p);
            if (fine == std::string::npos) break;
            v.push_back(c.substr(p + 6, fine - p - 6));
            p = fine;
        }
        return v;
    }
    // Waits for the next event (at most `secondi`); "" when none came.
    std::string prossimo(int secondi = 10) {
        grezzo += riceviFinche(
            s,
            [&](const std::string &d) {
                FlussoEventi prova{-1, grezzo + d, 0};
                return prova.eventi().size() > letti;
            },
            secondi);
        const std::vector<std::string> v = eventi();
        return v.size() > letti ? v[letti++] : "";
    }
    ~FlussoEventi() {
        if (s >= 0) close(s);
    }
};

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
    ASSERT_FALSE(primo.empty()) << a.grezzo;
    EXPECT_NE(a.grezzo.find("Content-Type: text/event-stream"), std::string::npos) << a.grezzo;
    EXPECT_NE(a.grezzo.find("Content-Security-Policy: "), std::string::npos);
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
    EXPECT_TRUE(attendiLiberi(&a, 6, 376)) << a.corpo();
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
    const std::string domanda = richiestaWeb(web.porta, "GET", "/api/settori");
    std::vector<int> connessioni = apriConnessioni(web.porta, 10, "");
    ASSERT_EQ(connessioni.size(), 10u);
    for (int s : connessioni) inviaCompleto(s, domanda.data(), domanda.size() - 1);
    std::this_thread::sleep_for(100ms);
    for (int s : connessioni) inviaCompleto(s, &domanda.back(), 1);
    for (int s : connessioni) {
        const RispostaWeb r = leggiRispostaWeb(
            riceviFinche(s, [](const std::string &d) { return leggiRispostaWeb(d).stato != 0; }));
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
        const json j = r.j();
        EXPECT_EQ(j["primoPosto"], 1);
        EXPECT_EQ(j["ultimoPosto"], 40);
        EXPECT_EQ(j["importo"], 40 * 55);
        for (int p = 1; p <= 40; p++) posti.insert({j["fila"].get<int>(), p});
    }
    EXPECT_EQ(posti.size(), 2000u);
    const RispostaWeb r = prenota("{\"settore\": 4, \"posti\": 1}");
    EXPECT_EQ(r.stato, 409);
    EXPECT_EQ(liberiIn(r, 4), 0);
    EXPECT_EQ(r.j()["messaggio"], "Tribuna Tevere è esaurita");
}

// The box office's own shared state (the pool, the kept listing, the shared refresh) from fifty
// threads at once through the engine-free router, so that a ThreadSanitizer run sees every access
// of this project's code: Tribuna Tevere sold out exactly, a row each, every listing whole.
TEST(Sportello, CinquantaThreadSuUnoSportello) {
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    Botteghino b;
    std::string errore;
    ASSERT_TRUE(preparaSportello(&b.sportello, "127.0.0.1", static_cast<uint16_t>(server.porta), &errore));
    b.portaWeb = 8080;
    std::atomic<int> cambi{0};
    b.sportello.alCambio = [&] { cambi++; };
    std::vector<std::thread> thread;
    std::vector<RispostaHttp> esiti(50);
    std::atomic<int> elenchiInteri{0};
    for (size_t i = 0; i < 50; i++) {
        thread.emplace_back([&, i] {
            esiti[i] = rispondiA(&b, {"POST", "/api/prenotazioni", "localhost:8080", "http://localhost:8080",
                                      "application/json", "{\"settore\": 4, \"posti\": 40}"});
            const RispostaHttp r = rispondiA(&b, {"GET", "/api/settori", "127.0.0.1:8080", "", "", ""});
            if (r.stato == 200 && json::parse(r.corpo)["settori"].size() == NUM_SETTORI) elenchiInteri++;
        });
    }
    for (auto &t : thread) t.join();
    std::set<int> file;
    for (const RispostaHttp &r : esiti) {
        ASSERT_EQ(r.stato, 201) << r.corpo;
        const json j = json::parse(r.corpo);
        EXPECT_EQ(j["primoPosto"], 1);
        EXPECT_EQ(j["ultimoPosto"], 40);
        file.insert(j["fila"].get<int>());
    }
    EXPECT_EQ(file.size(), 50u);
    EXPECT_EQ(elenchiInteri, 50);
    EXPECT_GT(cambi, 0);
    const std::vector<SettoreVisto> v = settoriVisti(&b.sportello, Orologio::now() + 2s, &errore);
    ASSERT_EQ(v.size(), static_cast<size_t>(NUM_SETTORI));
    EXPECT_EQ(v[3].postiLiberi, 0);
    chiudiSportello(&b.sportello);
}

}  // namespace
