/*
 * Finds where an HTTP/1.x request head ends in a buffer, then parses it into a TestataRichiesta.
 * fineTestata works on whatever bytes have arrived, and leggiTestata takes the length it returns
 * and walks the same bytes line by line. The first line goes to leggiRigaRichiesta, which passes
 * its target to leggiDestinazione; later lines are read as header fields. Parsing stops at the
 * first refusal, which rifiuta records in the result. The parsed fields are views, so the buffer
 * must outlive them.
 */
#include "botteghino/ingresso.h"

#include <cstring>
#include <string>

#include "botteghino/api.h"

namespace {

// The test for 0 is needed because strchr also matches the NUL that ends its string, which would
// let a NUL byte pass.
bool tchar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool token(std::string_view t) {
    if (t.empty()) return false;
    for (unsigned char c : t)
        if (!tchar(c)) return false;
    return true;
}

bool uguali(std::string_view a, std::string_view b) {  // ASCII, case-insensitive
    // Equal sizes keep b[i] in range in the loop below.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view senzaSpazi(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

int cifraEsadecimale(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void rifiuta(TestataRichiesta *t, int stato, const char *motivo) {
    // The first refusal wins. Only the pointer `motivo` is stored, so the text must outlive `t`: a
    // literal or a static string.
    if (t->rifiuto == 0) {
        t->rifiuto = stato;
        t->motivo = motivo;
    }
}

// Whether any token of a comma-separated list is `parola`.
bool contiene(std::string_view lista, std::string_view parola) {
    while (!lista.empty()) {
        const size_t virgola = lista.find(',');
        // Without a comma, `virgola` is npos and substr takes the rest of the list. "keep-alive,
        // Close" matches "close" on the second round.
        if (uguali(senzaSpazi(lista.substr(0, virgola)), parola)) return true;
        if (virgola == std::string_view::npos) break;
        lista.remove_prefix(virgola + 1);
    }
    return false;
}

// The target: origin form only; percent escapes well formed and none that is a NUL or a slash
// (a route is matched on the bytes as sent, so these could only serve to hide one).
void leggiDestinazione(std::string_view d, TestataRichiesta *t) {
    if (d.empty() || d[0] != '/') return rifiuta(t, 400, "la richiesta deve chiedere un percorso");
    for (size_t i = 0; i < d.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(d[i]);
        // This covers the query too, since it is cut off only at the end. Bytes from 0x80 up must
        // arrive percent-encoded.
        if (c <= ' ' || c >= 0x7f) return rifiuta(t, 400, "percorso con byte non ammessi");
        if (c != '%') continue;
        // The bound keeps both digits inside the target: in "/%2", i is 1 and i + 2 equals the
        // size 3, so the escape is refused. `b` reads its digit only when the first was valid.
        const int a = i + 2 < d.size() ? cifraEsadecimale(d[i + 1]) : -1;
        const int b = a >= 0 ? cifraEsadecimale(d[i + 2]) : -1;
        if (b < 0) return rifiuta(t, 400, "percorso con un escape % non valido");
        // "%2F" gives 2 * 16 + 15 = 47, the slash, and is refused; "%41" gives 65 and passes,
        // staying encoded in `percorso`.
        const int v = a * 16 + b;
        if (v == 0 || v == '/') return rifiuta(t, 400, "percorso con un NUL o una barra codificati");
        i += 2;
    }
    t->percorso = d.substr(0, d.find('?'));
}

void leggiRigaRichiesta(std::string_view riga, TestataRichiesta *t) {
    const size_t a = riga.find(' ');
    const size_t b = a == std::string_view::npos ? a : riga.find(' ', a + 1);
    // Exactly two spaces are accepted. "GET  HTTP/1.1" has two as well, but its empty target is
    // refused by leggiDestinazione.
    if (b == std::string_view::npos || riga.find(' ', b + 1) != std::string_view::npos)
        return rifiuta(t, 400, "riga della richiesta non valida");
    t->metodo = riga.substr(0, a);
    if (!token(t->metodo)) return rifiuta(t, 400, "metodo non valido");
    const std::string_view versione = riga.substr(b + 1);
    if (versione == "HTTP/1.1") {
        t->http11 = true;
    } else if (versione != "HTTP/1.0") {
        // A well-formed but unsupported version such as "HTTP/2.0" gets 505; "HTTP/2", only six
        // characters long, gets 400.
        const bool forma = versione.size() == 8 && versione.starts_with("HTTP/") && versione[5] >= '0' &&
                           versione[5] <= '9' && versione[6] == '.' && versione[7] >= '0' && versione[7] <= '9';
        return rifiuta(t, forma ? 505 : 400,
                       forma ? "versione di HTTP non gestita" : "riga della richiesta non valida");
    }
    // The version sets the default here, before the header fields are read, so that a Connection
    // field can override it.
    t->tieniViva = t->http11;
    leggiDestinazione(riga.substr(a + 1, b - a - 1), t);
}

}  // namespace

size_t fineTestata(const char *dati, size_t n) {
    size_t i = 0;
    while (i < n && (dati[i] == '\r' || dati[i] == '\n')) i++;  // empty lines before the request
    for (;;) {
        const void *lf = memchr(dati + i, '\n', n - i);
        if (lf == nullptr) break;
        // `i` now stands at the start of a line. In "GET / HTTP/1.1\r\n\r\n" the first LF is at
        // 15, so i is 16, the CRLF there is the empty line, and the result is 18.
        i = static_cast<size_t>(static_cast<const char *>(lf) - dati) + 1;
        if (i < n && dati[i] == '\n') return i + 1 <= DIM_MASSIMA_TESTATA ? i + 1 : DIM_MASSIMA_TESTATA + 1;
        if (i + 1 < n && dati[i] == '\r' && dati[i + 1] == '\n')
            return i + 2 <= DIM_MASSIMA_TESTATA ? i + 2 : DIM_MASSIMA_TESTATA + 1;
        if (i >= DIM_MASSIMA_TESTATA) return DIM_MASSIMA_TESTATA + 1;
    }
    // No empty line yet: 0 asks for more bytes, unless the limit is already passed. Nothing is
    // remembered between calls, so each scan restarts at the beginning.
    return n > DIM_MASSIMA_TESTATA ? DIM_MASSIMA_TESTATA + 1 : 0;
}

void leggiTestata(const char *dati, size_t n, TestataRichiesta *t) {
    *t = TestataRichiesta{};
    // This must precede any read: fineTestata can return the limit plus one when the buffer holds
    // only the limit's worth of bytes.
    if (n > DIM_MASSIMA_TESTATA) return rifiuta(t, 431, "intestazioni della richiesta troppo lunghe");
    std::string_view resto(dati, n);
    while (!resto.empty() && (resto[0] == '\r' || resto[0] == '\n')) resto.remove_prefix(1);
    bool prima = true, conHost = false, conLunghezza = false, conOrigine = false, conTipo = false;
    while (!resto.empty()) {
        const size_t lf = resto.find('\n');
        std::string_view riga = resto.substr(0, lf);
        resto.remove_prefix(lf == std::string_view::npos ? resto.size() : lf + 1);
        // Lines may end in CRLF or a bare LF, as in fineTestata. Just one CR is dropped; another
        // one is caught by the control byte check.
        if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
        for (unsigned char c : riga)
            if ((c < ' ' && c != '\t') || c == 0x7f) return rifiuta(t, 400, "byte di controllo nella richiesta");
        if (riga.empty()) break;
        if (prima) {
            prima = false;
            leggiRigaRichiesta(riga, t);
            if (t->rifiuto) return;
            continue;
        }
        if (riga[0] == ' ' || riga[0] == '\t') return rifiuta(t, 400, "intestazione ripiegata su più righe");
        const size_t due = riga.find(':');
        const std::string_view nome = riga.substr(0, due);
        // A space before the colon ("Host : x") fails token(), as does an empty name. Only the
        // first colon splits, so "Host: a:80" keeps "a:80".
        if (due == std::string_view::npos || !token(nome)) return rifiuta(t, 400, "intestazione non valida");
        const std::string_view valore = senzaSpazi(riga.substr(due + 1));
        // Returns false on a repeated field, even with an identical value. Presence is tracked
        // apart from the value, so an empty Host still counts as present.
        auto unico = [&](bool *visto, std::string_view *dove) {
            if (*visto) return false;
            *visto = true;
            if (dove) *dove = valore;
            return true;
        };
        if (uguali(nome, "host")) {
            if (!unico(&conHost, &t->host)) return rifiuta(t, 400, "due intestazioni Host");
        } else if (uguali(nome, "origin")) {
            if (!unico(&conOrigine, &t->origine)) return rifiuta(t, 400, "due intestazioni Origin");
        } else if (uguali(nome, "content-type")) {
            if (!unico(&conTipo, &t->tipoContenuto)) return rifiuta(t, 400, "due intestazioni Content-Type");
        } else if (uguali(nome, "content-length")) {
            if (!unico(&conLunghezza, nullptr)) return rifiuta(t, 400, "due intestazioni Content-Length");
            if (valore.empty()) return rifiuta(t, 400, "Content-Length non valido");
            uint64_t v = 0;
            for (char c : valore) {
                if (c < '0' || c > '9') return rifiuta(t, 400, "Content-Length non valido");
                // Once past the limit `v` stops growing, but the remaining digits are still
                // checked: a long number ending in a letter gets 400, not 413.
                if (v > DIM_MASSIMA_CORPO) continue;  // already too long: no overflow
                v = v * 10 + static_cast<uint64_t>(c - '0');
            }
            t->lunghezzaCorpo = v;
        } else if (uguali(nome, "transfer-encoding")) {
            // No coding is implemented for request bodies (they are small JSON objects).
            return rifiuta(t, 501, "Transfer-Encoding non gestito");
        } else if (uguali(nome, "connection")) {
            // "close" wins when one field lists both; across several Connection fields, the last
            // one naming either decides.
            if (contiene(valore, "close")) t->tieniViva = false;
            else if (contiene(valore, "keep-alive")) t->tieniViva = true;
        } else if (uguali(nome, "expect")) {
            if (!uguali(valore, "100-continue")) return rifiuta(t, 417, "Expect non gestito");
            // An HTTP/1.0 request may carry the field, but it has no effect.
            t->attendeContinua = t->http11;
        }
    }
    // Reached with `prima` still true when the input held nothing but line ends, or no bytes.
    if (prima) return rifiuta(t, 400, "richiesta vuota");
    if (t->http11 && !conHost) return rifiuta(t, 400, "manca l'intestazione Host");
    // Static because rifiuta keeps the c_str() pointer after this function returns.
    static const std::string troppo =
        "richiesta troppo grande: al massimo " + std::to_string(DIM_MASSIMA_CORPO) + " byte";
    // Checked last, so a malformed field anywhere in the head takes precedence over 413.
    if (t->lunghezzaCorpo > DIM_MASSIMA_CORPO) return rifiuta(t, 413, troppo.c_str());
}
