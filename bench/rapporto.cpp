/*
 * Turns the results of a finished run into three forms: tables and verdicts on standard output, a
 * JSON file, and an SVG chart. Nothing is measured here; each public function reads the same const
 * Risultati and keeps no state between calls, so none depends on another having run. The text
 * tables go through cifra, rapporto and tre, which turn figures into strings for fixed-width
 * columns, while the comeJson overloads nest into one another to build the file. Verdicts in both
 * the text and the JSON come from valoreDi and raggiunto over the OBIETTIVI table. Figures of the
 * earlier program are shown only when the run's flags say it was measured.
 */
#include "bench/rapporto.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench/obiettivi.h"

namespace {

// The format must consume exactly one double, since that is all that is passed. Output longer than
// 63 characters is cut by snprintf, not written past the buffer.
std::string cifra(const char *formato, double x) {
    char b[64];
    snprintf(b, sizeof b, formato, x);
    return b;
}

// Both operands must be positive, so a zero or negative figure gives a dash and never a division
// by zero or a misleading 0.00. For example 9000 against 12000 gives 0.75, and 9000 against 0
// gives "-".
std::string rapporto(double a, double b) {
    return b > 0 && a > 0 ? cifra("%.2f", a / b) : "-";
}

// Joins one field of a row's three figures as after/earlier/reference. The pointer to member picks
// the field, so one function serves p99, maximum, CPU and memory alike. Without an earlier program
// the middle place keeps a dash, as in "120/-/95", so the positions never shift.
std::string tre(const Riga &x, bool conPrima, const char *formato, double Figure::*campo) {
    std::string s = cifra(formato, x.dopo.*campo);
    s += '/';
    s += conPrima ? cifra(formato, x.prima.*campo) : "-";
    s += '/';
    s += cifra(formato, x.riferimento.*campo);
    return s;
}

// One table, a line per connection count, for any scenario made of Riga. An empty vector prints
// nothing, title included, which is how a scenario without rows disappears from the report. The
// riferimento text only names what column r stands for, because the reference differs from table
// to table.
void stampaRighe(const char *titolo, const char *riferimento, const std::vector<Riga> &righe, bool conPrima) {
    if (righe.empty()) return;
    printf("\n%s (d = dopo, p = prima, r = %s)\n", titolo, riferimento);
    // The widths here repeat those of the row format below; a column changed in one has to change
    // in the other to stay aligned.
    printf("%6s %10s %10s %10s %6s %6s %20s %6s %6s %18s %14s %18s %14s\n", "conn", "d/s", "p/s", "r/s",
           "d/r", "p/r", "p99 us d/p/r", "p99 d/r", "p/r", "max ms d/p/r", "falliti d/p/r", "cpu us d/p/r",
           "KiB/conn d/p/r");
    for (const Riga &x : righe) {
        // The strings built by cifra, rapporto and tre are temporaries that live until the end of
        // this full expression, so their c_str() pointers hold for the printf and no longer.
        // Moving one into a const char * variable before the call would leave it dangling. A
        // negative memory figure in the "after" column blanks the whole memory cell.
        printf("%6d %10.0f %10s %10.0f %6s %6s %20s %6s %6s %18s %14s %18s %14s\n", x.connessioni,
               x.dopo.alSecondo, conPrima ? cifra("%.0f", x.prima.alSecondo).c_str() : "-",
               x.riferimento.alSecondo, rapporto(x.dopo.alSecondo, x.riferimento.alSecondo).c_str(),
               conPrima ? rapporto(x.prima.alSecondo, x.riferimento.alSecondo).c_str() : "-",
               tre(x, conPrima, "%.0f", &Figure::p99).c_str(),
               rapporto(x.dopo.p99, x.riferimento.p99).c_str(),
               conPrima ? rapporto(x.prima.p99, x.riferimento.p99).c_str() : "-",
               tre(x, conPrima, "%.0f", &Figure::massimoMs).c_str(),
               (std::to_string(x.dopo.errori) + "/" + (conPrima ? std::to_string(x.prima.errori) : "-") +
                "/" + std::to_string(x.riferimento.errori))
                   .c_str(),
               tre(x, conPrima, "%.1f", &Figure::cpuPerGiro).c_str(),
               x.dopo.memoriaPerConnessione >= 0
                   ? tre(x, conPrima, "%.1f", &Figure::memoriaPerConnessione).c_str()
                   : "");
    }
}

// Prints the box office's sections in turn, each only if it has data: the sector list against
// nginx, bookings through the API, the two crowds, and last the reason something was not measured.
// It takes one RisultatiBotteghino, so stampaTabelle can call it for the earlier box office and
// for the current one.
void stampaBotteghino(const RisultatiBotteghino &b) {
    if (!b.settori.empty()) {
        printf("\nbotteghino contro nginx, GET /api/settori (stesso JSON servito da nginx come file)\n");
        printf("%6s %10s %10s %6s %16s %6s %18s %14s %14s %14s\n", "conn", "bott./s", "nginx/s", "rapp.",
               "p99 us b/n", "p99x", "servite b/n", "riconn. b/n", "errori b/n", "in attesa b/n");
        for (const ConfrontoSettori &c : b.settori) {
            // Paired cells read box office first, nginx second. The served cell adds the
            // connection count as its base: 60 and 64 answered out of 64 prints as "60/64 di 64".
            printf("%6d %10.0f %10.0f %6s %16s %6s %18s %14s %14s %14s\n", c.connessioni,
                   c.botteghino.f.alSecondo, c.nginx.f.alSecondo,
                   rapporto(c.botteghino.f.alSecondo, c.nginx.f.alSecondo).c_str(),
                   (cifra("%.0f", c.botteghino.f.p99) + "/" + cifra("%.0f", c.nginx.f.p99)).c_str(),
                   rapporto(c.botteghino.f.p99, c.nginx.f.p99).c_str(),
                   (std::to_string(c.botteghino.serviti) + "/" + std::to_string(c.nginx.serviti) + " di " +
                    std::to_string(c.connessioni))
                       .c_str(),
                   (std::to_string(c.botteghino.riconnessioni) + "/" + std::to_string(c.nginx.riconnessioni))
                       .c_str(),
                   (std::to_string(c.botteghino.f.errori) + "/" + std::to_string(c.nginx.f.errori)).c_str(),
                   (std::to_string(c.botteghino.inAttesa) + "/" + std::to_string(c.nginx.inAttesa)).c_str());
        }
    }
    if (!b.prenotazioni.empty()) {
        printf(
            "\nprenotazioni dall'API (POST /api/prenotazioni di un posto a stadio esaurito: un giro col "
            "server che non cambia nulla) contro TCP diretto; accanto, nginx proxy (pool di connessioni "
            "tenute vive) di un nginx che risponde 200 con lo stesso corpo, e quel nginx diretto; %d "
            "lavoratori di nginx\n",
            b.lavoratoriNginx);
        printf("%6s %9s %9s %9s %9s %6s %6s %6s %22s %6s %6s %6s %20s %10s %8s %10s\n", "conn", "API/s",
               "TCP/s", "proxy/s", "nginx/s", "A/T", "P/N", "x", "p99 us A/T/P/N", "A/T", "P/N", "x",
               "cpu us bott./server/proxy", "al server", "conn./s", "errori");
        for (const PrenotazioniApi &p : b.prenotazioni) {
            // The API's cost over direct TCP is compared with the cost nginx's proxy adds over
            // nginx itself. With 8000 API bookings against 10000 direct, at is 0.80; with 9000
            // proxied against 18000 direct, pn is 0.50; the x column is then 1.60, meaning the box
            // office keeps more of its direct rate than the proxy does. For the two p99 ratios the
            // reading turns round: lower is better. A missing denominator gives 0, which rapporto
            // then shows as a dash.
            const double at = p.diretto.alSecondo > 0 ? p.api.f.alSecondo / p.diretto.alSecondo : 0;
            const double pn = p.nginx.f.alSecondo > 0 ? p.proxy.f.alSecondo / p.nginx.f.alSecondo : 0;
            const double at99 = p.diretto.p99 > 0 ? p.api.f.p99 / p.diretto.p99 : 0;
            const double pn99 = p.nginx.f.p99 > 0 ? p.proxy.f.p99 / p.nginx.f.p99 : 0;
            printf(
                "%6d %9.0f %9.0f %9.0f %9.0f %6.2f %6.2f %6s %22s %6.2f %6.2f %6s %20s %10.2f %8.1f %10s%s\n",
                p.connessioni, p.api.f.alSecondo, p.diretto.alSecondo, p.proxy.f.alSecondo,
                p.nginx.f.alSecondo, at, pn, rapporto(at, pn).c_str(),
                (cifra("%.0f", p.api.f.p99) + "/" + cifra("%.0f", p.diretto.p99) + "/" +
                 cifra("%.0f", p.proxy.f.p99) + "/" + cifra("%.0f", p.nginx.f.p99))
                    .c_str(),
                at99, pn99, rapporto(at99, pn99).c_str(),
                (cifra("%.1f", p.cpuBotteghino) + "/" + cifra("%.1f", p.cpuServerApi) + "/" +
                 cifra("%.1f", p.cpuProxy))
                    .c_str(),
                p.alServer, p.connessioniAlSecondo,
                (std::to_string(p.api.f.errori + p.api.altriStati) + "/" + std::to_string(p.diretto.errori) +
                 "/" + std::to_string(p.proxy.f.errori + p.proxy.altriStati) + "/" +
                 std::to_string(p.nginx.f.errori + p.nginx.altriStati))
                    .c_str(),
                p.errori ? " (esaurimento iniziale non esatto)" : "");
        }
        printf(
            "  (x: A/T su P/N; errori: falliti e risposte con un altro stato; al server: richieste del "
            "botteghino al server per prenotazione; conn./s: connessioni al server aperte al secondo)\n");
    }
    // Both crowds share one layout. The loop goes over pointers, so comparing the address with
    // b.folla is enough to choose the name, and neither Folla is copied.
    for (const Folla *x : {&b.folla, &b.follaGrande}) {
        const Folla &f = *x;
        const char *nome = x == &b.folla ? "folla" : "folla grande";
        // An unavailable crowd with a reason gets one line; without a reason it is passed over in
        // silence. Either way the next check skips its figures.
        if (!f.disponibile && !f.perche.empty())
            printf("\n%s: non disponibile (%s)\n", nome, f.perche.c_str());
        if (!f.disponibile) continue;
        printf(
            "\n%s: %ld flussi di eventi da %d indirizzi (%ld aperti, %ld chiusi dal botteghino), %ld "
            "slowloris "
            "(%ld riaperte), %ld inattive (%ld riaperte)\n",
            nome, f.flussi, f.indirizzi, f.flussiAperti, f.flussiChiusi, f.lenti, f.lentiRiaperti, f.inattive,
            f.inattiveRiaperte);
        // Only a positive descriptor limit brings this line out, to show how many streams were
        // asked for beside how many fitted.
        if (f.limiteDescrittori > 0)
            printf("  (%ld flussi chiesti, %ld entro il limite di %ld descrittori, che qui non si alza)\n",
                   f.flussiChiesti, f.flussi, f.limiteDescrittori);
        printf("  pagina da connessione nuova: p99 %.1f ms, max %.1f ms, %ld caricate, %ld fallite\n",
               f.paginaP99Ms, f.paginaMassimoMs, f.pagine, f.pagineFallite);
        printf("  dialoghi col server senza prenotazioni: %.1f al secondo; memoria per flusso %.1f KiB\n",
               f.aggiornamentiAlSecondo, f.memoriaPerFlussoKiB);
        // A negative rate marks the booking part as absent. The lines on opening, page loads and
        // memory have already been printed by then, and only the booking lines that follow are
        // dropped.
        if (f.prenotazioniSenza < 0) continue;
        printf(
            "  prenotazioni di un posto, 64 connessioni: %.0f/s senza flussi, %.0f/s con la folla (%s); "
            "risposta di una sola, p50/p99 %.1f/%.1f ms senza, %.1f/%.1f ms con\n",
            f.prenotazioniSenza, f.prenotazioniCon, rapporto(f.prenotazioniCon, f.prenotazioniSenza).c_str(),
            f.rispostaSenzaP50Ms, f.rispostaSenzaP99Ms, f.rispostaConP50Ms, f.rispostaConP99Ms);
        printf(
            "  prenotazione dal botteghino fino a ogni flusso: p50 %.1f ms, p99 %.1f ms (%ld arrivi mancati, "
            "%ld prenotazioni fallite)\n",
            f.daBotteghinoP50Ms, f.daBotteghinoP99Ms, f.nonRaggiuntiBotteghino,
            f.prenotazioniBotteghinoFallite);
        printf(
            "  prenotazione dal terminale fino a ogni flusso: p50 %.1f ms, p99 %.1f ms (%ld arrivi "
            "mancati)\n",
            f.daTerminaleP50Ms, f.daTerminaleP99Ms, f.nonRaggiuntiTerminale);
    }
    if (!b.perche.empty()) printf("\nbotteghino, non misurato: %s\n", b.perche.c_str());
}

// The units are in the key names, so they have to follow any change of unit in Figure. Values are
// written as they stand: the negative memory figure that the table leaves blank reaches the file
// as a negative number.
nlohmann::json comeJson(const Figure &f) {
    return {{"al_secondo", f.alSecondo},
            {"p50_us", f.p50},
            {"p99_us", f.p99},
            {"p999_us", f.p999},
            {"massimo_ms", f.massimoMs},
            {"conteggio", f.conteggio},
            {"errori", f.errori},
            {"memoria_kib_per_connessione", f.memoriaPerConnessione},
            {"cpu_us_per_giro", f.cpuPerGiro},
            {"accettazioni_per_secondo_cpu", f.accettazioniPerSecondoCpu}};
}

// The "prima" key is left out altogether when no earlier program was measured, so a reader can
// test for its presence and does not meet a default-filled Figure.
nlohmann::json comeJson(const std::vector<Riga> &righe, bool conPrima) {
    nlohmann::json v = nlohmann::json::array();
    for (const Riga &x : righe) {
        nlohmann::json r = {{"connessioni", x.connessioni},
                            {"dopo", comeJson(x.dopo)},
                            {"riferimento", comeJson(x.riferimento)}};
        if (conPrima) r["prima"] = comeJson(x.prima);
        v.push_back(r);
    }
    return v;
}

// Starts from the object made for the inner Figure and adds the HTTP counters beside its keys, so
// these entries are flat and share their key names with the plain ones.
nlohmann::json comeJson(const FigureHttp &h) {
    nlohmann::json j = comeJson(h.f);
    j["servite"] = h.serviti;
    j["riconnessioni"] = h.riconnessioni;
    j["altri_stati"] = h.altriStati;
    j["in_attesa"] = h.inAttesa;
    return j;
}

// The JSON counterpart of stampaBotteghino. It holds raw figures, not the ratios printed in the
// tables, and it has some the tables lack, such as the server's CPU in the direct run.
nlohmann::json comeJson(const RisultatiBotteghino &b) {
    nlohmann::json j;
    nlohmann::json settori = nlohmann::json::array();
    for (const ConfrontoSettori &c : b.settori)
        settori.push_back({{"connessioni", c.connessioni},
                           {"botteghino", comeJson(c.botteghino)},
                           {"nginx", comeJson(c.nginx)}});
    // A braced list of pairs that begin with a string becomes a JSON object. This assignment
    // replaces the whole value of j, so it has to come before the keys added below.
    j = {{"settori", settori}};
    j["lavoratori_nginx"] = b.lavoratoriNginx;
    nlohmann::json prenotazioni = nlohmann::json::array();
    for (const PrenotazioniApi &p : b.prenotazioni)
        prenotazioni.push_back({{"connessioni", p.connessioni},
                                {"api", comeJson(p.api)},
                                {"diretto", comeJson(p.diretto)},
                                {"nginx_proxy", comeJson(p.proxy)},
                                {"nginx_diretto", comeJson(p.nginx)},
                                {"cpu_us_botteghino", p.cpuBotteghino},
                                {"cpu_us_server_api", p.cpuServerApi},
                                {"cpu_us_server_diretto", p.cpuServerDiretto},
                                {"cpu_us_nginx_proxy", p.cpuProxy},
                                {"richieste_al_server", p.alServer},
                                {"connessioni_al_server_al_secondo", p.connessioniAlSecondo}});
    j["prenotazioni"] = prenotazioni;
    for (const Folla *x : {&b.folla, &b.follaGrande}) {
        const Folla &f = *x;
        const char *nome = x == &b.folla ? "folla" : "folla_grande";
        // Unlike the text report, an unavailable crowd is always recorded, even with an empty
        // reason, so both crowd keys are present in every box office object.
        if (f.disponibile)
            j[nome] = {{"flussi", f.flussi},
                       {"flussi_chiesti", f.flussiChiesti},
                       {"limite_descrittori", f.limiteDescrittori},
                       {"indirizzi", f.indirizzi},
                       {"flussi_aperti", f.flussiAperti},
                       {"flussi_chiusi", f.flussiChiusi},
                       {"slowloris", f.lenti},
                       {"inattive", f.inattive},
                       {"pagina_p99_ms", f.paginaP99Ms},
                       {"pagine_fallite", f.pagineFallite},
                       {"prenotazioni_al_secondo_senza_flussi", f.prenotazioniSenza},
                       {"prenotazioni_al_secondo_con_la_folla", f.prenotazioniCon},
                       {"risposta_p50_ms_senza_flussi", f.rispostaSenzaP50Ms},
                       {"risposta_p50_ms_con_la_folla", f.rispostaConP50Ms},
                       {"risposta_p99_ms_senza_flussi", f.rispostaSenzaP99Ms},
                       {"risposta_p99_ms_con_la_folla", f.rispostaConP99Ms},
                       {"da_botteghino_p50_ms", f.daBotteghinoP50Ms},
                       {"da_botteghino_p99_ms", f.daBotteghinoP99Ms},
                       {"da_terminale_p50_ms", f.daTerminaleP50Ms},
                       {"da_terminale_p99_ms", f.daTerminaleP99Ms},
                       {"aggiornamenti_al_secondo", f.aggiornamentiAlSecondo},
                       {"memoria_kib_per_flusso", f.memoriaPerFlussoKiB}};
        else
            j[nome] = {{"non_disponibile", f.perche}};
    }
    return j;
}

}  // namespace

// Prints the measured tables in a fixed order: round trips by scenario, churn, shutdown, sell-out,
// box office. Each part tests its own flag or vector, so a run limited to a few scenarios gives a
// shorter report and no empty headings.
void stampaTabelle(const Risultati &r) {
    stampaRighe("andata e ritorno, uscita su file", "server nullo senza registro", r.file, r.conPrima);
    stampaRighe("andata e ritorno, uscita su file", "server nullo a riga", r.fileRiga, r.conPrima);
    stampaRighe("andata e ritorno, uscita su file", "lo stesso server senza registro", r.senzaLog,
                r.conPrima);
    stampaRighe("andata e ritorno, uscita su pipe letta da cat su un altro core", "server nullo a riga",
                r.tubo, r.conPrima);
    stampaRighe("andata e ritorno, server isolati su 2 core, uscita su file", "server nullo", r.isolato,
                r.conPrima);
    // The 64 threads in this text, like the same number in scriviJson, are a literal and not read
    // from the results; a change of thread count must reach both places.
    if (r.ricambioMisurato) {
        printf(
            "\nricambio, 64 thread: dopo %.0f/s, prima %s, nullo %.0f/s; rapporto %s / %s; accettazioni per "
            "secondo di CPU del thread che accetta %.0f / %s / %.0f\n",
            r.ricambioDopo.alSecondo, r.conPrima ? cifra("%.0f/s", r.ricambioPrima.alSecondo).c_str() : "-",
            r.ricambioNullo.alSecondo, rapporto(r.ricambioDopo.alSecondo, r.ricambioNullo.alSecondo).c_str(),
            r.conPrima ? rapporto(r.ricambioPrima.alSecondo, r.ricambioNullo.alSecondo).c_str() : "-",
            r.ricambioDopo.accettazioniPerSecondoCpu,
            r.conPrima ? cifra("%.0f", r.ricambioPrima.accettazioniPerSecondoCpu).c_str() : "-",
            r.ricambioNullo.accettazioniPerSecondoCpu);
    }
    // Index 0 is the current server, 1 the earlier one. Only the first prints a leading blank
    // line, which keeps the two lines together as one block.
    for (int chi = 0; chi < 2; chi++) {
        const auto &v = chi == 0 ? r.arrestoDopo : r.arrestoPrima;
        if (v.empty()) continue;
        std::string giri;
        // Every run is listed, not an average. A negative time means the connections were missed,
        // so runs of 120 and -1 print as "120 ms, connessioni mancate".
        for (double ms : v)
            giri += (giri.empty() ? "" : ", ") +
                    (ms < 0 ? std::string("connessioni mancate") : cifra("%.0f ms", ms));
        printf("%sarresto, %d connessioni, lettore fermo, %s: %s\n", chi == 0 ? "\n" : "",
               r.connessioniArresto, chi == 0 ? "dopo" : "prima", giri.c_str());
    }
    for (int chi = 0; chi < 2; chi++) {
        const auto &e = chi == 0 ? r.esauritiDopo : r.esauritiPrima;
        if (e.empty()) continue;
        std::vector<double> tempi;
        long richieste = 0;
        for (const Esaurimento &x : e) {
            tempi.push_back(x.secondi);
            richieste += x.richieste;
        }
        // The time is the median over the runs, but the requests are the sum of all of them, so
        // the two cannot be divided to get a rate. The verdict takes the runs together.
        printf("%sesaurimento, 64 connessioni, %s: %.3f s (mediana di %zu), %ld richieste, %s\n",
               chi == 0 ? "\n" : "", chi == 0 ? "dopo" : "prima", mediana(tempi), e.size(), richieste,
               esatto(e) ? "esatto (9850 posti, elenco finale a 0, nessun errore)" : "ERRATO");
    }
    // With an earlier box office its block comes first, under its own heading; the second heading
    // introduces the block printed by the next statement.
    if (r.conBotteghinoPrima) {
        printf("\n== botteghino prima ==\n");
        stampaBotteghino(r.botteghinoPrima);
        printf("\n== botteghino (dopo) ==\n");
    }
    if (r.botteghinoMisurato) stampaBotteghino(r.botteghino);
}

// One line per target, in the order of OBIETTIVI: its wording, the current figure with its
// verdict, and after a bar the earlier program's where valePerPrima says that one was measured
// too.
void stampaObiettivi(const Risultati &r) {
    printf("\nobiettivi%s\n", r.conPrima || r.conBotteghinoPrima ? " (dopo | prima)" : "");
    for (const Obiettivo &o : OBIETTIVI) {
        // Gives the value padded to 12 characters, a space and the verdict. The longest verdict,
        // "NON raggiunto", has 13, so the text comes to 26 and fits the 27-wide column below as
        // long as the value itself keeps within 12.
        auto esito = [&](bool prima) {
            const std::optional<double> v = valoreDi(r, o, prima);
            // The size test comes before the subtraction because size() is unsigned: for a value
            // of 14 characters, 12 - 14 would wrap round to a huge padding length.
            auto colonna = [](std::string s) { return s.append(s.size() < 12 ? 12 - s.size() : 0, ' '); };
            if (!v) return colonna("-") + " non misurato";
            return colonna(scriviValore(o, *v)) + " " +
                   (o.soglia < 0       ? "registrato"
                    : raggiunto(o, *v) ? "raggiunto"
                                       : "NON raggiunto");
        };
        printf("  %-75s %-27s", enunciato(o).c_str(), esito(false).c_str());
        if (valePerPrima(r, o)) printf(" | %s", esito(true).c_str());
        printf("\n");
    }
}

// Collects everything into one object and writes it at the end. Round-trip scenarios always have a
// key, an empty array when they have no rows, while churn, sell-out and box office keys exist only
// if measured.
void scriviJson(const std::string &file, const Risultati &r, double secondi, int ripetizioni) {
    nlohmann::json j = {{"secondi", secondi}, {"ripetizioni", ripetizioni}};
    j["file"] = comeJson(r.file, r.conPrima);
    j["file_riga"] = comeJson(r.fileRiga, r.conPrima);
    j["senza_log"] = comeJson(r.senzaLog, r.conPrima);
    j["arresto_ms"] = {
        {"connessioni", r.connessioniArresto}, {"dopo", r.arrestoDopo}, {"prima", r.arrestoPrima}};
    j["pipe"] = comeJson(r.tubo, r.conPrima);
    j["isolato"] = comeJson(r.isolato, r.conPrima);
    if (r.ricambioMisurato) {
        j["ricambio"] = {
            {"thread", 64}, {"dopo", comeJson(r.ricambioDopo)}, {"nullo", comeJson(r.ricambioNullo)}};
        if (r.conPrima) j["ricambio"]["prima"] = comeJson(r.ricambioPrima);
    }
    if (!r.esauritiDopo.empty()) j["esaurimento"] = {{"dopo_esatto", esatto(r.esauritiDopo)}};
    // Indexing creates the object if the line above did not, so the earlier program's verdict is
    // kept even without a current one.
    if (!r.esauritiPrima.empty()) j["esaurimento"]["prima_esatto"] = esatto(r.esauritiPrima);
    if (r.botteghinoMisurato) j["botteghino"] = comeJson(r.botteghino);
    if (r.conBotteghinoPrima) j["botteghino_prima"] = comeJson(r.botteghinoPrima);
    nlohmann::json obiettivi = nlohmann::json::array();
    for (const Obiettivo &o : OBIETTIVI) {
        nlohmann::json x = {{"obiettivo", enunciato(o)}};
        // Targets are listed even when nothing was measured for them: then the entry has its
        // wording alone, since the figure and its verdict are added together or not at all.
        for (bool prima : {false, true}) {
            const std::optional<double> v = valoreDi(r, o, prima);
            if (!v) continue;
            x[prima ? "prima" : "dopo"] = *v;
            x[prima ? "prima_raggiunto" : "dopo_raggiunto"] = raggiunto(o, *v);
        }
        obiettivi.push_back(x);
    }
    j["obiettivi"] = obiettivi;
    // The temporary stream is closed at the end of this statement, which flushes the file. dump(2)
    // indents by two spaces.
    std::ofstream(file) << j.dump(2) << "\n";
}

// Two panels against the number of connections (log scale): round trips per second, and p99,
// stdout a file: the server, the earlier one when measured, and the null server.
void scriviSvg(const std::string &file, const Risultati &r) {
    const auto &righe = r.file;
    // Checked before the file is opened, so a run without this scenario leaves an existing chart
    // untouched; front() and back() below also need at least one row.
    if (righe.empty()) return;
    std::ofstream s(file);
    // Each panel is L by H, and the next starts L + margine + 40 further right: the left edges
    // fall at 80 and 620 in an image 1100 wide and 420 high.
    const double L = 420, H = 260, margine = 80;
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << 2 * (L + margine + 40) + 20 << "\" height=\""
      << H + 2 * margine << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    // The horizontal scale comes from the first and last rows, so rows must be in ascending order
    // of connections. The range is at least one decade, which keeps X from dividing by zero when
    // there is a single row.
    const double cMin = std::log10(std::max(1, righe.front().connessioni));
    const double cMax = std::max(cMin + 1, std::log10(righe.back().connessioni));
    // One line of the chart: legend name, colour, dash attribute and the Figure of a row it reads.
    // The dash text begins with a space because it is appended straight after another attribute.
    struct Serie {
        const char *nome, *colore, *tratto;
        Figure Riga::*chi;
    };
    // The order of this vector is both the drawing order, later lines over earlier ones, and the
    // order of the legend.
    std::vector<Serie> serie = {{"server", "#c0392b", "", &Riga::dopo}};
    if (r.conPrima) serie.push_back({"server prima", "#e67e22", " stroke-dasharray=\"2 3\"", &Riga::prima});
    serie.push_back({"server nullo", "#2c3e50", " stroke-dasharray=\"6 4\"", &Riga::riferimento});
    // Draws one panel: it scans all series for the range, fixes the two scales, then writes frame,
    // labels, lines and legend. All series share the vertical scale, so their heights can be
    // compared directly.
    auto pannello = [&](int indice, const char *titolo, bool logaritmico, double Figure::*campo) {
        const double x0 = margine + indice * (L + margine + 40), y0 = margine;
        double massimo = 0, minimo = 1e300;
        for (const Riga &g : righe)
            for (const Serie &z : serie) {
                // Two steps of member pointers: z.chi picks the server's Figure in the row, campo
                // the field inside it.
                const double v = (g.*(z.chi)).*campo;
                massimo = std::max(massimo, v);
                if (v > 0) minimo = std::min(minimo, v);
            }
        // With no positive value there is no scale to build: b would equal a in the linear case,
        // and minimo would still be its starting value in the logarithmic one. The panel is then
        // left out.
        if (massimo <= 0) return;
        // Linear panels run from 0 to 10% above the maximum, logarithmic ones from half the
        // smallest positive value to twice the largest. With p99s from 50 to 5000 the axis goes
        // from 25 to 10000, and a and b hold the logarithms of those ends.
        const double a = logaritmico ? std::log10(minimo / 2) : 0,
                     b = logaritmico ? std::log10(massimo * 2) : massimo * 1.1;
        auto X = [&](int c) { return x0 + (std::log10(c) - cMin) / (cMax - cMin) * L; };
        // SVG's y grows downwards, so the height is subtracted from the bottom edge: a lands on y0
        // + H and b on y0.
        auto Y = [&](double v) { return y0 + H - ((logaritmico ? std::log10(v) : v) - a) / (b - a) * H; };
        s << "<text x=\"" << x0 << "\" y=\"" << y0 - 20 << "\" font-size=\"14\">" << titolo << "</text>\n";
        s << "<rect x=\"" << x0 << "\" y=\"" << y0 << "\" width=\"" << L << "\" height=\"" << H
          << "\" fill=\"none\" stroke=\"#888\"/>\n";
        // From the right, each label that leaves room for the one after it (5000 is next to 10000).
        double dopo = 1e300;
        for (auto g = righe.rbegin(); g != righe.rend(); ++g) {
            // With 1 to 10000 connections a decade is 105 units wide, so 5000 lies about 32 to the
            // left of 10000, under the 36 required, and loses its label. Going from the right
            // guarantees that the largest count keeps its own.
            if (dopo - X(g->connessioni) < 36) continue;
            dopo = X(g->connessioni);
            s << "<text x=\"" << dopo << "\" y=\"" << y0 + H + 16 << "\" text-anchor=\"middle\">"
              << g->connessioni << "</text>\n";
        }
        s << "<text x=\"" << x0 + L / 2 << "\" y=\"" << y0 + H + 34
          << "\" text-anchor=\"middle\">connessioni</text>\n";
        // Five evenly spaced labels. On the logarithmic axis the exponent is what is divided, so
        // between 25 and 10000 the middle one reads 500. From 1000 up they are rounded to
        // thousands, 47000 becoming "47k".
        for (int k = 0; k <= 4; k++) {
            const double v = logaritmico ? std::pow(10, a + (b - a) * k / 4) : (b * k / 4);
            const std::string etichetta = v >= 1000 ? cifra("%.0fk", v / 1000) : cifra("%.0f", v);
            s << "<text x=\"" << x0 - 6 << "\" y=\"" << Y(v) + 4 << "\" text-anchor=\"end\">" << etichetta
              << "</text>\n";
        }
        for (size_t k = 0; k < serie.size(); k++) {
            const Serie &z = serie[k];
            s << "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"" << z.colore << "\"" << z.tratto
              << " points=\"";
            for (const Riga &g : righe) {
                const double v = (g.*(z.chi)).*campo;
                // Values that are not positive have no logarithm and are skipped in both panels;
                // the line then joins the points on either side.
                if (v > 0) s << X(g.connessioni) << "," << Y(v) << " ";
            }
            s << "\"/>\n";
            // The legend in a row under the panel, clear of the lines.
            const double lx = x0 + 140 * static_cast<double>(k), ly = y0 + H + 58;
            s << "<line x1=\"" << lx << "\" y1=\"" << ly - 4 << "\" x2=\"" << lx + 24 << "\" y2=\"" << ly - 4
              << "\" stroke-width=\"2\" stroke=\"" << z.colore << "\"" << z.tratto << "/>\n";
            s << "<text x=\"" << lx + 30 << "\" y=\"" << ly << "\" fill=\"" << z.colore << "\">" << z.nome
              << "</text>\n";
        }
    };
    pannello(0, "andate e ritorni al secondo (uscita su file)", false, &Figure::alSecondo);
    pannello(1, "latenza p99 (microsecondi, scala log)", true, &Figure::p99);
    s << "</svg>\n";
}
