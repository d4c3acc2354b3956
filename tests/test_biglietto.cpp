// The box office's tickets: codes that verify only as issued, under the key and the run that made
// them; the key's file; the QR code; the event's date; and the whole path against a real server:
// a booking's code checked, a changed one refused, a restart of the server that voids the
// tickets made before it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "botteghino/api.h"
#include "botteghino/biglietto.h"
#include "provaLib/processi.h"
#include "tests/provaBotteghino.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string cartellaTemporanea() {
    char modello[] = "/tmp/chiaveXXXXXX";
    return mkdtemp(modello) ? modello : "";
}

constexpr char ALFABETO[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

ChiaveBiglietti chiave(unsigned char c) {
    ChiaveBiglietti k;
    k.fill(c);
    return k;
}

TEST(Biglietto, CodiciCheSiVerificanoSoloComeEmessi) {
    const ChiaveBiglietti k = chiave(7), altra = chiave(8);
    const uint64_t corsa = 0x0123456789abcdefu, prima = 42;
    const Biglietto casi[] = {
        {6, 1, 1, 4, 800, corsa},    {4, 50, 1, 40, 2200, corsa}, {1, 35, 30, 30, 20, corsa},
        {9, 1, 1, 1, 0, corsa},      {5, 17, 3, 35, 2970, prima}, {2, 30, 1, 30, 840, 0},
        {4, 63, 63, 63, 16383, ~0u},
    };
    const std::regex forma("[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){3}");
    for (const Biglietto &b : casi) {
        const std::string codice = codiceBiglietto(k, b);
        SCOPED_TRACE(codice);
        ASSERT_TRUE(std::regex_match(codice, forma));
        EXPECT_EQ(leggiBiglietto(k, codice, {b.corsa}), b);
        // Read aloud and typed again: any case, with or without the dashes.
        std::string senza, minuscolo = codice;
        for (char &c : minuscolo) c = static_cast<char>(tolower(c));
        for (char c : codice)
            if (c != '-') senza += c;
        EXPECT_EQ(leggiBiglietto(k, minuscolo, {b.corsa}), b);
        EXPECT_EQ(leggiBiglietto(k, senza, {b.corsa}), b);
        // Among several runs, it names the one it was made in.
        EXPECT_EQ(leggiBiglietto(k, codice, {b.corsa + 1, b.corsa, b.corsa + 2}), b);
        // Another run or another key: not this box office's ticket.
        EXPECT_EQ(leggiBiglietto(k, codice, {b.corsa + 1}), std::nullopt);
        EXPECT_EQ(leggiBiglietto(altra, codice, {b.corsa}), std::nullopt);
        EXPECT_EQ(leggiBiglietto(k, codice, {}), std::nullopt);
        // Any character changed into any other.
        for (size_t i = 0; i < codice.size(); i++) {
            if (codice[i] == '-') continue;
            for (const char *c = ALFABETO; *c; c++) {
                if (*c == codice[i]) continue;
                std::string cambiato = codice;
                cambiato[i] = *c;
                ASSERT_EQ(leggiBiglietto(k, cambiato, {b.corsa}), std::nullopt) << cambiato;
            }
        }
    }
    // Codes of two tickets that differ in one field differ.
    EXPECT_NE(codiceBiglietto(k, {6, 1, 1, 4, 800, corsa}), codiceBiglietto(k, {6, 1, 1, 4, 801, corsa}));
    EXPECT_NE(codiceBiglietto(k, {6, 1, 1, 4, 800, corsa}), codiceBiglietto(k, {6, 1, 1, 4, 800, corsa + 1}));
}

TEST(Biglietto, NonCodiciENumeriFuoriMisura) {
    const ChiaveBiglietti k = chiave(1);
    const std::string buono = codiceBiglietto(k, {3, 2, 5, 9, 140, 9});
    const std::string casi[] = {
        "",
        buono.substr(0, buono.size() - 1),
        buono + "0",
        "-" + buono.substr(0, buono.size() - 1),
        buono.substr(0, 4) + buono.substr(5) + "-",  // a dash out of place
        buono.substr(0, 4) + "--" + buono.substr(5, 13),
        "IIII-LLLL-OOOO-UUUU",  // letters left out of the alphabet
        std::string("7K2M-Q9XD-4RTB-HW3\0", 19),
        "../../etc/passwd",
    };
    for (const std::string &c : casi) EXPECT_EQ(leggiBiglietto(k, c, {9}), std::nullopt) << c;
    // A ticket whose numbers do not fit gets no code.
    const Biglietto fuori[] = {{0, 1, 1, 1, 1, 1},  {16, 1, 1, 1, 1, 1}, {1, 0, 1, 1, 1, 1}, {1, 64, 1, 1, 1, 1},
                               {1, 1, 0, 1, 1, 1},  {1, 1, 5, 4, 1, 1},  {1, 1, 1, 64, 1, 1}, {1, 1, 1, 1, -1, 1},
                               {1, 1, 1, 1, 16384, 1}};
    for (const Biglietto &b : fuori) EXPECT_EQ(codiceBiglietto(k, b), "") << b.settore << " " << b.fila;
}

TEST(Biglietto, ChiaveDaFile) {
    const std::string cartella = cartellaTemporanea();
    ASSERT_NE(cartella, "");
    const auto scrivi = [&](const std::string &nome, const std::string &contenuto) {
        const std::string p = cartella + "/" + nome;
        FILE *f = fopen(p.c_str(), "w");
        fwrite(contenuto.data(), 1, contenuto.size(), f);
        fclose(f);
        return p;
    };
    const std::string buona = scrivi("buona", std::string(32, 'a'));
    const std::string uguale = scrivi("uguale", std::string(32, 'a'));
    const std::string diversa = scrivi("diversa", std::string(31, 'a') + "b");
    struct Caso {
        std::string percorso;
        const char *errore;  // "" when it is a key
    } casi[] = {
        {buona, ""},
        {diversa, ""},
        {scrivi("grande", std::string(4096, 'x')), ""},
        {scrivi("corta", std::string(31, 'a')), "deve avere da 32 a 4096 byte"},
        {scrivi("vuota", ""), "deve avere da 32 a 4096 byte"},
        {scrivi("enorme", std::string(4097, 'x')), "deve avere da 32 a 4096 byte"},
        {cartella + "/assente", "non si apre: No such file or directory"},
        {cartella, "non si legge: Is a directory"},
    };
    for (const Caso &c : casi) {
        ChiaveBiglietti k{};
        std::string errore;
        EXPECT_EQ(chiaveDaFile(c.percorso.c_str(), &k, &errore), *c.errore == '\0') << c.percorso;
        if (*c.errore) {
            EXPECT_EQ(errore, "la chiave " + c.percorso + " " + c.errore);
        }
    }
    // The same contents make the same key, so that tickets outlive the box office's restart.
    ChiaveBiglietti a{}, b{}, d{}, casuale{};
    std::string errore;
    ASSERT_TRUE(chiaveDaFile(buona.c_str(), &a, &errore));
    ASSERT_TRUE(chiaveDaFile(uguale.c_str(), &b, &errore));
    ASSERT_TRUE(chiaveDaFile(diversa.c_str(), &d, &errore));
    ASSERT_TRUE(chiaveCasuale(&casuale, &errore));
    const Biglietto t{6, 1, 1, 4, 800, 5};
    EXPECT_EQ(codiceBiglietto(a, t), codiceBiglietto(b, t));
    EXPECT_NE(codiceBiglietto(a, t), codiceBiglietto(d, t));
    EXPECT_NE(codiceBiglietto(a, t), codiceBiglietto(casuale, t));
    EXPECT_NE(a, ChiaveBiglietti{});
    std::filesystem::remove_all(cartella);
}

// The QR code's layout: a square of modules 21 + 4k wide in its quiet zone, the three finder
// patterns in their corners.
TEST(Biglietto, QrInSvg) {
    const std::string svg = qrSvg("7K2M-Q9XD-4RTB-HW3N");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\""))) << svg;
    const int lato = std::stoi(m[1]);
    EXPECT_EQ(m[1], m[2]);
    const int moduli = lato - 8;
    EXPECT_GE(moduli, 21);
    EXPECT_EQ((moduli - 21) % 4, 0);
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << svg;
    // The finder patterns' top edges: seven dark modules from each corner, then a light one.
    const std::string destra = std::to_string(4 + moduli - 7);
    EXPECT_NE(svg.find("M4 4h7v1h-7z"), std::string::npos) << svg;
    EXPECT_NE(svg.find("M" + destra + " 4h7v1h-7z"), std::string::npos) << svg;
    EXPECT_NE(svg.find("M4 " + destra + "h7v1h-7z"), std::string::npos) << svg;
    // A longer text needs a larger symbol.
    const std::string grande = qrSvg(std::string(200, 'A'));
    ASSERT_TRUE(std::regex_search(grande, m, std::regex("viewBox=\"0 0 (\\d+)")));
    EXPECT_GT(std::stoi(m[1]), lato);
}

TEST(Evento, DataInParole) {
    const std::pair<const char *, const char *> casi[] = {
        {"2027-01-09 20:45", "sabato 9 gennaio 2027, ore 20:45"},
        {"2027-01-09T07:05", "sabato 9 gennaio 2027, ore 07:05"},
        {"2027-01-10", "domenica 10 gennaio 2027"},
        {"2024-02-29", "giovedì 29 febbraio 2024"},
        {"2026-12-31 00:00", "giovedì 31 dicembre 2026, ore 00:00"},
        {"2023-02-29", ""},
        {"2027-13-01", ""},
        {"2027-00-10", ""},
        {"2027-01-32", ""},
        {"2027-01-09 24:00", ""},
        {"2027-01-09 20:60", ""},
        {"2027-01-09 20:45:00", ""},
        {"2027-1-9", ""},
        {"+027-01-09", ""},
        {"2027/01/09", ""},
        {"domani", ""},
        {"", ""},
    };
    for (const auto &[data, parole] : casi) EXPECT_EQ(dataInParole(data), parole) << data;
    // A view that ends inside a date, with no NUL after it: nothing past its end is read (the
    // sanitizer build sees a read past the heap copy).
    for (size_t n : {4, 7, 12, 15}) {
        const std::unique_ptr<char[]> copia(new char[n]);
        memcpy(copia.get(), "2027-01-09 20:45", n);
        EXPECT_EQ(dataInParole(std::string_view(copia.get(), n)), "") << n;
    }
}

TEST(Evento, RigaDiComando) {
    struct Caso {
        std::vector<const char *> argv;
        const char *errore;  // "" when it is good
        Argomenti atteso;
    };
    const Caso casi[] = {
        {{"h", "5000"}, "", {"h", "5000", "8080", "", {}}},
        {{"h", "5000", "0"}, "", {"h", "5000", "0", "", {}}},
        {{"--evento", "Roma - Lazio", "h", "5000", "--data=2027-01-09 20:45", "9000", "--chiave", "k"},
         "",
         {"h", "5000", "9000", "k", {"Roma - Lazio", "2027-01-09 20:45", "sabato 9 gennaio 2027, ore 20:45"}}},
        {{"h"}, USO_BOTTEGHINO, {}},
        {{"h", "1", "2", "3"}, USO_BOTTEGHINO, {}},
        {{"h", "5000", "--data", "2027-02-30"}, "la data 2027-02-30 non è una data AAAA-MM-GG o AAAA-MM-GG HH:MM", {}},
        {{"h", "5000", "--evento"}, "manca il valore di --evento", {}},
        {{"h", "5000", "--evento="}, "il valore di --evento è vuoto", {}},
        {{"h", "5000", "--eventi", "x"}, "opzione sconosciuta --eventi", {}},
        {{"h", "5000", "--chiavex=1"}, "opzione sconosciuta --chiavex=1", {}},
    };
    for (const Caso &c : casi) {
        std::vector<const char *> argv = {"botteghino"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        Argomenti a;
        std::string errore;
        const bool ok = leggiArgomenti(static_cast<int>(argv.size()), argv.data(), &a, &errore);
        EXPECT_EQ(ok, *c.errore == '\0') << errore;
        EXPECT_EQ(errore, c.errore);
        if (!ok) continue;
        EXPECT_EQ(a.host, c.atteso.host);
        EXPECT_EQ(a.porta, c.atteso.porta);
        EXPECT_EQ(a.portaWeb, c.atteso.portaWeb);
        EXPECT_EQ(a.chiave, c.atteso.chiave);
        EXPECT_EQ(a.evento.nome, c.atteso.evento.nome);
        EXPECT_EQ(a.evento.data, c.atteso.evento.data);
        EXPECT_EQ(a.evento.quando, c.atteso.evento.quando);
    }
}

// ---- against a real server ----

class BigliettiDelServer : public testing::Test {
  protected:
    void SetUp() override {
        server.avvia();
        ASSERT_GT(server.porta, 0);
        std::string errore;
        ASSERT_TRUE(preparaSportello(&b.sportello, "127.0.0.1", static_cast<uint16_t>(server.porta), &errore))
            << errore;
        ASSERT_TRUE(chiaveCasuale(&b.chiave, &errore));
        b.evento = {"Roma - Lazio", "2027-01-09 20:45", "sabato 9 gennaio 2027, ore 20:45"};
    }
    void TearDown() override { chiudiSportello(&b.sportello); }
    RispostaHttp chiedi(const std::string &metodo, const std::string &percorso, const std::string &corpo = "") {
        return rispondiA(&b, {metodo, percorso, "127.0.0.1:0", "", "application/json", corpo});
    }
    json prenota(int settore, int posti, int stato = 201) {
        const RispostaHttp r = chiedi(
            "POST", "/api/prenotazioni", "{\"settore\": " + std::to_string(settore) + ", \"posti\": " + std::to_string(posti) + "}");
        EXPECT_EQ(r.stato, stato) << r.corpo;
        return json::parse(r.corpo, nullptr, false);
    }
    // The answer for a ticket, checked against a fresh listing.
    RispostaHttp verifica(const std::string &codice) {
        std::this_thread::sleep_for(ETA_MASSIMA_ELENCO + 20ms);
        return chiedi("GET", "/api/biglietti/" + codice);
    }
    ServerInProva server;
    Botteghino b;
};

TEST_F(BigliettiDelServer, CodiceVerificatoCambiatoERipartenza) {
    b.sportello.limite = 5s;
    const json j = prenota(6, 4);
    const std::string codice = j["codice"];
    EXPECT_EQ(j["fila"], 1);
    EXPECT_EQ(j["evento"]["quando"], "sabato 9 gennaio 2027, ore 20:45");
    EXPECT_TRUE(j["qr"].get<std::string>().starts_with("<svg")) << j["qr"];
    const std::string corsa = j["corsa"];
    EXPECT_EQ(corsa.size(), 16u);
    EXPECT_EQ(json::parse(chiedi("GET", "/api/settori").corpo)["corsa"], corsa);

    RispostaHttp r = verifica(codice);
    ASSERT_EQ(r.stato, 200) << r.corpo;
    json v = json::parse(r.corpo);
    EXPECT_EQ(v["valido"], true);
    EXPECT_EQ(v["nome"], "Tribuna d'Onore");
    EXPECT_EQ(v["settore"], 6);
    EXPECT_EQ(v["fila"], 1);
    EXPECT_EQ(v["primoPosto"], 1);
    EXPECT_EQ(v["ultimoPosto"], 4);
    EXPECT_EQ(v["importo"], 800);
    EXPECT_EQ(v["corsa"], corsa);
    EXPECT_EQ(v["evento"]["nome"], "Roma - Lazio");
    std::string minuscolo = codice;
    for (char &c : minuscolo) c = static_cast<char>(tolower(c));
    EXPECT_EQ(chiedi("GET", "/api/biglietti/" + minuscolo).stato, 200);
    // One character changed, a code never issued, other methods.
    std::string cambiato = codice;
    cambiato[0] = ALFABETO[(strchr(ALFABETO, cambiato[0]) - ALFABETO + 1) % 32];
    for (const std::string &c : {cambiato, std::string("0000-0000-0000-0000"), std::string(""), std::string("x")}) {
        r = chiedi("GET", "/api/biglietti/" + c);
        EXPECT_EQ(r.stato, 404) << c << r.corpo;
        EXPECT_EQ(json::parse(r.corpo)["messaggio"], "Nessun biglietto ha questo codice: controlla di averlo scritto bene");
    }
    r = chiedi("POST", "/api/biglietti/" + codice);
    EXPECT_EQ(r.stato, 405);

    // The server restarts on the same port: its bookings are gone, and so are the tickets' seats.
    const int porta = server.porta;
    server.processo.ferma();
    ProcessoInProva nuovo;
    nuovo.avvia({programma("server"), std::to_string(porta)});
    ASSERT_TRUE(nuovo.attendi("pronto sulla porta"));
    r = verifica(codice);
    ASSERT_EQ(r.stato, 410) << r.corpo;
    v = json::parse(r.corpo);
    EXPECT_EQ(v["valido"], false);
    EXPECT_EQ(v["messaggio"], "Il server delle prenotazioni è ripartito: i biglietti emessi prima non valgono più");
    EXPECT_EQ(v["fila"], 1);
    EXPECT_EQ(v["corsa"], corsa);
    const json settori = json::parse(chiedi("GET", "/api/settori").corpo);
    EXPECT_NE(settori["corsa"], corsa);
    EXPECT_EQ(settori["ripartenze"], 1);
    // The same seats again, with a code of the new run; the old one stays void.
    const json di_nuovo = prenota(6, 4);
    EXPECT_EQ(di_nuovo["primoPosto"], 1);
    EXPECT_NE(di_nuovo["codice"], codice);
    EXPECT_EQ(verifica(di_nuovo["codice"]).stato, 200);
    EXPECT_EQ(chiedi("GET", "/api/biglietti/" + codice).stato, 410);
    EXPECT_EQ(chiedi("GET", "/api/biglietti/" + cambiato).stato, 404);
    nuovo.ferma();
}

// A refusal names what would work now: the widest block in one row, the sectors at the same price.
TEST_F(BigliettiDelServer, RifiutoConCioCheSiPuoFare) {
    b.sportello.limite = 5s;
    // Distinti Sud (30 rows of 30, 28 a seat): 25 seats of every row taken leave 150, 5 in a row.
    for (int i = 0; i < 30; i++) prenota(2, 25);
    json r = prenota(2, 6, 409);
    EXPECT_EQ(r["messaggio"],
              "In Distinti Sud nessuna fila ha ora 6 posti vicini liberi: al massimo 5. Allo stesso prezzo "
              "Distinti Ovest, Distinti Est e Distinti Nord hanno 6 posti vicini liberi");
    EXPECT_EQ(r["bloccoMassimo"], 5);
    EXPECT_EQ(r["stessoPrezzo"], json::array({3, 8, 9}));
    // Rows of 5 all but one: too few left, and fewer than that in any one row.
    for (int i = 0; i < 29; i++) prenota(2, 5);
    for (int i = 0; i < 3; i++) prenota(2, 1);
    r = prenota(2, 4, 409);
    EXPECT_EQ(r["messaggio"], "Restano solo 2 posti in Distinti Sud. Allo stesso prezzo Distinti Ovest, Distinti Est e "
                              "Distinti Nord hanno 4 posti vicini liberi");
    // Curva Sud (35 rows of 30, 20 a seat): one seat left in each row.
    for (int i = 0; i < 35; i++) prenota(1, 29);
    r = prenota(1, 3, 409);
    EXPECT_EQ(r["messaggio"], "In Curva Sud nessuna fila ha ora 3 posti vicini liberi: al massimo 1. Allo stesso "
                              "prezzo Curva Nord ha 3 posti vicini liberi");
    // Curva Nord the same, then 20 rows sold out: 15 seats left, no two side by side anywhere.
    for (int i = 0; i < 35 + 20; i++) prenota(7, i < 35 ? 29 : 1);
    r = prenota(7, 20, 409);
    EXPECT_EQ(r["messaggio"], "Restano solo 15 posti in Curva Nord, nessuno accanto a un altro");
    EXPECT_EQ(r["stessoPrezzo"], json::array());
    // Tribuna d'Onore (20 rows of 20): 18 rows sold, 3 seats left in row 19 and 2 in row 20.
    for (int i = 0; i < 18; i++) prenota(6, 20);
    EXPECT_EQ(prenota(6, 17)["fila"], 19);
    EXPECT_EQ(prenota(6, 18)["fila"], 20);
    r = prenota(6, 6, 409);
    EXPECT_EQ(r["messaggio"], "Restano solo 5 posti in Tribuna d'Onore, al massimo 3 vicini in una fila");
    EXPECT_EQ(r["bloccoMassimo"], 3);
    // Tribuna Tevere alone has its price: no other sector to offer.
    r = prenota(4, 41, 409);
    EXPECT_EQ(r["messaggio"], "In Tribuna Tevere le file hanno 40 posti: scegli al massimo 40 posti vicini");
    EXPECT_EQ(r["stessoPrezzo"], json::array());
}

// The real program: with the key's file, its tickets outlive it; with a key made at start, they
// do not; the event it is told of in the header's answer; a bad command line refused at once.
TEST(BotteghinoConChiave, IBigliettiSopravvivonoConLaChiaveDelFile) {
    const std::string cartella = cartellaTemporanea();
    ASSERT_NE(cartella, "");
    const std::string chiave = cartella + "/chiave";
    FILE *f = fopen(chiave.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("una chiave di prova di almeno trentadue byte", f);
    fclose(f);
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    const std::vector<std::string> opzioni = {"--chiave", chiave, "--evento", "Roma - Lazio", "--data=2027-01-09T20:45"};
    std::string codice;
    {
        BotteghinoAvviato web;
        web.avvia(server.porta, "127.0.0.1", opzioni);
        ASSERT_GT(web.porta, 0) << web.processo.log();
        const RispostaWeb r = prenotaWeb(web.porta, "{\"settore\": 5, \"posti\": 3}");
        ASSERT_EQ(r.stato, 201) << r.corpo;
        codice = jsonDi(r)["codice"];
        const json e = jsonDi(chiedi(web.porta, "GET", "/api/evento"));
        EXPECT_EQ(e["nome"], "Roma - Lazio");
        EXPECT_EQ(e["quando"], "sabato 9 gennaio 2027, ore 20:45");
        web.processo.ferma();
        EXPECT_EQ(web.processo.log().find("chiave di prova"), std::string::npos) << "the key is never printed";
    }
    {
        BotteghinoAvviato web;
        web.avvia(server.porta, "127.0.0.1", opzioni);
        ASSERT_GT(web.porta, 0) << web.processo.log();
        const RispostaWeb r = chiedi(web.porta, "GET", "/api/biglietti/" + codice);
        EXPECT_EQ(r.stato, 200) << r.corpo;
        EXPECT_EQ(jsonDi(r)["primoPosto"], 1);
        EXPECT_EQ(jsonDi(r)["nome"], "Tribuna Monte Mario");
    }
    {
        BotteghinoAvviato web;
        web.avvia(server.porta);
        ASSERT_GT(web.porta, 0) << web.processo.log();
        EXPECT_EQ(chiedi(web.porta, "GET", "/api/biglietti/" + codice).stato, 404) << "another key";
        EXPECT_EQ(jsonDi(chiedi(web.porta, "GET", "/api/evento"))["nome"], "");
    }
    const std::pair<std::vector<std::string>, std::string> sbagliate[] = {
        {{"--chiave", cartella + "/assente"},
         "botteghino: la chiave " + cartella + "/assente non si apre: No such file or directory\n"},
        {{"--data", "ieri"}, "botteghino: la data ieri non è una data AAAA-MM-GG o AAAA-MM-GG HH:MM\n"},
        {{"--posto", "1"}, "botteghino: opzione sconosciuta --posto\n"},
    };
    for (const auto &[argomenti, atteso] : sbagliate) {
        std::vector<std::string> argv = {programma("botteghino"), "127.0.0.1", std::to_string(server.porta), "0"};
        argv.insert(argv.end(), argomenti.begin(), argomenti.end());
        const EsitoProcesso e = esegui(argv, "", "", 30);
        EXPECT_EQ(e.stato, 1) << atteso;
        EXPECT_EQ(e.uscita, atteso);
    }
    std::filesystem::remove_all(cartella);
}

}  // namespace
