// The stadium as tests, fuzz targets and benchmarks use it: built once per process, freed again
// between cases, and checked against its invariants.
#pragma once

#include <string>

#include "stadio/gestioneStadio.h"

// Every seat free again, as after construction; builds the stadium on the first call. Not for
// use while other threads book: it writes the counts without their locks.
void stadioNuovo() NO_THREAD_SAFETY_ANALYSIS;

// Checks the stadium's invariants: each row's free count equals its free seats, each sector's the
// sum of its rows', its copy of each row's count equal to the row's, none below 0, and taken seats form a
// prefix of every row. Returns an empty text, or what is wrong. Only while no other thread books:
// the sums hold only then, and it reads the counts without their locks.
std::string verificaStadio() NO_THREAD_SAFETY_ANALYSIS;

// A sector's free count and a seat's flag, each read under the lock that guards it, for tests that look
// at the stadium between bookings.
int32_t liberiNelSettore(int settore);
bool postoOccupato(int settore, int fila, int posto);
