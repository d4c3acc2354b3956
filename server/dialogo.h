// The dialogue with one client, run by one detached thread per connection over the global stadium.
#pragma once

#include <cstdint>

// The send buffer of each dialogue socket (the kernel doubles it for its bookkeeping).
constexpr int DIM_BUFFER_INVIO = 64 * 1024;

// Thread entry. `argomento` carries the connected socket's descriptor by value (cast to a pointer);
// the thread owns the socket, serves its dialogue, closes it and ends. It ends only its own
// dialogue on a failed send or receive.
void *threadPrincipale(void *argomento);

// This run's identity (RecordCorsa), made at the first call: random, never 0.
uint64_t corsaDelServer();

// Builds a listing of the live stadium into `elenco` (DIM_ELENCO bytes): slot i holds the
// description line of sector index i with its NUL and its row record, zeros after it; the first
// slot's row record is followed by the run's record. Takes each sector lock alone.
void costruisciElenco(char *elenco);

// Builds a listing and sends it on `socket`. Returns false, after its error line, if the send failed.
bool info(int socket);
