// Micro-benchmarks of the stadium and the listing, each beside an uncontended mutex lock/unlock.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "comune/protocollo.h"
#include "provaLib/stadioDiProva.h"
#include "server/dialogo.h"
#include "stadio/gestioneStadio.h"

namespace {

void BM_MutexSenzaContesa(benchmark::State &stato) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : stato) {
        pthread_mutex_lock(&m);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_MutexSenzaContesa);

// One seat in Curva Sud (35 rows of 30): the stadium is freed again, untimed, when it runs out.
void BM_PrenotaUnPosto(benchmark::State &stato) {
    stadioNuovo();
    Prenotazione r = {0, 1};
    int32_t liberi = tabellaSettori[0].numeroFile * tabellaSettori[0].postiPerFila;
    for (auto _ : stato) {
        if (liberi-- == 0) {
            stato.PauseTiming();
            stadioNuovo();
            liberi = tabellaSettori[0].numeroFile * tabellaSettori[0].postiPerFila - 1;
            stato.ResumeTiming();
        }
        benchmark::DoNotOptimize(prenotaPosti(&r, 1));
    }
}
BENCHMARK(BM_PrenotaUnPosto);

// More seats than the sector has: refused on the sector count, with its log line.
void BM_RifiutoSettorePieno(benchmark::State &stato) {
    stadioNuovo();
    Prenotazione r = {5, 401};
    for (auto _ : stato) benchmark::DoNotOptimize(prenotaPosti(&r, 1));
}
BENCHMARK(BM_RifiutoSettorePieno);

// 31 seats in Curva Sud: the sector has them, no row does; every row is visited and passed over.
void BM_NessunaFilaBasta(benchmark::State &stato) {
    stadioNuovo();
    Prenotazione r = {0, 31};
    for (auto _ : stato) benchmark::DoNotOptimize(prenotaPosti(&r, 1));
}
BENCHMARK(BM_NessunaFilaBasta);

void BM_DescrizioneSettore(benchmark::State &stato) {
    stadioNuovo();
    char riga[DIM_DESCRIZIONE];
    for (auto _ : stato) {
        stampaDescrizioneSettore(riga, &settori[4]);
        benchmark::DoNotOptimize(riga);
    }
}
BENCHMARK(BM_DescrizioneSettore);

void BM_CostruisciElenco(benchmark::State &stato) {
    stadioNuovo();
    static char elenco[DIM_ELENCO];
    for (auto _ : stato) {
        costruisciElenco(elenco);
        benchmark::DoNotOptimize(elenco);
    }
}
BENCHMARK(BM_CostruisciElenco);

}  // namespace

int main(int argc, char **argv) {
    // The stadium's log lines would flood the table: they go where a server's log goes, a file.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
    stadioNuovo();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The table goes to standard error, since standard output is the log's; colours only on a
    // terminal.
    benchmark::ConsoleReporter tabella(isatty(2) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    tabella.SetOutputStream(&std::cerr);
    tabella.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&tabella);
    benchmark::Shutdown();
    return 0;
}
