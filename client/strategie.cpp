/*
 * Turns the previous request into the next one, either from words typed on standard input or from
 * the sector code the last call left behind.
 */
#include "client/strategie.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "comune/numeri.h"

namespace {

void chiediInterattivo(Prenotazione *richiesta) {
    printf("<CLIENT %d - INPUT> Inserire il codice del settore:\n", getpid());
    if (!leggiParola(stdin, &richiesta->settore)) richiesta->settore = 0;
    // numPosti keeps its earlier value on this path.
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
            // Starting from {0, 0}, the first call yields {6, 20}; the second finds the 6 and
            // turns it into 0.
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
                // random() is never negative, so the remainder runs from 0 to NUM_SETTORI - 1;
                // adding 1 keeps the draw off 0, which means stop.
                richiesta->settore = static_cast<int32_t>(random() % NUM_SETTORI) + 1;
                richiesta->numPosti = 20;
            }
            break;
        // The record stays as it is, so a zeroed one still says stop.
        default:
            break;
    }
}
