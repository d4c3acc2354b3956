// The log through its ring: many threads committing at once, every line whole, each thread's lines
// in order, nothing lost at exit, and a stalled reader that costs lines, counted, but never waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "provaLib/cattura.h"
#include "provaLib/limiti.h"
#include "provaLib/processi.h"
#include "registro/formato.h"
#include "registro/registro.h"

namespace {

constexpr int THREAD = 8;
constexpr int RIGHE = 20000;

// Standard output as the log meets it: a regular file, or a pipe that the test reads.
enum class Uscita { file, pipe };

// Everything the child wrote on `fd` until it closed it.
std::string leggiTutto(int fd) {
    std::string testo;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) testo.append(buf, static_cast<size_t>(n));
    return testo;
}

// Each thread's lines in order, whole, and none lost, with every thread committing its lines after
// most of them as a dialogue does before its reply, the rest committed by the thread's end, and the
// lines of a last burst that nobody commits written at exit.
class RegistroInOrdine : public testing::TestWithParam<Uscita> {};

TEST_P(RegistroInOrdine, RigheInteriInOrdineENessunaPersa) {
    char nome[] = "/tmp/registroXXXXXX";
    int file = mkstemp(nome);
    ASSERT_GE(file, 0);
    int tubo[2];
    ASSERT_EQ(pipe(tubo), 0);
    const int uscita = GetParam() == Uscita::file ? file : tubo[1];
    Avvio avvio;
    avvio.uscita = Flusso::descrittore(uscita);
    avvio.errori = Flusso::ereditato();
    avvio.corpo = [&] {
        close(tubo[0]);
        registra("prima del registro\n");
        avviaRegistro();
        std::vector<std::thread> thread;
        for (int t = 0; t < THREAD; t++) {
            thread.emplace_back([t] {
                for (int i = 0; i < RIGHE; i++) {
                    registra("thread %d riga %d %s\n", t, i, i % 7 ? "" : "con una coda un po' piu' lunga");
                    if (i % 3 != 2) consegnaRegistro();
                }
            });
        }
        for (auto &t : thread) t.join();
        for (int i = 0; i < 1000; i++) registra("coda %d\n", i);
        return 0;  // what is still pending is written at exit
    };
    const Figlio figlio = avviaProgramma(avvio);
    ASSERT_GT(figlio.pid, 0);
    close(tubo[1]);
    const std::string testo = GetParam() == Uscita::pipe ? leggiTutto(tubo[0]) : "";
    close(tubo[0]);
    ASSERT_EQ(attendiFiglio(figlio.pid, 120), 0);

    std::istringstream f(GetParam() == Uscita::pipe ? testo : leggiFile(nome));
    std::string riga;
    std::getline(f, riga);
    EXPECT_EQ(riga, "prima del registro");
    int prossima[THREAD] = {};
    int lette = 0, code = 0;
    while (std::getline(f, riga)) {
        if (riga.starts_with("coda ")) {
            ASSERT_EQ(riga, "coda " + std::to_string(code));
            code++;
            continue;
        }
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
    EXPECT_EQ(lette, THREAD * RIGHE);
    EXPECT_EQ(code, 1000);
    close(file);
    unlink(nome);
}

INSTANTIATE_TEST_SUITE_P(Uscite, RegistroInOrdine, testing::Values(Uscita::file, Uscita::pipe),
                         [](const testing::TestParamInfo<Uscita> &i) {
                             return i.param == Uscita::file ? "file" : "pipe";
                         });

// Replies under contention, as dialogues send them: THREAD threads, each with a socket, log a line,
// commit it and send their reply, then wait for the peer's next request; one in five times they
// answer two requests back to back. Every reply arrives, in its thread's order, and when it
// arrives its line is already in the pipe: read after the reply, the pipe holds it.
TEST(Registro, OgniRispostaDopoLeSueRighe) {
    constexpr int RISPOSTE = 3000;
    int log[2];
    ASSERT_EQ(pipe(log), 0);
    int coppie[THREAD][2];
    for (auto &c : coppie) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
    Avvio avvio;
    avvio.uscita = Flusso::descrittore(log[1]);
    avvio.errori = Flusso::ereditato();
    avvio.corpo = [&] {
        close(log[0]);
        for (auto &c : coppie) close(c[0]);
        avviaRegistro();
        std::vector<std::thread> thread;
        for (int t = 0; t < THREAD; t++) {
            thread.emplace_back([t, s = coppie[t][1]] {
                int risposta[2];
                int lette = 0;  // the peer's requests read
                for (int i = 0; i < RISPOSTE; i++) {
                    // Every reply answered but the last, or the last two.
                    for (char richiesta; lette < i - (i % 5 == 1 ? 1 : 0); lette++)
                        if (recv(s, &richiesta, 1, MSG_WAITALL) != 1) _exit(3);
                    risposta[0] = t;
                    risposta[1] = i;
                    registra("%d %d\n", t, i);
                    consegnaRegistro();
                    if (send(s, risposta, sizeof risposta, MSG_NOSIGNAL) != sizeof risposta) _exit(5);
                }
            });
        }
        for (auto &t : thread) t.join();
        return 0;
    };
    const Figlio figlio = avviaProgramma(avvio);
    ASSERT_GT(figlio.pid, 0);
    close(log[1]);
    for (auto &c : coppie) close(c[1]);
    fcntl(log[0], F_SETFL, O_NONBLOCK);

    std::set<std::string> visti;      // the lines read from the pipe so far
    std::string resto;                // a line begun
    std::vector<std::string> attese;  // replies received whose lines are still to be checked
    int ricevute[THREAD] = {};
    int totale = 0;
    while (totale < THREAD * RISPOSTE) {
        pollfd p[THREAD];
        // A thread done is left out: the child may end before the others' last replies are read.
        for (int t = 0; t < THREAD; t++) p[t] = {ricevute[t] < RISPOSTE ? coppie[t][0] : -1, POLLIN, 0};
        ASSERT_GT(poll(p, THREAD, static_cast<int>(limiteDiTempo(std::chrono::milliseconds(20000)).count())),
                  0)
            << "no reply for a long time: " << totale << " of " << THREAD * RISPOSTE;
        for (int t = 0; t < THREAD; t++) {
            if (p[t].revents == 0) continue;
            int risposta[2];
            const ssize_t n = recv(coppie[t][0], risposta, sizeof risposta, MSG_WAITALL);
            if (n != static_cast<ssize_t>(sizeof risposta)) {
                const int errore = errno;
                FAIL() << "thread " << t << ": recv gave " << n << " (" << strerror(errore)
                       << "), and the child ended with " << attendiFiglio(figlio.pid, 10);
            }
            ASSERT_EQ(risposta[0], t);
            ASSERT_EQ(risposta[1], ricevute[t]) << "thread " << t;
            ricevute[t]++;
            totale++;
            attese.push_back(std::to_string(t) + " " + std::to_string(risposta[1]) + "\n");
            if (ricevute[t] < RISPOSTE) {
                ASSERT_EQ(send(coppie[t][0], "r", 1, MSG_NOSIGNAL), 1);
            }
        }
        // The replies are in: their lines were written before they were sent.
        char buf[65536];
        for (ssize_t n; (n = read(log[0], buf, sizeof buf)) > 0;) resto.append(buf, static_cast<size_t>(n));
        for (size_t fine; (fine = resto.find('\n')) != std::string::npos; resto.erase(0, fine + 1))
            visti.insert(resto.substr(0, fine + 1));
        for (const std::string &a : attese) ASSERT_EQ(visti.count(a), 1u) << "reply before its line: " << a;
        attese.clear();
    }
    EXPECT_EQ(attendiFiglio(figlio.pid, 120), 0);
    close(log[0]);
    for (auto &c : coppie) close(c[0]);
}

// A reader that has stopped never stops the threads that log: lines beyond the buffer are dropped
// and counted, and once the reader reads again the warning accounts for every missing line. The
// child exits only once the reader has seen every line accounted for, so that how fast the drainer
// catches up (slow under a sanitizer on a busy machine) is never raced against the exit's deadline.
TEST(Registro, LettoreFermoRigheContateNessunoAspetta) {
    int log[2], fatto[2], vai[2];
    ASSERT_EQ(pipe(log), 0);
    ASSERT_EQ(pipe(fatto), 0);
    ASSERT_EQ(pipe(vai), 0);
    constexpr int righe = 400000;  // about 18 MB: more than the buffers and the pipe hold
    Avvio avvio;
    avvio.uscita = Flusso::descrittore(log[1]);
    avvio.errori = Flusso::ereditato();
    avvio.corpo = [&] {
        close(log[0]);
        close(fatto[0]);
        close(vai[1]);
        close(log[1]);
        avviaRegistro();
        std::vector<std::thread> thread;
        for (int t = 0; t < 4; t++) {
            thread.emplace_back([t] {
                for (int i = 0; i < righe / 4; i++) {
                    registra("thread %d riga %d ........................\n", t, i);
                    consegnaRegistro();  // returns at once: the reader is stalled
                }
            });
        }
        for (auto &t : thread) t.join();
        if (write(fatto[1], "x", 1) != 1) _exit(2);
        char c;
        while (read(vai[0], &c, 1) < 0 && errno == EINTR) {
        }
        return 0;
    };
    const Figlio figlio = avviaProgramma(avvio);
    ASSERT_GT(figlio.pid, 0);
    close(log[1]);
    close(fatto[1]);
    close(vai[0]);
    // The producers finish while nobody reads.
    pollfd p = {fatto[0], POLLIN, 0};
    const bool finiti = poll(&p, 1, 60000) == 1;
    EXPECT_TRUE(finiti) << "the threads that log waited for the reader";

    // The reader reads again, until every line is written or counted (or nothing comes for 60 s).
    std::string resto;
    long scritte = 0, perse = 0, avvisi = 0;
    int prossima[4] = {};
    bool ordinate = true;
    char buf[65536];
    pollfd l = {log[0], POLLIN, 0};
    while (finiti && scritte + perse < righe && poll(&l, 1, 60000) == 1) {
        const ssize_t n = read(log[0], buf, sizeof buf);
        if (n <= 0) break;
        resto.append(buf, static_cast<size_t>(n));
        size_t inizio = 0;
        for (size_t fine; (fine = resto.find('\n', inizio)) != std::string::npos; inizio = fine + 1) {
            const std::string riga = resto.substr(inizio, fine - inizio);
            long k = 0;
            if (sscanf(riga.c_str(), "<SERVER-WARN> registro: %ld righe perse", &k) == 1) {
                EXPECT_EQ(riga, "<SERVER-WARN> registro: " + std::to_string(k) + " righe perse");
                perse += k;
                avvisi++;
                continue;
            }
            int t = -1, i = -1;
            if (sscanf(riga.c_str(), "thread %d riga %d", &t, &i) != 2 || t < 0 || t >= 4 || i < prossima[t]) {
                ADD_FAILURE() << "a line torn, foreign or out of order: " << riga;
                ordinate = false;
                break;
            }
            prossima[t] = i + 1;
            scritte++;
        }
        resto.erase(0, inizio);
        if (!ordinate) break;
    }
    if (write(vai[1], "x", 1) != 1) ADD_FAILURE() << "the child is gone";
    close(vai[1]);
    const std::string dopo = leggiTutto(log[0]);
    EXPECT_EQ(attendiFiglio(figlio.pid, 120), 0);

    EXPECT_EQ(resto + dopo, "") << "written after every line was accounted for";
    EXPECT_GE(avvisi, 1);
    EXPECT_GT(perse, 0);
    EXPECT_EQ(scritte + perse, righe);
    close(log[0]);
    close(fatto[0]);
}

TEST(Registro, RigaTroppoLungaTroncataConIlSuoACapo) {
    CatturaUscita cattura;
    registra("%s\n", std::string(2000, 'x').c_str());
    registra("dopo\n");
    std::string scritto = cattura.fine();
    ASSERT_EQ(scritto.size(), DIM_RIGA + 5u);
    EXPECT_EQ(scritto.substr(0, DIM_RIGA - 1), std::string(DIM_RIGA - 1, 'x'));
    EXPECT_EQ(scritto.substr(DIM_RIGA - 1), "\ndopo\n");
}

// The conversions formatted without vsnprintf, and one that falls back to it, byte for byte.
TEST(Registro, FormatiComeStdio) {
    CatturaUscita cattura;
    registra("<A> %d %i %s%%.\n", -2147483647 - 1, 2147483647, "più");
    registra("<B> %s %d\n", "", 0);
    registra("<C> %5.2f %x %lu\n", 3.14159, 255u, 12ul);
    registra("%s\n", std::string(DIM_RIGA - 1, 'y').c_str());  // DIM_RIGA bytes with the newline: not cut
    std::string scritto = cattura.fine();
    EXPECT_EQ(scritto, "<A> -2147483648 2147483647 più%.\n<B>  0\n<C>  3.14 ff 12\n" +
                           std::string(DIM_RIGA - 1, 'y') + "\n");
}

size_t formatta(char *riga, size_t capienza, const char *formato, ...) {
    va_list argomenti;
    va_start(argomenti, formato);
    const size_t n = formattaRiga(riga, capienza, formato, argomenti);
    va_end(argomenti);
    return n;
}

// formattaRiga against vsnprintf at the edges of the capacity, on both of its paths (the simple
// conversions and the fallback): what fits is vsnprintf's text; what does not keeps its first
// `capienza` bytes, the last one a newline when the format ends with one.
TEST(Formato, ComeVsnprintfAiBordiDellaCapienza) {
    struct Caso {
        const char *formato;
        const char *testo;
    };
    const Caso casi[] = {
        {"%s\n", "abcdefgh"},   {"%s", "abcdefgh"},     {"<%5s>\n", "abcdefgh"},
        {"<%-5s>", "abcdefgh"}, {"%s%%\n", "abcdefgh"}, {"x%.3s\n", "abcdefgh"},
    };
    for (const Caso &c : casi) {
        char attesa[64];
        const int intero = snprintf(attesa, sizeof attesa, c.formato, c.testo);
        ASSERT_GT(intero, 0);
        const bool aCapo = std::string_view(c.formato).ends_with('\n');
        for (size_t capienza = 2; capienza <= static_cast<size_t>(intero) + 2; capienza++) {
            char riga[64];
            memset(riga, '#', sizeof riga);
            const size_t n = formatta(riga, capienza, c.formato, c.testo);
            std::string atteso(attesa, std::min<size_t>(static_cast<size_t>(intero), capienza));
            if (static_cast<size_t>(intero) > capienza && aCapo) atteso.back() = '\n';
            EXPECT_EQ(std::string(riga, n), atteso) << c.formato << " in " << capienza;
            EXPECT_EQ(riga[capienza], '#') << c.formato << " wrote past " << capienza;
        }
    }
    char riga[8];
    EXPECT_EQ(std::string(riga, formatta(riga, sizeof riga, "%d %i\n", -42, 7)), "-42 7\n");
    EXPECT_EQ(std::string(riga, formatta(riga, sizeof riga, "%s\n", nullptr)), "(null)\n");
}

}  // namespace
