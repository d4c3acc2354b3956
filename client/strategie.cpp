#include "client/strategie.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "comune/numeri.h"

namespace {

bool spazio(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

bool leggiParola(FILE *ingresso, int32_t *valore) {
    int c;
    do {
        c = getc(ingresso);
    } while (c != EOF && spazio(c));
    if (c == EOF) return false;
    LetturaIntero lettura;
    while (c != EOF && !spazio(c)) {
        aggiungiCarattere(&lettura, static_cast<char>(c));
        c = getc(ingresso);
    }
    *valore = valoreLetto(lettura);
    return true;
}

namespace {

void chiediInterattivo(Prenotazione *richiesta) {
    printf("<CLIENT %d - INPUT> Inserire il codice del settore:\n", getpid());
    if (!leggiParola(stdin, &richiesta->settore)) richiesta->settore = 0;
    if (richiesta->settore == 0) return;
    printf("<CLIENT %d - INPUT> Inserire il numero di posti adiacenti desiderati:\n", getpid());
    if (!leggiParola(stdin, &richiesta->numPosti)) {
        richiesta->settore = 0;  // no answer will come: leave as if told to
    }
}

}  // namespace

void prendiPrenotazione(int32_t tipoClient, Prenotazione *richiesta) {
    switch (tipoClient) {
        case CLIENT_INTERATTIVO:
            chiediInterattivo(richiesta);
            break;
        case CLIENT_FISSO:
            if (richiesta->settore == 6) {
                richiesta->settore = 0;
            } else {
                richiesta->settore = 6;
                richiesta->numPosti = 20;
            }
            break;
        case CLIENT_CASUALE:
            if (richiesta->settore >= 1 && richiesta->settore <= NUM_SETTORI) {
                richiesta->settore = 0;
            } else {
                // Seeded anew for every draw: the sector depends on the process id alone.
                srandom(static_cast<unsigned>(getpid()));
                richiesta->settore = static_cast<int32_t>(random() % NUM_SETTORI) + 1;
                richiesta->numPosti = 20;
            }
            break;
        default:
            break;
    }
}
