// The client's reader of typed answers, leggiParola, fed the input as its standard input would be.
// Reference: the input split at white space (space and \t..\r, as the C library's isspace in the
// C locale) into words, each word converted whole by strtoll in base 10 up to its first NUL and
// clamped to the int32 range. Checks: one answer per word, in order, each the value of its whole
// word however long it is (a word is never cut, nor split into two answers), and no answer once
// the words have run out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "comune/numeri.h"
#include "fuzz/fuzz.h"

namespace {

SENZA_COPERTURA bool spazio(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

SENZA_COPERTURA std::vector<int32_t> parole(const uint8_t *dati, size_t n) {
    std::vector<int32_t> v;
    for (size_t i = 0; i < n;) {
        if (spazio(dati[i])) {
            i++;
            continue;
        }
        std::string parola;
        while (i < n && !spazio(dati[i])) parola.push_back(static_cast<char>(dati[i++]));
        const long long letto = strtoll(parola.c_str(), nullptr, 10);
        const long long minimo = std::numeric_limits<int32_t>::min(), massimo = std::numeric_limits<int32_t>::max();
        v.push_back(static_cast<int32_t>(letto < minimo ? minimo : letto > massimo ? massimo : letto));
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    const std::vector<int32_t> attese = parole(dati, n);
    // fmemopen refuses a buffer of size 0: an empty input is a stream at its end at once.
    static char vuoto[1];
    FILE *ingresso = n > 0 ? fmemopen(const_cast<uint8_t *>(dati), n, "r") : fmemopen(vuoto, 1, "r");
    if (ingresso == nullptr) guasto("fmemopen fallita");
    if (n == 0) getc(ingresso);
    size_t k = 0;
    int32_t valore;
    while (leggiParola(ingresso, &valore)) {
        if (k >= attese.size()) guasto("una risposta in piu' delle parole");
        if (valore != attese[k]) {
            fprintf(stderr, "parola %zu: %d invece di %d\n", k, valore, attese[k]);
            guasto("parola convertita diversamente da strtoll sulla parola intera");
        }
        k++;
    }
    if (k != attese.size()) guasto("parole senza risposta");
    fclose(ingresso);
    return 0;
}
