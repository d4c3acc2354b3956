// How a helper of the test library that cannot do its job says so: with the place of its caller
// and what it tried. In a test program (linked with provaPrincipale) that is a failure of the
// running test at the caller's file:line; anywhere else (the soak, the load generator) one line on
// standard error, and the helper's result tells the caller as before.
//
// Thread-safe: a helper may fail from any thread of a test.
#pragma once

#include <string>

// The caller's place: a helper takes `Dove dove = {}` as its last parameter, and the default is
// filled in where the helper is called.
struct Dove {
    const char *file;
    int riga;
    constexpr Dove(const char *f = __builtin_FILE(), int r = __builtin_LINE()) : file(f), riga(r) {}
};

// Reports that a helper called at `dove` failed; `cosa` says what was tried and what came back.
void segnalaGuasto(const Dove &dove, const std::string &cosa);

// Where segnalaGuasto sends its reports from now on (provaPrincipale sets gtest's).
using Segnalatore = void (*)(const Dove &dove, const std::string &cosa);
void impostaSegnalatore(Segnalatore s);

// `testo` with its control bytes as \n or \xHH, cut to `massimo` bytes: bytes from a peer or a
// process, fit for a failure message.
std::string leggibile(const std::string &testo, size_t massimo = 400);

// "<what>: <strerror(errore)>".
std::string conErrore(const std::string &cosa, int errore);
