// What the two stand-in probes share: one booking over the wire, with what came back printed.
#pragma once

#include "stadio/gestioneStadio.h"

// Connects to host:porta, reads the listing, sends `richiesta` (a sector code and a seat count),
// prints the reply and the sector's line of the new listing, and closes. Returns the exit status:
// 0 when a reply and listing came back, 1 otherwise. Sets no process-wide state: the caller's main
// makes standard output line-buffered and ignores SIGPIPE.
int eseguiSonda(const char *nome, const char *host, const char *porta, Prenotazione richiesta);
