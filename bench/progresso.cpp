/*
 * Writes the bench's progress to standard error, keeping the current scenario's name in corrente
 * so that every later step can repeat it after the elapsed seconds.
 */
#include "bench/progresso.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

const bool terminale = isatty(2) == 1;
std::string corrente;
const auto partenza = std::chrono::steady_clock::now();

long secondi() {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - partenza)
            .count());
}

}  // namespace

void inizioScenario(const std::string &nome) {
    corrente = nome;
    if (terminale)
        progresso("");
    else
        fprintf(stderr, "[%3ld s] %s\n", secondi(), nome.c_str());
}

void progresso(const std::string &passo) {
    if (!terminale) return;
    // \r goes back to the first column and \033[K erases what was there, so a short step leaves no
    // tail of a longer one.
    fprintf(stderr, "\r\033[K[%3ld s] %s%s%s", secondi(), corrente.c_str(), passo.empty() ? "" : ": ",
            passo.c_str());
}

void fineProgresso() {
    if (terminale) fprintf(stderr, "\r\033[K");
}
