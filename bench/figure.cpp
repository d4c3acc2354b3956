/*
 * Times round trips on the monotonic clock and reduces them to figures. riempiLatenze turns one
 * run's latencies into percentiles and a maximum, and medianaFigure then merges several runs into
 * one Figure.
 */
#include "bench/figure.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

int64_t adessoNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t nanosecondiDa(int64_t inizioNs) {
    // An entry tops out at about 4.29 s; anything slower is recorded as that.
    return static_cast<uint32_t>(std::clamp<int64_t>(adessoNs() - inizioNs, 0, UINT32_MAX));
}

double percentile(Latenze &v, double q) {
    if (v.empty()) return 0;
    // For 5 samples and q 0.5 the index is 2, the middle one. The min keeps q = 1 inside the
    // vector.
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i] / 1000.0;
}

double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // An even count takes the upper middle value, not an average: 1, 2, 3, 4 gives 3.
    return v.empty() ? 0 : v[v.size() / 2];
}

Figure medianaFigure(const std::vector<Figure> &v) {
    Figure f;
    // Each field gets its own median, so p50 and p99 may come from different runs. A field left at
    // -1 in every run stays -1.
    auto campo = [&](double Figure::*m) {
        std::vector<double> x;
        for (const auto &g : v) x.push_back(g.*m);
        return mediana(x);
    };
    f.alSecondo = campo(&Figure::alSecondo);
    f.p50 = campo(&Figure::p50);
    f.p99 = campo(&Figure::p99);
    f.p999 = campo(&Figure::p999);
    f.memoriaPerConnessione = campo(&Figure::memoriaPerConnessione);
    f.cpuPerGiro = campo(&Figure::cpuPerGiro);
    f.accettazioniPerSecondoCpu = campo(&Figure::accettazioniPerSecondoCpu);
    for (const auto &g : v) {
        f.conteggio += g.conteggio;
        f.errori += g.errori;
        f.massimoMs = std::max(f.massimoMs, g.massimoMs);
    }
    return f;
}

void riempiLatenze(Latenze &tutte, Figure *f) {
    if (tutte.empty()) return;
    f->massimoMs = static_cast<double>(*std::max_element(tutte.begin(), tutte.end())) / 1e6;
    f->p50 = percentile(tutte, 0.50);
    f->p99 = percentile(tutte, 0.99);
    f->p999 = percentile(tutte, 0.999);
}
