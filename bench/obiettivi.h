// The targets the figures are held to, in one table, and their verdicts on a run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench/risultati.h"

enum class Misura {
    rapporto,           // rate against the reference
    rapportoP99,        // p99 against the reference's
    falliti,            // failed round trips
    giroPiuLento,       // ms
    memoria,            // KiB per busy connection, the largest level's
    ricambio,           // churn rate against the null server's
    esaurimento,        // 1 when every sell-out was exact
    arresto,            // ms from SIGTERM to the process's end, the slowest run
    serviti,            // share of the box office's connections that got an answer
    rapportoNginx,      // the box office's rate against nginx's
    p99Nginx,           // its p99 against nginx's
    apiSuNginx,         // (API bookings / direct round trips) / (nginx proxy / nginx direct)
    p99ApiSuNginx,      // the same of the p99s
    cpuSuProxy,         // box office CPU per booking / the nginx proxy's per request
    connessioniServer,  // server connections the box office opens a second in steady state
    prenotazioniFolla,  // bookings a second with the crowd / with no stream
    rispostaFolla,      // ms, a single booking's own answer with the crowd, p99
    paginaP99,          // ms, a fresh page load under the crowd
    daBotteghinoP99,    // ms, a box office booking reaching every stream
    daTerminaleP99,     // ms, a terminal client's booking reaching every stream
    aggiornamenti,      // the box office's dialogues a second with no booking
    memoriaFlusso,      // KiB per open stream (recorded, no bound)
};

enum class Scenario { file, fileRiga, senzaLog, tubo, isolato, folla, follaGrande, altro };

struct Obiettivo {
    std::string testo;  // what is measured; the bound is added from `soglia`
    Misura misura;
    Scenario scenario;
    int connessioni;
    bool almeno;    // the figure must be >= soglia (otherwise <=)
    double soglia;  // negative: recorded only
};

extern const std::vector<Obiettivo> OBIETTIVI;

// The figure a target reads, for the server or box office built here (`prima` false) or the
// earlier one; none when the run did not measure it (a scenario left out, an endpoint missing, no
// earlier program).
std::optional<double> valoreDi(const Risultati &r, const Obiettivo &o, bool prima);
// True when the run measured the target on an earlier program too: the booking server's figures
// with --server-prima, the box office's with --botteghino-prima.
bool valePerPrima(const Risultati &r, const Obiettivo &o);
bool raggiunto(const Obiettivo &o, double valore);
std::string scriviValore(const Obiettivo &o, double valore);
// The target in words with its bound, as the report prints it.
std::string enunciato(const Obiettivo &o);
