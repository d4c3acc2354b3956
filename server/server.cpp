// server: the booking service. Accepts connections for ever and serves each in its own detached
// thread over the one stadium.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comune/avvio.h"
#include "comune/numeri.h"
#include "registro/registro.h"
#include "server/descrittori.h"
#include "server/dialogo.h"
#include "stadio/gestioneStadio.h"

namespace {

// Dialogue frames are small (a few KiB of buffers and one printf), so a small stack lets thousands
// of connections be served at once.
constexpr size_t STACK_DIALOGO = 256 * 1024;

[[noreturn]] void termina(const char *formato) {
    registra(formato, getpid(), strerror(errno));
    exit(1);
}

// Errors of one connection, or of a momentary shortage: the listener goes on accepting.
bool erroreDiUnaConnessione(int e) {
    switch (e) {
        case ECONNABORTED:
        case EINTR:
        case EPROTO:
        // Network errors already pending on the new connection (see accept(2)).
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

bool esaurimento(int e) {
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Out of descriptors: the spare one is given up for a moment so that every connection waiting in
// the backlog can be taken and closed at once. Each of those clients learns at once that it cannot
// be served, instead of hanging until a descriptor frees up. Returns how many were refused.
long rifiutaInAttesa(int ascolto, int *riserva) {
    long rifiutate = 0;
    if (*riserva >= 0) {
        close(*riserva);
        for (;;) {
            pollfd pronto = {ascolto, POLLIN, 0};
            if (poll(&pronto, 1, 0) <= 0) break;
            int c = accept4(ascolto, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            close(c);
            rifiutate++;
        }
    }
    *riserva = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return rifiutate;
}

// A run of accepts that fail for want of descriptors or memory while a connection waits. Linux's
// accept takes a descriptor before it looks for a connection, so at the limit it fails at once
// even with nobody waiting: that is no failure, and the listener just waits for a connection (or
// a short while) before it tries again. A real run is logged once at its start, and the
// connections it refused at its end.
struct Esaurimento {
    int errore = 0;  // errno of the run under way (its latest), 0 when none
    long rifiutate = 0;
};

constexpr int ATTESA_ESAURIMENTO_MS = 100;

bool connessioneInAttesa(int ascolto) {
    pollfd pronto = {ascolto, POLLIN, 0};
    return poll(&pronto, 1, 0) > 0;
}

// Returns when a connection waits, or after `ms`.
void attendiConnessione(int ascolto, int ms) {
    pollfd pronto = {ascolto, POLLIN, 0};
    poll(&pronto, 1, ms);
}

void chiudiEsaurimento(Esaurimento *esaurimento) {
    if (esaurimento->errore == 0) return;
    registra("<SERVER-INFO> server %d: la accept riprende dopo l'errore %s, connessioni rifiutate: %ld\n",
             getpid(), strerror(esaurimento->errore), esaurimento->rifiutate);
    *esaurimento = Esaurimento{};
}

void avviaDialogo(int connessione, const pthread_attr_t *attributi) {
    pthread_t thread;
    int e = pthread_create(&thread, attributi, threadPrincipale,
                           reinterpret_cast<void *>(static_cast<intptr_t>(connessione)));
    if (e != 0) {
        registra(
            "<SERVER-ERR> server %d: errore %s nell'avvio del thread di dialogo, chiudo la connessione %d\n",
            getpid(), strerror(e), connessione);
        consegnaRegistro();
        close(connessione);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Before the first socket: one must never become standard output.
    apriDescrittoriStandard();
    // Before any other thread: a stop by signal writes every pending log line first.
    arrestaAlSegnale();
    // Every line from here on, the start-up's too, is written without waiting for the reader.
    avviaRegistro();
    alzaLimiteDescrittori();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    // A log past the file-size limit fails its write (and is counted) instead of ending the server.
    signal(SIGXFSZ, SIG_IGN);

    if (argc != 2) {
        registra("<SERVER-ERR> Devi specificare <numero-della-porta>\n");
        return 1;
    }
    const uint16_t porta = convertiPorta(argv[1]);

    int ascolto = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ascolto < 0) termina("<SERVER-ERR> server %d: errore %s nel creare la socket\n");

    // A restart must not wait for the old connections in TIME_WAIT; a port another server is
    // listening on still fails the bind.
    const int si = 1;
    setsockopt(ascolto, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);

    sockaddr_in indirizzo{};
    indirizzo.sin_family = AF_INET;
    indirizzo.sin_addr.s_addr = htonl(INADDR_ANY);
    indirizzo.sin_port = htons(porta);
    if (bind(ascolto, reinterpret_cast<sockaddr *>(&indirizzo), sizeof indirizzo) != 0) {
        registra("<SERVER-ERR> server %d: bind fallita\n", getpid());
        return 1;
    }

    inizializzaStadio();
    corsaDelServer();  // the run's identity, made now

    // Many clients connect at once (the launcher starts them together): a short backlog drops them.
    if (listen(ascolto, SOMAXCONN) < 0) termina("<SERVER-ERR> server %d: errore %s nella listen\n");
    ascoltoDaFermare(ascolto);

    // The port actually bound, so that with port 0 a script can read the one the system chose.
    socklen_t lunghezza = sizeof indirizzo;
    getsockname(ascolto, reinterpret_cast<sockaddr *>(&indirizzo), &lunghezza);
    registra("<SERVER-INFO> server %d: pronto sulla porta %d\n", getpid(), ntohs(indirizzo.sin_port));
    consegnaRegistro();

    pthread_attr_t attributi;
    pthread_attr_init(&attributi);
    pthread_attr_setdetachstate(&attributi, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributi, std::max<size_t>(STACK_DIALOGO, PTHREAD_STACK_MIN));

    int riserva = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Esaurimento esaurito;
    for (;;) {
        const uint64_t liberati = descrittoriLiberati();
        int connessione = accept4(ascolto, nullptr, nullptr, SOCK_CLOEXEC);
        if (connessione < 0) {
            const int e = errno;
            // The stop has shut the socket: the process ends in the stop's thread.
            if (arrestoInCorso()) for (;;) pause();
            if ((e == EMFILE || e == ENFILE) && !connessioneInAttesa(ascolto)) {
                attendiConnessione(ascolto, ATTESA_ESAURIMENTO_MS);
                continue;
            }
            // A connection waits. A dialogue that closed its socket since this accept began has
            // freed a descriptor for it: the failure is stale, not a want of descriptors. (Read
            // after the connection was seen: a client that connects once a dialogue has ended is
            // counted here.)
            if ((e == EMFILE || e == ENFILE) && descrittoriLiberati() != liberati) continue;
            if (esaurimento(e)) {
                // Once per episode, and again only if the reason changes within it.
                if (e != esaurito.errore) {
                    registra("<SERVER-ERR> server %d: errore %s nella accept\n", getpid(), strerror(e));
                    esaurito.errore = e;
                }
                if (e == EMFILE || e == ENFILE) esaurito.rifiutate += rifiutaInAttesa(ascolto, &riserva);
                consegnaRegistro();
                attendiDescrittoreLibero(liberati, ATTESA_ESAURIMENTO_MS);
                continue;
            }
            registra("<SERVER-ERR> server %d: errore %s nella accept\n", getpid(), strerror(e));
            consegnaRegistro();
            if (!erroreDiUnaConnessione(e)) return 1;
            continue;
        }
        chiudiEsaurimento(&esaurito);
        registra("<SERVER-INFO> numero socket %d\n", connessione);
        registra("<SERVER-INFO> server %d: accettata una nuova connessione\n", getpid());
        consegnaRegistro();  // before the dialogue's first listing
        avviaDialogo(connessione, &attributi);
    }
}
