/*
 * Carries the failures of helpers to one replaceable receiver, and builds the text they send. The
 * receiver is an atomic function pointer read afresh at each report, so a thread may report while
 * another replaces it. It starts as the standard error printer, and null puts that back.
 */
#include "provaLib/guasto.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

void suErrori(const Dove &dove, const std::string &cosa) {
    fprintf(stderr, "%s:%d: %s\n", dove.file, dove.riga, cosa.c_str());
}

std::atomic<Segnalatore> segnalatore{suErrori};

}  // namespace

void segnalaGuasto(const Dove &dove, const std::string &cosa) {
    segnalatore.load()(dove, cosa);
}

void impostaSegnalatore(Segnalatore s) {
    segnalatore = s != nullptr ? s : suErrori;
}

std::string leggibile(const std::string &testo, size_t massimo) {
    std::string r;
    for (size_t i = 0; i < testo.size() && i < massimo; i++) {
        const unsigned char c = static_cast<unsigned char>(testo[i]);
        if (c == '\n') {
            r += "\\n";
        } else if (c == '\\') {
            // Doubled, so that a backslash in the data is not taken for an escape written here.
            r += "\\\\";
        } else if (c >= 0x20 && c != 0x7F) {  // UTF-8 text stays as it is
            r += static_cast<char>(c);
        } else {
            char h[8];
            snprintf(h, sizeof h, "\\x%02x", c);
            r += h;
        }
    }
    if (testo.size() > massimo) r += "... (" + std::to_string(testo.size()) + " byte in tutto)";
    return r;
}

std::string conErrore(const std::string &cosa, int errore) {
    return cosa + ": " + strerror(errore);
}
