/*
 * Carries out one booking exchange as a straight sequence: connect, read the listing, send the
 * request, read the reply, read the listing again. A single reader object serves all three reads,
 * so they must follow the order in which the messages arrive. A step that fails prints one line
 * with the probe's name and pid, and the exchange ends there with status 1.
 */
#include "launcher/sonda.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comune/messaggi.h"
#include "comune/numeri.h"
#include "comune/rete.h"

namespace {

// Prints errno, so call it before anything else can change that. The fixed 1 lets callers write
// `return fallita(...)`.
int fallita(const char *nome, const char *cosa) {
    printf("<%s %d - ERR> %s: %s\n", nome, getpid(), cosa, strerror(errno));
    return 1;
}

// A connection closed by the other end is not a system error, so it gets its own text; only the
// remaining outcome is explained through errno.
bool lettoIntero(const char *nome, EsitoLettura esito, const char *cosa) {
    if (esito == EsitoLettura::completo) return true;
    if (esito == EsitoLettura::chiuso) {
        printf("<%s %d - ERR> il server ha chiuso la connessione prima di %s\n", nome, getpid(), cosa);
    } else {
        fallita(nome, cosa);
    }
    return false;
}

}  // namespace

int eseguiSonda(const char *nome, const char *host, const char *porta, Prenotazione richiesta) {
    int sock = -1;
    switch (connettiA(host, convertiPorta(porta), &sock)) {
        case EsitoConnessione::connessa:
            break;
        case EsitoConnessione::hostSconosciuto:
            printf("<%s %d - ERR> host %s sconosciuto\n", nome, getpid(), host);
            return 1;
        case EsitoConnessione::erroreSocket:
            return fallita(nome, "creazione della socket");
        case EsitoConnessione::erroreConnect:
            return fallita(nome, "connect");
    }

    // Static storage: one reader serves each call in the process, so calls must not overlap.
    static LettoreMessaggi lettore;
    iniziaLettore(&lettore, sock);
    char elenco[DIM_ELENCO];
    char risposta[DIM_RISPOSTA];
    size_t ricevuti;
    if (!lettoIntero(nome, leggiElenco(&lettore, elenco, &ricevuti), "l'elenco dei settori")) return 1;
    printf("<%s %d - INFO> richiesta: settore %d, %d posti\n", nome, getpid(), richiesta.settore,
           richiesta.numPosti);
    // Sent as the struct lies in memory, so both ends must agree on its layout and byte order.
    if (inviaCompleto(sock, &richiesta, sizeof richiesta) < 0) return fallita(nome, "invio della richiesta");
    if (!lettoIntero(nome, leggiRisposta(&lettore, risposta, &ricevuti), "la risposta")) return 1;
    printf("<%s %d - INFO> risposta: %.*s", nome, getpid(),
           static_cast<int>(lunghezzaTesto(risposta, ricevuti)), risposta);
    if (!lettoIntero(nome, leggiElenco(&lettore, elenco, &ricevuti), "l'elenco dei settori")) return 1;
    // A code outside 1..NUM_SETTORI is still sent, but has no slot to show. Codes count from 1:
    // sector 6 starts at 5 * DIM_SLOT.
    if (richiesta.settore >= 1 && richiesta.settore <= NUM_SETTORI) {
        const char *slot = elenco + (richiesta.settore - 1) * DIM_SLOT;
        printf("<%s %d - INFO> ora: %.*s", nome, getpid(), static_cast<int>(lunghezzaTesto(slot, DIM_SLOT)),
               slot);
    }
    close(sock);
    return 0;
}
