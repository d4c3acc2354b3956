// HTTP/1.1 load as the bench plays browsers: keep-alive connections in closed loops from epoll
// threads, and a fresh page load. The requests and the reading of answers are the test peer's.
#pragma once

#include <string>

#include "bench/figure.h"
#include "provaLib/http.h"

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
