// client: books seats over one connection to the server, asking a person (type 0) or once by
// itself in a fixed (1) or random (2) sector.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/schermo.h"
#include "client/strategie.h"
#include "comune/avvio.h"
#include "comune/messaggi.h"
#include "comune/numeri.h"
#include "comune/protocollo.h"
#include "comune/rete.h"

namespace {

[[noreturn]] void fallisci(const char *formato) {
    printf(formato, getpid(), strerror(errno));
    exit(1);
}

[[noreturn]] void serverChiuso() {
    printf("<CLIENT %d - ERR> Il server ha chiuso la connessione\n", getpid());
    exit(1);
}

// For a person at a terminal, the seats a booked reply got, from the record after its text.
// Scripts and tests read the output through a pipe or a file, where it stays as the server's
// replies alone.
void stampaPostiPresi(const char *risposta, size_t ricevuti) {
    RecordPosti posti;
    if (!leggiRecordPosti(risposta, ricevuti, &posti)) return;
    if (posti.primoPosto == posti.ultimoPosto) {
        printf("<CLIENT %d - INFO> Fila %d, posto %d, importo %d euro\n", getpid(), posti.fila,
               posti.primoPosto, posti.importo);
    } else {
        printf("<CLIENT %d - INFO> Fila %d, posti da %d a %d, importo %d euro\n", getpid(), posti.fila,
               posti.primoPosto, posti.ultimoPosto, posti.importo);
    }
}

void controllaLettura(EsitoLettura esito) {
    if (esito == EsitoLettura::errore) fallisci("<CLIENT %d - ERR> Errore %s durante la read dalla socket\n");
    if (esito == EsitoLettura::chiuso) serverChiuso();
}

}  // namespace

void stampaComandi() {
    printf("\n");
    printf("********************** <CLIENT %d> **********************\n", getpid());
    printf("Menu' dei comandi:\n");
    // "una settore" is the system's own text, kept as it is.
    printf("-- Seleziona una settore (1-%d) e il numero di posti adiacenti che vuoi prenotare\n",
           NUM_SETTORI);
    printf("-- Scrivi 0 o un carattere alfanumerico per uscire\n");
    printf("\n");
}

void readInfoFromserver(LettoreMessaggi *lettore) {
    char elenco[DIM_ELENCO];
    size_t ricevuti;
    controllaLettura(leggiElenco(lettore, elenco, &ricevuti));
    for (int p = 0; p < NUM_SETTORI; p++) {
        const char *slot = elenco + p * DIM_SLOT;
        printf("°°° ");
        stampaSicuro(stdout, slot, lunghezzaTesto(slot, DIM_SLOT));
    }
    printf("\n");
}

int main(int argc, char **argv) {
    // Before the socket: it must never become standard output.
    apriDescrittoriStandard();
    // Line by line, so that the output of many clients sharing one stream stays readable.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    if (argc != 4) {
        // The unclosed "<tipo-client (0,1 o 2)" is the system's own text, kept as it is.
        printf("Devi specificare: <host> <numero-della-porta> <tipo-client (0,1 o 2)\n");
        return 1;
    }
    const int32_t tipoClient = convertiIntero(argv[3]);

    const uint16_t porta = convertiPorta(argv[2]);
    int sock = -1;
    switch (connettiA(argv[1], porta, &sock)) {
        case EsitoConnessione::connessa:
            break;
        case EsitoConnessione::hostSconosciuto:
            printf("<ERR> Host %s sconosciuto.\n", argv[1]);
            return 1;
        case EsitoConnessione::erroreSocket:
            fallisci("<CLIENT %d - ERR> Errore %s nella creazione della socket\n");
        case EsitoConnessione::erroreConnect:
            fallisci("<CLIENT %d - ERR> Errore %s durante la connect\n");
    }
    printf("<CLIENT %d - INFO> Numero socket %d\n", getpid(), sock);
    printf("<CLIENT %d - INFO> Connesso a %s, porta %d\n", getpid(), argv[1], porta);

    static LettoreMessaggi lettore;
    iniziaLettore(&lettore, sock);
    stampaComandi();
    readInfoFromserver(&lettore);

    const bool terminale = isatty(STDOUT_FILENO) == 1;
    Prenotazione richiesta = {0, 0};
    char risposta[DIM_RISPOSTA];
    for (;;) {
        prendiPrenotazione(tipoClient, &richiesta);
        if (richiesta.settore == 0) {
            close(sock);
            printf("<CLIENT %d - INFO> Grazie e Buona Visione!!!\n", getpid());
            return 0;
        }
        if (inviaCompleto(sock, &richiesta, sizeof richiesta) < 0) {
            fallisci("<CLIENT %d - ERR> Errore %s durante la write nella socket\n");
        }
        size_t ricevuti;
        controllaLettura(leggiRisposta(&lettore, risposta, &ricevuti));
        printf("\n----> <CLIENT %d - INFO>\n", getpid());
        stampaSicuro(stdout, risposta, lunghezzaTesto(risposta, ricevuti));
        if (terminale && tipoDellaRisposta(std::string_view(risposta, ricevuti)) == TipoRisposta::prenotati) {
            stampaPostiPresi(risposta, ricevuti);
        }
        printf("\n");
        readInfoFromserver(&lettore);
    }
}
