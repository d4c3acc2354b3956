// Ten thousand connections at once, each doing round trips, against a server that logs to a file:
// every connection is served and not one log line is lost.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "provaLib/custode.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"

namespace {

constexpr int CONNESSIONI = 10000;
constexpr int GIRI = 3;

TEST(DiecimilaConnessioni, TutteServiteNessunaRigaPersa) {
    rlimit limite;
    getrlimit(RLIMIT_NOFILE, &limite);
    if (limite.rlim_max < CONNESSIONI + 100) GTEST_SKIP() << "hard descriptor limit " << limite.rlim_max;
    limite.rlim_cur = limite.rlim_max;
    const LimiteTemporaneo tutti(RLIMIT_NOFILE, limite);  // given back when the test ends
    ASSERT_TRUE(tutti.riuscito());

    char cartella[] = "/tmp/diecimilaXXXXXX";
    ASSERT_NE(mkdtemp(cartella), nullptr);
    const std::string percorso = std::string(cartella) + "/server.log";
    ServerInProva server;
    server.avviaConLog(percorso);
    const int porta = server.porta;
    ASSERT_GT(porta, 0);

    std::vector<int> connessioni;
    for (int i = 0; i < CONNESSIONI; i++) {
        int s = connetti(porta);
        ASSERT_GE(s, 0) << "connection " << i;
        connessioni.push_back(s);
        ASSERT_EQ(riceviN(s, DIM_ELENCO).size(), DIM_ELENCO) << "connection " << i;
    }
    // All of them open at once; every one does its round trips, in turns, from four threads.
    std::vector<std::thread> thread;
    std::vector<int> serviti(4, 0);
    for (int k = 0; k < 4; k++) {
        thread.emplace_back([&, k] {
            for (int g = 0; g < GIRI; g++) {
                for (size_t i = static_cast<size_t>(k); i < connessioni.size(); i += 4) {
                    if (richiedi(connessioni[i], 10, 1).tipo == TipoRisposta::settoreInesistente)
                        serviti[static_cast<size_t>(k)]++;
                }
            }
        });
    }
    for (auto &th : thread) th.join();
    int totale = 0;
    for (int n : serviti) totale += n;
    EXPECT_EQ(totale, CONNESSIONI * GIRI);
    for (int s : connessioni) close(s);

    const std::string t = attendiNelFile(percorso, "ho chiuso la socket di dialogo", CONNESSIONI);
    server.processo.ferma();
    EXPECT_EQ(conta(t, "numero socket"), CONNESSIONI);
    EXPECT_EQ(conta(t, "accettata una nuova connessione"), CONNESSIONI);
    EXPECT_EQ(conta(t, "Connesso al client"), CONNESSIONI);
    EXPECT_EQ(conta(t, "ha specificato un settore inesistente"), CONNESSIONI * GIRI);
    EXPECT_EQ(conta(t, "ho chiuso la socket di dialogo"), CONNESSIONI);
    EXPECT_EQ(conta(t, "righe perse"), 0);
    unlink(percorso.c_str());
    rmdir(cartella);
}

}  // namespace
