// provaDiDurata [secondi]: a long mixed run against one server at a time. Waves of bookers, real
// client processes and faulty peers (resets, half requests, peers that never read, killed
// clients) until the stadium sells out; then a fresh server and stadium. After every wave: the
// listing agrees with the seats the log says were booked, and the server's open descriptors and
// resident memory have not grown. Prints its figures; exits 1 at the first broken invariant.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "provaLib/attesi.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"
#include "provaLib/sistema.h"

namespace {

using Orologio = std::chrono::steady_clock;

struct Cifre {
    std::atomic<long> connessioni{0}, richieste{0}, guasti{0}, clientAvviati{0};
    long onde = 0, stadi = 0, prenotazioniVerificate = 0;
    long prenotazioniStadio = 0;  // bookings in the current server's log, all checked
};
Cifre cifre;

[[noreturn]] void fallita(const std::string &cosa, ProcessoInProva *server) {
    std::string log = server ? server->log() : "";
    fprintf(stderr, "provaDiDurata: %s\n--- ultime righe del server ---\n%s\n", cosa.c_str(),
            log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
    exit(1);
}

int apri(int porta) {
    int s = connetti(porta);
    if (s >= 0) {
        cifre.connessioni++;
        riceviN(s, DIM_ELENCO);
    }
    return s;
}

// A booker: a few requests of 1 to 4 seats in random sectors, read to the end, then a normal close.
void prenotatore(int porta, unsigned seme) {
    std::mt19937 caso(seme);
    int s = apri(porta);
    if (s < 0) return;
    for (int k = 0; k < 5; k++) {
        richiedi(s, static_cast<int32_t>(caso() % 9) + 1, static_cast<int32_t>(caso() % 4) + 1);
        cifre.richieste++;
    }
    close(s);
}

// A faulty peer, one of several kinds.
void guastatore(int porta, unsigned seme) {
    std::mt19937 caso(seme);
    int s = apri(porta);
    if (s < 0) return;
    Prenotazione r = {static_cast<int32_t>(caso() % 9) + 1, static_cast<int32_t>(caso() % 3) + 1};
    switch (caso() % 5) {
        case 0:  // reset right after a request
            send(s, &r, sizeof r, MSG_NOSIGNAL);
            resetta(s);
            break;
        case 1:  // reset in the middle of the reply
            send(s, &r, sizeof r, MSG_NOSIGNAL);
            riceviN(s, 30);
            resetta(s);
            break;
        case 2:  // half a request, then close
            send(s, &r, 1 + caso() % 7, MSG_NOSIGNAL);
            close(s);
            break;
        case 3: {  // requests that are never read, then a reset
            fcntl(s, F_SETFL, O_NONBLOCK);
            Prenotazione nulla = {10, 1};
            for (int k = 0; k < 400; k++) send(s, &nulla, sizeof nulla, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            resetta(s);
            break;
        }
        default:  // a whole request, then a half-close: reply and listing still come
            send(s, &r, sizeof r, MSG_NOSIGNAL);
            shutdown(s, SHUT_WR);
            leggiGiro(s);
            close(s);
            break;
    }
    cifre.richieste++;
    cifre.guasti++;
}

// A real client process: a random one, or an interactive one killed while it waits.
void clientVero(int porta, bool daUccidere) {
    int ingresso;
    pid_t pid = avviaClient(porta, daUccidere ? "0" : "2", &ingresso);
    if (pid < 0) return;
    cifre.clientAvviati++;
    if (daUccidere) {
        ssize_t w = write(ingresso, "7 1\n8 ", 6);  // one booking, then it waits for a seat count
        (void)w;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        kill(pid, SIGKILL);
        cifre.guasti++;
    }
    waitpid(pid, nullptr, 0);
    close(ingresso);
}

// Waits until every dialogue the server accepted has ended, and returns its log.
std::string tuttiChiusi(ServerInProva &server) {
    auto limite = Orologio::now() + std::chrono::seconds(60);
    for (;;) {
        std::string log = server.processo.log();
        if (conta(log, "ho chiuso la socket di dialogo") == conta(log, "accettata una nuova connessione"))
            return log;
        if (Orologio::now() > limite) fallita("dialoghi rimasti aperti dopo un'onda", &server.processo);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// After a wave: the listing a fresh client sees agrees with the log. Returns the free seats left,
// once that client's dialogue has ended too.
int verificaOnda(ServerInProva &server) {
    std::string log = tuttiChiusi(server);
    int s = connetti(server.porta);
    if (s < 0) fallita("il server non accetta piu' connessioni", &server.processo);
    std::string elenco = riceviN(s, DIM_ELENCO);
    close(s);
    tuttiChiusi(server);
    if (elenco.size() != DIM_ELENCO) fallita("elenco incompleto", &server.processo);
    int liberi = 0;
    cifre.prenotazioniStadio = 0;
    for (int i = 0; i < NUM_SETTORI; i++) {
        int prenotazioni = 0;
        const int prenotati = prenotatiNelLog(log, i, &prenotazioni);
        const int attesi = LIBERI_INIZIALI[static_cast<size_t>(i)] - prenotati;
        cifre.prenotazioniStadio += prenotazioni;
        int mostrati = liberiNellElenco(elenco, i);
        if (mostrati != attesi)
            fallita("settore " + std::to_string(i + 1) + ": l'elenco mostra " + std::to_string(mostrati) +
                        " posti liberi, il log ne fa " + std::to_string(attesi),
                    &server.processo);
        liberi += mostrati;
    }
    return liberi;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    const int secondi = argc > 1 ? atoi(argv[1]) : 300;
    const auto fine = Orologio::now() + std::chrono::seconds(secondi);
    const auto inizio = Orologio::now();
    unsigned seme = 1;
    printf("prova di durata: %d s\n", secondi);

    while (Orologio::now() < fine) {
        ServerInProva server;
        server.avvia();
        if (server.porta <= 0) fallita("il server non si e' avviato", &server.processo);
        cifre.stadi++;
        int fdBase = -1;
        long memoriaBase = -1, memoriaMassima = 0;
        int onde = 0, liberi = 9850;
        while (liberi > 0 && Orologio::now() < fine) {
            std::vector<std::thread> onda;
            for (int k = 0; k < 8; k++) onda.emplace_back(prenotatore, server.porta, seme++);
            for (int k = 0; k < 4; k++) onda.emplace_back(guastatore, server.porta, seme++);
            onda.emplace_back(clientVero, server.porta, false);
            if (onde % 4 == 0) onda.emplace_back(clientVero, server.porta, true);
            for (auto &t : onda) t.join();
            liberi = verificaOnda(server);
            onde++;
            cifre.onde++;
            if (liberi > 0 && liberi < 60) {
                // The last seats: single ones, sector by sector.
                int s = apri(server.porta);
                for (int settore = 1; settore <= NUM_SETTORI; settore++) {
                    while (richiedi(s, settore, 1).tipo == TipoRisposta::prenotati) cifre.richieste++;
                }
                close(s);
                liberi = verificaOnda(server);
            }
            // Descriptors and memory, once the first waves have warmed the server up. A connection
            // of a killed client may still wait in the backlog: a leak stays, such a socket goes.
            int fd = descrittoriAperti(server.processo.pid);
            for (int attese = 0; onde > 5 && fd != fdBase && attese < 50; attese++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                tuttiChiusi(server);
                fd = descrittoriAperti(server.processo.pid);
            }
            long memoria = memoriaResidenteKiB(server.processo.pid);
            if (onde == 5) {
                fdBase = fd;
                memoriaBase = memoria;
            } else if (onde > 5) {
                if (fd != fdBase)
                    fallita("descrittori aperti del server: " + std::to_string(fd) + ", all'inizio " +
                                std::to_string(fdBase),
                            &server.processo);
                if (memoria > memoriaBase + 4096)
                    fallita("memoria del server cresciuta: " + std::to_string(memoria) + " KiB da " +
                                std::to_string(memoriaBase) + " KiB",
                            &server.processo);
                memoriaMassima = std::max(memoriaMassima, memoria);
            }
        }
        printf("stadio %ld: onde %d, posti liberi alla fine %d, descrittori %d, memoria %ld..%ld KiB\n",
               cifre.stadi, onde, liberi, fdBase, memoriaBase, memoriaMassima);
        cifre.prenotazioniVerificate += cifre.prenotazioniStadio;
        server.processo.ferma();
    }
    double durata = std::chrono::duration<double>(Orologio::now() - inizio).count();
    printf(
        "durata %.0f s, stadi %ld, onde %ld, connessioni %ld, client avviati %ld, richieste %ld, guasti %ld, "
        "prenotazioni verificate %ld: tutto coerente\n",
        durata, cifre.stadi, cifre.onde, cifre.connessioni.load(), cifre.clientAvviati.load(),
        cifre.richieste.load(), cifre.guasti.load(), cifre.prenotazioniVerificate);
    return 0;
}
