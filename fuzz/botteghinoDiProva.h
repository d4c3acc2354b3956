// The box office the HTTP targets ask: no server behind it, and a kept listing of the whole
// stadium, free, that stays fresh for as long as any run lasts, so the sectors are answered from it.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "botteghino/api.h"

inline Botteghino *botteghinoDiProva(int portaWeb) {
    Botteghino *b = new Botteghino;
    b->portaWeb = portaWeb;
    std::string elenco(DIM_ELENCO, '\0');
    for (int i = 0; i < NUM_SETTORI; i++)
        snprintf(elenco.data() + i * DIM_SLOT, DIM_SLOT,
                 "Codice: %d, Settore %d, posti liberi: %d, prezzo: %d, posti fila: %d\n", i + 1, i + 1,
                 tabellaSettori[i].numeroFile * tabellaSettori[i].postiPerFila, tabellaSettori[i].prezzo,
                 tabellaSettori[i].postiPerFila);
    Sportello &s = b->sportello;
    Presa g(&s.guardiaElenco);
    s.elenco = elenco;
    s.settori = settoriDellElenco(elenco);
    s.versione = 1;
    s.quando = Orologio::now() + std::chrono::hours(24 * 365);
    return b;
}
