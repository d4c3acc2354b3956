// The server's log as an operator meets it: a reader that stops reading, a disk that fills, a stop
// by signal right after the replies. Service goes on in every case, and every line is accounted for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "provaLib/limiti.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"
#include "stadio/gestioneStadio.h"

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

// The server on port 0 with its standard output on `uscita` and its standard error in the file
// `errori`; `prepara` runs in the child before exec.
pid_t avviaSu(int uscita, const std::string &errori, void (*prepara)() = nullptr) {
    Avvio avvio;
    avvio.argv = {programma("server"), "0"};
    avvio.uscita = Flusso::descrittore(uscita);
    avvio.errori = errori.empty() ? Flusso::comeUscita() : Flusso::file(errori);
    avvio.prepara = prepara;
    return avviaProgramma(avvio).pid;
}

// Reads the server's output byte by byte up to its ready line, and returns the port (0, reported,
// if the line does not come). *inizio gets what was read.
int leggiPorta(int fd, std::string *inizio = nullptr) {
    return leggiPortaPronta(fd, inizio);
}

std::string leggiFinoAllaFine(int fd) {
    std::string testo;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) testo.append(buf, static_cast<size_t>(n));
    return testo;
}

// Eight clients booking at once, each in a sector of its own (one seat a time, every other request
// for the nonexistent sector 10), until told to stop or until the server goes away. What each
// client saw answered is counted by reply.
constexpr int CLIENT = 8;
constexpr int32_t CODICI[CLIENT] = {1, 2, 3, 4, 5, 7, 8, 9};  // 900 seats or more each

struct CaricoDiPrenotazioni {
    std::atomic<bool> basta{false};
    std::atomic<long> risposte{0};
    std::atomic<int> connessi{0};
    long prenotati[CLIENT] = {};
    long altre[CLIENT] = {};
    std::vector<std::thread> thread;

    void avvia(int porta) {
        for (int c = 0; c < CLIENT; c++) {
            thread.emplace_back([this, porta, c] {
                int s = connetti(porta);
                if (s < 0) return;
                if (riceviN(s, DIM_ELENCO).size() == DIM_ELENCO) connessi++;
                for (long i = 0; !basta; i++) {
                    // The server may be stopped or killed under it: the end of the stream ends it.
                    Giro g = tentaGiro(s, i % 2 == 0 ? CODICI[c] : 10, 1);
                    if (!g.tipo) break;
                    (g.tipo == TipoRisposta::prenotati ? prenotati[c] : altre[c])++;
                    risposte++;
                }
                close(s);
            });
        }
    }
    // Until every client has its first listing and `almeno` replies came, at most 30 s.
    bool attendi(long almeno) {
        for (int i = 0; i < 30000 && (connessi < CLIENT || risposte < almeno); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return connessi == CLIENT && risposte >= almeno;
    }
    void ferma() {
        basta = true;
        for (auto &t : thread) t.join();
        thread.clear();
    }
    // The lines the server logged for what the clients saw answered, at least: two start lines,
    // three for each connection, two for a booking (the stadium's and the dialogue's), one for
    // any other reply. Up to two more per client for a request in flight.
    long righeAttese() const {
        long n = 2 + 3 * CLIENT;
        for (int c = 0; c < CLIENT; c++) n += 2 * prenotati[c] + altre[c];
        return n;
    }
};

// The server's log as read: its lines, the bookings of each client's sector, the lines that loss
// lines count, and any line that is not a whole log line. A last line that the end of the process
// cut is left out.
struct Lette {
    long righe = 0;
    long perse = 0;
    long avvisi = 0;
    long prenotazioni[CLIENT] = {};
    std::vector<std::string> malformate;
};

Lette leggiLog(const std::string &testo) {
    Lette l;
    std::istringstream in(testo.substr(0, testo.rfind('\n') + 1));
    std::string riga;
    while (std::getline(in, riga)) {
        long n = 0;
        if (sscanf(riga.c_str(), "<SERVER-WARN> registro: %ld righe perse", &n) == 1 &&
            riga == "<SERVER-WARN> registro: " + std::to_string(n) + " righe perse") {
            l.perse += n;
            l.avvisi++;
            continue;
        }
        l.righe++;
        if (!riga.starts_with("<SERVER-") || riga.find("<SERVER-", 1) != std::string::npos)
            l.malformate.push_back(riga);
        for (int c = 0; c < CLIENT; c++) {
            if (riga.ends_with(std::string(" ha prenotato 1 posti nel settore ") +
                               nomiSettori[CODICI[c] - 1] + "."))
                l.prenotazioni[c]++;
        }
    }
    return l;
}

// The lines the log's stop reports on standard error as not written, 0 when it reports none.
long nonScritte(const std::string &errori) {
    const std::string segno = "<SERVER-ERR> registro: ";
    const size_t p = errori.find(" righe non scritte");
    if (p == std::string::npos) return 0;
    const size_t inizio = errori.rfind(segno, p);
    return inizio == std::string::npos ? -1 : atol(errori.c_str() + inizio + segno.size());
}

// Every booking that a client saw answered has its line in the log.
void ogniPrenotazioneHaLaSuaRiga(const CaricoDiPrenotazioni &carico, const Lette &l,
                                 const std::string &dove) {
    for (int c = 0; c < CLIENT; c++)
        EXPECT_GE(l.prenotazioni[c], carico.prenotati[c]) << dove << ", sector " << CODICI[c];
}

TEST(RegistroDelServer, LettoreFermoNonFermaIlServizio) {
    int log[2];
    ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
    pid_t pid = avviaSu(log[1], "/dev/null");
    close(log[1]);
    // The start lines, up to the port; from then on nobody reads.
    const int porta = leggiPorta(log[0]);
    ASSERT_GT(porta, 0);

    // About 20 MB of log lines, more than twice what the buffers and the pipe hold.
    constexpr int connessioni = 4, richieste = 80000;
    std::vector<int> aperte;
    EXPECT_EQ(caricoInesistente(porta, connessioni, richieste, &aperte), connessioni * richieste);
    clientServito(porta);

    // The reader reads again. The server is stopped once every line is written or counted (or when
    // nothing comes for 60 s), so that how soon the log catches up (slow under a sanitizer on a
    // busy machine) is never raced against the stop's deadline.
    chiudiTutte(&aperte);
    // 4 lines per connection (5 with the client's), 1 per refused request, 2 for the booking.
    const long attese = 4 * (connessioni + 1) + connessioni * richieste + 2;
    std::string resto;
    Conteggio finora;
    size_t contato = 0;
    char buf[65536];
    pollfd p = {log[0], POLLIN, 0};
    while (finora.righe + finora.perse < attese && poll(&p, 1, 60000) == 1) {
        const ssize_t n = read(log[0], buf, sizeof buf);
        if (n <= 0) break;
        resto.append(buf, static_cast<size_t>(n));
        const size_t fine = resto.rfind('\n');
        if (fine == std::string::npos || fine < contato) continue;
        const Conteggio nuove = contaRighe(resto.substr(contato, fine + 1 - contato));
        finora.righe += nuove.righe;
        finora.perse += nuove.perse;
        contato = fine + 1;
    }
    kill(pid, SIGTERM);
    resto += leggiFinoAllaFine(log[0]);
    int grezzo = 0;
    waitpid(pid, &grezzo, 0);
    close(log[0]);
    EXPECT_TRUE(WIFSIGNALED(grezzo) && WTERMSIG(grezzo) == SIGTERM);

    Conteggio c = contaRighe(resto);
    EXPECT_GE(c.avvisi, 1) << "no loss warning";
    EXPECT_GT(c.perse, 0);
    EXPECT_EQ(c.righe + c.perse, attese) << "lines neither written nor counted as lost";
}

// A server on port 0 whose standard output is a file in a directory of its own, removed at the end;
// its collected output is standard error alone.
struct ServerConLogSuFile {
    char cartella[32] = "/tmp/logSuFileXXXXXX";
    std::string percorso;
    ServerInProva server;
    explicit ServerConLogSuFile(void (*prepara)()) {
        if (mkdtemp(cartella) == nullptr) return;
        percorso = std::string(cartella) + "/server.log";
        server.avviaConLog(percorso, prepara);
    }
    ~ServerConLogSuFile() {
        server.processo.ferma();
        unlink(percorso.c_str());
        rmdir(cartella);
    }
};

// In the server's child: files of at most 256 KiB, its log among them.
void fileLimitati() {
    rlimit limite = {256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_FSIZE, &limite);
}

TEST(RegistroDelServer, LogPienoIlServizioContinuaEDiceIlPerche) {
    ServerConLogSuFile log(fileLimitati);
    ServerInProva &server = log.server;
    const std::string &percorso = log.percorso;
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
}

// In the server's child: a file-size limit of 256 KiB for its log, the hard limit left as it is,
// so that the test can raise the soft one again from outside (prlimit) and lower it once more.
void primoDiscoPieno() {
    rlimit limite;
    getrlimit(RLIMIT_FSIZE, &limite);
    limite.rlim_cur = 256 * 1024;
    setrlimit(RLIMIT_FSIZE, &limite);
}

void limitaFile(pid_t pid, rlim_t massimo) {
    rlimit limite;
    ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, nullptr, &limite), 0);
    limite.rlim_cur = massimo;
    ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &limite, nullptr), 0) << strerror(errno);
}

// The whole lines that the loads below make the server write.
bool rigaIntera(const std::string &riga) {
    static const std::regex intere(
        "<SERVER-INFO> (Stadio Inizializzato|server [0-9]+: pronto sulla porta [0-9]+|numero socket [0-9]+|"
        "server [0-9]+: accettata una nuova connessione|Connesso al client con thread numero -?[0-9]+)|"
        "<SERVER-WARN> Il client -?[0-9]+ ha specificato un settore inesistente");
    return std::regex_match(riga, intere);
}

// The disk fills, is freed, fills again and is freed again: the service goes on throughout,
// standard error reports each episode with the system's reason, a loss line follows each one, a
// line the failure cut is ended right there (never joined to the next), and the lines written and
// those counted lost together are every line the server logged.
TEST(RegistroDelServer, DiscoPienoDueVolte) {
    rlimit rigido;
    getrlimit(RLIMIT_FSIZE, &rigido);
    if (rigido.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "a hard file-size limit is already set";
    ServerConLogSuFile log(primoDiscoPieno);
    ServerInProva &server = log.server;
    const std::string &percorso = log.percorso;
    const int porta = server.porta;
    ASSERT_GT(porta, 0);
    const std::string errore = "<SERVER-ERR> registro: errore File too large nella scrittura del log";

    long attese = 2;  // the start lines
    std::vector<int> aperte;
    auto carico = [&](int richieste) {
        std::vector<int> queste;
        EXPECT_EQ(caricoInesistente(porta, 4, richieste, &queste), 4L * richieste) << "service stopped";
        attese += 4 * 3 + 4L * richieste;
        aperte.insert(aperte.end(), queste.begin(), queste.end());
    };
    for (int episodio = 1; episodio <= 2; episodio++) {
        carico(5000);  // some 1.3 MB of lines
        ASSERT_TRUE(server.processo.attendi(errore, episodio, 30)) << server.processo.log();
        limitaFile(server.processo.pid, RLIM_INFINITY);
        carico(100);
        attendiNelFile(percorso, " righe perse", episodio, 30);
        struct stat st;
        ASSERT_EQ(stat(percorso.c_str(), &st), 0);
        limitaFile(server.processo.pid, static_cast<rlim_t>(st.st_size) + 128 * 1024);
    }
    limitaFile(server.processo.pid, RLIM_INFINITY);
    EXPECT_EQ(server.processo.ferma(SIGTERM), 128 + SIGTERM);
    chiudiTutte(&aperte);
    EXPECT_EQ(conta(server.processo.log(), "<SERVER-ERR> registro:"), 2) << server.processo.log();

    std::istringstream in(leggiFile(percorso));
    std::vector<std::string> righe;
    for (std::string r; std::getline(in, r);) righe.push_back(r);
    long intere = 0, perse = 0, avvisi = 0;
    for (size_t i = 0; i < righe.size(); i++) {
        long n = 0;
        if (sscanf(righe[i].c_str(), "<SERVER-WARN> registro: %ld righe perse", &n) == 1) {
            ASSERT_EQ(righe[i], "<SERVER-WARN> registro: " + std::to_string(n) + " righe perse");
            perse += n;
            avvisi++;
        } else if (rigaIntera(righe[i])) {
            intere++;
        } else {
            // Cut by the failure: ended there, the loss line right after it, nothing joined to it.
            ASSERT_TRUE(i + 1 < righe.size() && righe[i + 1].starts_with("<SERVER-WARN> registro: "))
                << "line " << i << ": " << righe[i];
            ASSERT_EQ(righe[i].find("<SERVER-", 1), std::string::npos) << "joined: " << righe[i];
        }
    }
    EXPECT_EQ(avvisi, 2);
    // A cut line that happens to look whole (cut inside its last number) is counted twice.
    EXPECT_GE(intere + perse, attese);
    EXPECT_LE(intere + perse, attese + 2);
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
        const int stato = server.processo.attendiFine(30);  // it ends by itself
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

// Killed at a random moment under load, with its log on a file or on a pipe read at once, the
// server has written the line of every booking whose reply a client received: each line is handed
// to the kernel before its reply is sent, so no death of the process can take it.
class UccisoSottoCarico : public testing::TestWithParam<bool> {};

TEST_P(UccisoSottoCarico, OgniPrenotazioneRispostaHaLaSuaRiga) {
    const bool suFile = GetParam();
    std::mt19937 caso(std::random_device{}());
    char nome[] = "/tmp/uccisoXXXXXX";
    close(mkstemp(nome));
    for (int giro = 0; giro < 50; giro++) {
        int tubo[2];
        ASSERT_EQ(pipe2(tubo, O_CLOEXEC), 0);
        const int file = open(nome, O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(file, 0);
        const pid_t pid = avviaSu(suFile ? file : tubo[1], "/dev/null");
        close(tubo[1]);
        close(file);
        std::string testo;
        int porta = 0;
        if (suFile) {
            for (int i = 0; i < 30000 && porta == 0;
                 i++, std::this_thread::sleep_for(std::chrono::milliseconds(1)))
                porta = portaPronta(leggiFile(nome));
        } else {
            porta = leggiPorta(tubo[0], &testo);
        }
        ASSERT_GT(porta, 0) << "run " << giro;
        std::thread lettore([&] {
            if (!suFile) testo += leggiFinoAllaFine(tubo[0]);
        });
        CaricoDiPrenotazioni carico;
        carico.avvia(porta);
        EXPECT_TRUE(carico.attendi(1));
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<>(0, 20000)(caso)));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        carico.ferma();
        lettore.join();
        close(tubo[0]);
        if (suFile) testo = leggiFile(nome);
        const Lette l = leggiLog(testo);
        ogniPrenotazioneHaLaSuaRiga(carico, l, "run " + std::to_string(giro));
        ASSERT_TRUE(l.malformate.empty()) << l.malformate[0].substr(0, 200);
        if (HasFailure()) break;
    }
    unlink(nome);
}

INSTANTIATE_TEST_SUITE_P(Uscite, UccisoSottoCarico, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "file" : "pipe"; });

// Who reads the server's standard output while it is stopped under load.
enum class Lettore {
    veloce,       // a pipe, read as fast as it comes
    lento,        // a pipe read at about 1 MB/s
    fermo,        // a pipe nobody reads
    socket,       // a socket nobody reads (what a service manager's journal gives a service)
    socketLetto,  // a socket read as fast as it comes
};

// SIGTERM in the middle of eight clients' bookings: the server ends within 2.5 s with SIGTERM's
// status, whoever reads its log. With a reader that keeps up every answered booking's line is
// there; otherwise standard error says how many lines were not written, and the lines in the log,
// those counted lost and those not written together account for every line of what the clients
// saw answered.
constexpr const char *NOMI_LETTORI[] = {"veloce", "lento", "fermo", "socket", "socketLetto"};

class ArrestoSottoCarico : public testing::TestWithParam<Lettore> {};

TEST_P(ArrestoSottoCarico, FinisceInTempoEOgniRigaEContata) {
    const Lettore tipo = GetParam();
    int lati[2];
    const bool tiene = tipo == Lettore::veloce || tipo == Lettore::socketLetto;  // keeps up
    if (tipo == Lettore::socket || tipo == Lettore::socketLetto) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lati), 0);
    } else {
        ASSERT_EQ(pipe2(lati, O_CLOEXEC), 0);
    }
    char errori[] = "/tmp/arrestoXXXXXX";
    const int fdErrori = mkstemp(errori);
    ASSERT_GE(fdErrori, 0);
    close(fdErrori);
    const pid_t pid = avviaSu(lati[1], errori);
    close(lati[1]);
    std::string testo;
    const int porta = leggiPorta(lati[0], &testo);
    ASSERT_GT(porta, 0);
    std::thread lettore([&] {
        char buf[8192];
        if (tipo == Lettore::fermo || tipo == Lettore::socket) return;
        for (ssize_t n; (n = read(lati[0], buf, sizeof buf)) > 0;) {
            testo.append(buf, static_cast<size_t>(n));
            if (tipo == Lettore::lento) std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
    });
    CaricoDiPrenotazioni carico;
    carico.avvia(porta);
    ASSERT_TRUE(carico.attendi(30000));  // some 3 MB of lines: more than a pipe holds
    const auto inizio = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int grezzo = 0;
    waitpid(pid, &grezzo, 0);
    const auto durata = std::chrono::steady_clock::now() - inizio;
    carico.ferma();
    lettore.join();
    testo += leggiFinoAllaFine(lati[0]);  // what the kernel still held for a reader that stopped
    close(lati[0]);

    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(durata),
              limiteDiTempo(std::chrono::milliseconds(2500)));
    EXPECT_TRUE(WIFSIGNALED(grezzo) && WTERMSIG(grezzo) == SIGTERM) << grezzo;
    const Lette l = leggiLog(testo);
    EXPECT_TRUE(l.malformate.empty()) << l.malformate[0].substr(0, 200);
    const long mancanti = nonScritte(leggiFile(errori));
    ASSERT_GE(mancanti, 0) << leggiFile(errori);
    if (tiene) {
        // At most the lines of the requests in flight, logged after the stop's target and never
        // answered, are not written.
        EXPECT_LE(mancanti, 2 * CLIENT) << leggiFile(errori);
        EXPECT_EQ(l.perse, 0);
        ogniPrenotazioneHaLaSuaRiga(carico, l, NOMI_LETTORI[static_cast<int>(tipo)]);
    } else if (tipo != Lettore::lento) {
        EXPECT_GT(mancanti, 0) << "a stalled reader, and no line reported as not written";
    }
    const long contate = l.righe + l.perse + mancanti;
    EXPECT_GE(contate, carico.righeAttese()) << "lines neither written nor counted";
    EXPECT_LE(contate, carico.righeAttese() + 2 * CLIENT);
    unlink(errori);
}

INSTANTIATE_TEST_SUITE_P(Lettori, ArrestoSottoCarico,
                         testing::Values(Lettore::veloce, Lettore::lento, Lettore::fermo, Lettore::socket,
                                         Lettore::socketLetto),
                         [](const testing::TestParamInfo<Lettore> &i) {
                             return std::string(NOMI_LETTORI[static_cast<int>(i.param)]);
                         });

// Where the log goes while a stop meets a reader that cannot keep up.
enum class Lento {
    tuboConErrori,  // a pipe read at 64 KB/s, standard error on the same pipe (`2>&1 | tee`)
    terminale,      // a terminal read at 64 KB/s
    terminaleFermo,  // a terminal nobody reads until the signal
};
constexpr const char *NOMI_LENTI[] = {"tuboConErrori", "terminale", "terminaleFermo"};

// SIGTERM under load, with a reader far slower than the log: the server ends with SIGTERM's status,
// the last line written is whole, no line is torn or joined to another, and with standard error on
// the same pipe the count of lines not written stands on a line of its own and accounts, with the
// lines written and those counted lost, for every line of what the clients saw answered.
class ArrestoConLettoreLento : public testing::TestWithParam<Lento> {};

TEST_P(ArrestoConLettoreLento, UltimaRigaInteraEContoSuUnaRigaSua) {
    const Lento tipo = GetParam();
    int lati[2];  // the reader's end, and the server's
    if (tipo == Lento::tuboConErrori) {
        ASSERT_EQ(pipe2(lati, O_CLOEXEC), 0);
    } else {
        termios grezzo{};
        cfmakeraw(&grezzo);  // bytes as written: no "\r\n" for a newline
        ASSERT_EQ(openpty(&lati[0], &lati[1], nullptr, &grezzo, nullptr), 0);
        fcntl(lati[0], F_SETFD, FD_CLOEXEC);
        fcntl(lati[1], F_SETFD, FD_CLOEXEC);
    }
    char errori[] = "/tmp/lentoXXXXXX";
    close(mkstemp(errori));
    const pid_t pid = avviaSu(lati[1], tipo == Lento::tuboConErrori ? "" : errori);
    close(lati[1]);
    std::string testo;
    const int porta = leggiPorta(lati[0], &testo);
    ASSERT_GT(porta, 0);
    std::atomic<bool> segnalato{false}, finito{false};
    std::thread lettore([&] {
        char buf[8192];
        for (;;) {
            if (tipo == Lento::terminaleFermo && !segnalato) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const ssize_t n = read(lati[0], buf, sizeof buf);
            if (n <= 0) break;  // a terminal gives EIO once the server's side is gone
            testo.append(buf, static_cast<size_t>(n));
            if (!finito) std::this_thread::sleep_for(std::chrono::milliseconds(125));
        }
    });
    CaricoDiPrenotazioni carico;
    carico.avvia(porta);
    ASSERT_TRUE(carico.attendi(30000));  // some 3 MB of lines: 50 s of this reader's time
    kill(pid, SIGTERM);
    segnalato = true;
    int stato = 0;
    waitpid(pid, &stato, 0);
    finito = true;  // what the kernel still holds is read at once
    carico.ferma();
    lettore.join();
    close(lati[0]);

    EXPECT_TRUE(WIFSIGNALED(stato) && WTERMSIG(stato) == SIGTERM) << stato;
    ASSERT_FALSE(testo.empty());
    EXPECT_EQ(testo.back(), '\n') << "the last line is cut: " << testo.substr(testo.rfind('\n') + 1);
    const Lette l = leggiLog(testo);
    EXPECT_TRUE(l.malformate.empty()) << l.malformate[0].substr(0, 200);
    if (tipo == Lento::tuboConErrori) {
        const std::regex conto("(^|\n)<SERVER-ERR> registro: ([0-9]+) righe non scritte\n");
        std::smatch trovato;
        ASSERT_TRUE(std::regex_search(testo, trovato, conto)) << "no count on a line of its own";
        const long mancanti = std::stol(trovato[2]);
        EXPECT_GT(mancanti, 0);
        const long contate = l.righe - 1 + l.perse + mancanti;
        EXPECT_GE(contate, carico.righeAttese()) << "lines neither written nor counted";
        EXPECT_LE(contate, carico.righeAttese() + 2 * CLIENT);
    }
    unlink(errori);
}

INSTANTIATE_TEST_SUITE_P(Lettori, ArrestoConLettoreLento,
                         testing::Values(Lento::tuboConErrori, Lento::terminale, Lento::terminaleFermo),
                         [](const testing::TestParamInfo<Lento> &i) {
                             return std::string(NOMI_LENTI[static_cast<int>(i.param)]);
                         });

// With nobody reading its log, a server that has begun to stop books nothing more: a request that
// comes after the listener was shut gets no reply, its connection is closed, and the server ends
// with SIGTERM's status.
TEST(RegistroDelServer, DopoIlSegnaleNessunaPrenotazioneRisposta) {
    int tubo[2];
    ASSERT_EQ(pipe2(tubo, O_CLOEXEC), 0);
    const pid_t pid = avviaSu(tubo[1], "/dev/null");
    close(tubo[1]);
    const int porta = leggiPorta(tubo[0]);
    ASSERT_GT(porta, 0);
    std::vector<int> aperte;
    // Enough lines to fill the pipe: from here on they wait in the ring.
    ASSERT_EQ(caricoInesistente(porta, CLIENT, 4000, &aperte), 4000L * CLIENT);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // The listener is shut once the stop has begun: a server that goes on accepting is asked
    // anyway after a second, well within its stop's deadline.
    for (int i = 0; i < 1000; i++, std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        const int c = tentaConnessione(porta);
        if (c < 0) break;
        close(c);
    }
    for (int s : aperte) {
        const int32_t richiesta[2] = {1, 1};
        if (send(s, richiesta, sizeof richiesta, MSG_NOSIGNAL) != sizeof richiesta) continue;
        const Ricevuti r = riceviFinoA(s, 1, 30);
        EXPECT_EQ(r.dati.size(), 0u) << "a booking answered after the stop began";
        EXPECT_NE(r.fine, Ricevuti::Fine::scaduto) << "the connection was left open";
    }
    int stato = 0;
    waitpid(pid, &stato, 0);
    EXPECT_TRUE(WIFSIGNALED(stato) && WTERMSIG(stato) == SIGTERM) << stato;
    chiudiTutte(&aperte);
    close(tubo[0]);
}

// A signal the server inherited as ignored (nohup's SIGHUP, a background job's SIGINT) stays
// ignored; SIGTERM still stops it.
void ignoraSIGHUP() {
    signal(SIGHUP, SIG_IGN);
}
void ignoraSIGINT() {
    signal(SIGINT, SIG_IGN);
}

struct Ignorato {
    int segnale;
    void (*prepara)();
};

class SegnaleIgnorato : public testing::TestWithParam<Ignorato> {};

TEST_P(SegnaleIgnorato, ResistaEPoiSIGTERMLoFerma) {
    ServerInProva server;
    server.avvia(GetParam().prepara);
    ASSERT_GT(server.porta, 0);
    ASSERT_EQ(kill(server.processo.pid, GetParam().segnale), 0);
    clientServito(server.porta);
    EXPECT_EQ(waitpid(server.processo.pid, nullptr, WNOHANG), 0) << "the ignored signal ended it";
    EXPECT_EQ(server.processo.ferma(SIGTERM), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Segnali, SegnaleIgnorato,
                         testing::Values(Ignorato{SIGHUP, ignoraSIGHUP}, Ignorato{SIGINT, ignoraSIGINT}),
                         [](const testing::TestParamInfo<Ignorato> &i) {
                             return i.param.segnale == SIGHUP ? "nohup" : "sfondo";
                         });

}  // namespace
