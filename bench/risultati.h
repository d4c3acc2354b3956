// Everything one run measured, as the report and the targets read it.
#pragma once

#include <vector>

#include "bench/figure.h"
#include "bench/giri.h"
#include "bench/scenariBotteghino.h"

// One level of round trips: the server ("dopo"), the earlier server given with --server-prima
// ("prima"), and the reference they are held to (the null server, or the one that writes a line
// per reply).
struct Riga {
    int connessioni = 0;
    Figure dopo, prima, riferimento;
};

struct Risultati {
    bool conPrima = false;
    std::vector<Riga> file;      // stdout a file, against the null server
    std::vector<Riga> fileRiga;  // stdout a file, against the null server with its line
    std::vector<Riga> senzaLog;  // stdout a file, against the same server with its log compiled out
    std::vector<Riga> tubo;     // stdout a pipe read by cat, against the null server with its line
    std::vector<Riga> isolato;  // stdout a file, the servers alone on two cores
    bool ricambioMisurato = false;
    Figure ricambioDopo, ricambioPrima, ricambioNullo;
    std::vector<Esaurimento> esauritiDopo, esauritiPrima;
    // SIGTERM at 10,000 connections with a reader that takes nothing: ms until the process ended.
    int connessioniArresto = 0;
    std::vector<double> arrestoDopo, arrestoPrima;
    bool botteghinoMisurato = false;
    RisultatiBotteghino botteghino;
    bool conBotteghinoPrima = false;  // an earlier box office measured beside it (--botteghino-prima)
    RisultatiBotteghino botteghinoPrima;
};
