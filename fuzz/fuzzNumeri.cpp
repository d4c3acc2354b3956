// The number conversion of command-line and typed numbers, fed arbitrary text, against strtoll
// in base 10 clamped to the int32 range (the C library's reading of the same digits), and the
// port as the clamped value's low 16 bits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "comune/numeri.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    // The text ends at the input's end or at its first NUL, as a C string would.
    const std::string testo(reinterpret_cast<const char *>(dati), n);
    const long long letto = strtoll(testo.c_str(), nullptr, 10);
    const long long minimo = std::numeric_limits<int32_t>::min(),
                    massimo = std::numeric_limits<int32_t>::max();
    const int32_t atteso = static_cast<int32_t>(letto < minimo ? minimo : letto > massimo ? massimo : letto);
    const int32_t valore = convertiIntero(testo.c_str());
    if (valore != atteso) {
        fprintf(stderr, "convertiIntero da' %d, strtoll %lld\n", valore, letto);
        guasto("convertiIntero diverso da strtoll");
    }
    const uint16_t porta = convertiPorta(testo.c_str());
    if (porta != static_cast<uint16_t>(static_cast<uint32_t>(atteso) & 0xFFFFu)) {
        fprintf(stderr, "convertiPorta da' %u per %d\n", porta, atteso);
        guasto("porta diversa dai 16 bit bassi");
    }
    return 0;
}
