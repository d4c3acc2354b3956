// The stadium as tests, fuzz targets and benchmarks use it: built once per process, freed again
// between cases, and checked against its invariants.
#pragma once

#include <string>

#include "stadio/gestioneStadio.h"

// Every seat free again, as after construction; builds the stadium on the first call. Not for
// use while other threads book.
void stadioNuovo();

// Checks the stadium's invariants: each row's free count equals its free seats, each sector's the
// sum of its rows', its copy of each row's count equal to the row's, none below 0, and taken seats form a
// prefix of every row. Returns an empty text, or what is wrong.
std::string verificaStadio();
