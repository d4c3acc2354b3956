// The report of a run: the tables of figures and ratios, the targets with their verdicts, the same
// figures as JSON, and a chart of round trips and p99 against connections.
#pragma once

#include <string>

#include "bench/risultati.h"

void stampaTabelle(const Risultati &r);
void stampaObiettivi(const Risultati &r);
void scriviJson(const std::string &file, const Risultati &r, double secondi, int ripetizioni);
void scriviSvg(const std::string &file, const Risultati &r);
