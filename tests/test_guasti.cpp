// Fault catalogue against the real server: peers that reset, stop half-way, never read, die, send
// any bytes at all, or come in floods. After every batch a fresh client is served normally and the
// listing agrees with the seats the server logged as booked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "provaLib/attesi.h"
#include "provaLib/custode.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"

namespace {

class Guasti : public ::testing::Test {
  protected:
    void SetUp() override {
        server.avvia(prepara);
        ASSERT_GT(server.porta, 0) << server.processo.log();
    }
    void TearDown() override {
        std::string log = server.processo.log();
        printf("[ cifre    ] guasti iniettati %d, richieste inviate %d, prenotazioni verificate %d\n", guasti,
               richieste, prenotazioniVerificate);
        RecordProperty("guasti", guasti);
        RecordProperty("richieste", richieste);
        RecordProperty("prenotazioni", prenotazioniVerificate);
        // The server never ended, whatever its peers did.
        EXPECT_EQ(waitpid(server.processo.pid, nullptr, WNOHANG), 0)
            << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    // A connection that has read its first listing.
    int nuovo() {
        int s = connetti(server.porta);
        aperte++;
        EXPECT_GE(s, 0);
        if (s >= 0) {
            EXPECT_EQ(riceviN(s, DIM_ELENCO).size(), DIM_ELENCO);
        }
        return s;
    }

    // After a batch: every dialogue so far has ended, a fresh client is served, and its listing shows
    // exactly the seats the server's log says were booked.
    void verificaServizio() {
        ASSERT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo", aperte, 60))
            << "dialoghi chiusi: " << conta(server.processo.log(), "ho chiuso la socket di dialogo") << " di "
            << aperte;
        std::string log = server.processo.log();
        int s = nuovo();
        Giro g = richiedi(s, 10, 1);
        richieste++;
        ASSERT_EQ(g.tipo, TipoRisposta::settoreInesistente);
        for (int i = 0; i < NUM_SETTORI; i++) {
            int prenotazioni = 0;
            const int prenotati = prenotatiNelLog(log, i, &prenotazioni);
            prenotazioniVerificate += prenotazioni;
            EXPECT_EQ(liberiNellElenco(g.elenco, i), LIBERI_INIZIALI[static_cast<size_t>(i)] - prenotati)
                << NOMI_SETTORI[static_cast<size_t>(i)];
        }
        close(s);
    }

    // Room for a thousand connections on both sides, for the fixture's life: the server inherits
    // this limit.
    DescrittoriAlmeno descrittori{4096};
    std::function<void()> prepara;  // run in the server's child
    ServerInProva server;
    int aperte = 0;
    int guasti = 0;
    int richieste = 0;
    int prenotazioniVerificate = 0;
};

TEST_F(Guasti, ResetPrimaDuranteEDopoLaRisposta) {
    for (int giro = 0; giro < 60; giro++) {
        int s = nuovo();
        inviaRichiesta(s, giro % 9 + 1, 1);
        richieste++;
        switch (giro % 3) {
            case 0:  // before reading anything of the reply
                break;
            case 1:  // in the middle of the reply
                riceviN(s, 40);
                break;
            default:  // after reply and listing
                EXPECT_TRUE(leggiGiro(s).tipo);
                break;
        }
        resetta(s);
        guasti++;
    }
    verificaServizio();
}

TEST_F(Guasti, RichiestaAMetaEChiusura) {
    for (int giro = 0; giro < 60; giro++) {
        int s = nuovo();
        Prenotazione r = {6, 1};
        send(s, &r, static_cast<size_t>(1 + giro % 7), MSG_NOSIGNAL);
        richieste++;
        if (giro % 2) {
            close(s);
        } else {
            resetta(s);
        }
        guasti++;
    }
    verificaServizio();
    EXPECT_EQ(conta(server.processo.log(), "ha prenotato"), 0);  // half a request books nothing
}

TEST_F(Guasti, ChiusuraInScritturaDopoUnaRichiesta) {
    for (int giro = 0; giro < 40; giro++) {
        int s = nuovo();
        inviaRichiesta(s, 1, 2);
        richieste++;
        shutdown(s, SHUT_WR);
        guasti++;
        Giro g = leggiGiro(s);
        EXPECT_EQ(g.tipo, TipoRisposta::prenotati) << giro;  // the reply and listing still come
        EXPECT_TRUE(chiusoDalPeer(s));                       // then the server closes
        close(s);
    }
    verificaServizio();
}

TEST_F(Guasti, UnPeerCheNonLeggeFermaSoloSeStesso) {
    std::vector<int> muti;
    for (int k = 0; k < 4; k++) {
        int s = nuovo();
        // Small buffers on our side, so that the server's send waits soon.
        int piccolo = 4096;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &piccolo, sizeof piccolo);
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &piccolo, sizeof piccolo);
        fcntl(s, F_SETFL, O_NONBLOCK);
        // Requests that book nothing, until both socket buffers are full and the server's send waits.
        Prenotazione r = {10, 1};
        int inviate = 0;
        for (int tentativi = 0; tentativi < 200; tentativi++) {
            ssize_t n = send(s, &r, sizeof r, MSG_NOSIGNAL);
            if (n == sizeof r) {
                inviate++;
                tentativi = 0;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        richieste += inviate;
        guasti++;
        muti.push_back(s);
    }
    // Others are served meanwhile, bookings included.
    for (int k = 0; k < 10; k++) {
        int s = nuovo();
        EXPECT_EQ(richiedi(s, 2, 3).tipo, TipoRisposta::prenotati);
        richieste++;
        close(s);
    }
    for (int s : muti) resetta(s);
    verificaServizio();
}

// Peers that send many requests before reading any reply, while others keep the server busy, so
// that replies are often handed to another thread's log write and sent by it: each pipelining
// peer gets every reply whole and in order, two kinds in turn (their sizes differ, so a reply
// buffer reused too early would show), each followed by its listing.
TEST_F(Guasti, RichiesteInFilaSottoCaricoOgniRispostaInOrdine) {
    constexpr int IN_FILA = 4, RICHIESTE = 300, OCCUPATI = 8, GIRI = 300;
    std::vector<std::thread> thread;
    std::atomic<int> giriFatti{0};
    for (int k = 0; k < OCCUPATI; k++) {
        int s = nuovo();
        thread.emplace_back([s, &giriFatti] {
            for (int g = 0; g < GIRI; g++) {
                if (richiedi(s, 10, 1).tipo != TipoRisposta::settoreInesistente) break;
                giriFatti++;
            }
            close(s);
        });
    }
    for (int k = 0; k < IN_FILA; k++) {
        int s = nuovo();
        thread.emplace_back([s] {
            std::thread invio([s] {
                for (int r = 0; r < RICHIESTE; r++) inviaRichiesta(s, r % 2 ? 1 : 10, r % 2 ? 100000 : 1);
            });
            for (int r = 0; r < RICHIESTE; r++) {
                const Giro g = leggiGiro(s);
                const TipoRisposta attesa =
                    r % 2 ? TipoRisposta::troppiPosti : TipoRisposta::settoreInesistente;
                if (g.tipo != attesa || g.elenco.size() != DIM_ELENCO) {
                    ADD_FAILURE() << "reply " << r << ": " << g.guasto;
                    break;
                }
            }
            invio.join();
            close(s);
        });
    }
    for (auto &t : thread) t.join();
    EXPECT_EQ(giriFatti.load(), OCCUPATI * GIRI);
    richieste += OCCUPATI * GIRI + IN_FILA * RICHIESTE;
    guasti += IN_FILA;
    verificaServizio();
}

TEST_F(Guasti, ClientUccisoAMetaDialogo) {
    for (int giro = 0; giro < 20; giro++) {
        // An interactive client that has booked once and waits at its prompt, or is still sending.
        int ingresso;
        pid_t pid = avviaClient(server.porta, "0", &ingresso);
        ASSERT_GT(pid, 0);
        aperte++;
        ASSERT_TRUE(server.processo.attendi("Connesso al client", aperte, 30));
        if (giro % 2) {
            // Books once, then waits for the seat answer of its second request.
            const char risposte[] = "3 1\n4 ";
            ssize_t scritti = write(ingresso, risposte, sizeof risposte - 1);
            (void)scritti;
            richieste++;
            ASSERT_TRUE(server.processo.attendi("ha prenotato", giro / 2 + 1, 30));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(ingresso);
        guasti++;
    }
    verificaServizio();
}

TEST_F(Guasti, AngoliDegliInteriERichiesteCasuali) {
    const int32_t angoli[] = {INT_MIN, INT_MIN + 1, -2, -1, 0,  1,           2,      8,
                              9,       10,          11, 40, 41, INT_MAX - 1, INT_MAX};
    int s = nuovo();
    int attesa[4] = {};
    for (int32_t settore : angoli) {
        for (int32_t numPosti : angoli) {
            if (settore == 0 || numPosti == 0) continue;  // those end the dialogue: below
            Giro g = richiedi(s, settore, numPosti);
            richieste++;
            guasti++;
            ASSERT_TRUE(g.tipo) << settore << " " << numPosti;
            std::optional<TipoRisposta> tipo;
            if (settore > 9 || settore < 0)
                tipo = TipoRisposta::settoreInesistente;
            else if (numPosti < 0)
                tipo = TipoRisposta::troppiPosti;
            if (tipo) {
                EXPECT_EQ(g.tipo, tipo) << settore << " " << numPosti;
            }
            attesa[static_cast<int>(*g.tipo)]++;
        }
    }
    close(s);
    for (int32_t altro : angoli) {
        for (bool primo : {true, false}) {
            int c = nuovo();
            inviaRichiesta(c, primo ? 0 : altro, primo ? altro : 0);
            richieste++;
            guasti++;
            EXPECT_TRUE(chiusoDalPeer(c)) << altro;
            close(c);
        }
    }
    // Random 8-byte requests, many per connection.
    std::mt19937 caso(12345);
    for (int conn = 0; conn < 20; conn++) {
        int c = nuovo();
        for (int k = 0; k < 50; k++) {
            Prenotazione r = {static_cast<int32_t>(caso()), static_cast<int32_t>(caso())};
            if (k % 3 == 0) r.settore = static_cast<int32_t>(caso() % 12) - 1;
            if (k % 5 == 0) r.numPosti = static_cast<int32_t>(caso() % 45) - 2;
            if (r.settore == 0 || r.numPosti == 0) continue;
            Giro g = richiedi(c, r.settore, r.numPosti);
            richieste++;
            guasti++;
            ASSERT_TRUE(g.tipo) << r.settore << " " << r.numPosti;
        }
        close(c);
    }
    verificaServizio();
}

TEST_F(Guasti, MilleConnessioniInsieme) {
    rlimit limite;
    getrlimit(RLIMIT_NOFILE, &limite);
    if (limite.rlim_cur < 1100)
        GTEST_SKIP() << "limite di descrittori troppo basso per il test: " << limite.rlim_cur;
    std::vector<int> connessioni;
    for (int i = 0; i < 1000; i++) {
        int c = connetti(server.porta);
        ASSERT_GE(c, 0) << i;
        connessioni.push_back(c);
        aperte++;
    }
    int serviti = 0;
    for (size_t i = 0; i < connessioni.size(); i++) {
        if (riceviN(connessioni[i], DIM_ELENCO, 60).size() != DIM_ELENCO) continue;
        if (i % 10 == 0) {
            serviti +=
                richiedi(connessioni[i], static_cast<int>(i % 9) + 1, 1).tipo == TipoRisposta::prenotati;
            richieste++;
        } else {
            serviti++;
        }
    }
    EXPECT_EQ(serviti, 1000);
    guasti++;
    for (int c : connessioni) close(c);
    verificaServizio();
}

// The server runs with few descriptors; a flood beyond them makes accept fail, and the connections
// beyond the limit are refused at once.
class GuastiPochiDescrittori : public Guasti {
  protected:
    void SetUp() override {
        prepara = [] {
            rlimit r = {48, 48};
            setrlimit(RLIMIT_NOFILE, &r);
        };
        Guasti::SetUp();
    }
};

TEST_F(GuastiPochiDescrittori, InondazioneOltreIlLimite) {
    std::vector<int> inondazione;
    for (int i = 0; i < 150; i++) {
        int c = tentaConnessione(server.porta);
        if (c >= 0) inondazione.push_back(c);
    }
    guasti += static_cast<int>(inondazione.size());
    ASSERT_TRUE(server.processo.attendi("nella accept\n", 1, 30)) << "il limite non e' stato raggiunto";
    EXPECT_NE(server.processo.log().find("errore Too many open files nella accept"), std::string::npos);
    // Beyond the limit the server takes each waiting connection and closes it at once: every one
    // of the flood is either served (its listing comes) or refused (the stream ends, no byte).
    int servite = 0, rifiutate = 0;
    for (int c : inondazione) {
        if (riceviFinoA(c, 1, 30).dati.size() == 1) {
            servite++;
        } else {
            rifiutate++;
        }
    }
    EXPECT_GT(rifiutate, 0) << "none of the flood was refused";
    for (int c : inondazione) resetta(c);
    // Once the flood ends every served connection ends its dialogue, and service resumes.
    aperte += servite;
    verificaServizio();
}

// With every descriptor but one in use, each polite connection (it reads its listing and closes)
// takes the last one: the server serves them all and logs no accept failure for them. Only the
// connection it could not take, refused, makes one episode.
TEST_F(GuastiPochiDescrittori, UltimoDescrittoreNonEUnErrore) {
    std::vector<int> tenute;
    for (int i = 0; i < 100; i++) {
        const int c = tentaConnessione(server.porta);
        ASSERT_GE(c, 0);
        if (riceviFinoA(c, DIM_ELENCO, 30).dati.size() != DIM_ELENCO) {
            close(c);  // refused: the server is full
            break;
        }
        aperte++;
        tenute.push_back(c);
    }
    ASSERT_TRUE(server.processo.attendi("nella accept\n", 1, 30)) << "the limit was not reached";
    // One connection ends: one descriptor is free, and from now on each connection takes it.
    close(tenute.back());
    tenute.pop_back();
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo", 1, 30));
    const std::string prima = server.processo.log();
    constexpr int CORTESI = 100;
    for (int i = 0; i < CORTESI; i++) {
        const int c = connetti(server.porta);
        ASSERT_EQ(riceviFinoA(c, DIM_ELENCO, 30).dati.size(), DIM_ELENCO) << "connection " << i;
        close(c);
        aperte++;
        ASSERT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo", i + 2, 30));
    }
    const std::string log = server.processo.log();
    EXPECT_EQ(conta(log, "nella accept\n"), conta(prima, "nella accept\n")) << log.substr(prima.size());
    EXPECT_LE(conta(log, "la accept riprende"), 1) << log.substr(prima.size());
    for (int c : tenute) close(c);
    verificaServizio();
}

}  // namespace
