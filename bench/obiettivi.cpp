/*
 * Holds the table of bounds for the benchmark and the functions that judge results against it. An
 * entry names a measure, a scenario, a number of connections, a direction and a threshold.
 * valoreDi uses the first three to find or derive the figure, raggiunto compares it with the
 * threshold, and scriviValore and enunciato put value and bound into words. A figure that was not
 * measured comes back as an empty optional, which keeps it apart from a measured zero.
 */
#include "bench/obiettivi.h"

#include <algorithm>
#include <cstdio>

namespace {

// Values for the direction of a bound: true when the figure must reach the threshold, false when
// it must not exceed it.
constexpr bool ALMENO = true, AL_PIU = false;

// The pointer leads into the vector passed in, so it lasts only as long as that vector is
// unchanged. A null result means that this number of connections was not run, which valoreDi
// reports as no value.
const Riga *rigaDi(const std::vector<Riga> &righe, int connessioni) {
    for (const Riga &r : righe)
        if (r.connessioni == connessioni) return &r;
    return nullptr;
}

// valoreDi asks for the rows before it looks at the measure, so scenarios without rows of their
// own must still get a valid vector; they fall back on those of file.
const std::vector<Riga> &righeDi(const Risultati &r, Scenario s) {
    switch (s) {
        case Scenario::tubo:
            return r.tubo;
        case Scenario::isolato:
            return r.isolato;
        case Scenario::fileRiga:
            return r.fileRiga;
        case Scenario::senzaLog:
            return r.senzaLog;
        default:
            return r.file;
    }
}

const PrenotazioniApi *prenotazioniDi(const RisultatiBotteghino &b, int connessioni) {
    for (const PrenotazioniApi &p : b.prenotazioni)
        if (p.connessioni == connessioni) return &p;
    return nullptr;
}

// a / b, none unless both are positive.
std::optional<double> quoto(double a, double b) {
    // Zero is rejected on both sides, so a run that produced nothing yields no ratio at all
    // instead of 0 or infinity.
    return a > 0 && b > 0 ? std::optional<double>(a / b) : std::nullopt;
}

const ConfrontoSettori *confrontoDi(const RisultatiBotteghino &b, int connessioni) {
    for (const ConfrontoSettori &c : b.settori)
        if (c.connessioni == connessioni) return &c;
    return nullptr;
}

// Turns a negative figure into no value. Zero passes, as it can be a real result: no connections
// opened per second, for example.
std::optional<double> positivo(double x) {
    return x >= 0 ? std::optional<double>(x) : std::nullopt;
}

}  // namespace

// Every bound the figures are held to. BENCHMARKS.md quotes them from a run, never by hand.
const std::vector<Obiettivo> OBIETTIVI = [] {
    // The number of connections has to match a measured row for the measures that look one up;
    // otherwise the entry never gets a value.
    std::vector<Obiettivo> t;
    // Each thread writes its own lines before its reply: against a line written naively before
    // each reply into the same kind of output (a file; a pipe with its reader, cat, on another
    // core), it must never be slower.
    for (Scenario s : {Scenario::fileRiga, Scenario::tubo}) {
        const std::string u = s == Scenario::tubo ? "pipe, " : "file, ";
        for (int c : {1, 8, 64, 1000}) {
            // Two outputs by four sizes by two measures make sixteen entries, with labels such as
            // "pipe, 64 conn., rapporto con il nullo a riga".
            t.push_back({u + std::to_string(c) + " conn., rapporto con il nullo a riga", Misura::rapporto, s, c,
                         ALMENO, 1.0});
            t.push_back({u + std::to_string(c) + " conn., p99 / p99 del nullo a riga", Misura::rapportoP99, s, c,
                         AL_PIU, 1.2});
        }
    }
    // At 10,000 connections with a pipe (the no-log null server is not in that scenario).
    t.push_back({"pipe, 10000 conn., p99 / p99 del nullo a riga", Misura::rapportoP99, Scenario::tubo, 10000,
                 AL_PIU, 2.0});
    // With an upper bound of 0 a single failure misses the goal. Zero is a true threshold here;
    // only a negative one lifts the judgement.
    t.push_back({"pipe, 10000 conn., giri falliti", Misura::falliti, Scenario::tubo, 10000, AL_PIU, 0});
    t.push_back({"pipe, 10000 conn., il giro piu' lento", Misura::giroPiuLento, Scenario::tubo, 10000, AL_PIU,
                 2000});
    // What the log costs the server itself: against its own build with the log compiled out.
    for (int c : {1, 8, 64, 1000, 10000})
        t.push_back({"file, " + std::to_string(c) + " conn., rapporto con il server senza registro",
                     Misura::rapporto, Scenario::senzaLog, c, ALMENO, 0.90});
    // Stdout a file, against the server with no log at all.
    for (int c : {1, 8, 64, 1000, 10000}) {
        t.push_back({"file, " + std::to_string(c) + " conn., rapporto con il nullo", Misura::rapporto,
                     Scenario::file, c, ALMENO, 0.90});
        // Sizes 1, 8 and 64 get the ratio alone; 1000 and 10000 also get the tail latency, the
        // failures and the slowest trip, eleven entries in all.
        if (c < 1000) continue;
        t.push_back({"file, " + std::to_string(c) + " conn., p99 / p99 del nullo", Misura::rapportoP99,
                     Scenario::file, c, AL_PIU, 2.0});
        t.push_back({"file, " + std::to_string(c) + " conn., giri falliti", Misura::falliti, Scenario::file,
                     c, AL_PIU, 0});
        t.push_back({"file, " + std::to_string(c) + " conn., il giro piu' lento", Misura::giroPiuLento,
                     Scenario::file, c, AL_PIU, 2000});
    }
    // valoreDi takes churn, shutdown and sell-out from results of their own, without using the
    // scenario or the number of connections given here.
    t.push_back({"ricambio, rapporto con il nullo", Misura::ricambio, Scenario::altro, 64, ALMENO, 0.85});
    t.push_back({"arresto a 10000 conn. col lettore fermo, il giro piu' lento", Misura::arresto, Scenario::altro,
                 10000, AL_PIU, 2500});
    // The value is 1 or 0, so at least 1 means that every run was exact.
    t.push_back({"esaurimento esatto a ogni giro", Misura::esaurimento, Scenario::altro, 64, ALMENO, 1});
    // The 0 selects no row: this measure takes the highest figure among all the file rows.
    t.push_back({"memoria per connessione attiva", Misura::memoria, Scenario::file, 0, AL_PIU, 16});
    // The box office, against nginx serving the same JSON as a file.
    for (int c : {64, 1000}) {
        const std::string n = "botteghino, GET /api/settori, " + std::to_string(c) + " conn., ";
        t.push_back({n + "connessioni servite", Misura::serviti, Scenario::altro, c, ALMENO, 1.0});
        t.push_back({n + "rapporto con nginx", Misura::rapportoNginx, Scenario::altro, c, ALMENO, 1.0});
        t.push_back({n + "p99 / p99 di nginx", Misura::p99Nginx, Scenario::altro, c, AL_PIU, 2.0});
    }
    // API bookings: the box office's cost over direct round trips with the server, against what
    // nginx as a proxy costs over the nginx behind it, in the same run.
    for (int c : {64, 1000}) {
        const std::string n = "botteghino, prenotazioni, " + std::to_string(c) + " conn., ";
        t.push_back({n + "(API/TCP) / (proxy/nginx)", Misura::apiSuNginx, Scenario::altro, c, ALMENO, 1.0});
        t.push_back(
            {n + "p99 (API/TCP) / (proxy/nginx)", Misura::p99ApiSuNginx, Scenario::altro, c, AL_PIU, 1.0});
    }
    t.push_back({"botteghino, CPU per prenotazione / per richiesta del proxy", Misura::cpuSuProxy,
                 Scenario::altro, 64, AL_PIU, 1.0});
    // At most 0, with negative figures already filtered out, means that not one connection may be
    // opened while measuring.
    t.push_back({"botteghino, 1000 conn., connessioni al server aperte al secondo", Misura::connessioniServer,
                 Scenario::altro, 1000, AL_PIU, 0});
    // The crowd of an on-sale never slows a booking.
    t.push_back({"folla, prenotazioni al secondo / senza flussi", Misura::prenotazioniFolla, Scenario::folla,
                 0, ALMENO, 0.9});
    t.push_back(
        {"folla, risposta di una prenotazione, p99", Misura::rispostaFolla, Scenario::folla, 0, AL_PIU, 5});
    t.push_back(
        {"folla, pagina da connessione nuova, p99", Misura::paginaP99, Scenario::folla, 0, AL_PIU, 100});
    t.push_back({"folla, prenotazione dal botteghino fino a ogni flusso, p99", Misura::daBotteghinoP99,
                 Scenario::folla, 0, AL_PIU, 100});
    t.push_back({"folla, prenotazione dal terminale fino a ogni flusso, p99", Misura::daTerminaleP99,
                 Scenario::folla, 0, AL_PIU, 300});
    t.push_back({"folla, dialoghi di aggiornamento col server", Misura::aggiornamenti, Scenario::folla, 0,
                 AL_PIU, 4});
    // A negative threshold records the figure without judging it: raggiunto accepts any value and
    // enunciato marks the entry as registered.
    t.push_back({"folla, memoria del botteghino per flusso aperto", Misura::memoriaFlusso, Scenario::folla, 0,
                 AL_PIU, -1});
    // Far more streams, and nothing else.
    t.push_back({"folla grande, memoria del botteghino per flusso aperto", Misura::memoriaFlusso,
                 Scenario::follaGrande, 0, AL_PIU, 4});
    t.push_back({"folla grande, pagina da connessione nuova, p99", Misura::paginaP99, Scenario::follaGrande,
                 0, AL_PIU, 100});
    t.push_back({"folla grande, dialoghi di aggiornamento col server", Misura::aggiornamenti,
                 Scenario::follaGrande, 0, AL_PIU, 4});
    return t;
}();

namespace {

// The booking server's figures, rather than the box office's.
bool delServer(const Obiettivo &o) {
    // Decides which of the two earlier results an entry is compared with. A new measure of the
    // booking server needs a case here, or the default sends it to the box office's.
    switch (o.misura) {
        case Misura::rapporto:
        case Misura::rapportoP99:
        case Misura::falliti:
        case Misura::giroPiuLento:
        case Misura::memoria:
        case Misura::ricambio:
        case Misura::esaurimento:
        case Misura::arresto:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The two programs have separate flags, because an earlier figure may exist for one and not for
// the other.
bool valePerPrima(const Risultati &r, const Obiettivo &o) {
    return delServer(o) ? r.conPrima : r.conBotteghinoPrima;
}

// Finds the figure for one entry, from the earlier build when prima is true and from the current
// one otherwise. The lookups at the top may return null, and each case that uses one checks it
// first.
std::optional<double> valoreDi(const Risultati &r, const Obiettivo &o, bool prima) {
    if (prima && !valePerPrima(r, o)) return std::nullopt;
    // Only the box office's measures read b, so for the server's it does not matter which side is
    // chosen.
    const RisultatiBotteghino &b = prima && !delServer(o) ? r.botteghinoPrima : r.botteghino;
    const Folla &f = o.scenario == Scenario::follaGrande ? b.follaGrande : b.folla;
    const PrenotazioniApi *a = prenotazioniDi(b, o.connessioni);
    // Picks the side of a row. The reference is not doubled: both builds are divided by the same
    // riferimento.
    auto di = [&](const Riga &x) -> const Figure & { return prima ? x.prima : x.dopo; };
    const Riga *x = rigaDi(righeDi(r, o.scenario), o.connessioni);
    const ConfrontoSettori *s = confrontoDi(b, o.connessioni);
    switch (o.misura) {
        case Misura::rapporto:
            if (!x || x->riferimento.alSecondo <= 0) return std::nullopt;
            return di(*x).alSecondo / x->riferimento.alSecondo;
        case Misura::rapportoP99:
            if (!x || x->riferimento.p99 <= 0) return std::nullopt;
            return di(*x).p99 / x->riferimento.p99;
        case Misura::falliti:
            if (!x) return std::nullopt;
            return static_cast<double>(di(*x).errori);
        case Misura::giroPiuLento:
            if (!x) return std::nullopt;
            return di(*x).massimoMs;
        case Misura::memoria: {
            // Starting from -1 leaves the result negative when there are no rows, and positivo
            // then gives no value. Figures of 12.5 and 14 KiB give 14, so the worst size is the
            // one judged.
            double m = -1;
            for (const Riga &y : r.file) m = std::max(m, di(y).memoriaPerConnessione);
            return positivo(m);
        }
        case Misura::ricambio:
            if (!r.ricambioMisurato || r.ricambioNullo.alSecondo <= 0) return std::nullopt;
            return (prima ? r.ricambioPrima : r.ricambioDopo).alSecondo / r.ricambioNullo.alSecondo;
        case Misura::esaurimento: {
            const auto &e = prima ? r.esauritiPrima : r.esauritiDopo;
            // No runs means no value, which differs from the 0 given when a run was not exact.
            if (e.empty()) return std::nullopt;
            return esatto(e) ? 1 : 0;
        }
        case Misura::arresto: {
            const auto &v = prima ? r.arrestoPrima : r.arrestoDopo;
            // One negative time voids the whole series; otherwise the slowest run counts. 1800 and
            // 2100 give 2100, while 1800 and -1 give nothing.
            if (v.empty() || *std::min_element(v.begin(), v.end()) < 0) return std::nullopt;
            return *std::max_element(v.begin(), v.end());
        }
        case Misura::serviti:
            if (!s) return std::nullopt;
            // A share of the connections: 990 served out of 1000 give 0.99, below the required
            // 1.0.
            return static_cast<double>(s->botteghino.serviti) / s->connessioni;
        case Misura::rapportoNginx:
            if (!s || s->nginx.f.alSecondo <= 0) return std::nullopt;
            return s->botteghino.f.alSecondo / s->nginx.f.alSecondo;
        case Misura::p99Nginx:
            // Without a single answer the box office's p99 could only come from requests still
            // waiting, so no ratio is given.
            if (!s || s->nginx.f.p99 <= 0 || s->botteghino.f.conteggio == 0) return std::nullopt;
            return s->botteghino.f.p99 / s->nginx.f.p99;
        case Misura::apiSuNginx: {
            if (!a) return std::nullopt;
            // Compares two slowdowns, so the speed of the machine largely cancels out. If the API
            // does 8000 against 20000 direct, it keeps 0.4; if the proxy does 15000 against 50000,
            // it keeps 0.3. The result is about 1.33, above the bound of 1.0.
            const auto api = quoto(a->api.f.alSecondo, a->diretto.alSecondo);
            const auto nginx = quoto(a->proxy.f.alSecondo, a->nginx.f.alSecondo);
            return api && nginx ? quoto(*api, *nginx) : std::nullopt;
        }
        case Misura::p99ApiSuNginx: {
            if (!a) return std::nullopt;
            // Here lower is better: an API p99 three times the direct one, beside a proxy four
            // times slower than its nginx, gives 0.75 and meets the upper bound of 1.0.
            const auto api = quoto(a->api.f.p99, a->diretto.p99);
            const auto nginx = quoto(a->proxy.f.p99, a->nginx.f.p99);
            return api && nginx ? quoto(*api, *nginx) : std::nullopt;
        }
        case Misura::cpuSuProxy:
            return a ? quoto(a->cpuBotteghino, a->cpuProxy) : std::nullopt;
        case Misura::connessioniServer:
            return a ? positivo(a->connessioniAlSecondo) : std::nullopt;
        case Misura::prenotazioniFolla:
            // An unavailable crowd run gives no value, and so does a zero rate on either side,
            // through quoto.
            return f.disponibile ? quoto(f.prenotazioniCon, f.prenotazioniSenza) : std::nullopt;
        case Misura::rispostaFolla:
            return f.disponibile ? positivo(f.rispostaConP99Ms) : std::nullopt;
        case Misura::paginaP99:
            return f.disponibile ? positivo(f.paginaP99Ms) : std::nullopt;
        case Misura::daBotteghinoP99:
            return f.disponibile ? positivo(f.daBotteghinoP99Ms) : std::nullopt;
        case Misura::daTerminaleP99:
            return f.disponibile ? positivo(f.daTerminaleP99Ms) : std::nullopt;
        case Misura::aggiornamenti:
            return f.disponibile ? positivo(f.aggiornamentiAlSecondo) : std::nullopt;
        case Misura::memoriaFlusso:
            return f.disponibile ? positivo(f.memoriaPerFlussoKiB) : std::nullopt;
    }
    // Reached only by a measure that has no case above.
    return std::nullopt;
}

// A value equal to the threshold passes in both directions.
bool raggiunto(const Obiettivo &o, double valore) {
    if (o.soglia < 0) return true;
    return o.almeno ? valore >= o.soglia : valore <= o.soglia;
}

// Chooses unit and decimals by measure. The text is rounded but the judgement is not: a served
// share of 0.996 is written as 100% and still misses a bound of 1.0.
std::string scriviValore(const Obiettivo &o, double valore) {
    char b[64];
    switch (o.misura) {
        case Misura::rapportoP99:
        case Misura::p99Nginx:
        case Misura::p99ApiSuNginx:
        case Misura::cpuSuProxy:
            snprintf(b, sizeof b, "%.3f x", valore);
            break;
        case Misura::falliti:
            snprintf(b, sizeof b, "%.0f", valore);
            break;
        case Misura::esaurimento:
            // Returns at once, without the buffer, since a yes or no has no number to format.
            return valore > 0 ? "si" : "no";
        case Misura::giroPiuLento:
        case Misura::arresto:
        case Misura::paginaP99:
        case Misura::daBotteghinoP99:
        case Misura::daTerminaleP99:
        case Misura::rispostaFolla:
            snprintf(b, sizeof b, "%.1f ms", valore);
            break;
        case Misura::memoria:
        case Misura::memoriaFlusso:
            snprintf(b, sizeof b, "%.1f KiB", valore);
            break;
        case Misura::serviti:
            // The share is kept as a fraction and becomes a percentage only here.
            snprintf(b, sizeof b, "%.0f%%", 100 * valore);
            break;
        case Misura::aggiornamenti:
        case Misura::connessioniServer:
            snprintf(b, sizeof b, "%.1f/s", valore);
            break;
        default:
            // Plain ratios, where higher is better, end up here with three decimals and no unit.
            snprintf(b, sizeof b, "%.3f", valore);
    }
    return b;
}

// Writes the bound with the same format as the value, so the two can be read side by side: a p99
// limit of 2.0 becomes "<= 2.000 x".
std::string enunciato(const Obiettivo &o) {
    if (o.soglia < 0) return o.testo + " (registrata)";
    // The threshold of 1 would be written as "si", so the label stands alone.
    if (o.misura == Misura::esaurimento) return o.testo;
    return o.testo + (o.almeno ? " >= " : " <= ") + scriviValore(o, o.soglia);
}
