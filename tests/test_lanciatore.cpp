// The launcher in both builds, run as a process: arguments, what it starts, how it waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "provaLib/processi.h"

namespace fs = std::filesystem;

namespace {

// Each test starts a launcher binary through esegui and judges it by exit status, output and error
// text. The first tests need nothing but the binary. LanciatoreInCartella copies it into a
// temporary folder, where shell scripts can stand in for the real programs and leave record files
// of how they were started and whether they ended. LanciatoreEServer runs it against a live server
// and compares the printed results with the server's log. Expected values depend on the build,
// since one takes test types 0 and 1 and the other 1 and 2.
const std::string lanciatoreClient = programma("test");
const std::string lanciatoreSonde = std::string(CARTELLA_SONDE) + "/test";
const std::string uso01 =
    "--> ERR: DEVI SPECIFICARE: <num_client_test>, <host>, <porta>, <tipo_test (0 o 1)>\n";
const std::string uso12 =
    "--> ERR: DEVI SPECIFICARE: <num_client_test>, <host>, <porta>, <tipo_test (1 o 2)>\n";
const std::string fallimento = "ERRORE NELL'ESECUZIONE DEI CLIENT";

TEST(Lanciatore, RigaDUso) {
    for (const auto &[programma, uso] :
         {std::pair{lanciatoreClient, uso01}, std::pair{lanciatoreSonde, uso12}}) {
        // Exactly four arguments are accepted: the cases give three, five and none. The usage text
        // is expected on standard output, with standard error left empty.
        for (const std::vector<std::string> &argv :
             {std::vector<std::string>{programma, "1", "h", "p"},
              std::vector<std::string>{programma, "1", "h", "p", "0", "x"},
              std::vector<std::string>{programma}}) {
            EsitoProcesso e = esegui(argv);
            EXPECT_EQ(e.stato, 255);
            EXPECT_EQ(e.uscita, uso);
            EXPECT_EQ(e.errori, "");
        }
    }
}

TEST(Lanciatore, ConteggiNulliENegativi) {
    for (const std::string &programma : {lanciatoreClient, lanciatoreSonde}) {
        // Text without digits counts as zero, and zero clients still print the closing line. A
        // negative count prints nothing at all, yet the status stays 0. The last value is the
        // smallest 32-bit integer, which has no positive counterpart. Test type 1 is used because
        // both builds accept it.
        const std::pair<const char *, const char *> casi[] = {
            {"0", "test terminato\n"}, {"abc", "test terminato\n"}, {"-3", ""}, {"-2147483648", ""}};
        for (const auto &[conteggio, atteso] : casi) {
            EsitoProcesso e = esegui({programma, conteggio, "127.0.0.1", "1", "1"});
            EXPECT_EQ(e.stato, 0) << conteggio;
            EXPECT_EQ(e.uscita, atteso) << conteggio;
            EXPECT_EQ(e.errori, "");
        }
    }
}

TEST(Lanciatore, TipoSenzaProgramma) {
    // Type 2 exists only in the probe build and type 0 only in the client build, so each is tried
    // on the other one. "abc" reads as 0, which makes it invalid for the probes alone.
    const std::pair<std::string, const char *> casi[] = {
        {lanciatoreClient, "2"}, {lanciatoreClient, "-1"}, {lanciatoreSonde, "0"}, {lanciatoreSonde, "abc"}};
    for (const auto &[programma, tipo] : casi) {
        EsitoProcesso e = esegui({programma, "3", "127.0.0.1", "1", tipo});
        EXPECT_EQ(e.stato, 0);
        // The message has no newline, so three failed children leave three copies run together.
        // Exactly three also shows that a failed child ends there and does not go on with the
        // launcher's loop.
        EXPECT_EQ(e.errori, fallimento + fallimento + fallimento) << tipo;
        // 33 characters for each of three children; this pins the length of the constant itself.
        EXPECT_EQ(e.errori.size(), 99u);
        EXPECT_EQ(e.uscita, "test terminato\n");
    }
}

// A folder with the launcher and stand-in programs that record their arguments and end.
class LanciatoreInCartella : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char modello[] = "/tmp/lanciatoreXXXXXX";
        ASSERT_NE(mkdtemp(modello), nullptr);
        cartella = modello;
    }
    void TearDown() override { fs::remove_all(cartella); }
    void copia(const std::string &da) {
        fs::copy_file(da, cartella + "/test", fs::copy_options::overwrite_existing);
    }
    // A program that writes its arguments, waits a little, and marks its end.
    void registratore(const std::string &nome) {
        std::string percorso = cartella + "/" + nome;
        // The script records the path it was started by and its arguments joined by spaces. $$ is
        // the shell's process id, which gives simultaneous children separate files. The file name
        // is relative, so the launcher has to run with the folder as its working directory. The
        // temporary stream closes at the end of this statement, before any test executes the
        // script. Because of the sleep, a launcher that did not wait would leave records without
        // their "fine" line.
        std::ofstream(percorso) << "#!/bin/sh\n"
                                << "echo \"$0 $*\" > registro.$$\n"
                                << "sleep 0.3\n"
                                << "echo fine >> registro.$$\n";
        chmod(percorso.c_str(), 0755);
    }
    std::vector<std::string> registri() {
        std::vector<std::string> r;
        // Directory order is unspecified, so callers compare every record with the same expected
        // text.
        for (const auto &f : fs::directory_iterator(cartella)) {
            // rfind limited to position 0 is a prefix test; it skips the launcher and the scripts.
            if (f.path().filename().string().rfind("registro.", 0) != 0) continue;
            std::stringstream s;
            s << std::ifstream(f.path()).rdbuf();
            r.push_back(s.str());
        }
        return r;
    }
    std::string cartella;
};

TEST_F(LanciatoreInCartella, SondeAvviateConHostEPortaInvariati) {
    copia(lanciatoreSonde);
    // Both probes are present, so starting the wrong one would show in the records instead of
    // failing to execute.
    registratore("sondaFissa");
    registratore("sondaCasuale");
    // Neither the host nor the port is valid here: the launcher must hand both on as text, without
    // parsing them.
    EsitoProcesso e = esegui({cartella + "/test", "4", "un host qualunque", "porta?", "2"}, "", cartella);
    EXPECT_EQ(e.stato, 0);
    EXPECT_EQ(e.uscita, "test terminato\n");
    std::vector<std::string> r = registri();
    ASSERT_EQ(r.size(), 4u);
    // All four ended before the launcher did.
    for (const std::string &riga : r) EXPECT_EQ(riga, "./sondaCasuale un host qualunque porta?\nfine\n");
}

TEST_F(LanciatoreInCartella, ClientConIlTipoDelTest) {
    copia(lanciatoreClient);
    registratore("client");
    // The client's type is the test type plus one. The number is read from the leading digits, so
    // "1xyz" is 1 and becomes 2, while "abc" is 0 and becomes 1.
    const std::pair<const char *, const char *> casi[] = {
        {"0", "1"}, {"abc", "1"}, {"1", "2"}, {"1xyz", "2"}};
    for (const auto &[tipoTest, tipoClient] : casi) {
        EsitoProcesso e = esegui({cartella + "/test", "3", "127.0.0.1", "5000", tipoTest}, "", cartella);
        EXPECT_EQ(e.uscita, "test terminato\n");
        std::vector<std::string> r = registri();
        ASSERT_EQ(r.size(), 3u) << tipoTest;
        for (const std::string &riga : r)
            EXPECT_EQ(riga, std::string("./client 127.0.0.1 5000 ") + tipoClient + "\nfine\n");
        // Without this the second case would find six records instead of three.
        for (const auto &f : fs::directory_iterator(cartella))
            if (f.path().filename().string().rfind("registro.", 0) == 0) fs::remove(f.path());
    }
}

TEST_F(LanciatoreInCartella, ProgrammaMancante) {
    copia(lanciatoreClient);
    EsitoProcesso e = esegui({cartella + "/test", "2", "127.0.0.1", "5000", "0"}, "", cartella);
    EXPECT_EQ(e.stato, 0);
    // One message per child, and the launcher still ends normally: a child's failure does not
    // change its status.
    EXPECT_EQ(e.errori, fallimento + fallimento);
    EXPECT_EQ(e.uscita, "test terminato\n");
}

TEST_F(LanciatoreInCartella, ForkFallitaSegnalata) {
    copia(lanciatoreClient);
    registratore("client");
    // The preloaded library lets two forks succeed and makes the third fail. The ASAN option stops
    // an AddressSanitizer build from refusing to start because another library is loaded before
    // its runtime.
    EsitoProcesso e = esegui({cartella + "/test", "5", "127.0.0.1", "5000", "0"}, "", cartella, 60,
                             {"LD_PRELOAD=" + std::string(LIBRERIA_FORK_FALLITA), "FORK_RIUSCITE=2",
                              "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(e.stato, 1);
    EXPECT_EQ(e.uscita, "");
    EXPECT_NE(e.errori.find("errore Resource temporarily unavailable nella fork"), std::string::npos)
        << e.errori;
    // One line for five requested clients: the launcher gives up at the first failed fork and does
    // not try the remaining ones.
    EXPECT_EQ(conta(e.errori, "\n"), 1);
    // The two children that did start were waited for.
    std::vector<std::string> r = registri();
    ASSERT_EQ(r.size(), 2u);
    for (const std::string &riga : r) EXPECT_EQ(riga, "./client 127.0.0.1 5000 1\nfine\n");
}

class LanciatoreEServer : public ::testing::Test {
  protected:
    void SetUp() override {
        server.avvia();
        ASSERT_GT(server.porta, 0);
    }
    ServerInProva server;
};

TEST_F(LanciatoreEServer, VenticinqueClientFissi) {
    // The launcher starts its programs by relative path, so it has to run in the folder that holds
    // them.
    EsitoProcesso e =
        esegui({"./test", "25", "127.0.0.1", std::to_string(server.porta), "0"}, "", CARTELLA_PROGRAMMI, 120);
    EXPECT_EQ(e.stato, 0);
    EXPECT_EQ(e.errori, "");
    // Every client asks for 20 seats in the same sector, and twenty bookings, 400 seats, sell it
    // out.
    EXPECT_EQ(conta(e.uscita, "*** PRENOTATI 20 posti nel settore Tribuna d'Onore.\n"), 20);
    // The other five find the sector sold out: refused by the free-seat test, or, when they
    // passed it while the last rows went, by the booking rule.
    EXPECT_EQ(conta(e.uscita, "*** IL SETTORE SCELTO NON HA tutti questi posti") +
                  conta(e.uscita, "Posti non disponibili."),
              5);
    EXPECT_EQ(conta(e.uscita, "Grazie e Buona Visione!!!\n"), 25);
    // Guards the subtraction below: with shorter output the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(e.uscita.size(), 15u);
    EXPECT_EQ(e.uscita.substr(e.uscita.size() - 15), "test terminato\n");
    // The launcher can end before the server has logged the last closures, so the log is read only
    // after all 25 dialogues are closed.
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo", 25));
    std::string log = server.processo.log();
    EXPECT_EQ(conta(log, " ha prenotato 20 posti nel settore Tribuna d'Onore.\n"), 20);
    // Timing decides which of the two refusals a late client meets, so only their sum is fixed, as
    // in the clients' output above.
    EXPECT_EQ(
        conta(log, " ha specificato troppi posti\n") + conta(log, "non sono presenti 20 posti adiacenti"), 5);
    EXPECT_EQ(conta(log, "<SERVER-UPDATE> Posti disponibili nel settore 5: 0\n"), 1);
}

TEST_F(LanciatoreEServer, ClientCasualiPrenotanoUnaVolta) {
    EsitoProcesso e =
        esegui({"./test", "10", "127.0.0.1", std::to_string(server.porta), "1"}, "", CARTELLA_PROGRAMMI, 120);
    EXPECT_EQ(e.stato, 0);
    // The text stops before the sector name because the sector is chosen at random.
    EXPECT_EQ(conta(e.uscita, "*** PRENOTATI 20 posti nel settore "), 10);
    EXPECT_EQ(conta(e.uscita, "Grazie e Buona Visione!!!\n"), 10);
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo", 10));
    EXPECT_EQ(conta(server.processo.log(), " ha prenotato 20 posti nel settore "), 10);
}

TEST_F(LanciatoreEServer, SondeVere) {
    std::string porta = std::to_string(server.porta);
    EsitoProcesso fisse = esegui({"./test", "3", "127.0.0.1", porta, "1"}, "", CARTELLA_SONDE, 120);
    EXPECT_EQ(fisse.stato, 0);
    EXPECT_EQ(conta(fisse.uscita, "- INFO> risposta: *** PRENOTATI 20 posti nel settore Tribuna d'Onore.\n"),
              3);
    EXPECT_EQ(fisse.uscita.substr(fisse.uscita.size() - 15), "test terminato\n");
    EsitoProcesso casuali = esegui({"./test", "3", "127.0.0.1", porta, "2"}, "", CARTELLA_SONDE, 120);
    EXPECT_EQ(casuali.stato, 0);
    // Three lines from each of three probes.
    EXPECT_EQ(conta(casuali.uscita, "<SONDA-CASUALE "), 9)
        << casuali.uscita;  // request, reply, new listing line
    EXPECT_EQ(conta(casuali.uscita, "- ERR>"), 0);
    // Both runs used the same server, so its log holds three dialogues from each.
    ASSERT_TRUE(server.processo.attendi("ho chiuso la socket di dialogo", 6));
    // The three fixed probes, and any random one that happened to ask for the same block.
    const int casualiUguali =
        conta(casuali.uscita, "- INFO> risposta: *** PRENOTATI 20 posti nel settore Tribuna d'Onore.\n");
    // If one random probe hit the same sector and size, the log must show 3 + 1 = 4 such bookings.
    EXPECT_EQ(conta(server.processo.log(), " ha prenotato 20 posti nel settore Tribuna d'Onore.\n"),
              3 + casualiUguali);
}

}  // namespace
