// drill run as a process: its whole output byte for byte, and its status.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "provaLib/processi.h"

TEST(Drill, StampaLaCorsaAttesa) {
    std::ifstream f(std::string(CARTELLA_ATTESI) + "/drill.txt", std::ios::binary);
    ASSERT_TRUE(f.good());
    std::stringstream attesa;
    attesa << f.rdbuf();

    EsitoProcesso esito = esegui({programma("drill")});
    EXPECT_EQ(esito.stato, 0);
    EXPECT_EQ(esito.errori, "");
    EXPECT_EQ(esito.uscita, attesa.str());
    EXPECT_EQ(conta(esito.uscita, "\n"), 67);
}
