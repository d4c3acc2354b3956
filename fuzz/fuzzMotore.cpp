// The box office's front door as its engine takes a connection's bytes, from raw bytes to the
// answer: the bytes arrive in receives (of 1 + the input's first byte, or all at once for 0), and
// after each receive the engine's steps run over what has come: fineTestata frames the next head
// (nothing happens until it is whole), leggiTestata reads it, a refused head is answered with its
// status (rifiutoHttp) and ends the connection, a head whose body is not whole yet waits (and with
// Expect: 100-continue is answered at once when rispostaDallaTestata refuses it by its head), and
// a whole request, its body taken by its Content-Length, is answered or left for the booking
// server, the event stream or the workers (rispostaDelMotore, as the engine asks, with kept bodies
// and the common headers marked); a request that does not keep the connection alive is its last.
// The box office holds a fresh listing, as in fuzzHttp.
//
// Checks: the requests taken, their heads, bodies and answers are the same whatever the receives
// (each run against the one that gets every byte at once), but for a head refused before its body
// came, which must get the status the whole request gets; fineTestata says nothing until a head
// is whole and then the same length for every longer prefix; every view of a head lies within it;
// a head the routes see has a token for its method, a path of visible bytes that begins with '/',
// no control byte in its fields and a body within the limit; a refusal is one of the statuses the
// reader gives, with its reason; every answer carries the common headers and valid JSON, an
// error's with "errore" and "messaggio"; the engine's answer is the plain handlers' one
// (rispostaImmediata); a foreign Host gets 421 whatever the route.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "botteghino/api.h"
#include "botteghino/ingresso.h"
#include "fuzz/botteghinoDiProva.h"
#include "fuzz/fuzz.h"

namespace {

constexpr int PORTA_WEB = 8080;

Botteghino *botteghino;

// What the engine did with one request of the connection.
struct Passo {
    size_t inizio = 0, testata = 0;  // where the request began, its head's length
    int rifiuto = 0;
    std::string metodo, percorso, host, origine, tipo, corpo;
    bool continua = false;  // answered at Expect: 100-continue, before its body
    int stato = 0;          // the answer's status; 0 when left for the server, a stream or a worker
    std::string risposta;   // the answer's body

    bool operator==(const Passo &) const = default;
};

// An answer as the engine sends it: the common headers in it or marked to go with it (comuni), its
// body in it or kept (corpoDi).
SENZA_COPERTURA void verificaRisposta(const RispostaHttp &r) {
    if (!r.comuni)
        for (const auto &[nome, valore] : intestazioniComuni())
            if (intestazione(r, nome) != valore) guasto("risposta senza le intestazioni comuni");
    verificaCorpoJson(r);
}

SENZA_COPERTURA bool senzaControlli(std::string_view v) {
    for (unsigned char c : v)
        if ((c < ' ' && c != '\t') || c == 0x7f) return false;
    return true;
}

SENZA_COPERTURA bool tokenHttp(std::string_view v) {
    if (v.empty()) return false;
    for (unsigned char c : v)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

// The head at `p` (`resto` bytes received), `h` its length: nothing until it is whole, then that
// length for every longer prefix. Every prefix of a short head, a few of a long one.
SENZA_COPERTURA void verificaFine(const char *p, size_t resto, size_t h) {
    if (h > DIM_MASSIMA_TESTATA) return;
    auto prova = [&](size_t k) {
        if (k > resto) return;
        const size_t f = fineTestata(p, k);
        if (k < h && f != 0) guasto("testata finita prima dei suoi byte");
        if (k >= h && f != h) guasto("fine della testata cambiata con piu' byte");
    };
    if (h <= 512) {
        for (size_t k = 0; k < h; k++) prova(k);
    } else {
        for (size_t k : {size_t{0}, h / 2, h - 2, h - 1}) prova(k);
    }
    for (size_t k : {h, h + 1, h + 2, resto}) prova(k);
}

SENZA_COPERTURA void verificaTestata(const TestataRichiesta &t, const char *p, size_t h) {
    for (std::string_view v : {t.metodo, t.percorso, t.host, t.origine, t.tipoContenuto})
        if (!dentro(v, p, h)) guasto("un campo della testata fuori dai suoi byte");
    if (t.rifiuto != 0) {
        if (t.rifiuto != 400 && t.rifiuto != 413 && t.rifiuto != 417 && t.rifiuto != 431 && t.rifiuto != 501 &&
            t.rifiuto != 505)
            guasto("rifiuto con uno stato che il lettore non da'");
        if (t.motivo == nullptr || t.motivo[0] == '\0') guasto("rifiuto senza motivo");
        return;
    }
    if (!tokenHttp(t.metodo)) guasto("metodo che non e' un token");
    if (t.percorso.empty() || t.percorso[0] != '/') guasto("percorso che non comincia con /");
    for (unsigned char c : t.percorso)
        if (c <= ' ' || c >= 0x7f) guasto("percorso con byte non visibili");
    if (!senzaControlli(t.host) || !senzaControlli(t.origine) || !senzaControlli(t.tipoContenuto))
        guasto("intestazione con byte di controllo");
    if (t.lunghezzaCorpo > DIM_MASSIMA_CORPO) guasto("corpo oltre il limite accettato");
}

SENZA_COPERTURA void verificaHost(const Passo &s) {
    const std::string porta = ":" + std::to_string(PORTA_WEB);
    if (s.rifiuto == 0 && !s.continua && s.host != "127.0.0.1" + porta && s.host != "localhost" + porta &&
        s.stato != 421)
        guasto("Host estraneo senza 421");
}

// The engine's steps over the connection's bytes, received `pezzo` at a time (0: all at once).
std::vector<Passo> connessione(std::string_view ingresso, size_t pezzo) {
    std::vector<Passo> passi;
    size_t ricevuti = 0, usati = 0;
    bool chiusa = false;
    size_t inAttesa = 0;  // the length of the head that waits for its body, 0 when none does
    while (!chiusa && ricevuti < ingresso.size()) {
        ricevuti = pezzo == 0 ? ingresso.size() : std::min(ingresso.size(), ricevuti + pezzo);
        while (!chiusa && usati < ricevuti) {
            const char *p = ingresso.data() + usati;
            const size_t resto = ricevuti - usati;
            const size_t h = fineTestata(p, resto);
            if (h == 0) break;
            TestataRichiesta t;
            // A head that cannot end within the limit is refused as too long (431) however much of it
            // has come: leggiTestata refuses that length before it reads a byte.
            leggiTestata(p, h > DIM_MASSIMA_TESTATA ? h : std::min(h, resto), &t);
            // A head that waits for its body is the same bytes at every receive: checked whole
            // once, and then only that its end stays where it was.
            if (inAttesa == 0) {
                verificaTestata(t, p, std::min(h, resto));
                verificaFine(p, resto, h);
            } else if (h != inAttesa) {
                guasto("fine della testata cambiata con piu' byte");
            }
            if (t.rifiuto == 0 && resto < h + t.lunghezzaCorpo) {
                if (inAttesa == 0) {
                    inAttesa = h;
                    if (t.attendeContinua) {
                        const RichiestaHttp r{std::string(t.metodo), std::string(t.percorso), std::string(t.host),
                                              std::string(t.origine), std::string(t.tipoContenuto), ""};
                        if (std::optional<RispostaHttp> rifiuto = rispostaDallaTestata(botteghino, r)) {
                            verificaRisposta(*rifiuto);
                            Passo s;
                            s.inizio = usati;
                            s.testata = h;
                            s.metodo = r.metodo;
                            s.percorso = r.percorso;
                            s.host = r.host;
                            s.continua = true;
                            s.stato = rifiuto->stato;
                            s.risposta = rifiuto->corpo;
                            passi.push_back(std::move(s));
                            chiusa = true;
                        }
                    }
                }
                break;
            }
            inAttesa = 0;
            Passo s;
            s.inizio = usati;
            s.testata = h;
            s.rifiuto = t.rifiuto;
            if (t.rifiuto != 0) {
                const RispostaHttp r = rifiutoHttp(t.rifiuto, t.motivo);
                verificaRisposta(r);
                if (r.stato != t.rifiuto) guasto("rifiuto con un altro stato");
                s.stato = r.stato;
                s.risposta = r.corpo;
                passi.push_back(std::move(s));
                chiusa = true;
                break;
            }
            const RichiestaHttp r{std::string(t.metodo),  std::string(t.percorso),     std::string(t.host),
                                  std::string(t.origine), std::string(t.tipoContenuto), std::string(p + h, t.lunghezzaCorpo)};
            s.metodo = r.metodo;
            s.percorso = r.percorso;
            s.host = r.host;
            s.origine = r.origine;
            s.tipo = r.tipoContenuto;
            s.corpo = r.corpo;
            RichiestaWeb web;
            if (std::optional<RispostaHttp> subito = rispostaDelMotore(botteghino, r, &web)) {
                verificaRisposta(*subito);
                s.stato = subito->stato;
                s.risposta = corpoDi(*subito);
                // The engine's answer, kept bodies and all, is the one the plain handlers give.
                const std::optional<RispostaHttp> semplice = rispostaImmediata(botteghino, r);
                if (!semplice || semplice->stato != subito->stato || semplice->corpo != s.risposta ||
                    semplice->tipo != subito->tipo)
                    guasto("la risposta del motore diversa da quella dei gestori");
            } else if (rispostaImmediata(botteghino, r)) {
                guasto("richiesta lasciata al server dal motore e non dai gestori");
            }
            verificaHost(s);
            passi.push_back(std::move(s));
            usati += h + t.lunghezzaCorpo;
            if (!t.tieniViva) chiusa = true;
        }
    }
    return passi;
}

// The steps of both runs, for a finding.
SENZA_COPERTURA void stampaPassi(const char *nome, const std::vector<Passo> &passi) {
    fprintf(stderr, "%s: %zu richieste\n", nome, passi.size());
    for (const Passo &p : passi)
        fprintf(stderr, "  da %zu, testata %zu, rifiuto %d, %s %s, host \"%s\", corpo %zu, stato %d%s\n", p.inizio,
                p.testata, p.rifiuto, p.metodo.c_str(), p.percorso.c_str(), p.host.c_str(), p.corpo.size(), p.stato,
                p.continua ? ", prima del corpo" : "");
}

[[noreturn]] SENZA_COPERTURA void diverse(const std::vector<Passo> &aPezzi, const std::vector<Passo> &intera) {
    stampaPassi("a pezzi", aPezzi);
    stampaPassi("intera", intera);
    guasto("la stessa connessione letta altrimenti secondo come arrivano i byte");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    botteghino = botteghinoDiProva(PORTA_WEB);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    if (n < 1) return 0;
    const size_t pezzo = dati[0] == 0 ? 0 : 1 + dati[0];
    const std::string_view ingresso(reinterpret_cast<const char *>(dati + 1), n - 1);
    const std::vector<Passo> aPezzi = connessione(ingresso, pezzo);
    if (pezzo == 0) return 0;
    const std::vector<Passo> intera = connessione(ingresso, 0);
    // A head answered before its body (Expect: 100-continue) ends the connection there; with the
    // body already in, the whole request gets the same status.
    std::vector<Passo> confronto = aPezzi;
    if (!aPezzi.empty() && aPezzi.back().continua) {
        const Passo &c = aPezzi.back();
        const size_t k = aPezzi.size() - 1;
        if (intera.size() <= k || intera[k].inizio != c.inizio || intera[k].stato != c.stato)
            guasto("rifiuto dalla sola testata diverso da quello della richiesta intera");
        confronto.pop_back();
        if (!std::equal(confronto.begin(), confronto.end(), intera.begin())) diverse(aPezzi, intera);
        return 0;
    }
    if (aPezzi != intera) diverse(aPezzi, intera);
    return 0;
}
