#include "botteghino/api.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "botteghino/statici.h"
#include "comune/messaggi.h"
#include "stadio/gestioneStadio.h"

namespace {

using Json = nlohmann::ordered_json;

// Server texts are bytes from another process: anything that is not UTF-8 becomes U+FFFD rather
// than an exception.
std::string scrivi(const Json &j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The widest row of the stadium: no block of adjacent seats can be wider.
constexpr int POSTI_MASSIMI = [] {
    int m = 0;
    for (const RigaTabella &t : tabellaSettori) m = t.postiPerFila > m ? t.postiPerFila : m;
    return m;
}();

const std::string MESSAGGIO_RICHIESTA = "La richiesta non è valida: ricarica la pagina e riprova";
const std::string MESSAGGIO_POSTI = "Scegli da 1 a " + std::to_string(POSTI_MASSIMI) + " posti";
const std::string MESSAGGIO_SETTORE = "Scegli uno dei settori della mappa";
const std::string MESSAGGIO_IRRAGGIUNGIBILE =
    "Il botteghino non riesce a raggiungere il server delle prenotazioni: riprova tra poco";
const std::string MESSAGGIO_SCADUTO =
    "Il server delle prenotazioni non ha risposto in tempo: la prenotazione potrebbe essere stata "
    "registrata, la mappa lo mostrerà";
const std::string MESSAGGIO_PROVENIENZA = "Si prenota solo dalla pagina del botteghino";
const std::string MESSAGGIO_RIPARTITO =
    "Il server delle prenotazioni è ripartito: i biglietti emessi prima non valgono più";
const std::string MESSAGGIO_SCONOSCIUTO =
    "Nessun biglietto ha questo codice: controlla di averlo scritto bene";
const std::string PREFISSO_BIGLIETTI = "/api/biglietti/";

const std::string CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

const char *const TIPO_JSON = "application/json; charset=utf-8";

RispostaHttp json(int stato, const Json &j) {
    return {stato, TIPO_JSON, scrivi(j), {}};
}

RispostaHttp errore(int stato, const std::string &errore, const std::string &messaggio) {
    return json(stato, Json{{"errore", errore}, {"messaggio", messaggio}});
}

RispostaHttp statico(const std::shared_ptr<const std::string> &corpo, const char *tipo) {
    RispostaHttp r{200, tipo, "", {}};
    r.condiviso = corpo;
    return r;
}

std::string euro(int n) {
    // Grouping as the page shows amounts (it-IT groups from five digits on); the sign before the
    // digits, never grouped with them.
    const int64_t valore = n;
    const std::string cifre = std::to_string(valore < 0 ? -valore : valore);
    std::string testo = valore < 0 ? "€ -" : "€ ";
    for (size_t i = 0; i < cifre.size(); i++) {
        const size_t restanti = cifre.size() - i;
        if (cifre.size() >= 5 && i > 0 && restanti % 3 == 0) testo += '.';
        testo += cifre[i];
    }
    return testo;
}

std::string posti(int n) {
    return std::to_string(n) + (n == 1 ? " posto" : " posti");
}

// "5 posti vicini", "1 posto": a single seat has no neighbours to speak of.
std::string vicini(int n) {
    return n == 1 ? posti(n) : posti(n) + " vicini";
}

// "5 posti vicini liberi", "1 posto libero".
std::string viciniLiberi(int n) {
    return n == 1 ? "1 posto libero" : vicini(n) + " liberi";
}

// "non restano 5 posti liberi", "non resta 1 posto libero".
std::string nonRestano(int n) {
    return n == 1 ? "non resta 1 posto libero" : "non restano " + posti(n) + " liberi";
}

// What a booked reply means to a buyer: "Prenotati 4 posti in Tribuna d'Onore: fila 3, posti 1-4, € 800".
std::string messaggioPrenotati(int n, const std::string &nome, const std::optional<RecordPosti> &r) {
    std::string m = (n == 1 ? "Prenotato " : "Prenotati ") + posti(n) + " in " + nome;
    if (r) {
        m += ": fila " + std::to_string(r->fila) + ", ";
        m += r->primoPosto == r->ultimoPosto
                 ? "posto " + std::to_string(r->primoPosto)
                 : "posti " + std::to_string(r->primoPosto) + "-" + std::to_string(r->ultimoPosto);
        m += ", " + euro(r->importo);
    }
    return m;
}

// The widest block of adjacent free seats in one row of `s`, or -1 when its rows are not known.
int bloccoMassimo(const SettoreVisto &s) {
    if (s.liberiPerFila.empty()) return -1;
    return *std::max_element(s.liberiPerFila.begin(), s.liberiPerFila.end());
}

// The other sectors at the price of `s` where a block of n adjacent seats is free now.
std::vector<SettoreVisto> stessoPrezzo(const SettoreVisto &s, int n, const std::vector<SettoreVisto> &tutti) {
    std::vector<SettoreVisto> v;
    for (const SettoreVisto &a : tutti)
        if (a.codice != s.codice && a.prezzo == s.prezzo && bloccoMassimo(a) >= n) v.push_back(a);
    return v;
}

// ". Allo stesso prezzo Curva Nord ha 4 posti vicini liberi", or "" when no sector has them.
std::string allaPariDi(const std::vector<SettoreVisto> &altri, int n) {
    if (altri.empty()) return "";
    std::string nomi;
    for (size_t i = 0; i < altri.size(); i++)
        nomi += (i == 0 ? "" : i + 1 == altri.size() ? " e " : ", ") + altri[i].nome;
    return ". Allo stesso prezzo " + nomi + (altri.size() == 1 ? " ha " : " hanno ") +
           viciniLiberi(n);
}

// What a refusal means to a buyer, from the sector as the reply's own listing shows it, and what
// would work now: the widest block left in one row, the sectors at the same price with room.
std::string messaggioRifiuto(EsitoSportello esito, int n, const SettoreVisto &s,
                             const std::vector<SettoreVisto> &tutti) {
    if (esito == EsitoSportello::settoreInesistente) return MESSAGGIO_SETTORE;
    if (s.postiLiberi < 0)  // the reply's listing did not show the sector
        return esito == EsitoSportello::troppiPosti
                   ? "In " + s.nome + " " + nonRestano(n)
                   : "In " + s.nome + " nessuna fila ha ora " + viciniLiberi(n);
    const std::string altrove = allaPariDi(stessoPrezzo(s, n, tutti), n);
    if (s.postiLiberi == 0)  // the stands and ends are feminine, the Distinti plural
        return s.nome + (s.nome.starts_with("Distinti") ? " sono esauriti" : " è esaurita") + altrove;
    const std::string fileLarghe = "In " + s.nome + " le file hanno " + posti(s.postiFila) +
                                   ": scegli al massimo " + vicini(s.postiFila) + altrove;
    const int blocco = bloccoMassimo(s);
    if (esito == EsitoSportello::troppiPosti) {
        if (n > s.postiFila && s.postiLiberi >= s.postiFila) return fileLarghe;
        std::string m = (s.postiLiberi == 1 ? "Resta solo " : "Restano solo ") + posti(s.postiLiberi) + " in " +
                        s.nome;
        if (blocco == 1 && s.postiLiberi > 1) m += ", nessuno accanto a un altro";
        else if (blocco >= 0 && blocco < s.postiLiberi) m += ", al massimo " + std::to_string(blocco) + " vicini in una fila";
        return m + altrove;
    }
    if (n > s.postiFila) return fileLarghe;
    std::string m = "In " + s.nome + " nessuna fila ha ora " + viciniLiberi(n);
    if (blocco >= 0) m += ": al massimo " + std::to_string(blocco);
    return m + altrove;
}

Json settoreJson(const SettoreVisto &s) {
    return Json{
        {"codice", s.codice},       {"nome", s.nome}, {"postiLiberi", s.postiLiberi},    {"prezzo", s.prezzo},
        {"postiFila", s.postiFila}, {"file", s.file}, {"liberiPerFila", s.liberiPerFila}};
}

Json settoriArray(const std::vector<SettoreVisto> &settori) {
    Json a = Json::array();
    for (const SettoreVisto &s : settori) a.push_back(settoreJson(s));
    return a;
}

// The sector with `codice` in `settori`, or one from the fixed table with nothing known of its seats.
SettoreVisto settoreDi(const std::vector<SettoreVisto> &settori, int codice) {
    for (const SettoreVisto &s : settori)
        if (s.codice == codice) return s;
    SettoreVisto s;
    s.codice = codice;
    if (codice >= 1 && codice <= NUM_SETTORI) {
        s.nome = nomiSettori[codice - 1];
        s.postiFila = tabellaSettori[codice - 1].postiPerFila;
        s.file = tabellaSettori[codice - 1].numeroFile;
        s.prezzo = tabellaSettori[codice - 1].prezzo;
        s.postiLiberi = -1;
    }
    return s;
}

Json eventoJson(const Evento &e) {
    return Json{{"nome", e.nome}, {"data", e.data}, {"quando", e.quando}};
}

// What a ticket holds, as its answers write it.
Json bigliettoJson(const Botteghino *b, const std::string &codice, const Biglietto &t, const std::string &nome) {
    return Json{{"codice", codice},
                {"settore", t.settore},
                {"nome", nome},
                {"fila", t.fila},
                {"primoPosto", t.primoPosto},
                {"ultimoPosto", t.ultimoPosto},
                {"importo", t.importo},
                {"corsa", corsaJson(t.corsa)},
                {"evento", eventoJson(b->evento)}};
}

// `j`, an object, with the sectors' array `settori` (already written by the serializer) as its last
// member "settori".
std::string conSettori(const Json &j, const std::string &settori) {
    std::string t = scrivi(j);
    t.pop_back();  // the object's closing brace
    t += t.size() > 1 ? ",\"settori\":" : "\"settori\":";
    t += settori;
    t += '}';
    return t;
}

// The sectors of `elenco` and their JSON array, read once for as long as the replies bring the same
// listing (with every seat sold, or between two bookings, all of them do).
std::shared_ptr<const ElencoLetto> elencoLetto(Botteghino *b, const std::string &elenco)
    EXCLUDES(b->guardiaJson) {
    {
        Presa g(&b->guardiaJson);
        if (b->letto && b->letto->elenco == elenco) return b->letto;
    }
    auto letto = std::make_shared<ElencoLetto>();
    letto->elenco = elenco;
    letto->settori = settoriDellElenco(elenco);
    letto->json = scrivi(settoriArray(letto->settori));
    Presa g(&b->guardiaJson);
    b->letto = letto;
    return letto;
}

RispostaHttp rispostaPer(Botteghino *b, const RichiestaWeb &w, const Prenotata &p) EXCLUDES(b->guardiaJson) {
    switch (p.esito) {
        case EsitoSportello::irraggiungibile:
            return errore(503, "server delle prenotazioni non raggiungibile: " + p.errore,
                          MESSAGGIO_IRRAGGIUNGIBILE);
        case EsitoSportello::scaduto:
            return errore(
                504, "esito non noto, il server delle prenotazioni non ha risposto in tempo: " + p.errore,
                MESSAGGIO_SCADUTO);
        case EsitoSportello::interrotto:
            return errore(
                504,
                "esito non noto, il dialogo con il server delle prenotazioni si è interrotto: " + p.errore,
                MESSAGGIO_SCADUTO);
        default:
            break;
    }
    // The listing that came with this reply: it shows this booking, whatever others did meanwhile.
    const std::shared_ptr<const ElencoLetto> letto = elencoLetto(b, p.elenco);
    // A refusal like the last one (a sold-out sector refuses every buyer alike) has its words.
    auto comeLUltimo = [&](const RifiutoScritto &r) {
        return r.letto == letto && r.esito == p.esito && r.settore == w.settore && r.posti == w.posti &&
               r.testo == p.testo;
    };
    if (p.esito != EsitoSportello::prenotati) {
        Presa g(&b->guardiaJson);
        if (comeLUltimo(b->rifiuto)) {
            RispostaHttp r{409, TIPO_JSON, "", {}};
            r.condiviso = b->rifiuto.corpo;
            return r;
        }
    }
    const SettoreVisto settore = settoreDi(letto->settori, w.settore);
    if (p.esito == EsitoSportello::prenotati) {
        Json j{{"esito", "prenotati"},
               {"testo", p.testo},
               {"messaggio", messaggioPrenotati(w.posti, settore.nome, p.posti)}};
        if (p.posti) {
            j["fila"] = p.posti->fila;
            j["primoPosto"] = p.posti->primoPosto;
            j["ultimoPosto"] = p.posti->ultimoPosto;
            j["importo"] = p.posti->importo;
            // The ticket: bound to the run whose listing came with this very reply.
            const Biglietto t{w.settore,           p.posti->fila,    p.posti->primoPosto,
                              p.posti->ultimoPosto, p.posti->importo, leggiCorsa(p.elenco.data(), p.elenco.size())};
            const std::string codice = codiceBiglietto(b->chiave, t);
            if (!codice.empty()) {
                j["codice"] = codice;
                j["corsa"] = corsaJson(t.corsa);
                j["qr"] = qrSvg(codice);
                j["evento"] = eventoJson(b->evento);
            }
        }
        return {201, TIPO_JSON, conSettori(j, letto->json), {}};
    }
    const char *esito = p.esito == EsitoSportello::troppiPosti      ? "troppiPosti"
                        : p.esito == EsitoSportello::nonDisponibili ? "nonDisponibili"
                                                                    : "settoreInesistente";
    Json j{{"esito", esito},
           {"testo", p.testo},
           {"messaggio", messaggioRifiuto(p.esito, w.posti, settore, letto->settori)}};
    if (p.esito != EsitoSportello::settoreInesistente) {
        // What would work now, for scripts: the widest block in one row, the sectors at this price.
        j["bloccoMassimo"] = bloccoMassimo(settore);
        Json altri = Json::array();
        for (const SettoreVisto &a : stessoPrezzo(settore, w.posti, letto->settori)) altri.push_back(a.codice);
        j["stessoPrezzo"] = altri;
    }
    RispostaHttp risposta{409, TIPO_JSON, conSettori(j, letto->json), {}};
    Presa g(&b->guardiaJson);
    b->rifiuto = {letto, p.esito, w.settore, w.posti, p.testo, std::make_shared<const std::string>(risposta.corpo)};
    return risposta;
}

RispostaHttp rispostaPrenotazione(Botteghino *b, const RichiestaWeb &w, Orologio::time_point scadenza) {
    return rispostaPer(b, w, prenota(&b->sportello, w.settore, w.posti, scadenza));
}

bool tipoJson(std::string_view tipo) {
    // application/json, with parameters after a ';' (charset) and in any case.
    const std::string_view base = tipo.substr(0, tipo.find(';'));
    const size_t fine = base.find_last_not_of(" \t");
    const std::string_view t = base.substr(0, fine == std::string_view::npos ? 0 : fine + 1);
    const std::string_view atteso = "application/json";
    return t.size() == atteso.size() && std::equal(t.begin(), t.end(), atteso.begin(), [](char a, char c) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == c;
           });
}

// The body's reader: nlohmann-json's SAX parser, which validates the syntax and the UTF-8 and
// decodes escapes, with this handler keeping each open object's keys (a key seen twice stops the
// parse) and the two members of the outer object.
class LettoreRichiesta : public nlohmann::json_sax<nlohmann::json> {
  public:
    enum class Tipo { assente, intero, fuoriIntervallo, altro };
    struct Campo {
        Tipo tipo = Tipo::assente;
        int64_t valore = 0;
    };
    bool radiceOggetto = false;
    bool doppia = false;
    std::string chiaveDoppia;
    Campo settore, posti;

    bool null() override { return valore(Tipo::altro, 0); }
    bool boolean(bool) override { return valore(Tipo::altro, 0); }
    bool number_integer(number_integer_t v) override { return valore(Tipo::intero, v); }
    bool number_unsigned(number_unsigned_t v) override {
        return v > static_cast<number_unsigned_t>(INT64_MAX) ? valore(Tipo::fuoriIntervallo, 0)
                                                             : valore(Tipo::intero, static_cast<int64_t>(v));
    }
    bool number_float(number_float_t, const string_t &testo) override {
        // An integer too long for 64 bits still is an integer, only out of every range.
        const bool intero = testo.find_first_of(".eE") == string_t::npos;
        return valore(intero ? Tipo::fuoriIntervallo : Tipo::altro, 0);
    }
    bool string(string_t &) override { return valore(Tipo::altro, 0); }
    bool binary(binary_t &) override { return valore(Tipo::altro, 0); }
    bool start_object(std::size_t) override {
        if (livelli.empty()) radiceOggetto = true;
        valore(Tipo::altro, 0);
        livelli.push_back({true, {}});
        return true;
    }
    bool key(string_t &k) override {
        std::vector<std::string> &chiavi = livelli.back().chiavi;
        if (std::find(chiavi.begin(), chiavi.end(), k) != chiavi.end()) {
            doppia = true;
            chiaveDoppia = k;
            return false;
        }
        chiavi.push_back(k);
        if (livelli.size() == 1) chiave = k;
        return true;
    }
    bool end_object() override {
        livelli.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        valore(Tipo::altro, 0);
        livelli.push_back({false, {}});
        return true;
    }
    bool end_array() override {
        livelli.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
        return false;
    }

  private:
    struct Livello {
        bool oggetto;
        std::vector<std::string> chiavi;
    };
    std::vector<Livello> livelli;
    std::string chiave;  // the outer object's current key

    // A value begins: when it is a member of the outer object, it may be one of the two fields.
    bool valore(Tipo tipo, int64_t v) {
        if (livelli.size() == 1 && livelli.back().oggetto) {
            Campo *c = chiave == "settore" ? &settore : chiave == "posti" ? &posti : nullptr;
            if (c) *c = {tipo, v};
        }
        return true;
    }
};

}  // namespace

const std::vector<std::pair<std::string, std::string>> &intestazioniComuni() {
    static const std::vector<std::pair<std::string, std::string>> comuni = {
        {"Content-Security-Policy", CSP},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"},
    };
    return comuni;
}

std::string jsonIrraggiungibile(const std::string &motivo) {
    return scrivi(Json{{"errore", "server delle prenotazioni non raggiungibile: " + motivo},
                       {"messaggio", MESSAGGIO_IRRAGGIUNGIBILE}});
}

std::string corsaJson(uint64_t corsa) {
    if (corsa == 0) return "";
    char cifre[17];
    snprintf(cifre, sizeof cifre, "%016llx", static_cast<unsigned long long>(corsa));
    return cifre;
}

std::string settoriJson(const std::vector<SettoreVisto> &settori, const CorsaVista &corsa) {
    return scrivi(Json{{"settori", settoriArray(settori)},
                       {"corsa", corsaJson(corsa.corsa)},
                       {"ripartenze", corsa.precedenti.size()}});
}

std::shared_ptr<const std::string> jsonSettori(Botteghino *b, uint64_t *versione) {
    uint64_t v = versioneConservata(&b->sportello);
    {
        Presa g(&b->guardiaJson);
        if (b->versioneJson == v && b->json) {
            *versione = v;
            return b->json;
        }
    }
    std::vector<SettoreVisto> settori = settoriConservati(&b->sportello, &v);
    // A restart moves the version on: the run read after the sectors is theirs or a later one's,
    // whose version rebuilds this.
    auto json = std::make_shared<const std::string>(settoriJson(settori, corsaVista(&b->sportello)));
    Presa g(&b->guardiaJson);
    // Of two callers that built it at once, the later version stays.
    if (b->versioneJson == UINT64_MAX || b->versioneJson < v || !b->json) {
        b->json = std::move(json);
        b->versioneJson = v;
    }
    *versione = b->versioneJson;
    return b->json;
}

RichiestaWeb leggiRichiestaWeb(std::string_view corpo) {
    RichiestaWeb r;
    if (corpo.size() > DIM_MASSIMA_CORPO) {
        r.errore = "richiesta troppo grande: al massimo " + std::to_string(DIM_MASSIMA_CORPO) + " byte";
        r.messaggio = MESSAGGIO_RICHIESTA;
        return r;
    }
    LettoreRichiesta l;
    // The parser takes a NUL byte for the end of the input, so that what follows one would go
    // unread; JSON text never holds one (inside strings it is written \u0000).
    const bool valida = corpo.find('\0') == std::string_view::npos &&
                        nlohmann::json::sax_parse(corpo, &l, nlohmann::json::input_format_t::json, true);
    if (l.doppia) {
        r.errore = "la richiesta ha due volte la chiave " + scrivi(Json(l.chiaveDoppia));
    } else if (!valida) {
        r.errore = "la richiesta non è JSON valido";
    } else if (!l.radiceOggetto) {
        r.errore = "la richiesta deve essere un oggetto JSON con \"settore\" e \"posti\"";
    }
    if (!r.errore.empty()) {
        r.messaggio = MESSAGGIO_RICHIESTA;
        return r;
    }
    auto campo = [&](const char *nome, const LettoreRichiesta::Campo &c, int64_t massimo,
                     const std::string &messaggio, int32_t *fuori) {
        const std::string intervallo = "tra 1 e " + std::to_string(massimo);
        if (c.tipo == LettoreRichiesta::Tipo::assente) {
            r.errore = std::string("manca il campo \"") + nome + "\"";
            r.messaggio = MESSAGGIO_RICHIESTA;
        } else if (c.tipo == LettoreRichiesta::Tipo::altro) {
            r.errore = std::string("il campo \"") + nome + "\" deve essere un numero intero";
            r.messaggio = messaggio;
        } else if (c.tipo == LettoreRichiesta::Tipo::fuoriIntervallo || c.valore < 1 || c.valore > massimo) {
            r.errore = std::string("il campo \"") + nome + "\" deve essere " + intervallo;
            r.messaggio = messaggio;
        } else {
            *fuori = static_cast<int32_t>(c.valore);
            return true;
        }
        return false;
    };
    if (!campo("settore", l.settore, NUM_SETTORI, MESSAGGIO_SETTORE, &r.settore) ||
        !campo("posti", l.posti, INT32_MAX, MESSAGGIO_POSTI, &r.posti))
        r.settore = r.posti = 0;
    return r;
}

namespace {

// True when `indirizzo` is "127.0.0.1:PORTA" or "localhost:PORTA" after `schema`, `porta` being ":PORTA".
bool propria(std::string_view indirizzo, std::string_view schema, std::string_view porta) {
    if (indirizzo.size() < schema.size() + porta.size() || !indirizzo.starts_with(schema) ||
        !indirizzo.ends_with(porta))
        return false;
    const std::string_view nome =
        indirizzo.substr(schema.size(), indirizzo.size() - schema.size() - porta.size());
    return nome == "127.0.0.1" || nome == "localhost";
}

}  // namespace

std::optional<RispostaHttp> rifiutoDiProvenienza(const Botteghino *b, const RichiestaHttp &r) {
    char cifre[16] = ":";
    const auto fine = std::to_chars(cifre + 1, cifre + sizeof cifre, b->portaWeb.load()).ptr;
    const std::string_view porta(cifre, static_cast<size_t>(fine - cifre));
    const bool hostProprio = propria(r.host, "", porta);
    if (hostProprio && (r.origine.empty() || propria(r.origine, "http://", porta))) return std::nullopt;
    if (!hostProprio) {
        const std::string p(porta);
        return errore(421,
                      "host non ammesso: il botteghino risponde solo come 127.0.0.1" + p + " o localhost" + p,
                      MESSAGGIO_PROVENIENZA);
    }
    return errore(403, "origine non ammessa: solo la pagina del botteghino può usarne l'API",
                  MESSAGGIO_PROVENIENZA);
}

namespace {

// Every answer carries the common headers: for the engine as a mark, for every other caller in
// `intestazioni`, with the body in `corpo`.
RispostaHttp perIlMotore(RispostaHttp r) {
    r.comuni = true;
    return r;
}

RispostaHttp conIntestazioni(RispostaHttp r) {
    if (r.condiviso) {
        r.corpo = *r.condiviso;
        r.condiviso = nullptr;
    }
    r.intestazioni.insert(r.intestazioni.begin(), intestazioniComuni().begin(), intestazioniComuni().end());
    return r;
}

// GET /api/biglietti/CODICE: 200 with the seats of a ticket of the server's current run, 410 for
// one of an earlier run (the server restarted since: those seats may be sold again), 404 for a
// code this box office never issued.
RispostaHttp rispostaBiglietto(Botteghino *b, std::string_view codice) {
    const CorsaVista vista = corsaVista(&b->sportello);
    std::vector<uint64_t> corse = {vista.corsa};
    corse.insert(corse.end(), vista.precedenti.rbegin(), vista.precedenti.rend());
    const std::optional<Biglietto> t = leggiBiglietto(b->chiave, codice, corse);
    if (!t)
        return errore(404, "biglietto sconosciuto: il botteghino non ha emesso questo codice", MESSAGGIO_SCONOSCIUTO);
    uint64_t v = 0;
    const SettoreVisto s = settoreDi(settoriConservati(&b->sportello, &v), t->settore);
    const std::string canonico = codiceBiglietto(b->chiave, *t);
    Json j = bigliettoJson(b, canonico, *t, s.nome);
    if (t->corsa != vista.corsa) {
        j["valido"] = false;
        j["errore"] = "biglietto di una corsa precedente del server delle prenotazioni: i suoi posti sono di nuovo in vendita";
        j["messaggio"] = MESSAGGIO_RIPARTITO;
        return json(410, j);
    }
    j["valido"] = true;
    j["qr"] = qrSvg(canonico);
    return json(200, j);
}

// `conCorpo` false: the answer that the request's head alone decides, nothing for a booking.
std::optional<RispostaHttp> rispostaSenzaServer(Botteghino *b, const RichiestaHttp &r, RichiestaWeb *web,
                                                bool conCorpo = true) {
    if (std::optional<RispostaHttp> rifiuto = rifiutoDiProvenienza(b, r)) return rifiuto;
    const bool lettura = r.metodo == "GET" || r.metodo == "HEAD";
    struct Statico {
        const char *percorso;
        std::shared_ptr<const std::string> corpo;  // made once, shared by every answer
        const char *tipo;
    };
    static const Statico statici[] = {
        {"/", std::make_shared<const std::string>(PAGINA), "text/html; charset=utf-8"},
        {"/pagina.js", std::make_shared<const std::string>(SCRIPT), "text/javascript; charset=utf-8"},
        {"/pagina.css", std::make_shared<const std::string>(STILE), "text/css; charset=utf-8"},
    };
    for (const Statico &s : statici) {
        if (r.percorso != s.percorso) continue;
        if (!lettura) break;
        return statico(s.corpo, s.tipo);
    }
    if (r.percorso == "/api/evento" && lettura) return json(200, eventoJson(b->evento));
    if (r.percorso.starts_with(PREFISSO_BIGLIETTI)) {
        if (!lettura) {
            RispostaHttp m = errore(405, "metodo " + r.metodo + " non ammesso per i biglietti", MESSAGGIO_RICHIESTA);
            m.intestazioni.push_back({"Allow", "GET, HEAD"});
            return m;
        }
        // A ticket is checked against a fresh listing: one of a run that has just ended must not
        // pass for valid.
        uint64_t v = 0;
        if (!elencoRecente(&b->sportello, &v)) return std::nullopt;
        return rispostaBiglietto(b, r.percorso.substr(PREFISSO_BIGLIETTI.size()));
    }
    const bool api = r.percorso == "/api/settori" || r.percorso == "/api/eventi";
    if (api && lettura) {
        uint64_t v = 0;
        if (r.percorso == "/api/eventi" || !elencoRecente(&b->sportello, &v)) return std::nullopt;
        RispostaHttp j{200, "application/json; charset=utf-8", "", {}};
        j.condiviso = jsonSettori(b, &v);
        return j;
    }
    if (r.percorso == "/api/prenotazioni" && r.metodo == "POST") {
        if (!tipoJson(r.tipoContenuto))
            return errore(415, "la richiesta deve avere Content-Type: application/json",
                          MESSAGGIO_PROVENIENZA);
        if (!conCorpo) return std::nullopt;
        RichiestaWeb w = leggiRichiestaWeb(r.corpo);
        if (!w.errore.empty()) return errore(r.corpo.size() > DIM_MASSIMA_CORPO ? 413 : 400, w.errore, w.messaggio);
        if (web) *web = std::move(w);
        return std::nullopt;
    }
    const bool noto = api || r.percorso == "/api/prenotazioni" || r.percorso == "/api/evento" ||
                      std::any_of(std::begin(statici), std::end(statici),
                                  [&](const Statico &s) { return r.percorso == s.percorso; });
    if (noto) {
        RispostaHttp m =
            errore(405, "metodo " + r.metodo + " non ammesso per " + r.percorso, MESSAGGIO_RICHIESTA);
        m.intestazioni.push_back({"Allow", r.percorso == "/api/prenotazioni" ? "POST" : "GET, HEAD"});
        return m;
    }
    return errore(404, "risorsa inesistente", MESSAGGIO_RICHIESTA);
}

RispostaHttp rispostaConServer(Botteghino *b, const RichiestaHttp &r, Orologio::time_point scadenza) {
    RichiestaWeb w;
    if (std::optional<RispostaHttp> subito = rispostaSenzaServer(b, r, &w)) return std::move(*subito);
    if (r.metodo == "POST") return rispostaPrenotazione(b, w, scadenza);
    std::string motivo;
    uint64_t v = 0;
    if (settoriVisti(&b->sportello, scadenza, &motivo, &v).empty())
        return errore(503, "server delle prenotazioni non raggiungibile: " + motivo,
                      MESSAGGIO_IRRAGGIUNGIBILE);
    if (r.percorso.starts_with(PREFISSO_BIGLIETTI))
        return rispostaBiglietto(b, r.percorso.substr(PREFISSO_BIGLIETTI.size()));
    const std::string corpo = *jsonSettori(b, &v);
    if (r.percorso == "/api/eventi") return {200, "text/event-stream", "data: " + corpo + "\n\n", {}};
    return {200, "application/json; charset=utf-8", corpo, {}};
}

}  // namespace

std::optional<RispostaHttp> rispostaImmediata(Botteghino *b, const RichiestaHttp &r) {
    std::optional<RispostaHttp> subito = rispostaSenzaServer(b, r, nullptr);
    if (subito) return conIntestazioni(std::move(*subito));
    return std::nullopt;
}

std::optional<RispostaHttp> rispostaDallaTestata(Botteghino *b, const RichiestaHttp &r) {
    std::optional<RispostaHttp> subito = rispostaSenzaServer(b, r, nullptr, false);
    if (subito) return conIntestazioni(std::move(*subito));
    return std::nullopt;
}

RispostaHttp rifiutoHttp(int stato, const std::string &motivo) {
    return conIntestazioni(errore(stato, motivo, MESSAGGIO_RICHIESTA));
}

std::optional<RispostaHttp> rispostaDelMotore(Botteghino *b, const RichiestaHttp &r, RichiestaWeb *web) {
    std::optional<RispostaHttp> subito = rispostaSenzaServer(b, r, web);
    if (subito) return perIlMotore(std::move(*subito));
    return std::nullopt;
}

RispostaHttp prenotataDelMotore(Botteghino *b, const RichiestaWeb &w, const Prenotata &p) {
    return perIlMotore(rispostaPer(b, w, p));
}

std::string_view corpoDi(const RispostaHttp &r) {
    return r.condiviso ? std::string_view(*r.condiviso) : std::string_view(r.corpo);
}

RispostaHttp rispostaAllaPrenotazione(Botteghino *b, const RichiestaWeb &w, const Prenotata &p) {
    return conIntestazioni(rispostaPer(b, w, p));
}

RispostaHttp rispondiEntro(Botteghino *b, const RichiestaHttp &r, Orologio::time_point scadenza) {
    return conIntestazioni(rispostaConServer(b, r, scadenza));
}

RispostaHttp rispondiA(Botteghino *b, const RichiestaHttp &r) {
    return rispondiEntro(b, r, Orologio::now() + b->sportello.limite);
}

std::string dataInParole(std::string_view data) {
    // AAAA-MM-GG, then nothing or a space or T and HH:MM.
    // Only the two lengths: every byte read below is then within the view.
    const bool conOra = data.size() == 16;
    if (data.size() != 10 && !conOra) return "";
    const auto cifre = [&](size_t da, size_t n, int *v) {
        const char *inizio = data.data() + da;
        const auto [fine, e] = std::from_chars(inizio, inizio + n, *v);
        return e == std::errc() && fine == inizio + n && *inizio != '-';  // from_chars takes no '+'
    };
    int a = 0, m = 0, g = 0, ore = 0, minuti = 0;
    if (!cifre(0, 4, &a) || data[4] != '-' || !cifre(5, 2, &m) || data[7] != '-' || !cifre(8, 2, &g)) return "";
    if (conOra && ((data[10] != ' ' && data[10] != 'T') || !cifre(11, 2, &ore) || data[13] != ':' ||
                   !cifre(14, 2, &minuti) || ore > 23 || minuti > 59))
        return "";
    const std::chrono::year_month_day giorno{std::chrono::year(a), std::chrono::month(static_cast<unsigned>(m)),
                                             std::chrono::day(static_cast<unsigned>(g))};
    if (!giorno.ok()) return "";
    static const char *const settimana[] = {"domenica", "lunedì",  "martedì", "mercoledì",
                                            "giovedì",  "venerdì", "sabato"};
    static const char *const mesi[] = {"gennaio", "febbraio", "marzo",     "aprile",  "maggio",   "giugno",
                                       "luglio",  "agosto",   "settembre", "ottobre", "novembre", "dicembre"};
    const unsigned giornoDellaSettimana = std::chrono::weekday(std::chrono::sys_days(giorno)).c_encoding();
    std::string t = std::string(settimana[giornoDellaSettimana]) + " " + std::to_string(g) + " " + mesi[m - 1] + " " +
                    std::to_string(a);
    if (conOra) t += ", ore " + std::string(data.substr(11, 5));
    return t;
}

bool leggiArgomenti(int argc, const char *const *argv, Argomenti *a, std::string *errore) {
    std::vector<std::string> posizionali;
    struct Opzione {
        std::string_view nome;
        std::string *valore;
    };
    const Opzione opzioni[] = {{"--chiave", &a->chiave}, {"--evento", &a->evento.nome}, {"--data", &a->evento.data}};
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (!arg.starts_with("--")) {
            posizionali.emplace_back(arg);
            continue;
        }
        const Opzione *o = nullptr;
        for (const Opzione &c : opzioni)
            if (arg == c.nome || (arg.starts_with(c.nome) && arg.size() > c.nome.size() && arg[c.nome.size()] == '='))
                o = &c;
        if (o == nullptr) {
            *errore = "opzione sconosciuta " + std::string(arg);
            return false;
        }
        if (arg.size() > o->nome.size()) {
            *o->valore = std::string(arg.substr(o->nome.size() + 1));
        } else if (i + 1 < argc) {
            *o->valore = argv[++i];
        } else {
            *errore = "manca il valore di " + std::string(o->nome);
            return false;
        }
        if (o->valore->empty()) {
            *errore = "il valore di " + std::string(o->nome) + " è vuoto";
            return false;
        }
    }
    if (posizionali.size() != 2 && posizionali.size() != 3) {
        *errore = USO_BOTTEGHINO;
        return false;
    }
    a->host = posizionali[0];
    a->porta = posizionali[1];
    a->portaWeb = posizionali.size() == 3 ? posizionali[2] : "8080";
    if (!a->evento.data.empty()) {
        a->evento.quando = dataInParole(a->evento.data);
        if (a->evento.quando.empty()) {
            *errore = "la data " + a->evento.data + " non è una data AAAA-MM-GG o AAAA-MM-GG HH:MM";
            return false;
        }
    }
    if (a->evento.nome.size() > 200) {
        *errore = "il nome dell'evento è più lungo di 200 byte";
        return false;
    }
    return true;
}
