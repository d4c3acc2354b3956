// sondaCasuale HOST PORT: books a random block (1 to 40 seats) in a random sector once and prints
// what the server answered.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "comune/avvio.h"
#include "launcher/sonda.h"

int main(int argc, char **argv) {
    // Before the socket: it must never become standard output.
    apriDescrittoriStandard();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    if (argc != 3) {
        printf("Devi specificare: <host> <numero-della-porta>\n");
        return 1;
    }
    srandom(static_cast<unsigned>(getpid()));
    Prenotazione richiesta;
    richiesta.settore = static_cast<int32_t>(random() % NUM_SETTORI) + 1;
    richiesta.numPosti = static_cast<int32_t>(random() % 40) + 1;
    return eseguiSonda("SONDA-CASUALE", argv[1], argv[2], richiesta);
}
