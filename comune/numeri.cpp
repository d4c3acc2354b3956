#include "comune/numeri.h"

#include <limits>

int32_t convertiIntero(const char *testo) {
    const char *p = testo;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negativo = false;
    if (*p == '+' || *p == '-') negativo = *p++ == '-';
    // Accumulated as a negative number, so INT32_MIN fits.
    constexpr int64_t minimo = std::numeric_limits<int32_t>::min();
    int64_t valore = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        valore = valore * 10 - (*p - '0');
        if (valore < minimo) {
            valore = minimo - 1;  // saturated; keeps the arithmetic in range
        }
    }
    if (negativo) return valore < minimo ? std::numeric_limits<int32_t>::min() : static_cast<int32_t>(valore);
    if (valore < -std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(-valore);
}

uint16_t convertiPorta(const char *testo) {
    return static_cast<uint16_t>(static_cast<uint32_t>(convertiIntero(testo)) & 0xFFFFu);
}
