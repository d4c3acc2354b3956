// The log through its writer thread: many threads at once, every line whole, each thread's lines
// in order, and nothing lost at exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "registro.h"

namespace {

constexpr int THREAD = 8;
constexpr int RIGHE = 20000;

TEST(Registro, RigheInteriInOrdineENessunaPersa) {
    char nome[] = "/tmp/registroXXXXXX";
    int fd = mkstemp(nome);
    ASSERT_GE(fd, 0);
    pid_t figlio = fork();
    if (figlio == 0) {
        dup2(fd, STDOUT_FILENO);
        registra("prima del registro\n");
        avviaScrittoreRegistro();
        std::vector<std::thread> thread;
        for (int t = 0; t < THREAD; t++) {
            thread.emplace_back([t] {
                for (int i = 0; i < RIGHE; i++)
                    registra("thread %d riga %d %s\n", t, i, i % 7 ? "" : "con una coda un po' piu' lunga");
            });
        }
        for (auto &t : thread) t.join();
        registra("ultima\n");
        exit(0);  // what is still pending is written at exit
    }
    int stato = 0;
    waitpid(figlio, &stato, 0);
    ASSERT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0);

    std::ifstream f(nome);
    std::string riga;
    std::getline(f, riga);
    EXPECT_EQ(riga, "prima del registro");
    int prossima[THREAD] = {};
    int lette = 0;
    std::string ultima;
    while (std::getline(f, riga)) {
        ultima = riga;
        if (riga == "ultima") break;
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(riga.c_str(), "thread %d riga %d", &t, &i), 2) << riga;
        ASSERT_TRUE(t >= 0 && t < THREAD) << riga;
        ASSERT_EQ(i, prossima[t]) << riga;
        std::string atteso = "thread " + std::to_string(t) + " riga " + std::to_string(i) + " " +
                             (i % 7 ? "" : "con una coda un po' piu' lunga");
        ASSERT_EQ(riga, atteso);
        prossima[t]++;
        lette++;
    }
    EXPECT_EQ(ultima, "ultima");
    EXPECT_EQ(lette, THREAD * RIGHE);
    EXPECT_FALSE(std::getline(f, riga));
    close(fd);
    unlink(nome);
}

TEST(Registro, RigaTroppoLungaTroncataConIlSuoACapo) {
    testing::internal::CaptureStdout();
    registra("%s\n", std::string(2000, 'x').c_str());
    registra("dopo\n");
    std::string scritto = testing::internal::GetCapturedStdout();
    ASSERT_EQ(scritto.size(), 511u + 5u);
    EXPECT_EQ(scritto.substr(0, 510), std::string(510, 'x'));
    EXPECT_EQ(scritto.substr(510), "\ndopo\n");
}

}  // namespace
