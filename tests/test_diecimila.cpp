// Ten thousand connections at once, each doing round trips, against a server that logs to a file:
// every connection is served and not one log line is lost. And a stop at ten thousand connections
// with nobody reading the log ends the process with the signal's status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "provaLib/custode.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"

namespace {

constexpr int CONNESSIONI = 10000;
constexpr int GIRI = 3;

// Room for CONNESSIONI connections on both sides, for the test's life.
class DiecimilaConnessioni : public testing::Test {
  protected:
    void SetUp() override {
        getrlimit(RLIMIT_NOFILE, &limite);
        if (limite.rlim_max < CONNESSIONI + 100) GTEST_SKIP() << "hard descriptor limit " << limite.rlim_max;
        limite.rlim_cur = limite.rlim_max;
        tutti = std::make_unique<LimiteTemporaneo>(RLIMIT_NOFILE, limite);  // given back at the end
        ASSERT_TRUE(tutti->riuscito());
    }
    // CONNESSIONI connections in *connessioni, each with its first listing read.
    static void apriTutte(int porta, std::vector<int> *connessioni) {
        for (int i = 0; i < CONNESSIONI; i++) {
            int s = connetti(porta);
            ASSERT_GE(s, 0) << "connection " << i;
            connessioni->push_back(s);
            ASSERT_EQ(riceviN(s, DIM_ELENCO).size(), DIM_ELENCO) << "connection " << i;
        }
    }
    rlimit limite{};
    std::unique_ptr<LimiteTemporaneo> tutti;
};

TEST_F(DiecimilaConnessioni, TutteServiteNessunaRigaPersa) {
    char cartella[] = "/tmp/diecimilaXXXXXX";
    ASSERT_NE(mkdtemp(cartella), nullptr);
    const std::string percorso = std::string(cartella) + "/server.log";
    ServerInProva server;
    server.avviaConLog(percorso);
    const int porta = server.porta;
    ASSERT_GT(porta, 0);

    std::vector<int> connessioni;
    ASSERT_NO_FATAL_FAILURE(apriTutte(porta, &connessioni));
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

TEST_F(DiecimilaConnessioni, ArrestoConIlLettoreFermo) {
    int tubo[2];
    ASSERT_EQ(pipe2(tubo, O_CLOEXEC), 0);
    Avvio avvio;
    avvio.argv = {programma("server"), "0"};
    avvio.uscita = Flusso::descrittore(tubo[1]);
    avvio.errori = Flusso::nulla();
    const pid_t pid = avviaProgramma(avvio).pid;
    ASSERT_GT(pid, 0);
    close(tubo[1]);
    const int porta = leggiPortaPronta(tubo[0]);  // and nobody reads it again
    ASSERT_GT(porta, 0);
    std::vector<int> connessioni;
    ASSERT_NO_FATAL_FAILURE(apriTutte(porta, &connessioni));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int stato = 0;
    waitpid(pid, &stato, 0);
    EXPECT_TRUE(WIFSIGNALED(stato) && WTERMSIG(stato) == SIGTERM) << stato;
    for (int s : connessioni) close(s);
    close(tubo[0]);
}

}  // namespace
