#include "registro/formato.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The line being built: riga[0..n) filled, `troncata` once something did not fit.
struct Riga {
    char *dati;
    size_t capienza;
    size_t n = 0;
    bool troncata = false;
};

void metti(Riga *riga, const char *testo, size_t lunghezza) {
    const size_t spazio = riga->capienza - riga->n;
    if (lunghezza > spazio) {
        lunghezza = spazio;
        riga->troncata = true;
    }
    memcpy(riga->dati + riga->n, testo, lunghezza);
    riga->n += lunghezza;
}

void mettiNumero(Riga *riga, int valore) {
    char cifre[16];
    auto fine = std::to_chars(cifre, cifre + sizeof cifre, valore).ptr;
    metti(riga, cifre, static_cast<size_t>(fine - cifre));
}

// True when every conversion of the format is one that formattaSemplice knows.
bool soloConversioniSemplici(const char *formato) {
    for (const char *p = strchr(formato, '%'); p != nullptr; p = strchr(p + 2, '%')) {
        if (p[1] != 'd' && p[1] != 'i' && p[1] != 's' && p[1] != '%') return false;
    }
    return true;
}

void formattaSemplice(Riga *riga, const char *formato, va_list argomenti) {
    const char *p = formato;
    while (*p != '\0' && !riga->troncata) {
        const char *c = strchr(p, '%');
        if (c == nullptr) {
            metti(riga, p, strlen(p));
            return;
        }
        metti(riga, p, static_cast<size_t>(c - p));
        switch (c[1]) {
            case 'd':
            case 'i':
                mettiNumero(riga, va_arg(argomenti, int));
                break;
            case 's': {
                const char *s = va_arg(argomenti, const char *);
                if (s == nullptr) s = "(null)";  // as glibc prints it
                metti(riga, s, strlen(s));
                break;
            }
            default:
                metti(riga, "%", 1);
                break;
        }
        p = c + 2;
    }
}

// Through vsnprintf. Its own cut leaves room for a NUL, one byte short of `capienza`: a text that
// does not fit is formatted again into a buffer one byte longer, so the cut falls where the simple
// conversions cut.
void formattaConStdio(Riga *riga, const char *formato, va_list argomenti) {
    va_list copia;
    va_copy(copia, argomenti);
    const int n = vsnprintf(riga->dati, riga->capienza, formato, argomenti);
    if (n < 0) {
        riga->n = 0;
    } else if (static_cast<size_t>(n) < riga->capienza) {
        riga->n = static_cast<size_t>(n);
    } else {
        riga->n = riga->capienza;
        riga->troncata = static_cast<size_t>(n) > riga->capienza;
        char piccolo[DIM_RIGA + 1];
        std::unique_ptr<char[]> grande;
        char *intera = piccolo;
        if (riga->capienza >= sizeof piccolo)
            intera = (grande = std::make_unique<char[]>(riga->capienza + 1)).get();
        vsnprintf(intera, riga->capienza + 1, formato, copia);
        riga->dati[riga->capienza - 1] = intera[riga->capienza - 1];
    }
    va_end(copia);
}

}  // namespace

size_t formattaRiga(char *riga, size_t capienza, const char *formato, va_list argomenti) {
    Riga r{riga, capienza};
    if (soloConversioniSemplici(formato)) {
        formattaSemplice(&r, formato, argomenti);
    } else {
        formattaConStdio(&r, formato, argomenti);
    }
    const size_t lunghezza = strlen(formato);
    if (r.troncata && lunghezza > 0 && formato[lunghezza - 1] == '\n') r.dati[r.n - 1] = '\n';
    return r.n;
}
