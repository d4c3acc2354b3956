// The box office under load: its sectors against nginx serving the same JSON as a file, its API
// bookings against direct TCP round trips beside nginx proxying nginx, and the crowd of an on-sale
// (event streams, slowloris, idle connections) with the bookings, page loads and updates it must
// still deliver; and a far larger crowd of streams alone.
#pragma once

#include <string>
#include <vector>

#include "bench/figure.h"
#include "bench/http.h"

struct ConfrontoSettori {
    int connessioni = 0;
    FigureHttp botteghino, nginx;
};

// API bookings at one level, each a whole round trip with the server that changes nothing (one
// seat of a sold-out sector), against direct TCP round trips; beside them the reference pair: nginx
// as a reverse proxy with a pool of kept-alive upstream connections in front of a second nginx that
// answers the same body with `return 200`, and that second nginx asked directly.
struct PrenotazioniApi {
    int connessioni = 0;
    FigureHttp api;
    Figure diretto;
    FigureHttp proxy, nginx;
    double cpuBotteghino = -1;         // box office CPU microseconds per API booking
    double cpuServerApi = -1;          // the server's, per API booking
    double cpuServerDiretto = -1;      // the server's, per direct round trip
    double cpuProxy = -1;              // the proxy nginx's (master and workers), per request
    double alServer = -1;              // requests the server logged per API booking
    double connessioniAlSecondo = -1;  // server connections the box office opened a second, warmed up
    long errori = 0;                   // the sell-out before the runs was not exact
};

struct Folla {
    bool disponibile = false;
    std::string perche;          // when not
    long flussiChiesti = 0;      // streams asked for
    long limiteDescrittori = 0;  // when the descriptor limit allowed fewer: that limit
    long flussi = 0, flussiAperti = 0, flussiChiusi = 0, lenti = 0, inattive = 0;
    long lentiRiaperti = 0, inattiveRiaperte = 0;
    int indirizzi = 1;  // loopback source addresses the streams came from
    double memoriaPerFlussoKiB = -1;
    double paginaP99Ms = -1, paginaMassimoMs = -1;
    long pagine = 0, pagineFallite = 0;
    double daBotteghinoP99Ms = -1, daTerminaleP99Ms = -1;  // a booking reaching every stream
    double daBotteghinoP50Ms = -1, daTerminaleP50Ms = -1;
    long nonRaggiuntiBotteghino = 0, nonRaggiuntiTerminale = 0;
    long prenotazioniBotteghinoFallite = 0;
    double aggiornamentiAlSecondo = -1;  // dialogues the server saw from the box office, no booking
    // Bookings that take a seat, 64 connections in closed loops, with no stream open and then with
    // the crowd; and a single booking's own answer (from the request to its last byte), p99.
    double prenotazioniSenza = -1, prenotazioniCon = -1;
    double rispostaSenzaP50Ms = -1, rispostaConP50Ms = -1;
    double rispostaSenzaP99Ms = -1, rispostaConP99Ms = -1;
};

struct RisultatiBotteghino {
    bool disponibile = false;
    std::string perche;
    int lavoratoriNginx = 0;
    std::vector<ConfrontoSettori> settori;
    std::vector<PrenotazioniApi> prenotazioni;
    Folla folla;        // the crowd of an on-sale, bookings included
    Folla follaGrande;  // many more streams: memory, page loads, refreshes
};

struct ProgrammiBotteghino {
    std::string server, botteghino, nginx, cartella;
};

struct OpzioniBotteghino {
    double secondi = 2;
    int ripetizioni = 3;
    std::vector<int> livelli = {64, 1000};
    int flussi = 10000, lenti = 1000, inattive = 1000;
    int flussiGrandi = 100000;
    // nginx's workers, as many as the box office has threads.
    int lavoratoriNginx = 2;
    bool folla = true, follaGrande = true, settori = true, prenotazioni = true;
};

RisultatiBotteghino misuraBotteghino(const ProgrammiBotteghino &p, const OpzioniBotteghino &o);
