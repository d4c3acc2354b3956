// The figures of one measurement and how runs are summed up: latency percentiles, medians.
#pragma once

#include <cstdint>
#include <vector>

struct Figure {
    double alSecondo = 0;               // requests or connections per second
    double p50 = 0, p99 = 0, p999 = 0;  // microseconds
    double massimoMs = 0;               // the slowest round trip
    long conteggio = 0;
    long errori = 0;                    // connections refused or broken, replies malformed
    double memoriaPerConnessione = -1;  // KiB, where measured
    double cpuPerGiro = -1;             // the server's CPU microseconds per round trip
    double accettazioniPerSecondoCpu = -1;
};

// Latencies in nanoseconds, as the drivers collect them.
using Latenze = std::vector<uint32_t>;

// Nanoseconds from `inizio` to now, saturated to what a Latenze entry holds.
uint32_t nanosecondiDa(int64_t inizioNs);
int64_t adessoNs();

// The q-quantile of `v` in microseconds (reorders v).
double percentile(Latenze &v, double q);
double mediana(std::vector<double> v);

// Each field the median of the runs, counts summed, the slowest round trip the slowest of all.
Figure medianaFigure(const std::vector<Figure> &v);

// p50, p99, p99.9 and the slowest of `tutte` into f.
void riempiLatenze(Latenze &tutte, Figure *f);
