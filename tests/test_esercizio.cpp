// Operating the programs: a restart on the same port, closed standard descriptors, the descriptor
// limit held by idle peers, a peer that never reads, construction without memory, a server that
// sends terminal control bytes, and a launcher asked for a great many children.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "provaLib/attesi.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"
#include "provaLib/sistema.h"

namespace {

TEST(Esercizio, RiavvioSubitoSullaStessaPorta) {
    ServerInProva primo;
    primo.avvia();
    ASSERT_GT(primo.porta, 0);
    // Dialogues that the server closes itself leave its side of them in TIME_WAIT.
    for (int i = 0; i < 3; i++) {
        int s = connetti(primo.porta);
        ASSERT_EQ(riceviN(s, DIM_ELENCO).size(), DIM_ELENCO);
        inviaRichiesta(s, 0, 0);
        EXPECT_TRUE(chiusoDalPeer(s));
        close(s);
    }
    ASSERT_TRUE(primo.processo.attendi("ho chiuso la socket", 3));
    primo.processo.ferma();

    ProcessoInProva secondo;
    secondo.avvia({programma("server"), std::to_string(primo.porta)});
    EXPECT_TRUE(secondo.attendi(": pronto sulla porta " + std::to_string(primo.porta) + "\n"))
        << secondo.log();
    EXPECT_EQ(conta(secondo.log(), "bind fallita"), 0);
}

TEST(Esercizio, ServerConIngressoEUscitaChiusi) {
    // As `server 0 <&- >&-` starts it; with no output to tell its port, the port is read from /proc.
    Avvio avvio;
    avvio.argv = {programma("server"), "0"};
    avvio.ingresso = Flusso::chiuso();
    avvio.uscita = Flusso::chiuso();
    ProcessoInProva server;
    ASSERT_TRUE(server.avvia(avvio));
    const int porta = portaInAscolto(server.pid);
    ASSERT_GT(porta, 0);
    // Every connection gets exactly the listing: no log line ever reaches a client.
    for (int i = 0; i < 3; i++) {
        int s = connetti(porta);
        ASSERT_GE(s, 0);
        const std::string e = riceviN(s, DIM_ELENCO);
        EXPECT_EQ(e, conCorsaDi(e, elencoNuovo())) << "connection " << i;
        Giro g = richiedi(s, 10, 1);
        EXPECT_EQ(g.tipo, TipoRisposta::settoreInesistente);
        EXPECT_EQ(g.risposta, rispostaAttesa(TipoRisposta::settoreInesistente));
        close(s);
    }
}

// `client` and the launcher with standard output closed: their socket (the clients' socket) must
// not become standard output, or the client's own lines would reach the server as requests.
class ProgrammaSenzaUscita : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ProgrammaSenzaUscita, NessunaRigaVaSullaSocket) {
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    std::vector<std::string> argv = GetParam();
    for (auto &a : argv)
        if (a == "PORTA") a = std::to_string(server.porta);
    const bool lanciatore = argv[0] == "test";
    argv[0] = programma(argv[0]);
    Avvio avvio;
    avvio.argv = argv;
    avvio.uscita = Flusso::chiuso();
    avvio.errori = Flusso::tubo();
    avvio.cartella = CARTELLA_PROGRAMMI;
    EsitoProcesso e = esegui(avvio);
    EXPECT_EQ(e.stato, 0) << e.errori;
    const int clienti = lanciatore ? 3 : 1;
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket", clienti)) << server.processo.log();
    const std::string log = server.processo.log();
    EXPECT_EQ(conta(log, "ha prenotato"), clienti) << log;
    EXPECT_EQ(conta(log, "<SERVER-WARN>"), 0) << log;
}

INSTANTIATE_TEST_SUITE_P(Programmi, ProgrammaSenzaUscita,
                         testing::Values(std::vector<std::string>{"client", "127.0.0.1", "PORTA", "1"},
                                         std::vector<std::string>{"test", "3", "127.0.0.1", "PORTA", "0"},
                                         std::vector<std::string>{"sonde/sondaFissa", "127.0.0.1", "PORTA"}),
                         [](const testing::TestParamInfo<std::vector<std::string>> &i) {
                             return i.param[0] == "test"     ? "lanciatore"
                                    : i.param[0] == "client" ? "client"
                                                             : "sonda";
                         });

// The descriptors of process `pid` above the standard three that an exec would keep open
// (no O_CLOEXEC in their /proc fdinfo flags), each as "N -> what it is".
std::vector<std::string> descrittoriEreditabili(pid_t pid) {
    std::vector<std::string> ereditabili;
    const std::string cartella = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 3; fd < 1024; fd++) {
        char cosa[256] = {};
        const std::string percorso = cartella + "/" + std::to_string(fd);
        if (readlink(percorso.c_str(), cosa, sizeof cosa - 1) < 0) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
        std::string riga;
        while (std::getline(info, riga)) {
            if (riga.rfind("flags:", 0) != 0) continue;
            if ((std::stoul(riga.substr(6), nullptr, 8) & O_CLOEXEC) == 0)
                ereditabili.push_back(std::to_string(fd) + " -> " + cosa);
        }
    }
    return ereditabili;
}

std::string elencati(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) s += x + "\n";
    return s;
}

// No program hands a socket or file of its own to a program it might start: every descriptor it
// opens is closed on exec. Each is looked at while it holds its connections.
TEST(Esercizio, OgniDescrittoreSiChiudeAllExec) {
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    const int peer = connetti(server.porta);
    ASSERT_EQ(riceviN(peer, DIM_ELENCO).size(), DIM_ELENCO);
    ASSERT_TRUE(server.processo.attendi("Connesso al client"));
    EXPECT_EQ(elencati(descrittoriEreditabili(server.processo.pid)), "") << "server";
    close(peer);

    // The client and a probe, connected to a server that never sends: they wait for the listing.
    int porta = 0;
    const int ascolto = ascoltaSuLoopback(&porta);
    ASSERT_GE(ascolto, 0);
    const std::vector<std::vector<std::string>> programmi = {
        {programma("client"), "127.0.0.1", std::to_string(porta), "1"},
        {programma("sonde/sondaFissa"), "127.0.0.1", std::to_string(porta)}};
    for (const auto &argv : programmi) {
        ProcessoInProva p;
        p.avvia(argv);
        pollfd pronto = {ascolto, POLLIN, 0};
        ASSERT_EQ(poll(&pronto, 1, 30 * 1000), 1) << argv[0] << " did not connect";
        const int c = accept(ascolto, nullptr, nullptr);
        EXPECT_EQ(elencati(descrittoriEreditabili(p.pid)), "") << argv[0];
        close(c);
        p.ferma();
    }
    close(ascolto);
}

// In the server's child: 64 descriptors, hard limit included, so that raising the soft one to the
// hard one changes nothing.
void pochiDescrittori() {
    rlimit r = {64, 64};
    setrlimit(RLIMIT_NOFILE, &r);
}

TEST(Esercizio, LimiteDiDescrittoriTenutoDaPeerInattivi) {
    ServerInProva server;
    server.avvia(pochiDescrittori);
    ASSERT_GT(server.porta, 0);
    // Idle peers take every descriptor the server has, and more wait in its backlog.
    std::vector<int> inattivi;
    for (int i = 0; i < 80; i++) {
        int s = tentaConnessione(server.porta);
        if (s >= 0) inattivi.push_back(s);
    }
    ASSERT_TRUE(server.processo.attendi("Connesso al client", 50));
    // A new client learns at once that it cannot be served (the bound only guards against a hang).
    EsitoProcesso e =
        esegui({programma("client"), "127.0.0.1", std::to_string(server.porta), "1"}, "", "", 20);
    EXPECT_FALSE(e.scaduto) << "the client hung in the backlog";
    EXPECT_EQ(e.stato, 1);
    EXPECT_NE(e.uscita.find(" - ERR> Il server ha chiuso la connessione\n"), std::string::npos) << e.uscita;
    // The line goes through the server's log, which may write it after the refusal.
    EXPECT_TRUE(server.processo.attendi("errore Too many open files nella accept")) << server.processo.log();

    for (int s : inattivi) close(s);
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket", 50));
    e = esegui({programma("client"), "127.0.0.1", std::to_string(server.porta), "1"}, "", "", 20);
    EXPECT_EQ(e.stato, 0) << e.uscita;
    EXPECT_NE(e.uscita.find("*** PRENOTATI"), std::string::npos);
}

// At the descriptor limit held by idle peers the listener waits instead of spinning on accept:
// little CPU, a quiet log, every booking of the peers already served logged, and service back as
// soon as one peer leaves, with the number of connections refused meanwhile.
TEST(Esercizio, AlLimiteDiDescrittoriIlListenerAttende) {
    ServerInProva server;
    server.avvia(pochiDescrittori);
    ASSERT_GT(server.porta, 0);
    std::vector<int> attivi;
    for (int i = 0; i < 4; i++) {
        attivi.push_back(connetti(server.porta));
        ASSERT_EQ(riceviN(attivi.back(), DIM_ELENCO).size(), DIM_ELENCO);
    }
    std::vector<int> inattivi;
    for (int i = 0; i < 80; i++) {
        int s = tentaConnessione(server.porta);
        if (s >= 0) inattivi.push_back(s);
    }
    ASSERT_TRUE(server.processo.attendi("nella accept\n"));
    // Each connection beyond the limit is refused at once: its stream ends with no byte.
    std::vector<int> servite;
    long rifiutate = 0;
    for (int s : inattivi) {
        if (riceviFinoA(s, DIM_ELENCO).dati.size() == DIM_ELENCO) {
            servite.push_back(s);
        } else {
            close(s);
            rifiutate++;
        }
    }
    ASSERT_GT(rifiutate, 0);
    ASSERT_FALSE(servite.empty());

    // Two seconds at the limit with nobody leaving. The bounds are the requirement's, far above
    // what a waiting listener uses and far below what one retrying accept in a loop does.
    const pid_t pid = server.processo.pid;
    const size_t righePrima = server.processo.log().size();
    const long long cpuPrima = tempoCpuMicrosecondi(pid);
    const auto inizio = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long cpuDopo = tempoCpuMicrosecondi(pid);
    const double secondi = std::chrono::duration<double>(std::chrono::steady_clock::now() - inizio).count();
    const std::string finestra = server.processo.log().substr(righePrima);
    ASSERT_GE(cpuPrima, 0);
    EXPECT_LT(static_cast<double>(cpuDopo - cpuPrima) / 1e6, 0.05 * secondi)
        << "CPU of the server at the limit";
    EXPECT_LT(conta(finestra, "\n"), 20 * secondi) << finestra.substr(0, 2000);

    // The peers already served go on booking, and every booking is logged.
    const int prenotazioni = 100;
    for (int i = 0; i < prenotazioni; i++) {
        ASSERT_EQ(richiedi(attivi[static_cast<size_t>(i) % attivi.size()], i % NUM_SETTORI + 1, 1).tipo,
                  TipoRisposta::prenotati);
    }
    EXPECT_TRUE(server.processo.attendi("ha prenotato 1 posti", prenotazioni));
    EXPECT_EQ(conta(server.processo.log(), "ha prenotato"), prenotazioni);
    EXPECT_EQ(conta(server.processo.log(), "nella accept\n"), 1) << "one failure line for the whole episode";

    // One peer leaves: the next client is served, and the log says how many were refused.
    close(servite.back());
    servite.pop_back();
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket"));
    EsitoProcesso e =
        esegui({programma("client"), "127.0.0.1", std::to_string(server.porta), "1"}, "", "", 20);
    EXPECT_EQ(e.stato, 0) << e.uscita;
    EXPECT_NE(e.uscita.find("*** PRENOTATI"), std::string::npos) << e.uscita;
    EXPECT_TRUE(server.processo.attendi(
        "la accept riprende dopo l'errore Too many open files, connessioni rifiutate: " +
        std::to_string(rifiutate) + "\n"))
        << server.processo.log().substr(0, 4000);
    for (int s : servite) close(s);
    for (int s : attivi) close(s);
}

// The server with its sends cut short once (see invioTroncato.cpp): the first reply-and-listing
// send stops after `taglioInvio` bytes and the next one fails, as when the peer leaves meanwhile.
const char *taglioInvio = "";
void inviiTroncati() {
    setenv("LD_PRELOAD", LIBRERIA_INVIO_TRONCATO, 1);
    setenv("INVIO_TRONCATO", taglioInvio, 1);
    // Under AddressSanitizer its runtime need not come first.
    static std::string asan;
    const char *prima = getenv("ASAN_OPTIONS");
    asan = std::string(prima ? prima : "") + ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
}

// Reply and listing go out in one send: the error line names the reply when it did not leave
// whole, the listing ("(-1)") when the reply did and the listing did not.
TEST(Esercizio, InvioInterrottoNominaIlMessaggioNonInviato) {
    const std::string elenco = "[<SERVER-ERR> Errore nella write dalla socket (-1) Broken pipe\n";
    const struct {
        Prenotazione richiesta;
        const char *taglio;
        std::string riga;
    } casi[] = {
        {{10, 1}, "10", "<SERVER-ERR> Errore nella write alla socket (0) Broken pipe\n"},
        {{10, 1}, "74", "<SERVER-ERR> Errore nella write alla socket (0) Broken pipe\n"},
        {{10, 1}, "75", elenco},
        {{10, 1}, "1075", elenco},
        {{6, 401}, "100", "<SERVER-ERR> Errore nella write alla socket (1) Broken pipe\n"},
        {{6, 401}, "101", elenco},
        {{6, 20}, "255", "<SERVER-ERR> Errore nella write alla socket (2) Broken pipe\n"},
        {{6, 20}, "256", elenco},
        {{6, 21}, "111", "<SERVER-ERR> Errore nella write alla socket (3) Broken pipe\n"},
        {{6, 21}, "2415", elenco},
    };
    for (const auto &c : casi) {
        SCOPED_TRACE(std::to_string(c.richiesta.settore) + " " + std::to_string(c.richiesta.numPosti) +
                     " cut at " + c.taglio);
        taglioInvio = c.taglio;
        ServerInProva server;
        server.avvia(inviiTroncati);
        ASSERT_GT(server.porta, 0);
        const int s = connetti(server.porta);
        ASSERT_EQ(riceviN(s, DIM_ELENCO).size(), DIM_ELENCO);
        inviaRichiesta(s, c.richiesta.settore, c.richiesta.numPosti);
        // What went out, then the end of the stream.
        EXPECT_EQ(riceviFinoA(s, 2 * DIM_ELENCO).dati.size(), strtoul(c.taglio, nullptr, 10));
        close(s);
        ASSERT_TRUE(server.processo.attendi("ho chiuso la socket"));
        const std::string log = server.processo.log();
        EXPECT_EQ(conta(log, c.riga), 1) << log;
        EXPECT_EQ(conta(log, "ERR>"), 1) << log;
    }
}

TEST(Esercizio, LimiteMorbidoAlzatoAlRigido) {
    rlimit r;
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_max <= 1024) GTEST_SKIP() << "hard limit " << r.rlim_max;
    static rlimit basso;
    basso = {1024, r.rlim_max};
    ServerInProva server;
    server.avvia([] { setrlimit(RLIMIT_NOFILE, &basso); });
    ASSERT_GT(server.porta, 0);
    std::ifstream f("/proc/" + std::to_string(server.processo.pid) + "/limits");
    std::string riga;
    bool trovata = false;
    while (std::getline(f, riga)) {
        if (riga.rfind("Max open files", 0) != 0) continue;
        std::istringstream campi(riga.substr(strlen("Max open files")));
        unsigned long morbido = 0, rigido = 0;
        campi >> morbido >> rigido;
        EXPECT_EQ(morbido, r.rlim_max);
        EXPECT_EQ(rigido, r.rlim_max);
        trovata = true;
    }
    EXPECT_TRUE(trovata);
}

// Bytes waiting in the server's send queue for the connection whose client side is `porta`
// (tx_queue of /proc/net/tcp), or -1.
long codaDiInvio(int portaServer, int portaClient) {
    std::ifstream f("/proc/net/tcp");
    std::string riga;
    std::getline(f, riga);
    while (std::getline(f, riga)) {
        unsigned locale = 0, remota = 0;
        unsigned long tx = 0, rx = 0;
        if (sscanf(riga.c_str(), " %*d: %*8x:%4x %*8x:%4x %*x %lx:%lx", &locale, &remota, &tx, &rx) != 4)
            continue;
        if (static_cast<int>(locale) == portaServer && static_cast<int>(remota) == portaClient)
            return static_cast<long>(tx);
    }
    return -1;
}

TEST(Esercizio, PeerCheNonLeggeTieneLaCodaLimitata) {
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int piccolo = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &piccolo, sizeof piccolo);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    const int portaClient = ntohs(a.sin_port);

    // Thousands of requests pipelined, never a byte read: the server fills its queue and stops.
    Prenotazione r = {10, 1};
    fcntl(s, F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 20000; i++) {
        if (send(s, &r, sizeof r, MSG_NOSIGNAL) != sizeof r) break;
    }
    long coda = -1, prima = -2;
    for (int i = 0; i < 100 && coda != prima; i++) {  // until it stops growing
        prima = coda;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        coda = codaDiInvio(server.porta, portaClient);
    }
    ASSERT_GE(coda, 0);
    EXPECT_GT(coda, 16 * 1024) << "the queue never filled";
    EXPECT_LE(coda, 4 * 64 * 1024) << "bytes parked in the kernel for one peer";
    close(s);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Under a small address-space limit, construction either succeeds or says that memory ran out and
// ends with status 1: never an abort. Limits from "cannot even start" to "enough".
const rlimit *limiteSpazio = nullptr;

TEST(Esercizio, CostruzioneSenzaMemoria) {
    int righeMemoria = 0, completi = 0;
    for (rlim_t kib = 4096; kib <= 12288; kib += 8) {
        static rlimit limite;
        limite = {kib * 1024, kib * 1024};
        limiteSpazio = &limite;
        Avvio avvio;
        avvio.argv = {programma("drill")};
        avvio.uscita = Flusso::tubo();
        avvio.errori = Flusso::comeUscita();
        avvio.prepara = [] { setrlimit(RLIMIT_AS, limiteSpazio); };
        const EsitoProcesso e = esegui(avvio);
        const std::string &uscita = e.uscita;
        ASSERT_NE(e.stato, 128 + SIGABRT) << kib << " KiB: " << uscita;
        if (uscita.find("<SERVER-ERR> memoria insufficiente per le file del settore ") != std::string::npos) {
            EXPECT_EQ(uscita.find("\n"), uscita.size() - 1) << "one line: " << uscita;
            EXPECT_EQ(e.stato, 1) << uscita;
            righeMemoria++;
        } else if (e.stato == 0) {
            completi++;
        }
    }
    EXPECT_GT(righeMemoria, 0) << "no limit made construction fail";
    EXPECT_GT(completi, 0);
}
#endif

// A fake server whose listing and reply carry terminal control sequences: C0 ones, DEL, and the C1
// control CSI both raw (0x9B, a control to a terminal in 8-bit mode) and in UTF-8 (C2 9B); text
// in UTF-8 passes as it is.
TEST(Esercizio, ClientMascheraIByteDiControllo) {
    int porta = 0;
    int ascolto = ascoltaSuLoopback(&porta);
    ASSERT_GE(ascolto, 0);

    std::string elenco = elencoNuovo();
    const std::string ostile = "Codice: 1, \x1b]0;titolo\x07\x1b[2J\x1b]52;c;QQ==\x07\r\x7f\tfine \x9b"
                               "31m \xc2\x9b"
                               "32m \xc2\x85 caff\xc3\xa8 \xe2\x82\xac \xc3\n";
    elenco.replace(0, 256, std::string(256, '\0'));
    elenco.replace(0, ostile.size(), ostile);
    std::string risposta = "Posti \x1b[31mnon\x1b[0m disponibili\x08\x9b"
                           "2J\xc2\x9d"
                           "0;x\n";
    risposta.push_back('\0');
    std::thread falso([&] {
        int c = accept(ascolto, nullptr, nullptr);
        send(c, elenco.data(), elenco.size(), MSG_NOSIGNAL);
        riceviN(c, 8);
        std::string tutto = risposta + elenco;
        send(c, tutto.data(), tutto.size(), MSG_NOSIGNAL);
        chiusoDalPeer(c);
        close(c);
    });
    EsitoProcesso e = esegui({programma("client"), "127.0.0.1", std::to_string(porta), "0"}, "1 1\n0\n");
    falso.join();
    close(ascolto);
    EXPECT_EQ(e.stato, 0) << e.uscita;
    for (size_t i = 0; i < e.uscita.size(); i++) {
        const unsigned char c = e.uscita[i], dopo = i + 1 < e.uscita.size() ? e.uscita[i + 1] : 0;
        ASSERT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c == 0x9B || c == 0x9D ||
                     (c == 0xC2 && dopo >= 0x80 && dopo <= 0x9F))
            << "control byte " << int(c) << " shown at " << i;
    }
    EXPECT_EQ(conta(e.uscita, "°°° Codice: 1, ?]0;titolo??[2J?]52;c;QQ==???\tfine ?31m ?32m ? caff\xc3\xa8 \xe2\x82\xac ?\n"),
              2)
        << e.uscita;
    EXPECT_NE(e.uscita.find("Posti ?[31mnon?[0m disponibili??2J?0;x\n"), std::string::npos) << e.uscita;
}

// Zombies among the children of `genitore` right now.
int zombiFigli(pid_t genitore) {
    int n = 0;
    FILE *p = popen(("ps -o stat= --ppid " + std::to_string(genitore) + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return 0;
    char stato[16];
    while (fscanf(p, "%15s", stato) == 1)
        if (stato[0] == 'Z') n++;
    pclose(p);
    return n;
}

TEST(Esercizio, LanciatoreRaccoglieMentreAvvia) {
    // Children that end at once (type 5 has no program), while the launcher is still forking.
    char cartella[] = "/tmp/lanciatoreXXXXXX";
    ASSERT_NE(mkdtemp(cartella), nullptr);
    Avvio avvio;
    avvio.argv = {programma("test"), "3000", "127.0.0.1", "1", "5"};
    avvio.cartella = cartella;
    const pid_t pid = avviaProgramma(avvio).pid;
    ASSERT_GT(pid, 0);
    int massimo = 0;
    for (;;) {
        massimo = std::max(massimo, zombiFigli(pid));
        int grezzo = 0;
        if (waitpid(pid, &grezzo, WNOHANG) == pid) {
            EXPECT_TRUE(WIFEXITED(grezzo) && WEXITSTATUS(grezzo) == 0);
            break;
        }
    }
    rmdir(cartella);
    EXPECT_LT(massimo, 300) << "children left as zombies while forking";
}

}  // namespace
