#include "client/strategie.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "comune/numeri.h"

namespace {

// Room for any int32 text and then some; a longer word is cut here but read to its end, so it
// still makes one answer.
constexpr size_t DIM_PAROLA = 64;

bool spazio(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads one word from standard input into `parola`. Returns false when the input ends or fails
// before a word begins.
bool leggiParola(char (&parola)[DIM_PAROLA]) {
    int c;
    do {
        c = getchar();
    } while (c != EOF && spazio(c));
    if (c == EOF) return false;
    size_t n = 0;
    while (c != EOF && !spazio(c)) {
        if (n + 1 < DIM_PAROLA) parola[n++] = static_cast<char>(c);
        c = getchar();
    }
    parola[n] = '\0';
    return true;
}

void chiediInterattivo(Prenotazione *richiesta) {
    char parola[DIM_PAROLA];
    printf("<CLIENT %d - INPUT> Inserire il codice del settore:\n", getpid());
    richiesta->settore = leggiParola(parola) ? convertiIntero(parola) : 0;
    if (richiesta->settore == 0) return;
    printf("<CLIENT %d - INPUT> Inserire il numero di posti adiacenti desiderati:\n", getpid());
    if (leggiParola(parola)) {
        richiesta->numPosti = convertiIntero(parola);
    } else {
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
