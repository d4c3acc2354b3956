// sondaFissa HOST PORT: books 20 seats in sector 6 once and prints what the server answered.
#include <csignal>
#include <cstdio>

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
    return eseguiSonda("SONDA-FISSA", argv[1], argv[2], Prenotazione{6, 20});
}
