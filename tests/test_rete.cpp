// The shared transfer helpers and the client-side message reader on their own, over socket pairs:
// short transfers across the two-buffer boundary, a signal that interrupts a blocked call, a peer
// that closes early, a send to a closed peer, and messages split and glued by the stream.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "comune/messaggi.h"
#include "comune/protocollo.h"
#include "comune/rete.h"
#include "provaLib/attesi.h"
#include "provaLib/custode.h"

namespace {

struct Coppia {
    int a = -1, b = -1;
    Coppia() {
        int fd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0) a = fd[0], b = fd[1];
    }
    ~Coppia() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

std::string byteDi(size_t n, char base) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(base + static_cast<char>(i % 23));
    return s;
}

// A reader that takes a few bytes at a time, so the sender meets a full buffer many times, once
// with the boundary between its two buffers inside a short send.
TEST(Rete, InsiemeConBufferPiccoloELettoreLento) {
    Coppia c;
    const int piccolo = 2048;
    setsockopt(c.a, SOL_SOCKET, SO_SNDBUF, &piccolo, sizeof piccolo);
    const std::string primo = byteDi(7001, 'a'), secondo = byteDi(DIM_ELENCO, 'A');
    std::string letto;
    std::thread lettore([&] {
        char buf[97];
        while (letto.size() < primo.size() + secondo.size()) {
            ssize_t r = read(c.b, buf, sizeof buf);
            if (r <= 0) break;
            letto.append(buf, static_cast<size_t>(r));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    size_t totale = 0;
    EXPECT_EQ(inviaInsieme(c.a, primo.data(), primo.size(), secondo.data(), secondo.size(), &totale), 0);
    lettore.join();
    EXPECT_EQ(letto, primo + secondo);
    EXPECT_EQ(totale, primo.size() + secondo.size());
}

// A reader that leaves after part of the first buffer: the send fails, and tells how far it got,
// at least as far as the reader read and short of the whole.
TEST(Rete, InsiemeDiceQuantoEUscitoPrimaDelGuasto) {
    Coppia c;
    const int piccolo = 2048;
    setsockopt(c.a, SOL_SOCKET, SO_SNDBUF, &piccolo, sizeof piccolo);
    const std::string primo = byteDi(64 * 1024, 'a'), secondo = byteDi(DIM_ELENCO, 'A');
    size_t letti = 0;
    std::thread lettore([&] {
        char buf[512];
        while (letti < 4096) {
            ssize_t r = read(c.b, buf, sizeof buf);
            if (r <= 0) break;
            letti += static_cast<size_t>(r);
        }
        close(c.b);
        c.b = -1;
    });
    size_t totale = 0;
    EXPECT_EQ(inviaInsieme(c.a, primo.data(), primo.size(), secondo.data(), secondo.size(), &totale), -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
    lettore.join();
    EXPECT_GE(totale, letti);
    EXPECT_LT(totale, primo.size());
}

std::atomic<int> segnaliRicevuti{0};
void alSegnale(int) {
    segnaliRicevuti++;
}

// A signal handler installed without SA_RESTART: the blocked receive and send fail with EINTR
// inside, and the helpers carry on until the whole transfer is done.
TEST(Rete, SegnaleDuranteRicezioneEInvio) {
    struct sigaction azione {};
    azione.sa_handler = alSegnale;
    sigemptyset(&azione.sa_mask);
    azione.sa_flags = 0;  // no SA_RESTART
    const AzioneTemporanea perLaProva(SIGUSR1, azione);

    Coppia c;
    const std::string dati = byteDi(300, 'k');
    std::string ricevuto(300, '\0');
    ssize_t esito = -2;
    const pthread_t principale = pthread_self();
    segnaliRicevuti = 0;
    std::thread disturbo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the receive is blocked by now
        pthread_kill(principale, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(write(c.b, dati.data(), 100), 100);
        pthread_kill(principale, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(write(c.b, dati.data() + 100, 200), 200);
    });
    esito = riceviCompleto(c.a, ricevuto.data(), ricevuto.size());
    disturbo.join();
    EXPECT_EQ(esito, 300);
    EXPECT_EQ(ricevuto, dati);
    EXPECT_EQ(segnaliRicevuti, 2);

    // A send blocked on a full buffer, interrupted, then drained.
    const int piccolo = 2048;
    setsockopt(c.b, SOL_SOCKET, SO_SNDBUF, &piccolo, sizeof piccolo);
    const std::string molti = byteDi(200000, 'q');
    std::string letti;
    const pthread_t mittente = pthread_self();
    std::thread lettore([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(mittente, SIGUSR1);
        char buf[4096];
        while (letti.size() < molti.size()) {
            ssize_t r = read(c.a, buf, sizeof buf);
            if (r <= 0) break;
            letti.append(buf, static_cast<size_t>(r));
        }
    });
    EXPECT_EQ(inviaCompleto(c.b, molti.data(), molti.size()), 0);
    lettore.join();
    EXPECT_EQ(letti, molti);
    EXPECT_EQ(segnaliRicevuti, 3);
}

TEST(Rete, PeerCheChiudePrima) {
    Coppia c;
    ASSERT_EQ(write(c.b, "abc", 3), 3);
    close(c.b);
    c.b = -1;
    char buf[8];
    EXPECT_EQ(riceviCompleto(c.a, buf, sizeof buf), 3);  // what came, then the end
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(riceviCompleto(c.a, buf, sizeof buf), 0);
    EXPECT_EQ(riceviParte(c.a, buf, sizeof buf), 0);
}

TEST(Rete, InvioAUnPeerChiusoSenzaSegnale) {
    struct sigaction predefinita {};
    predefinita.sa_handler = SIG_DFL;  // SIGPIPE would end this process
    const AzioneTemporanea perLaProva(SIGPIPE, predefinita);
    Coppia c;
    close(c.b);
    c.b = -1;
    errno = 0;
    EXPECT_EQ(inviaCompleto(c.a, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(inviaInsieme(c.a, "x", 1, "y", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

// The reader frames messages however the stream cut them: a listing in three pieces, a short reply
// glued to the start of the next listing, a booked reply split in its zeros.
TEST(Lettore, MessaggiSpezzatiEIncollati) {
    Coppia c;
    const std::string elenco = elencoNuovo();
    const std::string corta = rispostaAttesa(TipoRisposta::troppiPosti);
    const std::string prenotata = rispostaAttesa(TipoRisposta::prenotati, 4, "Curva Sud");
    std::thread mittente([&] {
        auto invia = [&](const std::string &s) {
            EXPECT_EQ(write(c.b, s.data(), s.size()), static_cast<ssize_t>(s.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        invia(elenco.substr(0, 1));
        invia(elenco.substr(1, 1000));
        invia(elenco.substr(1001) + corta + elenco.substr(0, 10));
        invia(elenco.substr(10) + prenotata.substr(0, 100));
        invia(prenotata.substr(100) + elenco);
        close(c.b);
        c.b = -1;
    });
    LettoreMessaggi lettore;
    iniziaLettore(&lettore, c.a);
    char e[DIM_ELENCO], r[DIM_RISPOSTA];
    size_t n = 0;
    ASSERT_EQ(leggiElenco(&lettore, e, &n), EsitoLettura::completo);
    EXPECT_EQ(std::string(e, n), elenco);
    ASSERT_EQ(leggiRisposta(&lettore, r, &n), EsitoLettura::completo);
    EXPECT_EQ(std::string(r, n), corta);
    ASSERT_EQ(leggiElenco(&lettore, e, &n), EsitoLettura::completo);
    EXPECT_EQ(std::string(e, n), elenco);
    ASSERT_EQ(leggiRisposta(&lettore, r, &n), EsitoLettura::completo);
    EXPECT_EQ(std::string(r, n), prenotata);
    ASSERT_EQ(leggiElenco(&lettore, e, &n), EsitoLettura::completo);
    EXPECT_EQ(std::string(e, n), elenco);
    mittente.join();
    EXPECT_EQ(leggiElenco(&lettore, e, &n), EsitoLettura::chiuso);
    EXPECT_EQ(n, 0u);
}

}  // namespace
