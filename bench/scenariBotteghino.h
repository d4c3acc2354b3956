// The box office under load: its sectors against nginx serving the same JSON as a file, its API
// bookings against direct TCP round trips, and the crowd of an on-sale (event streams, slowloris,
// idle connections) with the page loads and the updates it must still deliver.
#pragma once

#include <string>
#include <vector>

#include "bench/figure.h"
#include "bench/http.h"

struct ConfrontoSettori {
    int connessioni = 0;
    FigureHttp botteghino, nginx;
};

struct PrenotazioniApi {
    bool misurato = false;
    int connessioni = 0;
    FigureHttp api;
    Figure diretto;
    double cpuBotteghino = -1;     // box office CPU microseconds per API booking
    double cpuServerApi = -1;      // the server's, per API booking
    double cpuServerDiretto = -1;  // the server's, per direct round trip
    double alServer = -1;          // requests the server logged per API booking
    double aperteAlSecondo = -1;   // connections the server accepted a second during the API runs
    long errori = 0;               // the sell-out before the runs was not exact
};

struct Folla {
    bool disponibile = false;
    std::string perche;  // when not
    long flussi = 0, flussiAperti = 0, flussiChiusi = 0, lenti = 0, inattive = 0;
    long lentiRiaperti = 0, inattiveRiaperte = 0;
    double memoriaPerFlussoKiB = -1;
    double paginaP99Ms = -1, paginaMassimoMs = -1;
    long pagine = 0, pagineFallite = 0;
    double daBotteghinoP99Ms = -1, daTerminaleP99Ms = -1;  // a booking reaching every stream
    double daBotteghinoP50Ms = -1, daTerminaleP50Ms = -1;
    long nonRaggiuntiBotteghino = 0, nonRaggiuntiTerminale = 0;
    long prenotazioniBotteghinoFallite = 0;
    double aggiornamentiAlSecondo = -1;  // dialogues the server saw from the box office, no booking
    double rispostaP99Ms = -1;           // a booking's own answer, while the streams are written
    // Sustained bookings (one seat, the stadium sold out) on 64 connections with every stream open.
    double prenotazioniConFlussiAlSecondo = -1, prenotazioniConFlussiP99Ms = -1;
};

struct RisultatiBotteghino {
    bool disponibile = false;
    std::string perche;
    std::vector<ConfrontoSettori> settori;
    PrenotazioniApi prenotazioni;
    Folla folla;
};

struct ProgrammiBotteghino {
    std::string server, botteghino, nginx, cartella;
};

struct OpzioniBotteghino {
    double secondi = 2;
    int ripetizioni = 3;
    std::vector<int> livelli = {64, 1000};
    int flussi = 10000, lenti = 1000, inattive = 1000;
    int connessioniPrenotazioni = 64;
    bool folla = true, settori = true, prenotazioni = true;
};

RisultatiBotteghino misuraBotteghino(const ProgrammiBotteghino &p, const OpzioniBotteghino &o);
