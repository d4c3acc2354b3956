#include "client/schermo.h"

namespace {

bool continuazione(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

// The length of the well-formed UTF-8 sequence at the start of `t` (1 to 4 bytes), or 0 when none
// starts there: no overlong form, no surrogate, nothing past U+10FFFF, nothing cut short.
size_t sequenza(std::string_view t) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    unsigned char minimo = 0x80, massimo = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) minimo = 0xA0;
        if (c == 0xED) massimo = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) minimo = 0x90;
        if (c == 0xF4) massimo = 0x8F;
    } else {
        return 0;
    }
    if (t.size() < n || b(1) < minimo || b(1) > massimo) return 0;
    for (size_t i = 2; i < n; i++)
        if (!continuazione(b(i))) return 0;
    return n;
}

}  // namespace

std::string testoSicuro(std::string_view testo) {
    std::string sicuro;
    sicuro.reserve(testo.size());
    while (!testo.empty()) {
        const unsigned char c = static_cast<unsigned char>(testo[0]);
        const size_t n = sequenza(testo);
        const bool controllo = n == 0 || (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F ||
                               (c == 0xC2 && static_cast<unsigned char>(testo[1]) <= 0x9F);
        if (controllo) {
            sicuro += '?';
        } else {
            sicuro.append(testo.substr(0, n));
        }
        testo.remove_prefix(n == 0 ? 1 : n);
    }
    return sicuro;
}

void stampaSicuro(FILE *uscita, const char *testo, size_t n) {
    const std::string sicuro = testoSicuro(std::string_view(testo, n));
    fwrite(sicuro.data(), 1, sicuro.size(), uscita);
}
