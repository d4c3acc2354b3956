// serverNullo PORT [--riga]: the limit the booking server is measured against. The same threading
// model (one detached thread per connection, small stacks, backlog SOMAXCONN) and the same messages
// in the same order and sizes, with each reply and its listing in one send; but no stadium, no
// locks and no log. Requests with a zero field end the dialogue; every other request gets the
// nonexistent-sector reply (75 bytes) and a fixed listing. With --riga it writes, before each
// reply, one line the size of the server's to standard output with its own write(2): a log kept in
// request order the simplest way, what the server's own log is measured against.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "comune/numeri.h"
#include "comune/protocollo.h"
#include "comune/rete.h"

namespace {

char elencoFisso[DIM_ELENCO];
bool unaRigaPerRisposta = false;

// The whole line, across short writes and EINTR; a failed write loses the line, not the reply.
void scriviRiga(int idClient) {
    char riga[128];
    const int n = snprintf(riga, sizeof riga,
                           "<SERVER-WARN> Il client %d ha specificato un settore inesistente\n", idClient);
    for (size_t scritti = 0; scritti < static_cast<size_t>(n);) {
        const ssize_t w = write(1, riga + scritti, static_cast<size_t>(n) - scritti);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        scritti += static_cast<size_t>(w);
    }
}

void *dialogo(void *argomento) {
    const int socket = static_cast<int>(reinterpret_cast<intptr_t>(argomento));
    if (inviaCompleto(socket, elencoFisso, sizeof elencoFisso) == 0) {
        for (;;) {
            Prenotazione r = {0, 0};
            if (riceviCompleto(socket, &r, sizeof r) != sizeof r || r.settore == 0 || r.numPosti == 0) break;
            if (unaRigaPerRisposta) scriviRiga(socket);
            if (inviaInsieme(socket, TESTO_SETTORE_INESISTENTE, sizeof TESTO_SETTORE_INESISTENTE, elencoFisso,
                             sizeof elencoFisso) < 0)
                break;
        }
    }
    close(socket);
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    unaRigaPerRisposta = argc == 3 && strcmp(argv[2], "--riga") == 0;
    if (argc != 2 && !unaRigaPerRisposta) {
        printf("uso: serverNullo <porta> [--riga]\n");
        return 1;
    }
    for (int i = 0; i < NUM_SETTORI; i++) {
        snprintf(elencoFisso + i * DIM_SLOT, DIM_SLOT,
                 "Codice: %d, Settore %d, posti liberi: 1000, prezzo: 20, posti fila: 30\n", i + 1, i + 1);
    }
    int ascolto = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(convertiPorta(argv[1]));
    if (ascolto < 0 || bind(ascolto, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(ascolto, SOMAXCONN) != 0) {
        printf("serverNullo: %s\n", strerror(errno));
        return 1;
    }
    socklen_t l = sizeof a;
    getsockname(ascolto, reinterpret_cast<sockaddr *>(&a), &l);
    printf("serverNullo pronto sulla porta %d\n", ntohs(a.sin_port));

    pthread_attr_t attributi;
    pthread_attr_init(&attributi);
    pthread_attr_setdetachstate(&attributi, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributi, std::max<size_t>(256 * 1024, PTHREAD_STACK_MIN));
    for (;;) {
        int c = accept(ascolto, nullptr, nullptr);
        if (c < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                timespec t = {0, 100 * 1000 * 1000};
                nanosleep(&t, nullptr);
            }
            continue;
        }
        pthread_t t;
        if (pthread_create(&t, &attributi, dialogo, reinterpret_cast<void *>(static_cast<intptr_t>(c))) != 0)
            close(c);
    }
}
