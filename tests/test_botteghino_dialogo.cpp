// The box office's side of the dialogue, in process: the body reader, the listing reader, the
// reply classifier, a booking whose time is up, and the shared state from fifty threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "botteghino/api.h"
#include "botteghino/sportello.h"
#include "comune/messaggi.h"
#include "comune/protocollo.h"
#include "provaLib/attesi.h"
#include "provaLib/processi.h"
#include "stadio/gestioneStadio.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The body reader in process: strict JSON with its escapes decoded, UTF-8 checked, keys once,
// integers apart from floats, nesting as deep as the size limit allows.
TEST(LetturaRichiesta, CasiDiJson) {
    // 2000 bytes in all, so the nested body stays under the 4096-byte limit and tests depth alone.
    // The refused row with 1000 opening brackets and no closing ones is its counterpart.
    const std::string profondo = std::string(1000, '[') + std::string(1000, ']');
    const struct {
        // A std::string and not a char pointer, because three bodies hold NUL bytes and need an
        // explicit length. In the one of length 25 the text takes 23 bytes, and the count takes in
        // both the written NUL and the literal's own terminator.
        std::string corpo;
        int settore, posti;  // 0, 0: refused
        // The whole error text, empty when the body is accepted. The texts tell a wrong type from
        // a wrong range: 4.0 is "not an integer", while -0 and 18446744073709551616 (2^64, one
        // past the largest 64-bit value) are integers out of range.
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
        // The body is cut to 80 bytes in the failure message, since the oversized one would print
        // 4097 spaces.
        EXPECT_EQ(w.errore, c.errore) << c.corpo.substr(0, 80);
        EXPECT_EQ(w.settore, c.settore) << c.corpo.substr(0, 80);
        EXPECT_EQ(w.posti, c.posti) << c.corpo.substr(0, 80);
        // The two texts go together: a refusal fills both errore and messaggio, an accepted
        // request leaves both empty.
        EXPECT_EQ(w.messaggio.empty(), w.errore.empty()) << c.corpo.substr(0, 80);
    }
}

// ---- the listing reader and the reply classifier, in process ----

// A listing of a fresh stadium with the row record of sector index `i` made by `cambia`.
std::vector<char> elencoConRecord(size_t i, void (*cambia)(RecordFile *, std::vector<char> *slot)) {
    const std::string nuovo = elencoNuovo();
    std::vector<char> elenco(nuovo.begin(), nuovo.end());
    // Works on a copy of the slot, bytes i * DIM_SLOT up to (i + 1) * DIM_SLOT, so that `cambia`
    // can touch one slot without counting offsets in the listing.
    std::vector<char> slot(elenco.begin() + static_cast<long>(i * DIM_SLOT),
                           elenco.begin() + static_cast<long>((i + 1) * DIM_SLOT));
    // Zeroed first, so that the counts after the last row stay 0. The case "conteggio oltre le
    // file" breaks just that rule.
    RecordFile r = {};
    memcpy(r.etichetta, ETICHETTA_FILE, sizeof r.etichetta);
    r.numFile = static_cast<uint8_t>(tabellaSettori[i].numeroFile);
    // Different counts row by row, so that a shifted or repeated row would show. For index 5, with
    // 20 rows, they are 0 to 19 and add up to 190, not the 400 free seats in the slot's text: the
    // test can thus tell which of the two a value came from.
    for (size_t f = 0; f < r.numFile; f++) r.liberiPerFila[f] = static_cast<uint8_t>(f % 21);
    // The row record starts right after the NUL that ends the slot's text line, so the slot must
    // hold that NUL with room for a RecordFile behind it.
    const size_t nul = static_cast<size_t>(std::find(slot.begin(), slot.end(), '\0') - slot.begin());
    memcpy(slot.data() + nul + 1, &r, sizeof r);
    // `cambia` gets a pointer into the slot and not to `r`, so its edits land in the bytes copied
    // back below.
    cambia(reinterpret_cast<RecordFile *>(slot.data() + nul + 1), &slot);
    std::copy(slot.begin(), slot.end(), elenco.begin() + static_cast<long>(i * DIM_SLOT));
    return elenco;
}

// A bad row record costs a sector only its row counts: the sector stays in the result, with the
// free seats of its text line. Each refused case breaks one rule of an otherwise valid record.
TEST(LetturaElenco, RecordDelleFile) {
    const struct {
        const char *caso;
        // A plain function pointer, so the lambdas in the table must capture nothing.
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
        // The length is passed explicitly because the listing has NULs inside it; a view built
        // from the pointer alone would end at the first slot's text.
        const std::vector<SettoreVisto> v = settoriDellElenco(std::string_view(elenco.data(), elenco.size()));
        // An ASSERT, because the checks below index v[4] and v[5].
        ASSERT_EQ(v.size(), static_cast<size_t>(NUM_SETTORI)) << c.caso;
        EXPECT_EQ(v[5].postiLiberi, 400) << c.caso;
        if (c.valido) {
            ASSERT_EQ(v[5].liberiPerFila.size(), 20u) << c.caso;
            for (size_t f = 0; f < 20; f++)
                EXPECT_EQ(v[5].liberiPerFila[f], static_cast<int>(f % 21)) << c.caso;
        } else {
            // The record is dropped whole, not trimmed: one bad count in row 2 leaves no rows at
            // all.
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
             // Digits up to the end of the slot, with a NUL only in its last byte: the text is
             // terminated, but no newline closes the number.
             memset(s + strlen(s), '9', DIM_SLOT - strlen(s));
             s[DIM_SLOT - 1] = '\0';
         }},
        {"altro testo", [](char *s) { strcpy(s, "Hai specificato un settore inesistente\n"); }},
    };
    for (const auto &c : casi) {
        // First, middle and last slot. The last one matters most for the bounds, since the buffer
        // ends where it does.
        for (size_t i : {size_t{0}, size_t{5}, size_t{NUM_SETTORI - 1}}) {
            // A fresh allocation and not `nuovo` itself, because a std::string keeps a terminator
            // after its data and a read one byte too far would go unseen.
            auto elenco = std::make_unique<char[]>(DIM_ELENCO);
            memcpy(elenco.get(), nuovo.data(), DIM_ELENCO);
            c.rompi(elenco.get() + i * DIM_SLOT);
            const std::vector<SettoreVisto> v = settoriDellElenco(std::string_view(elenco.get(), DIM_ELENCO));
            EXPECT_EQ(v.size(), static_cast<size_t>(NUM_SETTORI - 1)) << c.caso << " slot " << i;
            // Sector codes start at 1, so slot i holds code i + 1: exactly the broken slot's
            // sector must be the missing one.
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
        // A reply must match to its exact length: one byte less, or a trailing NUL more, is no
        // reply.
        EXPECT_FALSE(tipoDellaRisposta(r.substr(0, r.size() - 1)));
        EXPECT_FALSE(tipoDellaRisposta(r + '\0'));
        std::string altra = r;
        // Flips the lowest bit of the sixth byte, as 'p' to 'q', so that the length stays right
        // and only the content is wrong.
        altra[5] ^= 1;
        EXPECT_FALSE(tipoDellaRisposta(altra));
    }
    EXPECT_FALSE(tipoDellaRisposta(""));
    EXPECT_FALSE(tipoDellaRisposta(std::string(DIM_RISPOSTA, 'x')));
}

// ---- the booking counter ----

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
    // The first booking took seats 1 to 4, so this one starts at 5. Had the late request reached
    // the server, it would start at 9.
    EXPECT_EQ(dopo.posti->primoPosto, 5);
    chiudiSportello(&s);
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
    // Nothing listens on this port, since rispondiA is called directly; it matches the port in the
    // Host and Origin values the threads pass.
    b.portaWeb = 8080;
    std::atomic<int> cambi{0};
    // Set before any thread starts. It holds a reference to `cambi`, an atomic because the calls
    // may come from several threads.
    b.sportello.alCambio = [&] { cambi++; };
    std::vector<std::thread> thread;
    // Sized before the threads start: each writes only its own element, so no lock is needed and
    // no reallocation moves the others.
    std::vector<RispostaHttp> esiti(50);
    std::atomic<int> elenchiInteri{0};
    for (size_t i = 0; i < 50; i++) {
        // `i` is captured by value, since the loop goes on changing it while the threads run.
        thread.emplace_back([&, i] {
            esiti[i] = rispondiA(&b, {"POST", "/api/prenotazioni", "localhost:8080", "http://localhost:8080",
                                      "application/json", "{\"settore\": 4, \"posti\": 40}"});
            const RispostaHttp r = rispondiA(&b, {"GET", "/api/settori", "127.0.0.1:8080", "", "", ""});
            if (r.stato == 200 && json::parse(r.corpo)["settori"].size() == NUM_SETTORI) elenchiInteri++;
        });
    }
    // All joined before `esiti` is read, and before an ASSERT can leave the function: destroying a
    // thread still joinable would end the program.
    for (auto &t : thread) t.join();
    std::set<int> file;
    for (const RispostaHttp &r : esiti) {
        ASSERT_EQ(r.stato, 201) << r.corpo;
        const json j = json::parse(r.corpo);
        EXPECT_EQ(j["primoPosto"], 1);
        EXPECT_EQ(j["ultimoPosto"], 40);
        file.insert(j["fila"].get<int>());
    }
    // Fifty bookings of seats 1 to 40 in fifty different rows; a row sold twice would make the set
    // smaller.
    EXPECT_EQ(file.size(), 50u);
    EXPECT_EQ(elenchiInteri, 50);
    EXPECT_GT(cambi, 0);
    const std::vector<SettoreVisto> v = settoriVisti(&b.sportello, Orologio::now() + 2s, &errore);
    ASSERT_EQ(v.size(), static_cast<size_t>(NUM_SETTORI));
    // Index 3 is sector 4: 50 bookings of 40 seats take all its 2000.
    EXPECT_EQ(v[3].postiLiberi, 0);
    chiudiSportello(&b.sportello);
}

}  // namespace
