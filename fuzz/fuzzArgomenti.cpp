// The box office's command line reader, leggiArgomenti, and its date in words, dataInParole. The
// input split at its NULs is argv[1..] (argv[0] "botteghino"; the empty input is no argument; past
// MAX_ARGOMENTI pieces the rest is dropped), read by leggiArgomenti; the whole input, NULs and all,
// is also one date for dataInParole, as a view of exactly its bytes.
// Reference, written here its own way: each argument that begins with "--" is an option, its name
// the text up to the first '=' (the rest its value) or the whole argument (its value the next
// argument); the names are --chiave, --evento and --data, any other is refused, as is a value that
// is missing or empty; the first such fault in order is the one told. Every other argument is a
// positional; there must be 2 or 3 (else USO_BOTTEGHINO), the third the web port, "8080" without
// it; a later option overrides an earlier one; then a date that is no date is refused naming it,
// then an event name past 200 bytes. A date is "AAAA-MM-GG", or "AAAA-MM-GG HH:MM" with a space or
// a T, digits where the digits go, a calendar day (timegm of it read back by gmtime_r gives the same
// day), hours to 23 and minutes to 59; in words "<weekday> <day> <month> <year>[, ore HH:MM]",
// weekday from gmtime_r, day and year as numbers, the hour as written.
// Checks: leggiArgomenti accepts exactly what the reference does, with the same fields (the date
// in words that of dataInParole and of the reference, never empty when a date is given) or the
// same refusal; dataInParole of the whole input is the reference's.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "botteghino/api.h"
#include "fuzz/fuzz.h"

namespace {

// More arguments than 3 positionals and each option twice in both forms reach nothing new.
constexpr size_t MAX_ARGOMENTI = 24;

// `testo` against `forma`, in which 'D' is any digit and every other byte stands for itself.
SENZA_COPERTURA bool haForma(std::string_view testo, std::string_view forma) {
    if (testo.size() != forma.size()) return false;
    for (size_t i = 0; i < forma.size(); i++) {
        const bool cifra = testo[i] >= '0' && testo[i] <= '9';
        if (forma[i] == 'D' ? !cifra : testo[i] != forma[i]) return false;
    }
    return true;
}

SENZA_COPERTURA int numero(std::string_view testo, size_t da, size_t n) {
    int v = 0;
    for (size_t i = da; i < da + n; i++) v = v * 10 + (testo[i] - '0');
    return v;
}

// The reference's date in words, "" for no date.
SENZA_COPERTURA std::string dataAttesa(std::string_view d) {
    const bool conOra = haForma(d, "DDDD-DD-DD DD:DD") || haForma(d, "DDDD-DD-DDTDD:DD");
    if (!conOra && !haForma(d, "DDDD-DD-DD")) return "";
    const int anno = numero(d, 0, 4), mese = numero(d, 5, 2), giorno = numero(d, 8, 2);
    if (conOra && (numero(d, 11, 2) > 23 || numero(d, 14, 2) > 59)) return "";
    // timegm normalises a day that is not in its month into another: read back, it differs.
    struct tm t = {};
    t.tm_year = anno - 1900;
    t.tm_mon = mese - 1;
    t.tm_mday = giorno;
    t.tm_hour = 12;
    const time_t secondi = timegm(&t);
    struct tm letto = {};
    if (gmtime_r(&secondi, &letto) == nullptr) guasto("gmtime_r fallita");
    if (letto.tm_year != anno - 1900 || letto.tm_mon != mese - 1 || letto.tm_mday != giorno) return "";
    static const char *const giorni[] = {"domenica", "lunedì",  "martedì", "mercoledì",
                                         "giovedì",  "venerdì", "sabato"};
    static const char *const mesi[] = {"gennaio", "febbraio", "marzo",     "aprile",  "maggio",   "giugno",
                                       "luglio",  "agosto",   "settembre", "ottobre", "novembre", "dicembre"};
    char testo[96];
    snprintf(testo, sizeof testo, "%s %d %s %d", giorni[letto.tm_wday], giorno, mesi[mese - 1], anno);
    std::string parole = testo;
    if (conOra) parole += ", ore " + std::string(d.substr(11, 5));
    return parole;
}

struct Atteso {
    bool buono = false;
    std::string errore;
    Argomenti a;
};

SENZA_COPERTURA Atteso argomentiAttesi(const std::vector<std::string> &argomenti) {
    Atteso r;
    std::vector<std::string> posizionali;
    for (size_t i = 0; i < argomenti.size(); i++) {
        const std::string &arg = argomenti[i];
        if (arg.compare(0, 2, "--") != 0) {
            posizionali.push_back(arg);
            continue;
        }
        const size_t uguale = arg.find('=');
        const std::string nome = arg.substr(0, uguale);
        std::string *dove = nome == "--chiave"   ? &r.a.chiave
                            : nome == "--evento" ? &r.a.evento.nome
                            : nome == "--data"   ? &r.a.evento.data
                                                 : nullptr;
        if (dove == nullptr) {
            r.errore = "opzione sconosciuta " + arg;
            return r;
        }
        if (uguale != std::string::npos) {
            *dove = arg.substr(uguale + 1);
        } else if (i + 1 < argomenti.size()) {
            *dove = argomenti[++i];
        } else {
            r.errore = "manca il valore di " + nome;
            return r;
        }
        if (dove->empty()) {
            r.errore = "il valore di " + nome + " è vuoto";
            return r;
        }
    }
    if (posizionali.size() < 2 || posizionali.size() > 3) {
        r.errore = USO_BOTTEGHINO;
        return r;
    }
    r.a.host = posizionali[0];
    r.a.porta = posizionali[1];
    r.a.portaWeb = posizionali.size() == 3 ? posizionali[2] : std::string("8080");
    if (!r.a.evento.data.empty()) {
        r.a.evento.quando = dataAttesa(r.a.evento.data);
        if (r.a.evento.quando.empty()) {
            r.errore = "la data " + r.a.evento.data + " non è una data AAAA-MM-GG o AAAA-MM-GG HH:MM";
            return r;
        }
    }
    if (r.a.evento.nome.size() > 200) {
        r.errore = "il nome dell'evento è più lungo di 200 byte";
        return r;
    }
    r.buono = true;
    return r;
}

SENZA_COPERTURA void confronta(const char *campo, const std::string &visto, const std::string &atteso) {
    if (visto == atteso) return;
    fprintf(stderr, "%s: \"%s\" invece di \"%s\"\n", campo, visto.c_str(), atteso.c_str());
    guasto("campo della riga di comando diverso dal riferimento");
}

SENZA_COPERTURA void verificaArgomenti(const std::vector<std::string> &argomenti, bool buono, const Argomenti &a,
                                       const std::string &errore) {
    const Atteso atteso = argomentiAttesi(argomenti);
    if (buono != atteso.buono) {
        fprintf(stderr, "leggiArgomenti: %s (errore \"%s\"), il riferimento: %s (\"%s\")\n",
                buono ? "accettata" : "rifiutata", errore.c_str(), atteso.buono ? "accettata" : "rifiutata",
                atteso.errore.c_str());
        guasto(buono ? "riga di comando accettata che andava rifiutata" : "riga di comando buona rifiutata");
    }
    if (!buono) {
        confronta("errore", errore, atteso.errore);
        return;
    }
    confronta("host", a.host, atteso.a.host);
    confronta("porta", a.porta, atteso.a.porta);
    confronta("portaWeb", a.portaWeb, atteso.a.portaWeb);
    confronta("chiave", a.chiave, atteso.a.chiave);
    confronta("evento.nome", a.evento.nome, atteso.a.evento.nome);
    confronta("evento.data", a.evento.data, atteso.a.evento.data);
    confronta("evento.quando", a.evento.quando, atteso.a.evento.quando);
    if (!a.evento.data.empty() && (a.evento.quando.empty() || a.evento.quando != dataInParole(a.evento.data)))
        guasto("evento.quando non e' dataInParole della data");
}

SENZA_COPERTURA void verificaData(std::string_view data, const std::string &parole) {
    const std::string attese = dataAttesa(data);
    if (parole == attese) return;
    fprintf(stderr, "dataInParole(\"%.*s\") = \"%s\", il riferimento \"%s\"\n", static_cast<int>(data.size()),
            data.data(), parole.c_str(), attese.c_str());
    guasto("dataInParole diversa dal riferimento");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    const std::string_view tutto(reinterpret_cast<const char *>(dati), n);
    verificaData(tutto, dataInParole(tutto));

    std::vector<std::string> argomenti;
    for (size_t da = 0; n > 0 && da <= n && argomenti.size() < MAX_ARGOMENTI;) {
        size_t fine = tutto.find('\0', da);
        if (fine == std::string_view::npos) fine = n;
        argomenti.emplace_back(tutto.substr(da, fine - da));
        da = fine + 1;
    }
    std::vector<const char *> argv = {"botteghino"};
    for (const std::string &s : argomenti) argv.push_back(s.c_str());
    argv.push_back(nullptr);
    Argomenti a;
    std::string errore;
    const bool buono = leggiArgomenti(static_cast<int>(argv.size() - 1), argv.data(), &a, &errore);
    verificaArgomenti(argomenti, buono, a, errore);
    return 0;
}
