/*
 * Builds HTTP/1.1 requests as plain bytes and takes answers apart again. One parser reads the
 * head, another walks the chunks, and the length of an answer comes from the two; receiving
 * repeats that measure over the growing buffer until it is no longer 0, then parses the whole. An
 * event stream has no such whole, so it passes through a decoder that keeps its place between
 * calls. Waits are short polls checked against a steady clock.
 */
#include "provaLib/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "comune/numeri.h"
#include "comune/rete.h"
#include "provaLib/pari.h"

namespace {

using Orologio = std::chrono::steady_clock;

// Only `riga` is folded to lower case, so `nome` must be given in lower case or it never matches.
bool iniziaCon(std::string_view riga, std::string_view nome) {
    if (riga.size() < nome.size()) return false;
    for (size_t i = 0; i < nome.size(); i++)
        if (std::tolower(static_cast<unsigned char>(riga[i])) != nome[i]) return false;
    return true;
}

// `da` is cut to the line's length because remove_prefix past the end is undefined; a field line
// without a colon asks for one position beyond it.
std::string_view valore(std::string_view riga, size_t da) {
    riga.remove_prefix(std::min(da, riga.size()));
    while (!riga.empty() && riga.front() == ' ') riga.remove_prefix(1);
    return riga;
}

// A chunk's size line from `p`: the size, or -1 if it is no hexadecimal number.
long misuraPezzo(std::string_view dati, size_t p, size_t fineRiga) {
    // Copied because strtol needs a terminated string. It stops at the first byte that is no
    // hexadecimal digit, so a chunk extension is ignored: "1a;x" gives 26.
    const std::string riga(dati.substr(p, fineRiga - p));
    char *fine = nullptr;
    errno = 0;
    const long n = strtol(riga.c_str(), &fine, 16);
    return fine == riga.c_str() || n < 0 || errno == ERANGE ? -1 : n;
}

// The end of a chunked body starting at `p`, 0 while incomplete, SIZE_MAX if malformed; the
// chunks' bytes are appended to *corpo when given.
size_t finePezzi(std::string_view dati, size_t p, std::string *corpo = nullptr) {
    // With "3\r\nabc\r\n0\r\n\r\n" and p = 0: the size line ends at 1, the bytes and their CRLF
    // take p to 8, the zero chunk's line ends at 9, and the last CRLF gives 13, the length of the
    // whole.
    for (;;) {
        const size_t a = dati.find("\r\n", p);
        if (a == std::string_view::npos) return 0;
        const long n = misuraPezzo(dati, p, a);
        // A chunk larger than everything received can't be complete yet. Leaving here also keeps
        // the sum below from wrapping on a huge size.
        if (n < 0 || static_cast<size_t>(n) > dati.size()) return n < 0 ? SIZE_MAX : 0;
        p = a + 2 + static_cast<size_t>(n);
        if (dati.size() < p + 2) return 0;
        if (dati.substr(p, 2) != "\r\n") return SIZE_MAX;
        if (corpo) corpo->append(dati.substr(a + 2, static_cast<size_t>(n)));
        p += 2;
        if (n == 0) return p;
    }
}

}  // namespace

std::string richiestaHttp(int porta, std::string_view metodo, std::string_view percorso,
                          std::string_view corpo, std::vector<std::string> campi, bool chiudi) {
    bool conHost = false;
    for (const std::string &c : campi) conHost |= iniziaCon(c, "host:");
    if (!conHost) campi.push_back("Host: 127.0.0.1:" + std::to_string(porta));
    std::string t = std::string(metodo) + " " + std::string(percorso) + " HTTP/1.1\r\n";
    for (const std::string &c : campi) t += c + "\r\n";
    if (chiudi) t += "Connection: close\r\n";
    // A POST without a body still says Content-Length: 0, so the server need not guess whether one
    // follows.
    if (metodo == "POST" || !corpo.empty()) t += "Content-Length: " + std::to_string(corpo.size()) + "\r\n";
    return t + "\r\n" + std::string(corpo);
}

std::string testataSenzaFine(int porta, std::string_view percorso, std::string_view resto) {
    std::string t = richiestaHttp(porta, "GET", percorso);
    // With no body the request ends in two CRLFs; dropping one leaves the last field's line ended
    // and the head open.
    t.resize(t.size() - 2);  // the empty line that would end it
    return t + std::string(resto);
}

std::string richiestaDellaPagina(int porta, std::string_view percorso, std::string_view corpo, bool chiudi) {
    return richiestaHttp(
        porta, "POST", percorso, corpo,
        {"Origin: http://127.0.0.1:" + std::to_string(porta), "Content-Type: application/json"}, chiudi);
}

bool leggiTestata(std::string_view dati, Testata *t) {
    const size_t fine = dati.find("\r\n\r\n");
    if (fine == std::string_view::npos) return false;
    *t = Testata{};
    t->inizioCorpo = fine + 4;
    // True with stato 0 means that a head is there but is not HTTP; lunghezzaRisposta turns that
    // into SIZE_MAX, so a reader stops instead of waiting for more. Twelve bytes are the least
    // that hold "HTTP/1.1 200".
    if (!dati.starts_with("HTTP/1.") || dati.size() < 12) return true;  // stato 0: not HTTP
    t->stato = convertiIntero(std::string(dati.substr(9, 3)).c_str());
    // The version sets the default: 1.0 closes, 1.1 stays open. A Connection field below may
    // overturn either.
    t->chiude = dati.starts_with("HTTP/1.0");
    // `fine` is where the last field's own CRLF starts, so the search for a line's end always
    // succeeds here, and p passes `fine` after the last field.
    for (size_t p = dati.find("\r\n") + 2; p < fine;) {
        const size_t a = dati.find("\r\n", p);
        const std::string_view riga = dati.substr(p, a - p);
        if (iniziaCon(riga, "content-length:"))
            t->lunghezza = convertiIntero(std::string(valore(riga, 15)).c_str());
        if (iniziaCon(riga, "transfer-encoding:") && valore(riga, 18).starts_with("chunked"))
            t->aPezzi = true;
        if (iniziaCon(riga, "connection:")) {
            const std::string_view v = valore(riga, 11);
            t->chiude = iniziaCon(v, "close") || (t->chiude && !iniziaCon(v, "keep-alive"));
        }
        p = a + 2;
    }
    return true;
}

size_t lunghezzaRisposta(std::string_view dati) {
    Testata t;
    if (!leggiTestata(dati, &t)) return 0;
    if (t.stato == 0) return SIZE_MAX;
    // finePezzi counts from the start of `dati`, not of the body, so its result is already the
    // length of the whole answer, and its 0 and SIZE_MAX mean the same as here.
    if (t.aPezzi) return finePezzi(dati, t.inizioCorpo);
    // An answer that states neither a length nor chunks is taken to end with its head.
    const size_t corpo = t.lunghezza < 0 ? 0 : static_cast<size_t>(t.lunghezza);
    return dati.size() >= t.inizioCorpo + corpo ? t.inizioCorpo + corpo : 0;
}

RispostaWeb leggiRispostaWeb(std::string_view dati, size_t *usati) {
    const size_t n = lunghezzaRisposta(dati);
    Testata t;
    if (n == 0 || n == SIZE_MAX || !leggiTestata(dati, &t)) return {};
    RispostaWeb r;
    // inizioCorpo - 2 is where the empty line starts, so the loop ends before it. A field that
    // comes twice keeps its last value.
    for (size_t p = dati.find("\r\n") + 2; p < t.inizioCorpo - 2;) {
        const size_t a = dati.find("\r\n", p);
        const std::string_view riga = dati.substr(p, a - p);
        const size_t due = std::min(riga.find(':'), riga.size());
        std::string nome(riga.substr(0, due));
        for (char &c : nome) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.campi[nome] = std::string(valore(riga, due + 1));
        p = a + 2;
    }
    // The chunks are walked a second time, now to collect their bytes; the first walk has shown
    // that they are whole and well formed.
    if (t.aPezzi)
        finePezzi(dati, t.inizioCorpo, &r.corpo);
    else
        r.corpo = std::string(dati.substr(t.inizioCorpo, n - t.inizioCorpo));
    r.stato = t.stato;
    r.chiude = t.chiude;
    if (usati) *usati = n;
    return r;
}

// `fatto` is asked before the first receive, with an empty string, and again after each piece. The
// 50 ms polls let the time limit be noticed on a silent socket; whatever arrived until then is
// returned, whole or not.
std::string riceviFinche(int s, const std::function<bool(const std::string &)> &fatto, int secondi) {
    std::string dati;
    const auto fine = Orologio::now() + std::chrono::seconds(secondi);
    while (!fatto(dati) && Orologio::now() < fine) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char b[65536];
        const ssize_t n = recv(s, b, sizeof b, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        dati.append(b, static_cast<size_t>(n));
    }
    return dati;
}

RispostaWeb riceviRisposta(int s, int secondi) {
    // A malformed answer measures SIZE_MAX, which also ends the wait, and then parses to stato 0.
    // Bytes received beyond the first answer are dropped with the buffer, so on a kept-alive
    // connection send the next request only after this returns.
    return leggiRispostaWeb(riceviFinche(
        s, [](const std::string &d) { return lunghezzaRisposta(d) != 0; }, secondi));
}

RispostaWeb scambia(int s, std::string_view richiesta, int secondi) {
    if (inviaCompleto(s, richiesta.data(), richiesta.size()) < 0) return {};
    return riceviRisposta(s, secondi);
}

RispostaWeb chiedi(int porta, std::string_view metodo, std::string_view percorso, std::string_view corpo,
                   const std::vector<std::string> &campi, int secondi) {
    const int s = connetti(porta);
    if (s < 0) return {};
    const RispostaWeb r = scambia(s, richiestaHttp(porta, metodo, percorso, corpo, campi, true), secondi);
    close(s);
    return r;
}

// Input may break off anywhere, even inside a size line or a CRLF: each step either uses up bytes
// or leaves them in `grezzo` for the next call, and the fields of `d` say which step is due. The
// caller only appends to `grezzo`.
bool decodificaEventi(DecodificaEventi *d, std::vector<std::string> *eventi) {
    if (d->testata.empty()) {
        Testata t;
        // An unfinished head is fine until 64 KiB; beyond that the stream counts as malformed, so
        // the buffer can't grow without end.
        if (!leggiTestata(d->grezzo, &t)) return d->grezzo.size() < 65536;
        d->aPezzi = t.aPezzi;
        d->stato = t.stato;
        d->testata = d->grezzo.substr(0, t.inizioCorpo);
        d->grezzo.erase(0, t.inizioCorpo);
    }
    size_t p = 0;
    while (p < d->grezzo.size()) {
        if (!d->aPezzi) {
            d->corpo.append(d->grezzo, p);
            p = d->grezzo.size();
        } else if (d->attendeCrlf) {
            if (d->grezzo.size() < p + 2) break;
            if (d->grezzo.compare(p, 2, "\r\n") != 0) return false;
            p += 2;
            d->attendeCrlf = false;
        } else if (d->restoPezzo < 0) {
            const size_t a = d->grezzo.find("\r\n", p);
            if (a == std::string::npos) break;
            d->restoPezzo = misuraPezzo(d->grezzo, p, a);
            if (d->restoPezzo < 0) return false;
            p = a + 2;
            // Whatever follows the zero chunk in this buffer is thrown away.
            if (d->restoPezzo == 0) {  // the stream's end
                p = d->grezzo.size();
                d->restoPezzo = -1;
            }
        } else {
            // Takes what is there of the chunk: after size 5 with only "ab" received, 2 bytes go
            // to the body and restoPezzo stays at 3 for the next call.
            const size_t presi = std::min(static_cast<size_t>(d->restoPezzo), d->grezzo.size() - p);
            d->corpo.append(d->grezzo, p, presi);
            p += presi;
            d->restoPezzo -= static_cast<long>(presi);
            if (d->restoPezzo == 0) {
                d->restoPezzo = -1;
                d->attendeCrlf = true;
            }
        }
    }
    d->grezzo.erase(0, p);
    // Without the carriage returns an empty line is "\n\n" whichever line ending the server uses,
    // even when a CRLF was split between two chunks.
    std::erase(d->corpo, '\r');
    for (size_t fine; (fine = d->corpo.find("\n\n")) != std::string::npos;) {
        const std::string evento = d->corpo.substr(0, fine);
        d->corpo.erase(0, fine + 2);
        std::string dati;
        // "data: a\ndata:b" gives "a\nb": one space after the colon is dropped, and lines with
        // other fields or comments are skipped.
        for (size_t q = 0; q < evento.size();) {
            size_t a = evento.find('\n', q);
            if (a == std::string::npos) a = evento.size();
            const std::string_view riga(evento.data() + q, a - q);
            if (riga.starts_with("data:")) {
                std::string_view v = riga.substr(5);
                if (v.starts_with(' ')) v.remove_prefix(1);
                if (!dati.empty()) dati += '\n';
                dati += v;
            }
            q = a + 1;
        }
        // An event without data, such as a keep-alive comment, is not passed on; so "" from
        // prossimo can only mean that none came.
        if (!dati.empty()) eventi->push_back(std::move(dati));
    }
    return true;
}

FlussoEventi::~FlussoEventi() {
    if (s >= 0) close(s);
}

// When the sending fails the socket stays in `s`, and the destructor closes it.
bool FlussoEventi::apri(int porta) {
    s = connetti(porta);
    const std::string t = richiestaHttp(porta, "GET", "/api/eventi", "", {"Accept: text/event-stream"});
    return s >= 0 && inviaCompleto(s, t.data(), t.size()) == 0;
}

void FlussoEventi::ricevi(const std::function<bool()> &fatto, int secondi) {
    const auto fine = Orologio::now() + std::chrono::seconds(secondi);
    while (s >= 0 && !finito && !fatto() && Orologio::now() < fine) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char b[65536];
        const ssize_t n = recv(s, b, sizeof b, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) d.grezzo.append(b, static_cast<size_t>(n));
        // End of stream, a receive error and malformed bytes all set `finito`, after which no call
        // waits or receives again.
        finito = n <= 0 || !decodificaEventi(&d, &eventi);
    }
}

// An event already queued is returned without waiting. `presi` only moves forward and nothing is
// erased, so tutti can still show the events already taken.
std::string FlussoEventi::prossimo(int secondi) {
    ricevi([&] { return eventi.size() > presi; }, secondi);
    return eventi.size() > presi ? eventi[presi++] : "";
}

// Events that arrive together with the head are queued as well, and prossimo returns them later.
int FlussoEventi::attendiTestata(int secondi) {
    ricevi([&] { return !d.testata.empty(); }, secondi);
    return d.stato;
}

std::string FlussoEventi::tutti() const {
    std::string t;
    for (const std::string &e : eventi) t += e + "\n\n";
    return t;
}
