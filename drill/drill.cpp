// drill: runs the stadium and its booking rule in one process and prints a fixed run.
#include <cstdio>

#include "stadio/gestioneStadio.h"

static void stampaStadio() {
    char riga[DIM_DESCRIZIONE];
    for (int i = 0; i < NUM_SETTORI; i++) {
        stampaDescrizioneSettore(riga, &settori[i]);
        printf("%s", riga);
    }
    printf("----\n----\n----\n");
}

int main() {
    inizializzaStadio();
    stampaStadio();

    // Tribuna d'Onore: 20 rows of 20 seats, sold out one whole row at a time.
    Prenotazione richiesta = {5, 20};
    int risultato;
    do {
        risultato = prenotaPosti(&richiesta, 1);
        if (risultato == 1) printf("-----Prenotati %d posti adiacenti\n", richiesta.numPosti);
    } while (risultato > 0);

    stampaStadio();

    // Distinti Sud has rows of 30: no row can hold 200 adjacent seats.
    richiesta = {1, 200};
    risultato = prenotaPosti(&richiesta, 2);
    printf("Result prenota 200 adiacenti %d\n", risultato);
    return 0;
}
