// The run identity a server carries in its listings: one identity for the whole run, whatever the
// connection or the bookings, another after a restart, and a reader that finds it only where it
// belongs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "comune/messaggi.h"
#include "provaLib/attesi.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"

namespace {

uint64_t corsaDi(const std::string &elenco) {
    return leggiCorsa(elenco.data(), elenco.size());
}

TEST(Corsa, UnaPerCorsaUnAltraDopoLaRipartenza) {
    std::set<uint64_t> corse;
    for (int giro = 0; giro < 2; giro++) {
        ServerInProva server;
        server.avvia();
        ASSERT_GT(server.porta, 0);
        int a = connetti(server.porta);
        int b = connetti(server.porta);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        const std::string primo = riceviN(a, DIM_ELENCO);
        const uint64_t corsa = corsaDi(primo);
        EXPECT_NE(corsa, 0u);
        EXPECT_EQ(corsaDi(riceviN(b, DIM_ELENCO)), corsa) << "another connection of the same run";
        // The listing after a booking is rebuilt (Curva Sud's line changes length): the record
        // follows the row record wherever it now ends.
        for (int i = 0; i < 30; i++) {
            Giro g = richiedi(a, 1, 20);
            ASSERT_EQ(g.tipo, TipoRisposta::prenotati);
            ASSERT_EQ(corsaDi(g.elenco), corsa) << "after booking " << i;
        }
        EXPECT_EQ(liberiNellElenco(richiedi(b, 1, 1).elenco, 0), 1050 - 30 * 20 - 1);
        close(a);
        close(b);
        corse.insert(corsa);
    }
    EXPECT_EQ(corse.size(), 2u) << "a restarted server names a new run";
}

// Where the reader looks: right after the first slot's row record, tag first.
TEST(Corsa, LetturaDelRecord) {
    const std::string buono = conCorsaDi(std::string(DIM_ELENCO, '\x5a'), elencoNuovo());
    const size_t record = rigaAttesa(0, 1050).size() + 1 + sizeof(RecordFile);
    uint64_t attesa;
    memcpy(&attesa, std::string(8, '\x5a').data(), sizeof attesa);
    struct Caso {
        const char *nome;
        std::string elenco;
        uint64_t corsa;
    };
    std::string altraEtichetta = buono;
    altraEtichetta[record] = 'X';
    std::string senzaFile = buono;
    senzaFile[rigaAttesa(0, 1050).size() + 1] = 'X';
    const Caso casi[] = {
        {"buono", buono, attesa},
        {"nessun record, come da un server di prima", elencoNuovo(), 0},
        {"altra etichetta", altraEtichetta, 0},
        {"senza il record delle file", senzaFile, 0},
        {"tagliato dentro il record", buono.substr(0, record + sizeof(RecordCorsa) - 1), 0},
        {"tagliato dopo il record", buono.substr(0, record + sizeof(RecordCorsa)), attesa},
        {"vuoto", "", 0},
    };
    for (const Caso &c : casi) EXPECT_EQ(corsaDi(c.elenco), c.corsa) << c.nome;
}

}  // namespace
