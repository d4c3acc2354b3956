// The real server process on a port it chose: start-up, failures, and dialogues over TCP.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "provaLib/attesi.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"

namespace {

TEST(Server, RigheDiAvvio) {
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    std::string pid = std::to_string(server.processo.pid);
    EXPECT_EQ(server.processo.log(), "<SERVER-INFO> Stadio Inizializzato\n<SERVER-INFO> server " + pid +
                                         ": pronto sulla porta " + std::to_string(server.porta) + "\n");
    // The ready line comes once the socket listens: a connection is served at once.
    int s = connetti(server.porta);
    ASSERT_GE(s, 0);
    const std::string e = riceviN(s, DIM_ELENCO);
    EXPECT_EQ(e, conCorsaDi(e, elencoNuovo()));
    close(s);
}

TEST(Server, RigaDUsoSenzaStadio) {
    for (const std::vector<std::string> &argv : {std::vector<std::string>{programma("server")},
                                                 std::vector<std::string>{programma("server"), "1", "2"}}) {
        EsitoProcesso e = esegui(argv);
        EXPECT_EQ(e.stato, 1);
        EXPECT_EQ(e.uscita, "<SERVER-ERR> Devi specificare <numero-della-porta>\n");
    }
}

TEST(Server, PortaOccupata) {
    ServerInProva primo;
    primo.avvia();
    ASSERT_GT(primo.porta, 0);
    EsitoProcesso e = esegui({programma("server"), std::to_string(primo.porta)}, "", "", 30);
    EXPECT_EQ(e.stato, 1);
    // pid unknown in advance: the whole line but the number.
    EXPECT_EQ(e.uscita.rfind("<SERVER-ERR> server ", 0), 0u) << e.uscita;
    EXPECT_EQ(e.uscita.substr(e.uscita.find(':')), ": bind fallita\n");
    EXPECT_EQ(conta(e.uscita, "Stadio Inizializzato"), 0);
    EXPECT_EQ(conta(e.uscita, "\n"), 1);
}

TEST(Server, PortaDaArgomento) {
    // Only the low 16 bits count, and a word gives a port of the system's choosing. The port is
    // held by the test meanwhile, so that nobody else takes it before the server binds it.
    const PortaRiservata riservata;
    ASSERT_GT(riservata.porta(), 0);
    const int libera = riservata.porta();
    const std::string argomenti[] = {std::to_string(libera + 65536), std::to_string(libera - 65536)};
    for (const std::string &arg : argomenti) {
        ProcessoInProva p;
        p.avvia({programma("server"), arg});
        EXPECT_TRUE(p.attendi("pronto sulla porta " + std::to_string(libera) + "\n"))
            << arg << ": " << p.log();
    }
    ProcessoInProva parola;
    parola.avvia({programma("server"), "parola"});
    ASSERT_TRUE(parola.attendi("pronto sulla porta "));
    std::string log = parola.log();
    int porta = atoi(log.c_str() + log.find("pronto sulla porta ") + 19);
    EXPECT_GT(porta, 0);
    int s = connetti(porta);
    EXPECT_GE(s, 0);
    if (s >= 0) close(s);
}

TEST(Server, ChiusuraSubitoDopoLaConnessione) {
    ServerInProva server;
    server.avvia();
    int s = connetti(server.porta);
    ASSERT_GE(s, 0);
    close(s);
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo con il client "));
    std::string log = server.processo.log();
    std::string pid = std::to_string(server.processo.pid);
    size_t accettata = log.find("<SERVER-INFO> server " + pid + ": accettata una nuova connessione\n");
    const std::string rigaConnesso = "<SERVER-INFO> Connesso al client con thread numero ";
    size_t connesso = log.find(rigaConnesso);
    ASSERT_NE(accettata, std::string::npos) << log;
    ASSERT_NE(connesso, std::string::npos) << log;
    EXPECT_NE(log.find("<SERVER-INFO> numero socket "), std::string::npos);
    EXPECT_LT(accettata, connesso);
    size_t inizioId = connesso + rigaConnesso.size();
    std::string id = log.substr(inizioId, log.find('\n', inizioId) - inizioId);
    EXPECT_NE(log.find("<SERVER-INFO> Server " + pid + ": ho chiuso la socket di dialogo con il client " +
                       id + "\n"),
              std::string::npos)
        << log;
}

TEST(Server, DialogoCompleto) {
    ServerInProva server;
    server.avvia();
    int s = connetti(server.porta);
    const std::string e = riceviN(s, DIM_ELENCO);
    ASSERT_EQ(e, conCorsaDi(e, elencoNuovo()));
    Giro g = richiedi(s, 6, 20);
    EXPECT_EQ(g.risposta, rispostaPrenotata(20, "Tribuna d'Onore", 1, 1, 200));
    EXPECT_EQ(liberiNellElenco(g.elenco, 5), 380);
    EXPECT_EQ(richiedi(s, 12, 2).risposta, rispostaAttesa(TipoRisposta::settoreInesistente));
    EXPECT_EQ(richiedi(s, 6, 21).risposta, rispostaAttesa(TipoRisposta::nonDisponibili));
    inviaRichiesta(s, 6, 0);
    EXPECT_TRUE(chiusoDalPeer(s));
    close(s);
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket"));
    std::string log = server.processo.log();
    EXPECT_EQ(conta(log, "<SERVER-UPDATE> Posti disponibili nel settore 5: 380\n"), 1);
    EXPECT_EQ(conta(log, " ha prenotato 20 posti nel settore Tribuna d'Onore.\n"), 1);
    EXPECT_EQ(conta(log, " ha specificato un settore inesistente\n"), 1);
    EXPECT_EQ(conta(log, "<SERVER-INFO> Nel settore Tribuna d'Onore non sono presenti 21 posti adiacenti"),
              1);
}

// Many connections at once for the last free block: exactly one gets it.
TEST(ServerConcorrenza, UltimoBloccoConteso) {
    ServerInProva server;
    server.avvia();
    int s = connetti(server.porta);
    riceviN(s, DIM_ELENCO);
    for (int j = 0; j < 19; j++) ASSERT_EQ(richiedi(s, 6, 20).tipo, TipoRisposta::prenotati);
    close(s);

    constexpr int N = 32;
    std::vector<int> connessioni;
    for (int i = 0; i < N; i++) {
        int c = connetti(server.porta);
        ASSERT_GE(c, 0);
        ASSERT_EQ(riceviN(c, DIM_ELENCO).size(), DIM_ELENCO);
        connessioni.push_back(c);
    }
    std::atomic<int> tipi[4] = {};
    std::vector<std::thread> thread;
    for (int c : connessioni) {
        thread.emplace_back([c, &tipi] {
            Giro g = richiedi(c, 6, 20);
            if (g.tipo) tipi[static_cast<int>(*g.tipo)]++;
            close(c);
        });
    }
    for (auto &t : thread) t.join();
    EXPECT_EQ(tipi[2].load(), 1);
    EXPECT_EQ(tipi[0].load(), 0);
    EXPECT_EQ(tipi[1] + tipi[2] + tipi[3], N);
    int v = connetti(server.porta);
    EXPECT_EQ(liberiNellElenco(riceviN(v, DIM_ELENCO), 5), 0);
    close(v);
}

// Many connections sell the whole stadium out in small blocks: exactly its 9850 seats.
TEST(ServerConcorrenza, EsaurimentoDelloStadio) {
    ServerInProva server;
    server.avvia();
    constexpr int N = 16;
    std::atomic<long> prenotati{0};
    std::atomic<int> errori{0};
    std::vector<std::thread> thread;
    for (int t = 0; t < N; t++) {
        thread.emplace_back([&, t] {
            int c = connetti(server.porta);
            if (c < 0 || riceviN(c, DIM_ELENCO).size() != DIM_ELENCO) {
                errori++;
                return;
            }
            // Blocks of 1 to 3 seats, sector after sector, until a single seat is refused everywhere.
            int rifiutati = 0;
            for (int k = t; rifiutati < NUM_SETTORI; k++) {
                int settore = k % NUM_SETTORI + 1;
                int n = 1 + (k / NUM_SETTORI) % 3;
                Giro g = richiedi(c, settore, n);
                if (!g.tipo) {
                    errori++;
                    break;
                }
                if (g.tipo == TipoRisposta::prenotati) {
                    prenotati += n;
                    rifiutati = 0;
                } else if (n == 1) {
                    rifiutati++;
                }
            }
            close(c);
        });
    }
    for (auto &t : thread) t.join();
    EXPECT_EQ(errori.load(), 0);
    // Blocks of 2 or 3 that fit nowhere leave single seats, which the last passes take.
    int c = connetti(server.porta);
    riceviN(c, DIM_ELENCO);
    for (int settore = 1; settore <= NUM_SETTORI; settore++) {
        for (;;) {
            Giro g = richiedi(c, settore, 1);
            if (g.tipo != TipoRisposta::prenotati) break;
            prenotati++;
        }
    }
    Giro ultimo = richiedi(c, 1, 1);
    close(c);
    EXPECT_EQ(prenotati.load(), 9850);
    for (int i = 0; i < NUM_SETTORI; i++) EXPECT_EQ(liberiNellElenco(ultimo.elenco, i), 0) << i;
}

TEST(Server, RafficaDiDuecentoConnessioni) {
    ServerInProva server;
    server.avvia();
    std::vector<int> connessioni;
    for (int i = 0; i < 200; i++) {
        int c = connetti(server.porta);
        ASSERT_GE(c, 0) << i;
        connessioni.push_back(c);
    }
    int ricevuti = 0;
    for (int c : connessioni) {
        const std::string e = riceviN(c, DIM_ELENCO, 60);
        ricevuti += e == conCorsaDi(e, elencoNuovo());
    }
    EXPECT_EQ(ricevuti, 200);
    for (int c : connessioni) close(c);
    EXPECT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo", 200, 60));
}

// The request-receive error line, byte for byte: a peer that resets the connection.
TEST(Server, RigaDellaRicezioneFallita) {
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    int s = connetti(server.porta);
    ASSERT_EQ(riceviN(s, DIM_ELENCO).size(), DIM_ELENCO);
    resetta(s);
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo"));
    EXPECT_EQ(conta(server.processo.log(),
                    "\n<SERVER-ERR> Errore nella read dalla socket (1) Connection reset by peer\n"),
              1)
        << server.processo.log();
}

// Many bookers race over the same sectors; every listing a booker receives after its own booking
// shows that sector's count lowered by that booking at least, against the listing it had before:
// a listing kept from before the booking would show the old count.
TEST(ServerConcorrenza, ElencoDopoLaPrenotazioneLaMostra) {
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    constexpr int prenotatori = 16;
    std::atomic<int> controllati{0}, sbagliati{0}, posti{0};
    std::vector<std::thread> thread;
    for (int t = 0; t < prenotatori; t++) {
        thread.emplace_back([&, t] {
            int s = connetti(server.porta);
            std::string elenco = riceviN(s, DIM_ELENCO);
            if (elenco.size() != DIM_ELENCO) return;
            // Ends when the listing shows the three sold out, or after many refusals in a row (a
            // listing that never changes would otherwise keep it going).
            for (int k = 0, rifiuti = 0; rifiuti < 100; k++) {
                const int indice = (t + k) % 3;  // three sectors, shared by everyone
                const int n = 1 + (k % 2);
                const int prima = liberiNellElenco(elenco, indice);
                Giro g = richiedi(s, indice + 1, n);
                if (!g.tipo) break;
                elenco = g.elenco;
                if (g.tipo != TipoRisposta::prenotati) {
                    rifiuti++;
                    if (liberiNellElenco(elenco, 0) + liberiNellElenco(elenco, 1) +
                            liberiNellElenco(elenco, 2) ==
                        0)
                        break;
                    continue;
                }
                rifiuti = 0;
                posti += n;
                controllati++;
                if (liberiNellElenco(elenco, indice) > prima - n) sbagliati++;
            }
            close(s);
        });
    }
    for (auto &th : thread) th.join();
    EXPECT_EQ(sbagliati, 0);
    EXPECT_EQ(posti, LIBERI_INIZIALI[0] + LIBERI_INIZIALI[1] + LIBERI_INIZIALI[2]);
    EXPECT_GT(controllati, 1000);
}

}  // namespace
