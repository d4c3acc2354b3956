// The log's interface for two builds of the server that its log is measured against. With
// SENZA_LOG the log is compiled out: no line is formatted or written, and the server prints no
// ready line (the bench waits for its port). Otherwise the naive log: each line formatted and
// written with its own blocking write(2) as it is logged, and nothing else.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "registro/formato.h"
#include "registro/registro.h"

void registra(const char *formato, ...) {
#ifdef SENZA_LOG
    (void)formato;
#else
    char riga[DIM_RIGA];
    va_list argomenti;
    va_start(argomenti, formato);
    const size_t n = formattaRiga(riga, sizeof riga, formato, argomenti);
    va_end(argomenti);
    for (size_t fatti = 0; fatti < n;) {
        const ssize_t w = write(STDOUT_FILENO, riga + fatti, n - fatti);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        fatti += static_cast<size_t>(w);
    }
#endif
}

void consegnaRegistro() {}
void avviaRegistro() {}
void arrestaAlSegnale() {}
void ascoltoDaFermare(int) {}
bool arrestoInCorso() {
    return false;
}
