// The test library itself: each helper that cannot do its job fails the test at its caller's
// line and says what it tried; a started process gets exactly the streams, folder, environment
// and signal state asked for; the output catcher and the scoped changes give the process back as
// it was, and the process picture tells what a test left behind.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "provaLib/avvio.h"
#include "provaLib/cattura.h"
#include "provaLib/custode.h"
#include "provaLib/http.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"

namespace {

struct Caso {
    const char *chiamata;
    int riga;  // where the helper is called
    std::function<void()> esegui;
    std::string detto;  // what its failure must say
};

// The helper call `e`, on the line where the case is written.
#define CASO(e, detto)                          \
    Caso {                                      \
#e, __LINE__, [&] { (void)(e); }, detto \
    }

// Each call fails the test exactly once, not fatally, at its own line of this file, saying `detto`.
void fallisconoAlLoroPosto(const std::vector<Caso> &casi) {
    for (const Caso &c : casi) {
        testing::TestPartResultArray guasti;
        {
            testing::ScopedFakeTestPartResultReporter intercetta(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &guasti);
            c.esegui();
        }
        ASSERT_EQ(guasti.size(), 1) << c.chiamata;
        const testing::TestPartResult &g = guasti.GetTestPartResult(0);
        EXPECT_TRUE(g.nonfatally_failed()) << c.chiamata;
        EXPECT_NE(std::string(g.message()).find(c.detto), std::string::npos)
            << c.chiamata << ": " << g.message();
        ASSERT_NE(g.file_name(), nullptr) << c.chiamata;
        EXPECT_EQ(std::string(g.file_name()), __FILE__) << c.chiamata;
        EXPECT_EQ(g.line_number(), c.riga) << c.chiamata;
    }
}

struct Coppia {
    int a = -1, b = -1;
    Coppia() {
        int fd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0) a = fd[0], b = fd[1];
    }
    void chiudiB() {
        close(b);
        b = -1;
    }
    ~Coppia() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

TEST(LibreriaPari, OgniGuastoAlSuoPostoColPerche) {
    const PortaRiservata riservata;
    ASSERT_GT(riservata.porta(), 0);
    Coppia chiusa, muta, corta, estranea;
    ASSERT_EQ(write(chiusa.b, "abc", 3), 3);
    chiusa.chiudiB();
    ASSERT_EQ(write(corta.b, "Hai specificato", 15), 15);
    corta.chiudiB();
    const std::string nessuna(300, 'z');
    ASSERT_EQ(write(estranea.b, nessuna.data(), nessuna.size()), 300);
    Coppia senzaPeer;
    senzaPeer.chiudiB();
    fallisconoAlLoroPosto({
        CASO(connetti(riservata.porta()), "Connection refused"),
        CASO(connetti(riservata.porta()), "127.0.0.1:" + std::to_string(riservata.porta())),
        CASO(riceviN(chiusa.a, 10), "3 di 10 byte, poi il peer ha chiuso; arrivati: \"abc\""),
        CASO(riceviN(muta.a, 10, 1), "0 di 10 byte, poi piu' nulla fino al limite di tempo"),
        CASO(inviaRichiesta(senzaPeer.a, 6, 20), "inviaRichiesta {6, 20}"),
        CASO(inviaRichiesta(senzaPeer.a, 6, 20), "Broken pipe"),
        CASO(leggiGiro(corta.a), "15 di 75 byte, poi il peer ha chiuso"),
        CASO(leggiGiro(estranea.a), "nessuna delle quattro risposte; arrivati: \"zzzz"),
    });
}

TEST(LibreriaPari, GiroDiUnaRispostaSconosciutaSenzaTipo) {
    Coppia c;
    ASSERT_EQ(write(c.b, std::string(300, 'z').data(), 300), 300);
    Giro g;
    EXPECT_NONFATAL_FAILURE(g = leggiGiro(c.a), "nessuna delle quattro risposte");
    EXPECT_FALSE(g.tipo);
    EXPECT_NE(g.guasto.find("nessuna delle quattro risposte"), std::string::npos);
}

// A server that goes away is an answer for tentaGiro: no type, the reason, nothing reported.
TEST(LibreriaPari, TentaGiroSenzaServer) {
    Coppia c;
    ASSERT_EQ(write(c.b, "Hai specificato", 15), 15);
    shutdown(c.b, SHUT_WR);  // the reply stops short; the request still goes out
    const Giro g = tentaGiro(c.a, 6, 20);
    EXPECT_FALSE(g.tipo);
    EXPECT_NE(g.guasto.find("15 di 75 byte, poi il peer ha chiuso"), std::string::npos) << g.guasto;
    c.chiudiB();
    const Giro inviato = tentaGiro(c.a, 6, 20);  // the peer is gone: the send fails
    EXPECT_FALSE(inviato.tipo);
    EXPECT_NE(inviato.guasto.find("inviaRichiesta {6, 20}"), std::string::npos) << inviato.guasto;
}

// Answers as the HTTP peer frames them: by Content-Length or in chunks, incomplete until the last
// byte, malformed when the bytes are no HTTP or a chunk is broken.
TEST(LibreriaHttp, RisposteIntereIncompleteERotte) {
    const std::string fissa = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\ncontent-length: 5\r\n\r\nciao!";
    const std::string pezzi =
        "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "3\r\nabc\r\na;x=1\r\n0123456789\r\n0\r\n\r\n";
    const struct {
        std::string dati;
        size_t lunghezza;
        int stato;
        const char *corpo;
        bool chiude;
    } casi[] = {
        {fissa, fissa.size(), 200, "ciao!", false},
        {fissa + "HTTP/1.1 404", fissa.size(), 200, "ciao!", false},  // the next answer left alone
        {fissa.substr(0, fissa.size() - 1), 0, 0, "", false},
        {"HTTP/1.1 204 No Content\r\n\r\n", 27, 204, "", false},
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 38, 200, "", true},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", 62, 200, "", false},
        {pezzi, pezzi.size(), 201, "abc0123456789", true},
        {pezzi.substr(0, pezzi.size() - 2), 0, 0, "", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", SIZE_MAX, 0, "", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", SIZE_MAX, 0, "", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", SIZE_MAX, 0, "",
         false},
        {"SSH-2.0\r\n\r\n", SIZE_MAX, 0, "", false},
    };
    for (const auto &c : casi) {
        EXPECT_EQ(lunghezzaRisposta(c.dati), c.lunghezza) << c.dati;
        size_t usati = 0;
        const RispostaWeb r = leggiRispostaWeb(c.dati, &usati);
        EXPECT_EQ(r.stato, c.stato) << c.dati;
        EXPECT_EQ(r.corpo, c.corpo) << c.dati;
        EXPECT_EQ(r.chiude, c.chiude) << c.dati;
        if (r.stato != 0) {
            EXPECT_EQ(usati, c.lunghezza) << c.dati;
        }
    }
    EXPECT_EQ(leggiRispostaWeb(fissa).campi.at("content-type"), "text/plain");
}

// Requests: the Host the caller names or the loopback one, Content-Length on every POST.
TEST(LibreriaHttp, RichiesteComeScritte) {
    EXPECT_EQ(richiestaHttp(80, "GET", "/"), "GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n");
    EXPECT_EQ(richiestaHttp(80, "POST", "/a", "", {"host: x"}, true),
              "POST /a HTTP/1.1\r\nhost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(richiestaDellaPagina(8, "/p", "{}"),
              "POST /p HTTP/1.1\r\nOrigin: http://127.0.0.1:8\r\nContent-Type: application/json\r\n"
              "Host: 127.0.0.1:8\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(testataSenzaFine(80, "/", "X-a: "), "GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\nX-a: ");
}

// An event stream decoded however its bytes are cut: one at a time, or all at once.
TEST(LibreriaHttp, EventiDaUnFlussoAPezziComunqueTagliato) {
    const std::string flusso =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "f\r\ndata: {\"a\":1}\n\n\r\n"
        "7\r\n: vivo\n\r\n"
        "11\r\ndata: x\r\ndata: y\r\r\n2\r\n\n\n\r\n"
        "e\r\ndata: ultimo\r\n\r\n";
    const std::vector<std::string> attesi = {"{\"a\":1}", "x\ny"};
    for (size_t passo : {size_t{1}, size_t{7}, flusso.size()}) {
        DecodificaEventi d;
        std::vector<std::string> eventi;
        for (size_t p = 0; p < flusso.size(); p += passo) {
            d.grezzo += flusso.substr(p, passo);
            ASSERT_TRUE(decodificaEventi(&d, &eventi)) << passo;
        }
        EXPECT_EQ(d.stato, 200);
        EXPECT_EQ(eventi, attesi) << passo;
        d.grezzo += "1\r\n\n\r\n";  // the last event's end
        ASSERT_TRUE(decodificaEventi(&d, &eventi));
        EXPECT_EQ(eventi.back(), "ultimo") << passo;
    }
    DecodificaEventi rotto;
    rotto.grezzo = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY";
    std::vector<std::string> eventi;
    EXPECT_FALSE(decodificaEventi(&rotto, &eventi));
}

TEST(LibreriaPari, RiservataRifiutaMaLaLasciaAChiUsaSO_REUSEADDR) {
    const PortaRiservata riservata;
    ASSERT_GT(riservata.porta(), 0);
    EXPECT_LT(tentaConnessione(riservata.porta()), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(riservata.porta()));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Without SO_REUSEADDR nobody gets it...
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    close(s);
    // ...with it, as the server binds, it may listen there.
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int si = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(s, 4), 0);
    const int c = connetti(riservata.porta());
    EXPECT_GE(c, 0);
    if (c >= 0) close(c);
    close(s);
}

TEST(LibreriaAvvio, OgniGuastoAlSuoPostoColPerche) {
    Avvio senzaCartella;
    senzaCartella.argv = {"/bin/true"};
    senzaCartella.cartella = "/nessuna/cartella/qui";
    Avvio daFileMancante;
    daFileMancante.argv = {"/bin/true"};
    daFileMancante.ingresso = Flusso::file("/nessuna/cartella/ingresso");
    ProcessoInProva p;
    ServerInProva finto;
    Avvio dormiente;
    dormiente.argv = {"/bin/sleep", "30"};
    char cartella[] = "/tmp/libreriaXXXXXX";
    ASSERT_NE(mkdtemp(cartella), nullptr);
    const std::string log = std::string(cartella) + "/log";
    fallisconoAlLoroPosto({
        CASO(esegui({"/nessun/programma", "x"}), "exec: No such file or directory"),
        CASO(esegui(senzaCartella), "chdir /nessuna/cartella/qui: No such file or directory"),
        CASO(esegui(daFileMancante), "open /nessuna/cartella/ingresso: No such file or directory"),
        CASO(esegui({"/bin/sh", "-c", "exec sleep 30"}, "", "", 1), "ucciso dopo 1 s; uscita finora: \""),
        CASO(p.avvia({"/nessun/programma"}), "avvio di /nessun/programma: exec"),
        CASO(finto.avviaConLog(log, nullptr, "/bin/false"), "terminato con stato 1"),
        CASO(attendiFiglio(avviaProgramma(dormiente).pid, 1), "non e' terminato in 1 s"),
    });
    EXPECT_EQ(finto.porta, 0);
    unlink(log.c_str());
    rmdir(cartella);
}

TEST(LibreriaAvvio, EsitoDiUnProgrammaCheNonParte) {
    EsitoProcesso e;
    EXPECT_NONFATAL_FAILURE(e = esegui({"/nessun/programma"}), "No such file or directory");
    EXPECT_EQ(e.stato, -1);
    EXPECT_FALSE(e.scaduto);
}

// Only the three standard streams reach the program, whatever the test holds open.
TEST(LibreriaAvvio, SoloITreFlussiStandard) {
    const int aperto = dup(STDERR_FILENO);  // without CLOEXEC
    ASSERT_GE(aperto, 3);
    const std::string n = std::to_string(aperto);
    EsitoProcesso e = esegui({"/bin/sh", "-c", "[ -e /proc/$$/fd/" + n + " ] && echo aperto || echo chiuso"});
    close(aperto);
    EXPECT_EQ(e.stato, 0);
    EXPECT_EQ(e.uscita, "chiuso\n");
}

TEST(LibreriaAvvio, FlussiFileChiusiECome2e1) {
    char cartella[] = "/tmp/libreriaXXXXXX";
    ASSERT_NE(mkdtemp(cartella), nullptr);
    const std::string dentro = std::string(cartella) + "/dentro", fuori = std::string(cartella) + "/fuori";
    {
        FILE *f = fopen(dentro.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("dal file\n", f);
        fclose(f);
    }
    Avvio a;
    a.argv = {"/bin/sh", "-c", "cat; echo sullo-standard-error >&2"};
    a.ingresso = Flusso::file(dentro);
    a.uscita = Flusso::file(fuori);
    a.errori = Flusso::comeUscita();
    EXPECT_EQ(esegui(a).stato, 0);
    EXPECT_EQ(leggiFile(fuori), "dal file\nsullo-standard-error\n");

    Avvio chiusi;
    chiusi.argv = {
        "/bin/sh", "-c",
        "for d in 0 1; do [ -e /proc/$$/fd/$d ] && echo \"$d aperto\" >&2 || echo \"$d chiuso\" >&2; "
        "done; pwd >&2"};
    chiusi.ingresso = Flusso::chiuso();
    chiusi.uscita = Flusso::chiuso();
    chiusi.errori = Flusso::tubo();
    chiusi.cartella = cartella;
    EsitoProcesso e = esegui(chiusi);
    EXPECT_EQ(e.errori, "0 chiuso\n1 chiuso\n" + std::string(cartella) + "\n");
    EXPECT_EQ(e.uscita, "");
    unlink(dentro.c_str());
    unlink(fuori.c_str());
    rmdir(cartella);
}

// Settings added to the test's environment, one of them replacing a setting the test has.
TEST(LibreriaAvvio, AmbienteAggiunto) {
    ASSERT_NE(getenv("PATH"), nullptr);
    EsitoProcesso e = esegui({"/usr/bin/env"}, "", "", 60, {"PROVA_LIBRERIA=uno due", "PATH=/altrove"});
    EXPECT_EQ(e.stato, 0);
    EXPECT_EQ(conta(e.uscita, "\nPROVA_LIBRERIA=uno due\n"), 1) << e.uscita;
    EXPECT_EQ(conta("\n" + e.uscita, "\nPATH="), 1) << e.uscita;
    EXPECT_EQ(conta(e.uscita, "\nPATH=/altrove\n"), 1) << e.uscita;
    // The set-up hook may set one too.
    Avvio conGancio;
    conGancio.argv = {"/usr/bin/env"};
    conGancio.uscita = Flusso::tubo();
    conGancio.prepara = [] { setenv("DAL_GANCIO", "si", 1); };
    EXPECT_EQ(conta(esegui(conGancio).uscita, "\nDAL_GANCIO=si\n"), 1);
}

// The blocked and ignored signal masks of /proc's "SigBlk:" and "SigIgn:" lines, in hex, without
// the two signals the C library keeps for itself (32 and 33): nobody may change those, and the
// machine that runs the tests may have left them ignored.
std::string maschere(const std::string &righe) {
    unsigned long long bloccati = 0, ignorati = 0;
    if (sscanf(righe.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &bloccati, &ignorati) != 2) return righe;
    const unsigned long long riservati = (1ULL << 31) | (1ULL << 32);
    char t[64];
    snprintf(t, sizeof t, "bloccati %llx, ignorati %llx", bloccati & ~riservati, ignorati & ~riservati);
    return t;
}

// A program starts with no signal blocked or ignored, whatever the test has done; the set-up
// hook runs after that reset, so it may set its own.
TEST(LibreriaAvvio, SegnaliPredefinitiEPoiIlGancio) {
    struct sigaction ignora {};
    ignora.sa_handler = SIG_IGN;
    const AzioneTemporanea termIgnorato(SIGTERM, ignora);
    sigset_t usr1, prima;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &prima);
    const std::vector<std::string> argv = {"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    EsitoProcesso pulito = esegui(argv);
    Avvio conGancio;
    conGancio.argv = argv;
    conGancio.uscita = Flusso::tubo();
    conGancio.prepara = [] { signal(SIGHUP, SIG_IGN); };
    EsitoProcesso gancio = esegui(conGancio);
    pthread_sigmask(SIG_SETMASK, &prima, nullptr);
    EXPECT_EQ(maschere(pulito.uscita), "bloccati 0, ignorati 0") << pulito.uscita;
    EXPECT_EQ(maschere(gancio.uscita), "bloccati 0, ignorati 1") << gancio.uscita;  // SIGHUP
}

TEST(LibreriaAvvio, CorpoNelFiglio) {
    int tubo[2];
    ASSERT_EQ(pipe2(tubo, O_CLOEXEC), 0);
    Avvio a;
    a.uscita = Flusso::descrittore(tubo[1]);
    a.corpo = [] {
        printf("dal figlio %d\n", 7);  // stdio, flushed by exit()
        return 7;
    };
    Figlio f = avviaProgramma(a);
    close(tubo[1]);
    ASSERT_GT(f.pid, 0);
    EXPECT_EQ(attendiFiglio(f.pid), 7);
    char buf[64];
    const ssize_t n = read(tubo[0], buf, sizeof buf);
    close(tubo[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "dal figlio 7\n");
}

TEST(LibreriaProcessi, UscitaEErroriInUnTesto) {
    ProcessoInProva p;
    ASSERT_TRUE(p.avvia({"/bin/sh", "-c", "echo uno; echo due >&2; echo tre"}));
    EXPECT_EQ(p.attendiFine(), 0);
    EXPECT_EQ(conta(p.log(), "uno\n") + conta(p.log(), "due\n") + conta(p.log(), "tre\n"), 3) << p.log();
}

TEST(LibreriaProcessi, PortaDelServerDaProcELaRigaDiPronto) {
    ServerInProva server;
    ASSERT_TRUE(server.avvia());
    EXPECT_EQ(portaInAscolto(server.processo.pid), server.porta);
}

// The ready line read off a pipe and nothing past it; an output that ends first is reported.
TEST(LibreriaProcessi, LeggiPortaProntaSenzaPrendereIlResto) {
    int tubo[2];
    ASSERT_EQ(pipe2(tubo, O_CLOEXEC), 0);
    const std::string righe = "<SERVER-INFO> server 1: pronto sulla porta 4321\ndopo\n";
    ASSERT_EQ(write(tubo[1], righe.data(), righe.size()), static_cast<ssize_t>(righe.size()));
    std::string letto;
    EXPECT_EQ(leggiPortaPronta(tubo[0], &letto), 4321);
    EXPECT_EQ(letto, righe.substr(0, righe.size() - 5));
    close(tubo[1]);
    int porta = -1;
    EXPECT_NONFATAL_FAILURE(porta = leggiPortaPronta(tubo[0]), "(l'uscita e' finita); letto: \"dopo\\n\"");
    EXPECT_EQ(porta, 0);
    close(tubo[0]);
}

TEST(LibreriaCattura, TuttoCioCheVaSulDescrittoreEPoiComPrima) {
    char destinazione[256] = {}, dopo[256] = {};
    ASSERT_GT(readlink("/proc/self/fd/1", destinazione, sizeof destinazione - 1), 0);
    std::string catturato;
    {
        CatturaUscita cattura;
        printf("da stdio senza a capo ");
        fflush(stdout);
        ASSERT_EQ(write(STDOUT_FILENO, "e da write\n", 11), 11);
        printf("%s", std::string(1 << 20, 'm').c_str());  // far more than a pipe holds
        catturato = cattura.fine();
    }
    ASSERT_GT(readlink("/proc/self/fd/1", dopo, sizeof dopo - 1), 0);
    EXPECT_STREQ(dopo, destinazione);
    EXPECT_EQ(catturato.substr(0, 33), "da stdio senza a capo e da write\n");
    EXPECT_EQ(catturato.size(), 33u + (1u << 20));
    // Ended by scope alone, as when an assertion leaves the test early.
    char errori[256] = {}, erroriDopo[256] = {};
    ASSERT_GT(readlink("/proc/self/fd/2", errori, sizeof errori - 1), 0);
    {
        CatturaUscita cattura(STDERR_FILENO);
        fputs("perso\n", stderr);
        char durante[256] = {};
        ASSERT_GT(readlink("/proc/self/fd/2", durante, sizeof durante - 1), 0);
        EXPECT_STRNE(durante, errori);
    }
    ASSERT_GT(readlink("/proc/self/fd/2", erroriDopo, sizeof erroriDopo - 1), 0);
    EXPECT_STREQ(erroriDopo, errori);
}

// The picture of the process tells each thing a test may leave behind, and the scoped changes
// give them back.
TEST(LibreriaCustode, DifferenzeEGliAmbitiCheLeRestituiscono) {
    const StatoDelProcesso prima = fotografaProcesso();
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct sigaction ignora {};
    ignora.sa_handler = SIG_IGN;
    std::string d;
    {
        rlimit l;
        getrlimit(RLIMIT_CORE, &l);
        l.rlim_cur = l.rlim_cur == 0 ? 1 : 0;
        const LimiteTemporaneo core(RLIMIT_CORE, l);
        const AzioneTemporanea usr2(SIGUSR2, ignora);
        setenv("PROVA_CUSTODE", "si", 1);
        Avvio vero;
        vero.argv = {"/bin/true"};
        pid_t figlio = avviaProgramma(vero).pid;
        ASSERT_GT(figlio, 0);
        const StatoDelProcesso durante = fotografaProcesso();
        attendiFiglio(figlio);
        d = differenze(prima, durante);
        unsetenv("PROVA_CUSTODE");
    }
    EXPECT_NE(d.find("descrittore " + std::to_string(fd) + " lasciato aperto: /dev/null\n"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("RLIMIT_CORE era "), std::string::npos) << d;
    EXPECT_NE(d.find("azione di User defined signal 2 era predefinito, ora ignorato\n"), std::string::npos)
        << d;
    EXPECT_NE(d.find("processi figli: erano [], ora ["), std::string::npos) << d;
    EXPECT_NE(d.find("variabile PROVA_CUSTODE aggiunta: si\n"), std::string::npos) << d;
    EXPECT_EQ(conta(d, "\n"), 5) << d;
    close(fd);
    EXPECT_EQ(differenze(prima, fotografaProcesso()), "");
}

// Descriptors left open in a loop are told by the first few and a count, so that a failing test's
// report stays short: 25 leaked give RIGHE_DESCRITTORI lines and one for the other 15.
TEST(LibreriaCustode, TantiDescrittoriContatiInUnaRiga) {
    const StatoDelProcesso prima = fotografaProcesso();
    std::vector<int> aperti;
    for (int i = 0; i < 25; i++) aperti.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::string d = differenze(prima, fotografaProcesso());
    for (int fd : aperti) close(fd);
    EXPECT_EQ(conta(d, " lasciato aperto: /dev/null\n"), static_cast<int>(RIGHE_DESCRITTORI)) << d;
    EXPECT_NE(d.find("descrittore " + std::to_string(aperti[0]) + " lasciato aperto"), std::string::npos) << d;
    EXPECT_TRUE(d.ends_with("e altri " + std::to_string(25 - RIGHE_DESCRITTORI) + " descrittori cambiati come questi\n"))
        << d;
    EXPECT_EQ(conta(d, "\n"), static_cast<int>(RIGHE_DESCRITTORI) + 1) << d;
}

}  // namespace
