// The box office's kept listing against a fake server that sends listings out of order: a new
// connection's first listing, older than a reply already seen, never raises a count while another
// connection is open; once every connection has failed (the server restarted) it is believed. Of
// a server that names its runs, a listing of a new run is believed at once, one of an earlier run never.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "botteghino/sportello.h"
#include "comune/protocollo.h"
#include "comune/rete.h"
#include "provaLib/attesi.h"
#include "provaLib/pari.h"

namespace {

using namespace std::chrono_literals;

// The first listing with sector 6 showing `posti` seats fewer in its first row.
std::string elencoConInMeno(int posti) {
    std::string e = elencoNuovo();
    std::vector<int> file = fileNuove(5);
    file[0] -= posti;
    e.replace(5 * DIM_SLOT, DIM_SLOT, slotAtteso(5, file));
    return e;
}

int accettaEntro(int ascolto, int secondi = 10) {
    pollfd p = {ascolto, POLLIN, 0};
    if (poll(&p, 1, secondi * 1000) != 1) return -1;
    return accept(ascolto, nullptr, nullptr);
}

// Reads one request on `c` and answers "too many seats" with `elenco`.
bool rispondi(int c, const std::string &elenco) {
    if (riceviN(c, DIM_RICHIESTA).size() != DIM_RICHIESTA) return false;
    const std::string r = rispostaAttesa(TipoRisposta::troppiPosti) + elenco;
    return inviaCompleto(c, r.data(), r.size()) == 0;
}

int liberiDelSei(Sportello *s) {
    uint64_t v = 0;
    const std::vector<SettoreVisto> settori = settoriConservati(s, &v);
    return settori.size() == NUM_SETTORI ? settori[5].postiLiberi : -1;
}

TEST(ElencoConservato, UnElencoVecchioNonAlzaIConti) {
    int porta = 0;
    const int ascolto = ascoltaSuLoopback(&porta);
    ASSERT_GE(ascolto, 0);
    const std::string nuovo = elencoNuovo(), dopo = elencoConInMeno(4);
    std::atomic<int> passo{0};  // the test's progress, for the fake to follow
    std::thread finto([&] {
        // A: the first listing, then a reply whose listing shows a booking made meanwhile.
        const int a = accettaEntro(ascolto);
        if (a < 0) return;
        inviaCompleto(a, nuovo.data(), nuovo.size());
        rispondi(a, dopo);
        // B: a listing the server wrote before that booking, delivered late.
        const int b = accettaEntro(ascolto);
        if (b >= 0) inviaCompleto(b, nuovo.data(), nuovo.size());
        while (passo < 1) std::this_thread::sleep_for(10ms);
        // The server restarts: every connection closes, the next one shows a fresh stadium.
        close(a);
        if (b >= 0) close(b);
        passo = 2;
        const int c = accettaEntro(ascolto);
        if (c < 0) return;
        inviaCompleto(c, nuovo.data(), nuovo.size());
        rispondi(c, nuovo);
        chiusoDalPeer(c, 10);
        close(c);
    });
    Sportello s;
    std::string errore;
    ASSERT_TRUE(preparaSportello(&s, "127.0.0.1", static_cast<uint16_t>(porta), &errore)) << errore;
    EXPECT_EQ(prenota(&s, 6, 500, Orologio::now() + 2s).esito, EsitoSportello::troppiPosti);
    EXPECT_EQ(liberiDelSei(&s), 396);
    // A refresh opens a second connection (the first one stays pooled) and reads the old listing.
    std::this_thread::sleep_for(ETA_MASSIMA_ELENCO + 50ms);
    const std::vector<SettoreVisto> v = settoriVisti(&s, Orologio::now() + 2s, &errore);
    ASSERT_EQ(v.size(), static_cast<size_t>(NUM_SETTORI)) << errore;
    EXPECT_EQ(v[5].postiLiberi, 396) << "an older listing raised the count";
    EXPECT_EQ(liberiDelSei(&s), 396);
    passo = 1;
    while (passo < 2) std::this_thread::sleep_for(10ms);
    // Both pooled connections are found closed; the new one's listing is the restarted server's.
    EXPECT_EQ(prenota(&s, 6, 500, Orologio::now() + 2s).esito, EsitoSportello::troppiPosti);
    EXPECT_EQ(liberiDelSei(&s), 400);
    chiudiSportello(&s);
    finto.join();
    close(ascolto);
}

// The listing with the run record of `corsa` after the first slot's row record.
std::string conCorsa(const std::string &elenco, uint64_t corsa) {
    std::string e = conCorsaDi(std::string(DIM_ELENCO, '\0'), elenco);
    memcpy(e.data() + e.find("CORS") + 4, &corsa, sizeof corsa);
    return e;
}

// A server that names its runs: a listing of another run is a restart for certain, taken whole
// while the earlier run's connection is still open; a reply of that earlier run that comes after
// is stale and moves nothing.
TEST(ElencoConservato, UnaCorsaNuovaSostituisceLElencoUnaVecchiaNo) {
    int porta = 0;
    const int ascolto = ascoltaSuLoopback(&porta);
    ASSERT_GE(ascolto, 0);
    constexpr uint64_t PRIMA = 0x1111, DOPO = 0x2222;
    const std::string ottoInMeno = elencoConInMeno(8);
    std::atomic<int> passo{0};
    std::thread finto([&] {
        // A, the first run: its listing, then a reply that shows a booking.
        const int a = accettaEntro(ascolto);
        if (a < 0) return;
        const std::string primo = conCorsa(elencoNuovo(), PRIMA);
        inviaCompleto(a, primo.data(), primo.size());
        rispondi(a, conCorsa(elencoConInMeno(4), PRIMA));
        // B, the run after a restart, while A is still open: its fresh stadium; then it goes.
        const int b = accettaEntro(ascolto);
        if (b < 0) return;
        const std::string nuovo = conCorsa(elencoNuovo(), DOPO);
        inviaCompleto(b, nuovo.data(), nuovo.size());
        while (passo < 1) std::this_thread::sleep_for(10ms);
        close(b);
        passo = 2;
        // A late reply of the first run, with more seats taken.
        rispondi(a, conCorsa(ottoInMeno, PRIMA));
        chiusoDalPeer(a, 10);
        close(a);
    });
    Sportello s;
    std::string errore;
    ASSERT_TRUE(preparaSportello(&s, "127.0.0.1", static_cast<uint16_t>(porta), &errore)) << errore;
    EXPECT_EQ(prenota(&s, 6, 500, Orologio::now() + 2s).esito, EsitoSportello::troppiPosti);
    EXPECT_EQ(liberiDelSei(&s), 396);
    EXPECT_EQ(corsaVista(&s).corsa, PRIMA);
    std::this_thread::sleep_for(ETA_MASSIMA_ELENCO + 50ms);
    const std::vector<SettoreVisto> v = settoriVisti(&s, Orologio::now() + 2s, &errore);
    ASSERT_EQ(v.size(), static_cast<size_t>(NUM_SETTORI)) << errore;
    EXPECT_EQ(v[5].postiLiberi, 400) << "the restarted server's listing was not taken whole";
    const CorsaVista c = corsaVista(&s);
    EXPECT_EQ(c.corsa, DOPO);
    EXPECT_EQ(c.precedenti, std::vector<uint64_t>{PRIMA});
    passo = 1;
    while (passo < 2) std::this_thread::sleep_for(10ms);
    // B is closed: the booking goes out on A, whose reply belongs to the first run.
    EXPECT_EQ(prenota(&s, 6, 500, Orologio::now() + 2s).esito, EsitoSportello::troppiPosti);
    EXPECT_EQ(liberiDelSei(&s), 400) << "a listing of an earlier run lowered the count";
    EXPECT_EQ(corsaVista(&s).corsa, DOPO);
    chiudiSportello(&s);
    finto.join();
    close(ascolto);
}

}  // namespace
