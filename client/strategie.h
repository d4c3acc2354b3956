// How a client obtains its next request, by client type.
#pragma once

#include <cstdint>

#include "stadio/gestioneStadio.h"

enum TipoClient : int32_t {
    CLIENT_INTERATTIVO = 0,  // asks the person at the terminal
    CLIENT_FISSO = 1,        // one request: code 6, 20 seats
    CLIENT_CASUALE = 2,      // one request: a code 1..9 drawn after seeding with the process id, 20 seats
};

// Fills in the next request in place. The record's previous content is the only state: the fixed
// and random types tell their first call from the second by the code left in it, so the caller
// zeroes it before the first call. A sector code of 0 afterwards means the client ends. The
// interactive type reads standard input; its end counts as code 0.
void prendiPrenotazione(int32_t tipoClient, Prenotazione *richiesta);

