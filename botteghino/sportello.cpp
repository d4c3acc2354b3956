#include "botteghino/sportello.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "comune/rete.h"
#include "stadio/gestioneStadio.h"

namespace {

using Orologio = std::chrono::steady_clock;

constexpr size_t POOL_MASSIMO = 8;                                    // idle connections kept
constexpr auto ETA_MASSIMA_ELENCO = std::chrono::milliseconds(1000);  // how old a listing may be

// The free count in a listing's slot, or -1.
long liberiNelloSlot(const char *slot) {
    const std::string_view riga(slot, lunghezzaTesto(slot, DIM_SLOT));
    const std::string_view chiave = ", posti liberi: ";
    const size_t p = riga.rfind(chiave);
    return p == std::string_view::npos ? -1 : atol(slot + p + chiave.size());
}

// Keeps a listing received: whole when it is the first of a new connection, slot by slot where it
// shows fewer free seats when it came with a reply.
void conservaElenco(Sportello *s, const char *elenco, bool nuovaConnessione) {
    std::lock_guard<std::mutex> g(s->guardiaElenco);
    if (nuovaConnessione || s->elenco.size() != DIM_ELENCO) {
        s->elenco.assign(elenco, DIM_ELENCO);
    } else {
        for (size_t i = 0; i < NUM_SETTORI; i++) {
            const char *nuovo = elenco + i * DIM_SLOT;
            const long n = liberiNelloSlot(nuovo), vecchio = liberiNelloSlot(s->elenco.data() + i * DIM_SLOT);
            if (n >= 0 && (vecchio < 0 || n < vecchio))
                s->elenco.replace(i * DIM_SLOT, DIM_SLOT, nuovo, DIM_SLOT);
        }
    }
    s->quando = Orologio::now();
}

std::string ragione(const char *cosa) {
    return std::string(cosa) + ": " + strerror(errno);
}

// A new connection that has read its first listing, or null with *errore set.
std::unique_ptr<ConnessioneServer> apri(Sportello *s, std::string *errore) {
    auto c = std::make_unique<ConnessioneServer>();
    switch (connettiA(s->host.c_str(), s->porta, &c->socket)) {
        case EsitoConnessione::connessa:
            break;
        case EsitoConnessione::hostSconosciuto:
            *errore = "host " + s->host + " sconosciuto";
            return nullptr;
        case EsitoConnessione::erroreSocket:
            *errore = ragione("socket");
            return nullptr;
        case EsitoConnessione::erroreConnect:
            *errore = ragione("connessione al server");
            return nullptr;
    }
    iniziaLettore(&c->lettore, c->socket);
    char elenco[DIM_ELENCO];
    size_t n = 0;
    EsitoLettura e = leggiElenco(&c->lettore, elenco, &n);
    if (e != EsitoLettura::completo) {
        *errore =
            e == EsitoLettura::chiuso ? "il server ha chiuso la connessione" : ragione("lettura dal server");
        close(c->socket);
        return nullptr;
    }
    conservaElenco(s, elenco, true);
    return c;
}

// A pooled connection still open at the server's end: nothing to read, no hang-up. One that the
// server closed while idle (it was restarted) is dropped, and the next one tried.
std::unique_ptr<ConnessioneServer> prendi(Sportello *s, std::string *errore) {
    for (;;) {
        std::unique_ptr<ConnessioneServer> c;
        {
            std::lock_guard<std::mutex> g(s->guardiaPool);
            if (s->libere.empty()) break;
            c = std::move(s->libere.back());
            s->libere.pop_back();
        }
        pollfd p = {c->socket, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 0) == 0) return c;
        close(c->socket);
    }
    return apri(s, errore);
}

void restituisci(Sportello *s, std::unique_ptr<ConnessioneServer> c) {
    {
        std::lock_guard<std::mutex> g(s->guardiaPool);
        if (s->libere.size() < POOL_MASSIMO) {
            s->libere.push_back(std::move(c));
            return;
        }
    }
    close(c->socket);
}

// Reads a non-negative integer of at most 10 digits at *p.
bool leggiNumero(const char **p, const char *fine, long long *valore) {
    const char *q = *p;
    long long v = 0;
    int cifre = 0;
    while (q < fine && *q >= '0' && *q <= '9' && cifre < 12) {
        v = v * 10 + (*q - '0');
        q++;
        cifre++;
    }
    if (cifre == 0) return false;
    *valore = v;
    *p = q;
    return true;
}

// ---- a small JSON reader: enough to tell valid JSON and read an object's integer members ----

struct LettoreJson {
    const char *p;
    const char *fine;
    int profondita = 0;
};

void spazi(LettoreJson *j) {
    while (j->p < j->fine && (*j->p == ' ' || *j->p == '\t' || *j->p == '\n' || *j->p == '\r')) j->p++;
}

bool stringa(LettoreJson *j, std::string *fuori) {
    if (j->p >= j->fine || *j->p != '"') return false;
    j->p++;
    while (j->p < j->fine && *j->p != '"') {
        const unsigned char c = static_cast<unsigned char>(*j->p);
        if (c < 0x20) return false;
        if (c == '\\') {
            j->p++;
            if (j->p >= j->fine) return false;
            const char e = *j->p;
            if (e == 'u') {
                for (int i = 1; i <= 4; i++)
                    if (j->p + i >= j->fine || !isxdigit(static_cast<unsigned char>(j->p[i]))) return false;
                j->p += 4;
                if (fuori) fuori->push_back('?');
            } else if (strchr("\"\\/bfnrt", e) != nullptr) {
                if (fuori) fuori->push_back(e);
            } else {
                return false;
            }
        } else if (fuori) {
            fuori->push_back(static_cast<char>(c));
        }
        j->p++;
    }
    if (j->p >= j->fine) return false;
    j->p++;
    return true;
}

// A JSON number. *intero is set when it is an integer without fraction or exponent that fits.
bool numero(LettoreJson *j, bool *intero, long long *valore) {
    bool negativo = false;
    if (j->p < j->fine && *j->p == '-') {
        negativo = true;
        j->p++;
    }
    if (j->p >= j->fine || !isdigit(static_cast<unsigned char>(*j->p))) return false;
    if (*j->p == '0' && j->p + 1 < j->fine && isdigit(static_cast<unsigned char>(j->p[1]))) return false;
    const char *cifre = j->p;
    while (j->p < j->fine && isdigit(static_cast<unsigned char>(*j->p))) j->p++;
    const size_t quante = static_cast<size_t>(j->p - cifre);
    bool frazione = false;
    if (j->p < j->fine && *j->p == '.') {
        frazione = true;
        j->p++;
        if (j->p >= j->fine || !isdigit(static_cast<unsigned char>(*j->p))) return false;
        while (j->p < j->fine && isdigit(static_cast<unsigned char>(*j->p))) j->p++;
    }
    if (j->p < j->fine && (*j->p == 'e' || *j->p == 'E')) {
        frazione = true;
        j->p++;
        if (j->p < j->fine && (*j->p == '+' || *j->p == '-')) j->p++;
        if (j->p >= j->fine || !isdigit(static_cast<unsigned char>(*j->p))) return false;
        while (j->p < j->fine && isdigit(static_cast<unsigned char>(*j->p))) j->p++;
    }
    *intero = !frazione;
    *valore = 0;
    if (!frazione) {
        // Beyond 11 digits it is out of every range this API takes: keep it out of range, saturated.
        if (quante > 11) {
            *valore = negativo ? -100000000000LL : 100000000000LL;
        } else {
            const char *q = cifre;
            leggiNumero(&q, j->p, valore);
            if (negativo) *valore = -*valore;
        }
    }
    return true;
}

bool parola(LettoreJson *j, std::string_view w) {
    if (static_cast<size_t>(j->fine - j->p) < w.size() || std::string_view(j->p, w.size()) != w) return false;
    j->p += w.size();
    return true;
}

bool valore(LettoreJson *j);

bool oggetto(LettoreJson *j, std::vector<std::pair<std::string, std::pair<bool, long long>>> *membri) {
    j->p++;  // '{'
    spazi(j);
    if (j->p < j->fine && *j->p == '}') {
        j->p++;
        return true;
    }
    for (;;) {
        spazi(j);
        std::string chiave;
        if (!stringa(j, &chiave)) return false;
        spazi(j);
        if (j->p >= j->fine || *j->p != ':') return false;
        j->p++;
        spazi(j);
        bool intero = false;
        long long v = 0;
        if (j->p < j->fine && (*j->p == '-' || isdigit(static_cast<unsigned char>(*j->p)))) {
            if (!numero(j, &intero, &v)) return false;
        } else if (!valore(j)) {
            return false;
        }
        if (membri) membri->push_back({chiave, {intero, v}});
        spazi(j);
        if (j->p < j->fine && *j->p == ',') {
            j->p++;
            continue;
        }
        if (j->p < j->fine && *j->p == '}') {
            j->p++;
            return true;
        }
        return false;
    }
}

bool valore(LettoreJson *j) {
    spazi(j);
    if (j->p >= j->fine) return false;
    if (++j->profondita > 32) return false;
    bool ok = false;
    const char c = *j->p;
    if (c == '{') {
        ok = oggetto(j, nullptr);
    } else if (c == '[') {
        j->p++;
        spazi(j);
        if (j->p < j->fine && *j->p == ']') {
            j->p++;
            ok = true;
        } else {
            for (;;) {
                if (!valore(j)) break;
                spazi(j);
                if (j->p < j->fine && *j->p == ',') {
                    j->p++;
                    continue;
                }
                ok = j->p < j->fine && *j->p == ']';
                if (ok) j->p++;
                break;
            }
        }
    } else if (c == '"') {
        ok = stringa(j, nullptr);
    } else if (c == '-' || isdigit(static_cast<unsigned char>(c))) {
        bool intero;
        long long v;
        ok = numero(j, &intero, &v);
    } else {
        ok = parola(j, "true") || parola(j, "false") || parola(j, "null");
    }
    j->profondita--;
    return ok;
}

}  // namespace

Prenotata prenota(Sportello *s, int32_t codice, int32_t numPosti) {
    Prenotata p;
    std::unique_ptr<ConnessioneServer> c = prendi(s, &p.errore);
    if (!c) {
        p.esito = EsitoSportello::irraggiungibile;
        return p;
    }
    const Prenotazione richiesta = {codice, numPosti};
    char risposta[DIM_RISPOSTA];
    char elenco[DIM_ELENCO];
    size_t n = 0, m = 0;
    EsitoLettura e = EsitoLettura::errore;
    if (inviaCompleto(c->socket, &richiesta, sizeof richiesta) < 0) {
        p.errore = ragione("invio della richiesta");
    } else if ((e = leggiRisposta(&c->lettore, risposta, &n)) != EsitoLettura::completo ||
               (e = leggiElenco(&c->lettore, elenco, &m)) != EsitoLettura::completo) {
        p.errore =
            e == EsitoLettura::chiuso ? "il server ha chiuso la connessione" : ragione("lettura dal server");
    } else if (const std::optional<TipoRisposta> tipo = tipoDellaRisposta(std::string_view(risposta, n));
               !tipo) {
        // Not a reply of this protocol: nothing more on this connection can be trusted.
        p.errore = "la risposta del server non è nessuna delle quattro previste";
    } else {
        conservaElenco(s, elenco, false);
        p.elenco.assign(elenco, DIM_ELENCO);
        p.testo.assign(risposta, lunghezzaTesto(risposta, n));
        switch (*tipo) {
            case TipoRisposta::prenotati: {
                p.esito = EsitoSportello::prenotati;
                RecordPosti r;
                if (leggiRecordPosti(risposta, n, &r)) p.posti = r;
                break;
            }
            case TipoRisposta::troppiPosti:
                p.esito = EsitoSportello::troppiPosti;
                break;
            case TipoRisposta::nonDisponibili:
                p.esito = EsitoSportello::nonDisponibili;
                break;
            case TipoRisposta::settoreInesistente:
                p.esito = EsitoSportello::settoreInesistente;
                break;
        }
        restituisci(s, std::move(c));
        return p;
    }
    close(c->socket);
    p.esito = EsitoSportello::interrotto;
    return p;
}

std::vector<SettoreVisto> settoriVisti(Sportello *s, std::string *errore) {
    {
        std::lock_guard<std::mutex> g(s->guardiaElenco);
        if (!s->elenco.empty() && Orologio::now() - s->quando < ETA_MASSIMA_ELENCO)
            return settoriDellElenco(s->elenco);
    }
    // A short dialogue of its own: the listing the server sends first, then the end of the
    // stream. The connection is kept for a booking if the pool has room.
    std::unique_ptr<ConnessioneServer> c = apri(s, errore);
    if (!c) return {};
    restituisci(s, std::move(c));
    std::lock_guard<std::mutex> g(s->guardiaElenco);
    return settoriDellElenco(s->elenco);
}

std::vector<SettoreVisto> settoriDellElenco(const std::string &elenco) {
    std::vector<SettoreVisto> v;
    for (int i = 0; i < NUM_SETTORI && elenco.size() >= static_cast<size_t>(i + 1) * DIM_SLOT; i++) {
        const char *slot = elenco.data() + static_cast<size_t>(i) * DIM_SLOT;
        const std::string riga(slot, lunghezzaTesto(slot, DIM_SLOT));
        // "Codice: %d, %s, posti liberi: %d, prezzo: %d, posti fila: %d\n"
        const std::string chiave = ", posti liberi: ";
        const size_t virgola = riga.find(", ");
        const size_t liberi = riga.rfind(chiave);
        if (!riga.starts_with("Codice: ") || virgola == std::string::npos || liberi == std::string::npos ||
            liberi < virgola)
            continue;
        SettoreVisto s;
        s.codice = atoi(riga.c_str() + 8);
        s.nome = riga.substr(virgola + 2, liberi - virgola - 2);
        if (sscanf(riga.c_str() + liberi, ", posti liberi: %d, prezzo: %d, posti fila: %d", &s.postiLiberi,
                   &s.prezzo, &s.postiFila) != 3)
            continue;
        s.file = s.codice >= 1 && s.codice <= NUM_SETTORI ? tabellaSettori[s.codice - 1].numeroFile : 0;
        v.push_back(s);
    }
    return v;
}

std::string stringaJson(const std::string &testo) {
    std::string j = "\"";
    for (unsigned char c : testo) {
        switch (c) {
            case '"':
                j += "\\\"";
                break;
            case '\\':
                j += "\\\\";
                break;
            case '\n':
                j += "\\n";
                break;
            case '\t':
                j += "\\t";
                break;
            case '\r':
                j += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char u[8];
                    snprintf(u, sizeof u, "\\u%04x", c);
                    j += u;
                } else {
                    j += static_cast<char>(c);
                }
        }
    }
    return j + "\"";
}

std::string settoriJson(const std::vector<SettoreVisto> &settori) {
    std::string j = "[";
    for (size_t i = 0; i < settori.size(); i++) {
        const SettoreVisto &s = settori[i];
        j += (i ? ", " : "") + std::string("{\"codice\": ") + std::to_string(s.codice) +
             ", \"nome\": " + stringaJson(s.nome) + ", \"postiLiberi\": " + std::to_string(s.postiLiberi) +
             ", \"prezzo\": " + std::to_string(s.prezzo) + ", \"postiFila\": " + std::to_string(s.postiFila) +
             ", \"file\": " + std::to_string(s.file) + "}";
    }
    return j + "]";
}

RichiestaWeb leggiRichiestaWeb(const std::string &corpo) {
    RichiestaWeb r;
    if (corpo.size() > DIM_MASSIMA_CORPO) {
        r.errore = "richiesta troppo grande: al massimo " + std::to_string(DIM_MASSIMA_CORPO) + " byte";
        return r;
    }
    LettoreJson j{corpo.data(), corpo.data() + corpo.size()};
    std::vector<std::pair<std::string, std::pair<bool, long long>>> membri;
    spazi(&j);
    bool ok = j.p < j.fine && *j.p == '{' && oggetto(&j, &membri);
    spazi(&j);
    if (!ok || j.p != j.fine) {
        // Valid JSON that is not an object gets its own message.
        LettoreJson k{corpo.data(), corpo.data() + corpo.size()};
        const bool json = valore(&k) && (spazi(&k), k.p == k.fine);
        r.errore = json ? "la richiesta deve essere un oggetto JSON con \"settore\" e \"posti\""
                        : "la richiesta non è JSON valido";
        return r;
    }
    auto campo = [&](const char *nome, long long minimo, long long massimo, const std::string &intervallo,
                     int32_t *fuori) {
        const std::pair<bool, long long> *trovato = nullptr;
        for (const auto &[chiave, v] : membri)
            if (chiave == nome) trovato = &v;
        if (trovato == nullptr) {
            r.errore = std::string("manca il campo \"") + nome + "\"";
        } else if (!trovato->first) {
            r.errore = std::string("il campo \"") + nome + "\" deve essere un numero intero";
        } else if (trovato->second < minimo || trovato->second > massimo) {
            r.errore = std::string("il campo \"") + nome + "\" deve essere " + intervallo;
        } else {
            *fuori = static_cast<int32_t>(trovato->second);
            return true;
        }
        return false;
    };
    if (!campo("settore", 1, NUM_SETTORI, "tra 1 e " + std::to_string(NUM_SETTORI), &r.settore)) return r;
    campo("posti", 1, 2147483647LL, "tra 1 e 2147483647", &r.posti);
    return r;
}
