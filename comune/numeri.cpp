#include "comune/numeri.h"

#include <limits>

namespace {

constexpr int64_t MINIMO = std::numeric_limits<int32_t>::min();

bool spazio(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The conversion fed one character at a time, from the first character after the leading white
// space, for a text of any length read as it comes (a word typed at a terminal): the state stays a
// few bytes however long the text is.
struct LetturaIntero {
    enum Fase : uint8_t { inizio, cifre, fine } fase = inizio;
    bool negativo = false;
    int64_t valore = 0;  // accumulated as a negative number, so INT32_MIN fits; saturates below it
};

void aggiungiCarattere(LetturaIntero *l, char c) {
    if (l->fase == LetturaIntero::fine) return;
    if (l->fase == LetturaIntero::inizio) {
        l->fase = LetturaIntero::cifre;
        if (c == '+' || c == '-') {
            l->negativo = c == '-';
            return;
        }
    }
    if (c < '0' || c > '9') {
        l->fase = LetturaIntero::fine;
        return;
    }
    l->valore = l->valore * 10 - (c - '0');
    if (l->valore < MINIMO) l->valore = MINIMO - 1;  // saturated; keeps the arithmetic in range
}

int32_t valoreLetto(const LetturaIntero &l) {
    if (l.negativo) return l.valore < MINIMO ? std::numeric_limits<int32_t>::min() : static_cast<int32_t>(l.valore);
    if (l.valore < -std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(-l.valore);
}

}  // namespace

int32_t convertiIntero(const char *testo) {
    const char *p = testo;
    while (spazio(*p)) p++;
    LetturaIntero l;
    for (; *p != '\0' && l.fase != LetturaIntero::fine; p++) aggiungiCarattere(&l, *p);
    return valoreLetto(l);
}

bool leggiParola(FILE *ingresso, int32_t *valore) {
    int c;
    do {
        c = getc(ingresso);
    } while (c != EOF && spazio(c));
    if (c == EOF) return false;
    LetturaIntero lettura;
    while (c != EOF && !spazio(c)) {
        aggiungiCarattere(&lettura, static_cast<char>(c));
        c = getc(ingresso);
    }
    *valore = valoreLetto(lettura);
    return true;
}

uint16_t convertiPorta(const char *testo) {
    return static_cast<uint16_t>(static_cast<uint32_t>(convertiIntero(testo)) & 0xFFFFu);
}
