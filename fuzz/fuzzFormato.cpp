// The log's line formatter against vsnprintf, the C library's formatting of the same format and
// arguments: the same bytes up to the capacity, and a cut line that keeps its final '\n'.
//
// Input: two bytes of capacity (2 + their value modulo 700, so below, at and above DIM_RIGA), then
// the format up to the first NUL, then the argument values. In the format, bytes 0xF0..0xFF are
// conversions and every other byte is itself ('%' as "%%"). Arguments sit in fixed slots of fixed
// types; a conversion byte takes the next slot and picks one conversion of that slot's type, so
// the format always matches its arguments. Slot values are read in slot order from the rest of
// the input: integers from their bytes, a string from a length byte and that many bytes (a length
// from 0xE0 up gives a long run of one byte instead), missing bytes as zeros.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "registro/formato.h"

namespace {

enum class Tipo { intero, stringa, reale, senzaSegno, lungo };

// The conversions of each type; the simple ones of the formatter first.
const std::vector<std::string_view> conversioni[] = {
    {"%d", "%i", "%5d", "%-4i", "%+d", "%03d", "% d", "%c"},
    {"%s", "%.3s", "%-7s", "%10s", "%.0s"},
    {"%f", "%.2f", "%g", "%e", "%08.3f"},
    {"%u", "%x", "%X", "%o", "%#x", "%lc"},  // %lc of a wide character the C locale lacks: an encoding error
    {"%ld", "%li", "%12ld"},
};

constexpr Tipo SLOT[] = {Tipo::intero,  Tipo::stringa,    Tipo::intero,  Tipo::stringa,
                         Tipo::reale,   Tipo::senzaSegno, Tipo::lungo,   Tipo::intero,
                         Tipo::stringa, Tipo::intero,     Tipo::stringa, Tipo::stringa};
constexpr size_t NUM_SLOT = sizeof SLOT / sizeof SLOT[0];

struct Lettore {
    const uint8_t *p;
    const uint8_t *fine;
    template <typename T>
    T numero() {
        uint8_t byte[sizeof(T)] = {};
        for (size_t i = 0; i < sizeof(T) && p < fine; i++) byte[i] = *p++;
        T v;
        memcpy(&v, byte, sizeof v);
        return v;
    }
    std::string stringa() {
        const uint8_t l = numero<uint8_t>();
        if (l >= 0xE0)
            return std::string(static_cast<size_t>(l - 0xDF) * 40, p < fine ? static_cast<char>(*p) : 'x');
        std::string s;
        for (size_t i = 0; i < l && p < fine; i++) s.push_back(static_cast<char>(*p++));
        return s;  // a NUL inside ends the C string early
    }
};

struct Argomenti {
    int i[NUM_SLOT];
    std::string s[NUM_SLOT];
    double d[NUM_SLOT];
    unsigned u[NUM_SLOT];
    long l[NUM_SLOT];
};

// Calls F (formattaRiga or vsnprintf) with the arguments after `formato` as its va_list.
template <auto F>
auto conLista(char *testo, size_t capienza, const char *formato, ...) {
    va_list a;
    va_start(a, formato);
    const auto n = F(testo, capienza, formato, a);
    va_end(a);
    return n;
}

// Calls `f` with the format and every slot's value, in slot order (the ones the format does not
// take are ignored, as printf ignores extra arguments).
template <typename F>
auto conSlot(F f, const char *formato, const Argomenti &a) {
    return f(formato, a.i[0], a.s[1].c_str(), a.i[2], a.s[3].c_str(), a.d[4], a.u[5], a.l[6], a.i[7],
             a.s[8].c_str(), a.i[9], a.s[10].c_str(), a.s[11].c_str());
}

[[noreturn]] void guastoRiga(const char *cosa, const std::string &formato, size_t capienza) {
    fprintf(stderr, "capienza %zu, formato \"%s\"\n", capienza, formato.c_str());
    guasto(cosa);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    if (n < 2) return 0;
    const size_t capienza = 2 + ((static_cast<size_t>(dati[0]) << 8) | dati[1]) % 700;
    Lettore l{dati + 2, dati + n};
    std::string formato;
    size_t slot = 0;
    for (; l.p < l.fine && *l.p != 0; l.p++) {
        const uint8_t b = *l.p;
        if (b == '%') {
            formato += "%%";
        } else if (b < 0xF0) {
            formato.push_back(static_cast<char>(b));
        } else if (slot < NUM_SLOT) {
            const auto &scelte = conversioni[static_cast<int>(SLOT[slot++])];
            formato += scelte[(b - 0xF0u) % scelte.size()];
        }
    }
    if (l.p < l.fine) l.p++;  // the NUL
    Argomenti a;
    for (size_t k = 0; k < NUM_SLOT; k++) {
        switch (SLOT[k]) {
            case Tipo::intero:
                a.i[k] = l.numero<int>();
                break;
            case Tipo::stringa:
                a.s[k] = l.stringa();
                break;
            case Tipo::reale:
                a.d[k] = l.numero<double>();
                break;
            case Tipo::senzaSegno:
                a.u[k] = l.numero<unsigned>();
                break;
            case Tipo::lungo:
                a.l[k] = l.numero<long>();
                break;
        }
    }

    // The reference: the whole text, then cut to the capacity, '\n' kept at its end.
    const int intera =
        conSlot([](const char *f, auto... v) { return conLista<vsnprintf>(nullptr, 0, f, v...); },
                formato.c_str(), a);
    std::string atteso(static_cast<size_t>(std::max(intera, 0)) + 1, '\0');
    conSlot(
        [&](const char *f, auto... v) { return conLista<vsnprintf>(atteso.data(), atteso.size(), f, v...); },
        formato.c_str(), a);
    atteso.pop_back();
    if (intera < 0) atteso.clear();  // an encoding error writes nothing
    if (atteso.size() > capienza) {
        atteso.resize(capienza);
        if (!formato.empty() && formato.back() == '\n') atteso.back() = '\n';
    }

    // Exactly `capienza` bytes on the heap, so a write past them is seen by AddressSanitizer.
    std::vector<char> riga(capienza);
    const size_t scritti = conSlot(
        [&](const char *f, auto... v) { return conLista<formattaRiga>(riga.data(), capienza, f, v...); },
        formato.c_str(), a);
    if (scritti != atteso.size()) guastoRiga("lunghezza diversa da vsnprintf", formato, capienza);
    if (memcmp(riga.data(), atteso.data(), scritti) != 0)
        guastoRiga("byte diversi da vsnprintf", formato, capienza);
    return 0;
}
