// test: starts many clients (or, built with SONDE, the two probe programs) against one server at
// once, and waits until every one of them has ended.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comune/avvio.h"
#include "comune/numeri.h"

namespace {

constexpr char TESTO_FALLIMENTO[] = "ERRORE NELL'ESECUZIONE DEI CLIENT";
static_assert(sizeof TESTO_FALLIMENTO - 1 == 33);

// The status of a child that could not start its program, as a shell gives for a missing command.
constexpr int STATO_FALLIMENTO = 127;

// Runs in the child: becomes the program of `tipo`, or writes the failure text and ends.
[[noreturn]] void eseguiFiglio(int32_t tipo, const char *host, const char *porta) {
#ifdef SONDE
    if (tipo == 1) execlp("./sondaFissa", "./sondaFissa", host, porta, static_cast<char *>(nullptr));
    if (tipo == 2) execlp("./sondaCasuale", "./sondaCasuale", host, porta, static_cast<char *>(nullptr));
#else
    if (tipo == 0) execlp("./client", "./client", host, porta, "1", static_cast<char *>(nullptr));
    if (tipo == 1) execlp("./client", "./client", host, porta, "2", static_cast<char *>(nullptr));
#endif
    // write(2) rather than stdio: the child shares the launcher's buffers until it ends.
    ssize_t scritti = write(STDERR_FILENO, TESTO_FALLIMENTO, sizeof TESTO_FALLIMENTO - 1);
    (void)scritti;
    _exit(STATO_FALLIMENTO);
}

}  // namespace

int main(int argc, char **argv) {
    // The children inherit them: a closed one would become a client's socket.
    apriDescrittoriStandard();
    if (argc != 5) {
#ifdef SONDE
        printf("--> ERR: DEVI SPECIFICARE: <num_client_test>, <host>, <porta>, <tipo_test (1 o 2)>\n");
#else
        printf("--> ERR: DEVI SPECIFICARE: <num_client_test>, <host>, <porta>, <tipo_test (0 o 1)>\n");
#endif
        return -1;
    }
    const int32_t quanti = convertiIntero(argv[1]);
    const int32_t tipo = convertiIntero(argv[4]);

    int32_t avviati = 0;
    int32_t attese = 0;
    bool forkFallita = false;
    for (int32_t i = 0; i < quanti; i++) {
        // Children that have ended are collected as the forks go on, so that a large count never
        // fills the process table with zombies.
        while (waitpid(-1, nullptr, WNOHANG) > 0) attese++;
        pid_t figlio = fork();
        if (figlio == 0) eseguiFiglio(tipo, argv[2], argv[3]);
        if (figlio < 0) {
            fprintf(stderr, "test: impossibile avviare il client %d di %d: errore %s nella fork\n", i + 1,
                    quanti, strerror(errno));
            forkFallita = true;
            break;
        }
        avviati++;
    }

    while (attese < avviati) {
        while (wait(nullptr) < 0 && errno == EINTR) {
        }
        attese++;
    }
    if (forkFallita) return 1;
    // A negative count starts nothing and writes nothing; any other count, once every child it
    // started has ended, writes the closing line.
    if (quanti >= 0) printf("test terminato\n");
    return 0;
}
