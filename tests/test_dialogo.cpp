// The dialogue thread over a connected socket pair, in one process: every byte it sends, every
// line it logs, and how it ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <thread>

#include "provaLib/attesi.h"
#include "provaLib/cattura.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"
#include "provaLib/stadioDiProva.h"
#include "server/dialogo.h"
#include "stadio/gestioneStadio.h"

namespace {

class Dialogo : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            CatturaUscita costruzione;
            stadioNuovo();
        }
        cattura = std::make_unique<CatturaUscita>();
        int coppia[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, coppia), 0);
        noi = coppia[0];
        thread = std::thread(threadPrincipale, reinterpret_cast<void *>(static_cast<intptr_t>(coppia[1])));
    }
    void TearDown() override {
        if (noi >= 0) close(noi);
        if (thread.joinable()) thread.join();
        cattura.reset();
    }
    // Ends our side, waits for the thread to end, and returns what the dialogue logged.
    std::string chiudiELeggiLog() {
        close(noi);
        noi = -1;
        thread.join();
        return cattura->fine();
    }
    // The first listing must be waiting, whole and exact.
    void primoElenco() {
        const std::string e = riceviN(noi, DIM_ELENCO);
        ASSERT_EQ(e, conCorsaDi(e, elencoNuovo()));
    }
    // Nothing more is waiting on the socket, and it is still open.
    void nienteAltro() {
        char c;
        EXPECT_EQ(recv(noi, &c, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    int noi = -1;
    std::thread thread;
    std::unique_ptr<CatturaUscita> cattura;  // what the dialogue logs, from SetUp to the end
};

TEST_F(Dialogo, PrimoElencoEChiusuraSubito) {
    std::string elenco = riceviN(noi, DIM_ELENCO);
    ASSERT_EQ(elenco.size(), DIM_ELENCO);
    for (int i = 0; i < NUM_SETTORI; i++) {
        std::string slot = elenco.substr(static_cast<size_t>(i) * 256, 256);
        std::string riga = rigaAttesa(i, liberiNelSettore(i));
        EXPECT_EQ(slot.substr(0, riga.size()), riga);
        EXPECT_EQ(slot[riga.size()], '\0');
    }
    std::string scritto = chiudiELeggiLog();
    // Connection line, then closing line, with the same thread identity.
    int id = 0;
    ASSERT_EQ(sscanf(scritto.c_str(), "<SERVER-INFO> Connesso al client con thread numero %d\n", &id), 1);
    EXPECT_EQ(scritto, "<SERVER-INFO> Connesso al client con thread numero " + std::to_string(id) +
                           "\n<SERVER-INFO> Server " + std::to_string(getpid()) +
                           ": ho chiuso la socket di dialogo con il client " + std::to_string(id) + "\n");
}

TEST_F(Dialogo, OgniRispostaConLaSuaMisuraEPoiLElenco) {
    primoElenco();
    const struct {
        int32_t settore, numPosti;
        TipoRisposta tipo;
        const char *riga;  // the dialogue's own log line, without the client number
    } casi[] = {
        {10, 5, TipoRisposta::settoreInesistente,
         "<SERVER-WARN> Il client %d ha specificato un settore inesistente\n"},
        {-1, 5, TipoRisposta::settoreInesistente,
         "<SERVER-WARN> Il client %d ha specificato un settore inesistente\n"},
        {INT_MIN, 1, TipoRisposta::settoreInesistente,
         "<SERVER-WARN> Il client %d ha specificato un settore inesistente\n"},
        {INT_MAX, INT_MAX, TipoRisposta::settoreInesistente,
         "<SERVER-WARN> Il client %d ha specificato un settore inesistente\n"},
        {3, -1, TipoRisposta::troppiPosti, "<SERVER-WARN> Il client %d ha specificato troppi posti\n"},
        {3, INT_MIN, TipoRisposta::troppiPosti, "<SERVER-WARN> Il client %d ha specificato troppi posti\n"},
        {6, 401, TipoRisposta::troppiPosti, "<SERVER-WARN> Il client %d ha specificato troppi posti\n"},
        {9, INT_MAX, TipoRisposta::troppiPosti, "<SERVER-WARN> Il client %d ha specificato troppi posti\n"},
        {6, 21, TipoRisposta::nonDisponibili,
         "<SERVER-INFO> Nel settore Tribuna d'Onore non sono presenti 21 posti adiacenti come richiesti dal "
         "client "
         "%d\n"},
        {2, 200, TipoRisposta::nonDisponibili,
         "<SERVER-INFO> Nel settore Distinti Sud non sono presenti 200 posti adiacenti come richiesti dal "
         "client %d\n"},
    };
    for (const auto &c : casi) {
        Giro g = richiedi(noi, c.settore, c.numPosti);
        EXPECT_EQ(g.tipo, c.tipo) << c.settore << " " << c.numPosti;
        EXPECT_EQ(g.risposta, rispostaAttesa(c.tipo)) << c.settore << " " << c.numPosti;
        EXPECT_EQ(g.elenco, conCorsaDi(g.elenco, elencoNuovo()));
    }
    nienteAltro();
    std::string scritto = chiudiELeggiLog();
    for (const auto &c : casi) {
        std::string riga = c.riga;
        EXPECT_NE(scritto.find(riga.substr(0, riga.find("%d"))), std::string::npos) << riga;
    }
    EXPECT_EQ(conta(scritto, "<SERVER-WARN>"), 8);
    EXPECT_EQ(conta(scritto, "non sono presenti"), 2);
    EXPECT_EQ(verificaStadio(), "");
}

TEST_F(Dialogo, PrenotazioneEElencoAggiornato) {
    primoElenco();
    Giro g = richiedi(noi, 6, 20);
    ASSERT_EQ(g.tipo, TipoRisposta::prenotati);
    EXPECT_EQ(g.risposta, rispostaPrenotata(20, "Tribuna d'Onore", 1, 1, 200));
    EXPECT_EQ(liberiNellElenco(g.elenco, 5), 380);
    EXPECT_EQ(g.elenco.substr(5 * 256, 256).substr(0, rigaAttesa(5, 380).size()), rigaAttesa(5, 380));
    std::string scritto = chiudiELeggiLog();
    // Stadium lines come before the dialogue's own line for the same request.
    size_t aggiornamento = scritto.find("<SERVER-UPDATE> Posti disponibili nel settore 5: 380\n");
    size_t prenotato = scritto.find(" ha prenotato 20 posti nel settore Tribuna d'Onore.\n");
    ASSERT_NE(aggiornamento, std::string::npos);
    ASSERT_NE(prenotato, std::string::npos);
    EXPECT_LT(aggiornamento, prenotato);
}

TEST_F(Dialogo, SettoreEsaurito) {
    primoElenco();
    for (int j = 1; j <= 20; j++) {
        Giro g = richiedi(noi, 6, 20);
        ASSERT_EQ(g.tipo, TipoRisposta::prenotati) << j;
        EXPECT_EQ(liberiNellElenco(g.elenco, 5), 400 - 20 * j);
        // Each block of 20 fills the next row, seats 1 to 20, at 200 a seat.
        EXPECT_EQ(g.risposta, rispostaPrenotata(20, "Tribuna d'Onore", j, 1, 200)) << j;
    }
    EXPECT_EQ(richiedi(noi, 6, 20).tipo, TipoRisposta::troppiPosti);
    Giro g = richiedi(noi, 6, 1);
    EXPECT_EQ(g.tipo, TipoRisposta::troppiPosti);
    EXPECT_EQ(g.risposta, rispostaAttesa(TipoRisposta::troppiPosti));
    EXPECT_EQ(liberiNellElenco(g.elenco, 5), 0);
    EXPECT_EQ(verificaStadio(), "");
}

TEST_F(Dialogo, DueRichiesteInUnSoloInvio) {
    primoElenco();
    Prenotazione due[2] = {{1, 30}, {10, 1}};
    ASSERT_EQ(send(noi, due, sizeof due, 0), 16);
    Giro primo = leggiGiro(noi);
    Giro secondo = leggiGiro(noi);
    EXPECT_EQ(primo.tipo, TipoRisposta::prenotati);
    EXPECT_EQ(primo.risposta, rispostaPrenotata(30, "Curva Sud", 1, 1, 20));
    EXPECT_EQ(liberiNellElenco(primo.elenco, 0), 1020);
    EXPECT_EQ(secondo.tipo, TipoRisposta::settoreInesistente);
    EXPECT_EQ(liberiNellElenco(secondo.elenco, 0), 1020);
    nienteAltro();
}

// A zero field ends the dialogue without a reply, whatever the other field holds, before any
// range test.
class DialogoZeri : public Dialogo, public ::testing::WithParamInterface<std::pair<int32_t, int32_t>> {};

TEST_P(DialogoZeri, ChiudeSenzaRisposta) {
    primoElenco();
    inviaRichiesta(noi, GetParam().first, GetParam().second);
    EXPECT_TRUE(chiusoDalPeer(noi));
    std::string scritto = chiudiELeggiLog();
    EXPECT_EQ(conta(scritto, "ho chiuso la socket di dialogo"), 1);
    EXPECT_EQ(conta(scritto, "<SERVER-WARN>"), 0);
}

INSTANTIATE_TEST_SUITE_P(Casi, DialogoZeri,
                         ::testing::Values(std::pair{0, 5}, std::pair{5, 0}, std::pair{10, 0},
                                           std::pair{0, 0}, std::pair{-1, 0}, std::pair{0, INT_MIN},
                                           std::pair{INT_MAX, 0}));

TEST_F(Dialogo, RichiestaTroncataEChiusura) {
    primoElenco();
    Prenotazione r = {6, 20};
    ASSERT_EQ(send(noi, &r, 5, 0), 5);  // the sector and one byte of the count
    shutdown(noi, SHUT_WR);
    EXPECT_TRUE(chiusoDalPeer(noi));
    chiudiELeggiLog();
    EXPECT_EQ(liberiNelSettore(5), 400);  // nothing was booked from half a request
}

TEST_F(Dialogo, RichiestaInPezzi) {
    primoElenco();
    Prenotazione r = {6, 20};
    const char *p = reinterpret_cast<const char *>(&r);
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(send(noi, p + i, 1, 0), 1);
        std::this_thread::yield();
    }
    Giro g = leggiGiro(noi);
    EXPECT_EQ(g.tipo, TipoRisposta::prenotati);
    EXPECT_EQ(liberiNellElenco(g.elenco, 5), 380);
}

TEST_F(Dialogo, PeerChiusoPrimaDellaRisposta) {
    primoElenco();
    inviaRichiesta(noi, 6, 20);
    std::string scritto = chiudiELeggiLog();
    // The booking stands; the reply could not be sent and only this dialogue ended.
    EXPECT_EQ(liberiNelSettore(5), 380);
    EXPECT_EQ(verificaStadio(), "");
    EXPECT_TRUE(conta(scritto, "<SERVER-ERR> Errore nella write alla socket (2) ") == 1 ||
                conta(scritto, "ha prenotato 20 posti") == 1)
        << scritto;
    EXPECT_EQ(conta(scritto, "ho chiuso la socket di dialogo"), 1);
}

// The listing-send error line, byte for byte: its '[' and "dalla" are the system's own text.
TEST(DialogoRighe, InvioDellElencoFallito) {
    stadioNuovo();
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    close(fd[1]);
    CatturaUscita cattura;
    EXPECT_FALSE(info(fd[0]));
    EXPECT_EQ(cattura.fine(), "[<SERVER-ERR> Errore nella write dalla socket (-1) Broken pipe\n");
    close(fd[0]);
}

}  // namespace
