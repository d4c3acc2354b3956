// The client program run as a process, against the real server and against a fake one that
// splits and glues messages; its whole output compared byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "provaLib/attesi.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"

namespace {

int pidDi(const std::string &uscita) {
    return atoi(uscita.c_str() + 8);
}  // "<CLIENT %d - ..."

std::string intestazione(int pid, int porta) {
    std::string p = std::to_string(pid);
    return "<CLIENT " + p + " - INFO> Numero socket 3\n<CLIENT " + p +
           " - INFO> Connesso a 127.0.0.1, porta " + std::to_string(porta) +
           "\n\n********************** <CLIENT " + p +
           "> **********************\nMenu' dei comandi:\n-- Seleziona una settore (1-9) e il numero di "
           "posti "
           "adiacenti che vuoi prenotare\n-- Scrivi 0 o un carattere alfanumerico per uscire\n\n";
}

// A listing as the client prints it: "°°° " before each line, then an empty line.
std::string mostrato(const std::array<int, NUM_SETTORI> &liberi) {
    std::string s;
    for (int i = 0; i < NUM_SETTORI; i++) s += "°°° " + rigaAttesa(i, liberi[static_cast<size_t>(i)]);
    return s + "\n";
}

std::string risposta(int pid, const std::string &testo) {
    return "\n----> <CLIENT " + std::to_string(pid) + " - INFO>\n" + testo + "\n";
}

std::string testoDi(const std::string &bytes) {
    return bytes.substr(0, bytes.find('\0'));
}

std::string saluto(int pid) {
    return "<CLIENT " + std::to_string(pid) + " - INFO> Grazie e Buona Visione!!!\n";
}

std::string domandaSettore(int pid) {
    return "<CLIENT " + std::to_string(pid) + " - INPUT> Inserire il codice del settore:\n";
}
std::string domandaPosti(int pid) {
    return "<CLIENT " + std::to_string(pid) + " - INPUT> Inserire il numero di posti adiacenti desiderati:\n";
}

const std::array<int, NUM_SETTORI> nuovo = LIBERI_INIZIALI;

class Client : public ::testing::Test {
  protected:
    void SetUp() override {
        server.avvia();
        ASSERT_GT(server.porta, 0);
    }
    EsitoProcesso client(const std::string &tipo, const std::string &ingresso = "") {
        return esegui({programma("client"), "127.0.0.1", std::to_string(server.porta), tipo}, ingresso);
    }
    ServerInProva server;
};

TEST_F(Client, TipoFisso) {
    EsitoProcesso e = client("1");
    ASSERT_EQ(e.stato, 0) << e.uscita;
    int pid = pidDi(e.uscita);
    std::array<int, NUM_SETTORI> dopo;
    dopo = nuovo;
    dopo[static_cast<size_t>(5)] = 380;
    EXPECT_EQ(e.uscita,
              intestazione(pid, server.porta) + mostrato(nuovo) +
                  risposta(pid, testoDi(rispostaAttesa(TipoRisposta::prenotati, 20, "Tribuna d'Onore"))) +
                  mostrato(dopo) + saluto(pid));
    EXPECT_EQ(e.errori, "");
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo"));
    EXPECT_EQ(conta(server.processo.log(), " ha prenotato 20 posti nel settore Tribuna d'Onore.\n"), 1);
}

TEST_F(Client, TipoCasuale) {
    EsitoProcesso e = client("2");
    ASSERT_EQ(e.stato, 0) << e.uscita;
    int pid = pidDi(e.uscita);
    // The sector follows from the process id alone.
    srandom(static_cast<unsigned>(pid));
    int indice = static_cast<int>(random() % 9);
    std::array<int, NUM_SETTORI> dopo;
    dopo = nuovo;
    dopo[static_cast<size_t>(indice)] -= 20;
    EXPECT_EQ(e.uscita,
              intestazione(pid, server.porta) + mostrato(nuovo) +
                  risposta(pid, testoDi(rispostaAttesa(TipoRisposta::prenotati, 20,
                                                       NOMI_SETTORI[static_cast<size_t>(indice)]))) +
                  mostrato(dopo) + saluto(pid));
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo"));
    EXPECT_EQ(conta(server.processo.log(), " ha prenotato 20 posti"), 1);
}

TEST_F(Client, TipoSconosciutoNonInviaNulla) {
    for (const char *tipo : {"7", "-1"}) {
        EsitoProcesso e = client(tipo);
        ASSERT_EQ(e.stato, 0) << e.uscita;
        int pid = pidDi(e.uscita);
        EXPECT_EQ(e.uscita, intestazione(pid, server.porta) + mostrato(nuovo) + saluto(pid));
    }
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo", 2));
    std::string log = server.processo.log();
    EXPECT_EQ(conta(log, "<SERVER-WARN>"), 0);
    EXPECT_EQ(conta(log, "posti nel settore"), 0);
}

TEST_F(Client, InterattivoPrenotaEdEsce) {
    // Code and count on one line answer both questions; 0 then ends.
    EsitoProcesso e = client("0", "6 20\n0\n");
    ASSERT_EQ(e.stato, 0) << e.uscita;
    int pid = pidDi(e.uscita);
    std::array<int, NUM_SETTORI> dopo;
    dopo = nuovo;
    dopo[static_cast<size_t>(5)] = 380;
    EXPECT_EQ(e.uscita,
              intestazione(pid, server.porta) + mostrato(nuovo) + domandaSettore(pid) + domandaPosti(pid) +
                  risposta(pid, testoDi(rispostaAttesa(TipoRisposta::prenotati, 20, "Tribuna d'Onore"))) +
                  mostrato(dopo) + domandaSettore(pid) + saluto(pid));
}

TEST_F(Client, InterattivoRisposteDelServer) {
    // Code 12, a block too large for any row, then more seats than the sector has.
    EsitoProcesso e = client("0", "12 2\n2\t200\n6\n401\nfine\n");
    ASSERT_EQ(e.stato, 0) << e.uscita;
    int pid = pidDi(e.uscita);
    std::string domanda = domandaSettore(pid) + domandaPosti(pid);
    EXPECT_EQ(e.uscita, intestazione(pid, server.porta) + mostrato(nuovo) + domanda +
                            risposta(pid, testoDi(rispostaAttesa(TipoRisposta::settoreInesistente))) +
                            mostrato(nuovo) + domanda +
                            risposta(pid, testoDi(rispostaAttesa(TipoRisposta::nonDisponibili))) +
                            mostrato(nuovo) + domanda +
                            risposta(pid, testoDi(rispostaAttesa(TipoRisposta::troppiPosti))) +
                            mostrato(nuovo) + domandaSettore(pid) + saluto(pid));
}

TEST_F(Client, InterattivoUscite) {
    // 0 or a word at the first prompt, or input that ends: goodbye without sending anything.
    for (const char *ingresso : {"0\n", "abc\n", "", "   \n\t"}) {
        EsitoProcesso e = client("0", ingresso);
        ASSERT_EQ(e.stato, 0) << ingresso;
        int pid = pidDi(e.uscita);
        EXPECT_EQ(e.uscita,
                  intestazione(pid, server.porta) + mostrato(nuovo) + domandaSettore(pid) + saluto(pid))
            << "'" << ingresso << "'";
    }
    // Input that ends at the seat question ends the client too.
    EsitoProcesso e = client("0", "3");
    EXPECT_EQ(e.stato, 0);
    int pid = pidDi(e.uscita);
    EXPECT_EQ(e.uscita, intestazione(pid, server.porta) + mostrato(nuovo) + domandaSettore(pid) +
                            domandaPosti(pid) + saluto(pid));
    EXPECT_EQ(conta(server.processo.log(), "<SERVER-WARN>"), 0);
}

TEST_F(Client, InterattivoZeroPostiIlServerChiude) {
    // A word at the seat question sends 0 seats: the server ends the dialogue without a reply.
    EsitoProcesso e = client("0", "6 tanti\n");
    EXPECT_EQ(e.stato, 1);
    int pid = pidDi(e.uscita);
    EXPECT_EQ(e.uscita, intestazione(pid, server.porta) + mostrato(nuovo) + domandaSettore(pid) +
                            domandaPosti(pid) + "<CLIENT " + std::to_string(pid) +
                            " - ERR> Il server ha chiuso la connessione\n");
}

TEST_F(Client, ParolaLungaEUnaRispostaSola) {
    // 60 digits clamp to INT_MAX (a nonexistent sector); the word stays one answer.
    std::string lunga(60, '7');
    EsitoProcesso e = client("0", lunga + " 5\n-" + lunga + " 5\n0\n");
    ASSERT_EQ(e.stato, 0) << e.uscita;
    int pid = pidDi(e.uscita);
    std::string giro = domandaSettore(pid) + domandaPosti(pid) +
                       risposta(pid, testoDi(rispostaAttesa(TipoRisposta::settoreInesistente))) +
                       mostrato(nuovo);
    EXPECT_EQ(e.uscita, intestazione(pid, server.porta) + mostrato(nuovo) + giro + giro +
                            domandaSettore(pid) + saluto(pid));
}

TEST_F(Client, ParolaLungaConvertitaIntera) {
    // A word is converted whole, never cut first: 70 zeros and a 3 are sector 3, not 0 (which would
    // end the client), and "+" with 100 zeros and a 2 are 2 seats.
    const std::string zeri(70, '0');
    EsitoProcesso e = client("0", zeri + "3 +" + std::string(100, '0') + "2\n0\n");
    ASSERT_EQ(e.stato, 0) << e.uscita;
    int pid = pidDi(e.uscita);
    std::array<int, NUM_SETTORI> dopo = nuovo;
    dopo[2] -= 2;
    EXPECT_EQ(e.uscita, intestazione(pid, server.porta) + mostrato(nuovo) + domandaSettore(pid) +
                            domandaPosti(pid) +
                            risposta(pid, testoDi(rispostaAttesa(TipoRisposta::prenotati, 2, nomiSettori[2]))) +
                            mostrato(dopo) + domandaSettore(pid) + saluto(pid));
}

TEST_F(Client, PortaNeiSuoi16Bit) {
    EsitoProcesso e = esegui({programma("client"), "127.0.0.1", std::to_string(server.porta + 65536), "7"});
    ASSERT_EQ(e.stato, 0) << e.uscita;
    int pid = pidDi(e.uscita);
    EXPECT_EQ(e.uscita, intestazione(pid, server.porta) + mostrato(nuovo) + saluto(pid));
}

TEST(ClientErrori, RigaDUso) {
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{programma("client"), "127.0.0.1", "5000"},
          std::vector<std::string>{programma("client"), "127.0.0.1", "5000", "1", "x"}}) {
        EsitoProcesso e = esegui(argv);
        EXPECT_EQ(e.stato, 1);
        EXPECT_EQ(e.uscita, "Devi specificare: <host> <numero-della-porta> <tipo-client (0,1 o 2)\n");
    }
}

TEST(ClientErrori, HostSconosciuto) {
    EsitoProcesso e = esegui({programma("client"), "nessun-host-con-questo-nome.invalid", "5000", "1"});
    EXPECT_EQ(e.stato, 1);
    EXPECT_EQ(e.uscita, "<ERR> Host nessun-host-con-questo-nome.invalid sconosciuto.\n");
}

TEST(ClientErrori, NessunServerSullaPorta) {
    // A port held by the test, bound and not listening: nothing listens there.
    const PortaRiservata riservata;
    ASSERT_GT(riservata.porta(), 0);
    EsitoProcesso e = esegui({programma("client"), "127.0.0.1", std::to_string(riservata.porta()), "1"});
    EXPECT_EQ(e.stato, 1);
    int pid = pidDi(e.uscita);
    EXPECT_EQ(e.uscita,
              "<CLIENT " + std::to_string(pid) + " - ERR> Errore Connection refused durante la connect\n");
}

// A fake server of the test's own that splits the listing over several sends, and sends a short
// reply glued to the start of the next listing.
TEST(ClientFraming, MessaggiSpezzatiEIncollati) {
    int porta = 0;
    int ascolto = ascoltaSuLoopback(&porta);
    ASSERT_GE(ascolto, 0);

    const std::string elenco = elencoNuovo();
    std::string secondo = elenco;
    secondo.replace(5 * 256, 256, std::string(256, '\0'));
    std::string riga = rigaAttesa(5, 0);
    secondo.replace(5 * 256, riga.size(), riga);
    std::thread falso([&] {
        int c = accept(ascolto, nullptr, nullptr);
        auto invia = [c](const std::string &s) {
            send(c, s.data(), s.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // separate segments
        };
        invia(elenco.substr(0, 1));
        invia(elenco.substr(1, 700));
        invia(elenco.substr(701));
        for (int k = 0; k < 2; k++) {
            riceviN(c, 8);
            // The short reply and the first 300 bytes of the listing in one send, then the rest.
            invia(rispostaAttesa(k == 0 ? TipoRisposta::settoreInesistente : TipoRisposta::troppiPosti) +
                  secondo.substr(0, 300));
            invia(secondo.substr(300, 1000));
            invia(secondo.substr(1300));
        }
        riceviN(c, 8);
        // A booked reply in three pieces, the last carrying the listing too.
        std::string prenotato = rispostaAttesa(TipoRisposta::prenotati, 3, "Curva Sud");
        invia(prenotato.substr(0, 10));
        invia(prenotato.substr(10, 200));
        invia(prenotato.substr(210) + elenco);
        chiusoDalPeer(c);
        close(c);
    });
    EsitoProcesso e =
        esegui({programma("client"), "127.0.0.1", std::to_string(porta), "0"}, "10 1\n6 1\n1 3\n0\n");
    falso.join();
    close(ascolto);
    ASSERT_EQ(e.stato, 0) << e.uscita;
    int pid = pidDi(e.uscita);
    std::array<int, NUM_SETTORI> esaurito;
    esaurito = nuovo;
    esaurito[static_cast<size_t>(5)] = 0;
    std::string domanda = domandaSettore(pid) + domandaPosti(pid);
    EXPECT_EQ(e.uscita, intestazione(pid, porta) + mostrato(nuovo) + domanda +
                            risposta(pid, testoDi(rispostaAttesa(TipoRisposta::settoreInesistente))) +
                            mostrato(esaurito) + domanda +
                            risposta(pid, testoDi(rispostaAttesa(TipoRisposta::troppiPosti))) +
                            mostrato(esaurito) + domanda +
                            risposta(pid, testoDi(rispostaAttesa(TipoRisposta::prenotati, 3, "Curva Sud"))) +
                            mostrato(nuovo) + domandaSettore(pid) + saluto(pid));
}

// Runs the client with a pseudo-terminal as its standard input and output, in raw mode (no echo of
// the input, no CR before each newline), and returns all it wrote and its exit status.
EsitoProcesso clientAlTerminale(int porta, const std::string &tipo, const std::string &ingresso) {
    EsitoProcesso e{"", "", -1, false};
    int terminale = -1, lato = -1;
    // Raw before the client starts: the input written below waits in the terminal's queue, is
    // read as typed and never echoed.
    termios modo{};
    cfmakeraw(&modo);
    if (openpty(&terminale, &lato, nullptr, &modo, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return e;
    }
    // The terminal on all three standard streams and as the client's controlling terminal, as
    // login_tty makes it; only those three pass, so the client's socket is its descriptor 3, as
    // in a shell.
    Avvio avvio;
    avvio.argv = {programma("client"), "127.0.0.1", std::to_string(porta), tipo};
    avvio.ingresso = avvio.uscita = avvio.errori = Flusso::descrittore(lato);
    avvio.prepara = [] {
        setsid();
        ioctl(STDIN_FILENO, TIOCSCTTY, 0);
    };
    const pid_t pid = avviaProgramma(avvio).pid;
    close(lato);
    if (pid < 0) {
        close(terminale);
        return e;
    }
    if (!ingresso.empty()) (void)!write(terminale, ingresso.data(), ingresso.size());
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto resto =
            std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
        pollfd p = {terminale, POLLIN, 0};
        if (resto.count() <= 0 || poll(&p, 1, static_cast<int>(resto.count())) <= 0) {
            e.scaduto = true;
            kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        const ssize_t r = read(terminale, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // EIO once the client's end is closed
        e.uscita.append(buf, static_cast<size_t>(r));
    }
    e.stato = attendiFiglio(pid);
    close(terminale);
    return e;
}

std::string postiPresi(int pid, const std::string &dove) {
    return "<CLIENT " + std::to_string(pid) + " - INFO> " + dove + "\n";
}

TEST_F(Client, AlTerminaleNominaIPostiPresi) {
    // A block, a single seat, a block no row holds: the seats line follows each booked reply only.
    EsitoProcesso e = clientAlTerminale(server.porta, "0", "6 4\n6 1\n2 200\n0\n");
    ASSERT_FALSE(e.scaduto) << e.uscita;
    ASSERT_EQ(e.stato, 0) << e.uscita;
    int pid = pidDi(e.uscita);
    std::array<int, NUM_SETTORI> dopo4 = nuovo, dopo5 = nuovo;
    dopo4[5] = 396;
    dopo5[5] = 395;
    const std::string domanda = domandaSettore(pid) + domandaPosti(pid);
    EXPECT_EQ(e.uscita,
              intestazione(pid, server.porta) + mostrato(nuovo) + domanda +
                  risposta(pid, testoDi(rispostaAttesa(TipoRisposta::prenotati, 4, "Tribuna d'Onore")) +
                                    postiPresi(pid, "Fila 1, posti da 1 a 4, importo 800 euro")) +
                  mostrato(dopo4) + domanda +
                  risposta(pid, testoDi(rispostaAttesa(TipoRisposta::prenotati, 1, "Tribuna d'Onore")) +
                                    postiPresi(pid, "Fila 1, posto 5, importo 200 euro")) +
                  mostrato(dopo5) + domanda +
                  risposta(pid, testoDi(rispostaAttesa(TipoRisposta::nonDisponibili))) + mostrato(dopo5) +
                  domandaSettore(pid) + saluto(pid));
    // The automatic client at a terminal too: its row is the next one free.
    e = clientAlTerminale(server.porta, "1", "");
    ASSERT_EQ(e.stato, 0) << e.uscita;
    pid = pidDi(e.uscita);
    EXPECT_NE(e.uscita.find(testoDi(rispostaAttesa(TipoRisposta::prenotati, 20, "Tribuna d'Onore")) +
                            postiPresi(pid, "Fila 2, posti da 1 a 20, importo 4000 euro") + "\n°°° "),
              std::string::npos)
        << e.uscita;
}

TEST_F(Client, InUnFileComeInUnaPipe) {
    // Output to a file is what a pipe gets (TipoFisso), byte for byte: no seats line.
    const std::string file = testing::TempDir() + "client_uscita.txt";
    {
        ProcessoInProva p;
        p.avvia({programma("client"), "127.0.0.1", std::to_string(server.porta), "1"}, nullptr, file);
        ASSERT_EQ(p.ferma(0), 0);
    }
    std::string nelFile = leggiFile(file);
    const int pid = pidDi(nelFile);
    std::array<int, NUM_SETTORI> dopo = nuovo;
    dopo[5] = 380;
    EXPECT_EQ(nelFile,
              intestazione(pid, server.porta) + mostrato(nuovo) +
                  risposta(pid, testoDi(rispostaAttesa(TipoRisposta::prenotati, 20, "Tribuna d'Onore"))) +
                  mostrato(dopo) + saluto(pid));
}

}  // namespace
