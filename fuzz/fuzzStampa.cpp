// The client's printer of the server's text, testoSicuro and stampaSicuro, fed arbitrary bytes.
// Reference: the C library's own UTF-8 decoder (mbrtowc in the C.UTF-8 locale) walking the same
// bytes (within U+10FFFF and no surrogate): a character it decodes comes out as its bytes unless it is a control (below U+0020 other
// than newline and tab, U+007F, U+0080..U+009F), which comes out as one '?'; a byte where no
// character begins (an invalid or cut sequence) comes out as one '?'. Checks: testoSicuro is
// exactly that, stampaSicuro writes exactly testoSicuro, and the output holds no control byte, no
// byte 0x80..0x9F outside a well-formed character, and is valid UTF-8.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "client/schermo.h"
#include "fuzz/fuzz.h"

namespace {

SENZA_COPERTURA std::string atteso(std::string_view t) {
    std::string uscita;
    mbstate_t stato{};
    while (!t.empty()) {
        wchar_t c;
        const size_t r = mbrtowc(&c, t.data(), t.size(), &stato);
        // glibc decodes the old five- and six-byte forms too, and surrogates: not UTF-8 today.
        const bool fuori = r < static_cast<size_t>(-2) && (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF));
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) || fuori) {
            stato = mbstate_t{};
            uscita += '?';
            t.remove_prefix(1);
            continue;
        }
        const size_t n = r == 0 ? 1 : r;  // a NUL is one byte
        const bool controllo = (c < 0x20 && c != L'\n' && c != L'\t') || (c >= 0x7F && c <= 0x9F);
        if (controllo) {
            uscita += '?';
        } else {
            uscita.append(t.substr(0, n));
        }
        t.remove_prefix(n);
    }
    return uscita;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) guasto("locale C.UTF-8 mancante");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    const std::string_view testo(reinterpret_cast<const char *>(dati), n);
    const std::string sicuro = testoSicuro(testo);
    if (sicuro != atteso(testo)) guasto("testo sicuro diverso dalla decodifica della libreria C");
    char *scritto = nullptr;
    size_t dimensione = 0;
    FILE *uscita = open_memstream(&scritto, &dimensione);
    if (uscita == nullptr) guasto("open_memstream fallita");
    stampaSicuro(uscita, testo.data(), testo.size());
    fclose(uscita);
    if (std::string_view(scritto, dimensione) != sicuro) guasto("stampaSicuro scrive altro da testoSicuro");
    free(scritto);
    // What reaches the terminal, decoded again: characters only, none of them a control.
    mbstate_t stato{};
    for (std::string_view t = sicuro; !t.empty();) {
        wchar_t c;
        const size_t r = mbrtowc(&c, t.data(), t.size(), &stato);
        if (r >= static_cast<size_t>(-2) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            guasto("uscita che non e' UTF-8");
        if (r == 0 || (c < 0x20 && c != L'\n' && c != L'\t') || (c >= 0x7F && c <= 0x9F))
            guasto("un controllo arriva al terminale");
        t.remove_prefix(r);
    }
    return 0;
}
