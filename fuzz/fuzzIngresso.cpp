// The box office's front door against the rules it must hold, read off the bytes themselves: a
// head it lets through has no control byte, one request line with an origin-form path holding no
// escaped NUL or slash, at most one Host, Content-Length, Origin and Content-Type field, no
// Transfer-Encoding, a body within the limit, and a Host when it is HTTP/1.1; every view it gives
// lies inside the bytes read. The head's measured end is the first empty line, within the limit.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "botteghino/api.h"
#include "botteghino/ingresso.h"
#include "fuzz/fuzz.h"

namespace {

SENZA_COPERTURA std::string minuscolo(std::string_view t) {
    std::string m(t);
    for (char &c : m)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return m;
}

// How many field lines (after the request line) are named `nome`, case aside.
SENZA_COPERTURA int campi(std::string_view testata, std::string_view nome) {
    int n = 0;
    bool prima = true;
    size_t p = 0;
    while (p < testata.size()) {
        size_t lf = testata.find('\n', p);
        if (lf == std::string_view::npos) lf = testata.size();
        std::string_view riga = testata.substr(p, lf - p);
        p = lf + 1;
        if (riga.empty() || riga == "\r") break;
        if (prima) {
            prima = false;
            continue;
        }
        const size_t due = riga.find(':');
        if (due != std::string_view::npos && minuscolo(riga.substr(0, due)) == nome) n++;
    }
    return n;
}

SENZA_COPERTURA void verifica(const char *dati, size_t n) {
    const size_t fine = fineTestata(dati, n);
    if (fine == 0) {
        if (n > DIM_MASSIMA_TESTATA) guasto("una testata oltre il limite non è rifiutata");
        return;
    }
    if (fine > n && fine != DIM_MASSIMA_TESTATA + 1) guasto("la fine della testata è oltre i byte letti");
    if (fine > DIM_MASSIMA_TESTATA + 1) guasto("la fine della testata è oltre il limite");
    TestataRichiesta t;
    leggiTestata(dati, fine < n ? fine : n, &t);
    if (fine == DIM_MASSIMA_TESTATA + 1) {
        if (t.rifiuto != 431) guasto("una testata oltre il limite non ha 431");
        return;
    }
    // Empty lines before the request line are skipped, their CRs with them.
    std::string_view testata(dati, fine);
    testata.remove_prefix(std::min(testata.size(), testata.find_first_not_of("\r\n")));
    if (!testata.ends_with("\n\n") && !testata.ends_with("\n\r\n")) guasto("la testata non finisce con una riga vuota");
    if (t.rifiuto != 0) {
        if (*t.motivo == '\0') guasto("un rifiuto senza motivo");
        return;
    }
    for (unsigned char c : testata)
        if ((c < ' ' && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) guasto("un byte di controllo passato");
    for (size_t i = 0; i + 1 < testata.size(); i++)
        if (testata[i] == '\r' && testata[i + 1] != '\n') guasto("un CR da solo passato");
    for (std::string_view v : {t.metodo, t.percorso, t.host, t.origine, t.tipoContenuto})
        if (!dentro(v, dati, fine)) guasto("una vista fuori dai byte letti");
    if (t.metodo.empty() || t.percorso.empty() || t.percorso[0] != '/') guasto("un percorso non assoluto passato");
    const std::string percorso = minuscolo(t.percorso);
    if (percorso.find("%00") != std::string::npos || percorso.find("%2f") != std::string::npos)
        guasto("un NUL o una barra codificati passati");
    for (const char *nome : {"host", "content-length", "origin", "content-type"})
        if (campi(testata, nome) > 1) guasto("un campo che vale uno solo, due volte");
    if (campi(testata, "transfer-encoding") != 0) guasto("un Transfer-Encoding passato");
    if (t.http11 && campi(testata, "host") != 1) guasto("HTTP/1.1 senza Host passato");
    if (t.lunghezzaCorpo > DIM_MASSIMA_CORPO) guasto("un corpo oltre il limite passato");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    verifica(reinterpret_cast<const char *>(dati), n);
    return 0;
}
