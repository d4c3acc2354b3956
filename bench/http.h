// HTTP/1.1 as the bench plays a browser: keep-alive connections in closed loops from epoll threads,
// a fresh page load, a one-shot GET, and an event stream's body decoded as it arrives.
#pragma once

#include <string>
#include <string_view>

#include "bench/figure.h"

// A request's bytes: `metodo` `percorso`, Host 127.0.0.1:porta, and with a body its JSON type and
// the box office's own Origin.
std::string richiestaHttp(const char *metodo, const std::string &percorso, int porta,
                          const std::string &corpo = "");

// An answer's head: its status, where the body starts, whether the body comes in chunks, its
// length when it does not, and whether the server closes after it.
struct Testata {
    int stato = 0;
    size_t inizioCorpo = 0;
    bool aPezzi = false;
    long lunghezza = -1;
    bool chiude = false;
};
// False while the head is not all in `dati`.
bool leggiTestata(std::string_view dati, Testata *t);
// The bytes of the whole answer at the start of `dati`: 0 while incomplete, SIZE_MAX if malformed.
size_t lunghezzaRisposta(std::string_view dati);

struct FigureHttp {
    Figure f;
    long serviti = 0;        // connections that got at least one answer
    long riconnessioni = 0;  // connections the server closed and the client opened again
    long altriStati = 0;     // answers with a status other than the one expected
    long inAttesa = 0;       // requests unanswered at the end, in the latencies with their wait
};

// `connessioni` keep-alive connections, all open at once, each sending `richiesta` again as soon
// as its answer is in, for `secondi`. A request unanswered at the end counts in the latencies
// with the time it waited, so that connections left waiting are not hidden from the p99.
FigureHttp guidaHttp(int porta, int connessioni, const std::string &richiesta, int statoAtteso,
                     double secondi);

// A page load from a fresh connection: the page, its script, its style and the sectors, one after
// another on one keep-alive connection (a new one when the server closes it). Milliseconds from
// the first connect to the last byte, or -1.
double caricaPagina(int porta);

// One GET on a connection of its own: the body, and the status in *stato (0 on failure).
std::string prendi(int porta, const std::string &percorso, int *stato);

// The body of an event stream as it arrives: chunked or not, its events split on the empty line.
struct FlussoEventi {
    std::string grezzo;  // bytes received, not yet decoded
    bool testata = false, aPezzi = false;
    int stato = 0;
    long restoPezzo = -1;      // bytes left in the current chunk, -1 before its size line
    bool attendeCrlf = false;  // the CRLF after a chunk's bytes
    std::string corpo;         // decoded, not yet split into events
};
// Decodes what `grezzo` holds and appends each whole event's data to `eventi`; false if the
// stream is malformed.
bool decodificaEventi(FlussoEventi *f, std::vector<std::string> *eventi);
