// The server's log as an operator meets it: a reader that stops reading, a disk that fills, a stop
// by signal right after the replies. Service goes on in every case, and every line is accounted for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "provaLib/pari.h"
#include "provaLib/processi.h"

namespace {

const std::string INESISTENTE = "ha specificato un settore inesistente";

// `connessioni` threads, each on its own connection, each sending `richieste` requests for the
// nonexistent sector 10 (one log line each, and nothing booked). Returns the replies received
// whole; the connections are left open in *aperte.
long caricoInesistente(int porta, int connessioni, int richieste, std::vector<int> *aperte) {
    std::atomic<long> risposte{0};
    std::vector<std::thread> thread;
    aperte->assign(static_cast<size_t>(connessioni), -1);
    for (int c = 0; c < connessioni; c++) {
        thread.emplace_back([&, c] {
            int s = connetti(porta);
            (*aperte)[static_cast<size_t>(c)] = s;
            if (s < 0 || riceviN(s, DIM_ELENCO).size() != DIM_ELENCO) return;
            for (int i = 0; i < richieste; i++) {
                if (richiedi(s, 10, 1).tipo != TipoRisposta::settoreInesistente) return;
                risposte++;
            }
        });
    }
    for (auto &t : thread) t.join();
    return risposte;
}

void chiudiTutte(std::vector<int> *aperte) {
    for (int s : *aperte)
        if (s >= 0) close(s);
    aperte->clear();
}

// Lines of `testo` that are not loss warnings, and the lines those warnings count.
struct Conteggio {
    long righe = 0;
    long perse = 0;
    long avvisi = 0;
};

Conteggio contaRighe(const std::string &testo) {
    Conteggio c;
    std::istringstream in(testo);
    std::string riga;
    while (std::getline(in, riga)) {
        long n = 0;
        if (sscanf(riga.c_str(), "<SERVER-WARN> registro: %ld righe perse", &n) == 1) {
            c.perse += n;
            c.avvisi++;
        } else {
            c.righe++;
        }
    }
    return c;
}

// A client booking once by itself, within a bound, as proof that the service goes on.
void clientServito(int porta) {
    EsitoProcesso e = esegui({programma("client"), "127.0.0.1", std::to_string(porta), "1"}, "", "", 30);
    EXPECT_FALSE(e.scaduto) << "a new client was not served";
    EXPECT_EQ(e.stato, 0);
    EXPECT_NE(e.uscita.find("*** PRENOTATI"), std::string::npos) << e.uscita;
}

TEST(RegistroDelServer, LettoreFermoNonFermaIlServizio) {
    int log[2];
    ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
    const std::string server = programma("server");
    pid_t pid = fork();
    if (pid == 0) {
        int nulla = open("/dev/null", O_RDWR);
        dup2(nulla, 0);
        dup2(log[1], 1);
        dup2(nulla, 2);
        close_range(3, ~0U, 0);
        execl(server.c_str(), "server", "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(log[1]);
    // The two start lines, up to the port; from then on nobody reads.
    std::string inizio;
    const std::string pronto = ": pronto sulla porta ";
    while (inizio.find(pronto) == std::string::npos || inizio.back() != '\n') {
        char c;
        pollfd p = {log[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1);
        ASSERT_EQ(read(log[0], &c, 1), 1);
        inizio += c;
    }
    const int porta = atoi(inizio.c_str() + inizio.find(pronto) + pronto.size());

    // About 20 MB of log lines, more than twice what the buffers and the pipe hold.
    constexpr int connessioni = 4, richieste = 80000;
    std::vector<int> aperte;
    EXPECT_EQ(caricoInesistente(porta, connessioni, richieste, &aperte), connessioni * richieste);
    clientServito(porta);

    // The reader reads again; the server is stopped once the closing lines are in.
    std::string resto;
    std::thread lettore([&] {
        char buf[65536];
        for (ssize_t n; (n = read(log[0], buf, sizeof buf)) > 0;) resto.append(buf, static_cast<size_t>(n));
    });
    chiudiTutte(&aperte);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGTERM);
    int grezzo = 0;
    waitpid(pid, &grezzo, 0);
    lettore.join();
    close(log[0]);
    EXPECT_TRUE(WIFSIGNALED(grezzo) && WTERMSIG(grezzo) == SIGTERM);

    Conteggio c = contaRighe(resto);
    EXPECT_GE(c.avvisi, 1) << "no loss warning";
    EXPECT_GT(c.perse, 0);
    // 4 lines per connection (5 with the client's), 1 per refused request, 2 for the booking.
    const long attese = 4 * (connessioni + 1) + connessioni * richieste + 2;
    EXPECT_EQ(c.righe + c.perse, attese) << "lines neither written nor counted as lost";
}

// In the server's child: files of at most 256 KiB, its log among them.
void fileLimitati() {
    rlimit limite = {256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_FSIZE, &limite);
}

TEST(RegistroDelServer, LogPienoIlServizioContinuaEDiceIlPerche) {
    char cartella[] = "/tmp/logPienoXXXXXX";
    ASSERT_NE(mkdtemp(cartella), nullptr);
    const std::string percorso = std::string(cartella) + "/server.log";
    ServerInProva server;  // its pipe carries standard error alone
    server.avviaConLog(percorso, fileLimitati);
    const int porta = server.porta;
    ASSERT_GT(porta, 0);

    std::vector<int> aperte;
    EXPECT_EQ(caricoInesistente(porta, 4, 10000, &aperte), 40000);  // about 2.6 MB of lines
    clientServito(porta);
    chiudiTutte(&aperte);
    ASSERT_TRUE(server.processo.attendi(
        "<SERVER-ERR> registro: errore File too large nella scrittura del log", 1, 30))
        << server.processo.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.processo.ferma();
    EXPECT_EQ(conta(server.processo.log(), "<SERVER-ERR> registro:"), 1)
        << "reported once: " << server.processo.log();
    struct stat s;
    ASSERT_EQ(stat(percorso.c_str(), &s), 0);
    EXPECT_LE(s.st_size, 256 * 1024);
    unlink(percorso.c_str());
    rmdir(cartella);
}

// Stopped by a signal right after its last reply, the server has written the line of every request
// it answered, and its exit status is the signal's.
struct Arresto {
    int segnale;
    int giri;
    int richieste;  // per connection, 8 connections
};

class ArrestoDelServer : public testing::TestWithParam<Arresto> {};

TEST_P(ArrestoDelServer, NessunaRigaRispostaPersa) {
    const Arresto a = GetParam();
    for (int giro = 0; giro < a.giri; giro++) {
        ServerInProva server;
        server.avvia();
        ASSERT_GT(server.porta, 0);
        std::vector<int> aperte;
        ASSERT_EQ(caricoInesistente(server.porta, 8, a.richieste, &aperte), 8L * a.richieste);
        kill(server.processo.pid, a.segnale);
        server.processo.attendi("\x01", 1, 30);  // until its output ends
        const int stato = server.processo.ferma();
        chiudiTutte(&aperte);
        const std::string log = server.processo.log();
        ASSERT_EQ(conta(log, INESISTENTE), 8 * a.richieste) << "run " << giro;
        ASSERT_EQ(conta(log, "Connesso al client"), 8) << "run " << giro;
        ASSERT_EQ(stato, 128 + a.segnale) << "run " << giro;
    }
}

INSTANTIATE_TEST_SUITE_P(Segnali, ArrestoDelServer,
                         testing::Values(Arresto{SIGTERM, 30, 1500}, Arresto{SIGINT, 10, 1500},
                                         Arresto{SIGHUP, 10, 1500}),
                         [](const testing::TestParamInfo<Arresto> &i) {
                             const char *nome = i.param.segnale == SIGTERM  ? "TERM"
                                                : i.param.segnale == SIGINT ? "INT"
                                                                            : "HUP";
                             return std::string(nome) + "_" + std::to_string(i.param.giri) + "x" +
                                    std::to_string(i.param.richieste);
                         });

}  // namespace
