#include "bench/rapporto.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench/obiettivi.h"

namespace {

std::string cifra(const char *formato, double x) {
    char b[64];
    snprintf(b, sizeof b, formato, x);
    return b;
}

std::string rapporto(double a, double b) {
    return b > 0 && a > 0 ? cifra("%.2f", a / b) : "-";
}

std::string tre(const Riga &x, bool conPrima, const char *formato, double Figure::*campo) {
    std::string s = cifra(formato, x.dopo.*campo);
    s += '/';
    s += conPrima ? cifra(formato, x.prima.*campo) : "-";
    s += '/';
    s += cifra(formato, x.riferimento.*campo);
    return s;
}

void stampaRighe(const char *titolo, const char *riferimento, const std::vector<Riga> &righe, bool conPrima) {
    if (righe.empty()) return;
    printf("\n%s (d = dopo, p = prima, r = %s)\n", titolo, riferimento);
    printf("%6s %10s %10s %10s %6s %6s %20s %6s %6s %18s %14s %18s %14s\n", "conn", "d/s", "p/s", "r/s",
           "d/r", "p/r", "p99 us d/p/r", "p99 d/r", "p/r", "max ms d/p/r", "falliti d/p/r", "cpu us d/p/r",
           "KiB/conn d/p/r");
    for (const Riga &x : righe) {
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

void stampaBotteghino(const RisultatiBotteghino &b) {
    if (!b.settori.empty()) {
        printf("\nbotteghino contro nginx, GET /api/settori (stesso JSON servito da nginx come file)\n");
        printf("%6s %10s %10s %6s %16s %6s %18s %14s %14s %14s\n", "conn", "bott./s", "nginx/s", "rapp.",
               "p99 us b/n", "p99x", "servite b/n", "riconn. b/n", "errori b/n", "in attesa b/n");
        for (const ConfrontoSettori &c : b.settori) {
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
    const PrenotazioniApi &p = b.prenotazioni;
    if (p.misurato) {
        printf(
            "\nprenotazioni dall'API (POST /api/prenotazioni di un posto a stadio esaurito: un giro col "
            "server che non cambia nulla) contro TCP diretto, %d connessioni\n",
            p.connessioni);
        printf(
            "  API %.0f/s, diretto %.0f/s, rapporto %s; p99 %.0f / %.0f us; risposte diverse da 409: %ld, "
            "errori %ld/%ld%s\n",
            p.api.f.alSecondo, p.diretto.alSecondo, rapporto(p.api.f.alSecondo, p.diretto.alSecondo).c_str(),
            p.api.f.p99, p.diretto.p99, p.api.altriStati, p.api.f.errori, p.diretto.errori,
            p.errori ? " (esaurimento iniziale non esatto)" : "");
        printf(
            "  CPU per prenotazione: botteghino %.1f us, server %.1f us (diretto %.1f us); richieste al "
            "server "
            "per prenotazione %.2f\n",
            p.cpuBotteghino, p.cpuServerApi, p.cpuServerDiretto, p.alServer);
        printf("  connessioni aperte al server durante i giri dell'API dopo il primo: %.1f al secondo\n",
               p.aperteAlSecondo);
    }
    const Folla &f = b.folla;
    if (!f.disponibile && !f.perche.empty()) printf("\nfolla: non disponibile (%s)\n", f.perche.c_str());
    if (f.disponibile) {
        printf(
            "\nfolla: %ld flussi di eventi (%ld aperti, %ld chiusi dal botteghino), %ld slowloris (%ld "
            "riaperte), %ld inattive (%ld riaperte)\n",
            f.flussi, f.flussiAperti, f.flussiChiusi, f.lenti, f.lentiRiaperti, f.inattive,
            f.inattiveRiaperte);
        printf("  pagina da connessione nuova: p99 %.1f ms, max %.1f ms, %ld caricate, %ld fallite\n",
               f.paginaP99Ms, f.paginaMassimoMs, f.pagine, f.pagineFallite);
        printf(
            "  prenotazione dal botteghino fino a ogni flusso: p50 %.1f ms, p99 %.1f ms (%ld arrivi mancati, "
            "%ld "
            "prenotazioni fallite)\n",
            f.daBotteghinoP50Ms, f.daBotteghinoP99Ms, f.nonRaggiuntiBotteghino,
            f.prenotazioniBotteghinoFallite);
        printf(
            "  prenotazione dal terminale fino a ogni flusso: p50 %.1f ms, p99 %.1f ms (%ld arrivi "
            "mancati)\n",
            f.daTerminaleP50Ms, f.daTerminaleP99Ms, f.nonRaggiuntiTerminale);
        printf("  dialoghi col server senza prenotazioni: %.1f al secondo; memoria per flusso %.1f KiB\n",
               f.aggiornamentiAlSecondo, f.memoriaPerFlussoKiB);
        printf("  risposta della prenotazione stessa: p99 %.1f ms; prenotazioni sostenute a 64 connessioni con i "
               "flussi aperti: %.0f/s, p99 %.1f ms\n",
               f.rispostaP99Ms, f.prenotazioniConFlussiAlSecondo, f.prenotazioniConFlussiP99Ms);
    }
    if (!b.perche.empty()) printf("\nbotteghino, non misurato: %s\n", b.perche.c_str());
}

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

nlohmann::json comeJson(const FigureHttp &h) {
    nlohmann::json j = comeJson(h.f);
    j["servite"] = h.serviti;
    j["riconnessioni"] = h.riconnessioni;
    j["altri_stati"] = h.altriStati;
    j["in_attesa"] = h.inAttesa;
    return j;
}

}  // namespace

void stampaTabelle(const Risultati &r) {
    stampaRighe("andata e ritorno, uscita su file", "server nullo senza registro", r.file, r.conPrima);
    stampaRighe("andata e ritorno, uscita su file", "server nullo a riga", r.fileRiga, r.conPrima);
    stampaRighe("andata e ritorno, uscita su file", "lo stesso server senza registro", r.senzaLog, r.conPrima);
    stampaRighe("andata e ritorno, uscita su pipe letta da cat su un altro core", "server nullo a riga",
                r.tubo, r.conPrima);
    stampaRighe("andata e ritorno, server isolati su 2 core, uscita su file", "server nullo", r.isolato,
                r.conPrima);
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
    for (int chi = 0; chi < 2; chi++) {
        const auto &v = chi == 0 ? r.arrestoDopo : r.arrestoPrima;
        if (v.empty()) continue;
        std::string giri;
        for (double ms : v) giri += (giri.empty() ? "" : ", ") + (ms < 0 ? std::string("connessioni mancate") : cifra("%.0f ms", ms));
        printf("%sarresto, %d connessioni, lettore fermo, %s: %s\n", chi == 0 ? "\n" : "", r.connessioniArresto,
               chi == 0 ? "dopo" : "prima", giri.c_str());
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
        printf("%sesaurimento, 64 connessioni, %s: %.3f s (mediana di %zu), %ld richieste, %s\n",
               chi == 0 ? "\n" : "", chi == 0 ? "dopo" : "prima", mediana(tempi), e.size(), richieste,
               esatto(e) ? "esatto (9850 posti, elenco finale a 0, nessun errore)" : "ERRATO");
    }
    if (r.botteghinoMisurato) stampaBotteghino(r.botteghino);
}

void stampaObiettivi(const Risultati &r) {
    printf("\nobiettivi%s\n", r.conPrima ? " (dopo | prima)" : "");
    for (const Obiettivo &o : OBIETTIVI) {
        auto esito = [&](bool prima) {
            const std::optional<double> v = valoreDi(r, o, prima);
            auto colonna = [](std::string s) { return s.append(s.size() < 12 ? 12 - s.size() : 0, ' '); };
            if (!v) return colonna("-") + " non misurato";
            return colonna(scriviValore(o, *v)) + " " +
                   (o.soglia < 0       ? "registrato"
                    : raggiunto(o, *v) ? "raggiunto"
                                       : "NON raggiunto");
        };
        printf("  %-75s %-27s", enunciato(o).c_str(), esito(false).c_str());
        if (r.conPrima && valePerPrima(o)) printf(" | %s", esito(true).c_str());
        printf("\n");
    }
}

void scriviJson(const std::string &file, const Risultati &r, double secondi, int ripetizioni) {
    nlohmann::json j = {{"secondi", secondi}, {"ripetizioni", ripetizioni}};
    j["file"] = comeJson(r.file, r.conPrima);
    j["file_riga"] = comeJson(r.fileRiga, r.conPrima);
    j["senza_log"] = comeJson(r.senzaLog, r.conPrima);
    j["arresto_ms"] = {{"connessioni", r.connessioniArresto}, {"dopo", r.arrestoDopo}, {"prima", r.arrestoPrima}};
    j["pipe"] = comeJson(r.tubo, r.conPrima);
    j["isolato"] = comeJson(r.isolato, r.conPrima);
    if (r.ricambioMisurato) {
        j["ricambio"] = {
            {"thread", 64}, {"dopo", comeJson(r.ricambioDopo)}, {"nullo", comeJson(r.ricambioNullo)}};
        if (r.conPrima) j["ricambio"]["prima"] = comeJson(r.ricambioPrima);
    }
    if (!r.esauritiDopo.empty()) j["esaurimento"] = {{"dopo_esatto", esatto(r.esauritiDopo)}};
    if (!r.esauritiPrima.empty()) j["esaurimento"]["prima_esatto"] = esatto(r.esauritiPrima);
    if (r.botteghinoMisurato) {
        const RisultatiBotteghino &b = r.botteghino;
        nlohmann::json settori = nlohmann::json::array();
        for (const ConfrontoSettori &c : b.settori)
            settori.push_back({{"connessioni", c.connessioni},
                               {"botteghino", comeJson(c.botteghino)},
                               {"nginx", comeJson(c.nginx)}});
        j["botteghino"] = {{"settori", settori}};
        if (b.prenotazioni.misurato)
            j["botteghino"]["prenotazioni"] = {{"connessioni", b.prenotazioni.connessioni},
                                               {"api", comeJson(b.prenotazioni.api)},
                                               {"diretto", comeJson(b.prenotazioni.diretto)},
                                               {"cpu_us_botteghino", b.prenotazioni.cpuBotteghino},
                                               {"cpu_us_server_api", b.prenotazioni.cpuServerApi},
                                               {"cpu_us_server_diretto", b.prenotazioni.cpuServerDiretto},
                                               {"richieste_al_server", b.prenotazioni.alServer}};
        const Folla &f = b.folla;
        if (f.disponibile)
            j["botteghino"]["folla"] = {{"flussi", f.flussi},
                                        {"flussi_aperti", f.flussiAperti},
                                        {"flussi_chiusi", f.flussiChiusi},
                                        {"slowloris", f.lenti},
                                        {"inattive", f.inattive},
                                        {"pagina_p99_ms", f.paginaP99Ms},
                                        {"pagine_fallite", f.pagineFallite},
                                        {"da_botteghino_p50_ms", f.daBotteghinoP50Ms},
                                        {"da_botteghino_p99_ms", f.daBotteghinoP99Ms},
                                        {"da_terminale_p50_ms", f.daTerminaleP50Ms},
                                        {"da_terminale_p99_ms", f.daTerminaleP99Ms},
                                        {"aggiornamenti_al_secondo", f.aggiornamentiAlSecondo},
                                        {"memoria_kib_per_flusso", f.memoriaPerFlussoKiB}};
        else
            j["botteghino"]["folla"] = {{"non_disponibile", f.perche}};
    }
    nlohmann::json obiettivi = nlohmann::json::array();
    for (const Obiettivo &o : OBIETTIVI) {
        nlohmann::json x = {{"obiettivo", enunciato(o)}};
        for (bool prima : {false, true}) {
            const std::optional<double> v = valoreDi(r, o, prima);
            if (!v) continue;
            x[prima ? "prima" : "dopo"] = *v;
            x[prima ? "prima_raggiunto" : "dopo_raggiunto"] = raggiunto(o, *v);
        }
        obiettivi.push_back(x);
    }
    j["obiettivi"] = obiettivi;
    std::ofstream(file) << j.dump(2) << "\n";
}

// Two panels against the number of connections (log scale): round trips per second, and p99,
// stdout a file: the server, the earlier one when measured, and the null server.
void scriviSvg(const std::string &file, const Risultati &r) {
    const auto &righe = r.file;
    if (righe.empty()) return;
    std::ofstream s(file);
    const double L = 420, H = 260, margine = 80;
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << 2 * (L + margine + 40) + 20 << "\" height=\""
      << H + 2 * margine << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    const double cMin = std::log10(std::max(1, righe.front().connessioni));
    const double cMax = std::max(cMin + 1, std::log10(righe.back().connessioni));
    struct Serie {
        const char *nome, *colore, *tratto;
        Figure Riga::*chi;
    };
    std::vector<Serie> serie = {{"server", "#c0392b", "", &Riga::dopo}};
    if (r.conPrima) serie.push_back({"server prima", "#e67e22", " stroke-dasharray=\"2 3\"", &Riga::prima});
    serie.push_back({"server nullo", "#2c3e50", " stroke-dasharray=\"6 4\"", &Riga::riferimento});
    auto pannello = [&](int indice, const char *titolo, bool logaritmico, double Figure::*campo) {
        const double x0 = margine + indice * (L + margine + 40), y0 = margine;
        double massimo = 0, minimo = 1e300;
        for (const Riga &g : righe)
            for (const Serie &z : serie) {
                const double v = (g.*(z.chi)).*campo;
                massimo = std::max(massimo, v);
                if (v > 0) minimo = std::min(minimo, v);
            }
        if (massimo <= 0) return;
        const double a = logaritmico ? std::log10(minimo / 2) : 0,
                     b = logaritmico ? std::log10(massimo * 2) : massimo * 1.1;
        auto X = [&](int c) { return x0 + (std::log10(c) - cMin) / (cMax - cMin) * L; };
        auto Y = [&](double v) { return y0 + H - ((logaritmico ? std::log10(v) : v) - a) / (b - a) * H; };
        s << "<text x=\"" << x0 << "\" y=\"" << y0 - 20 << "\" font-size=\"14\">" << titolo << "</text>\n";
        s << "<rect x=\"" << x0 << "\" y=\"" << y0 << "\" width=\"" << L << "\" height=\"" << H
          << "\" fill=\"none\" stroke=\"#888\"/>\n";
        // From the right, each label that leaves room for the one after it (5000 is next to 10000).
        double dopo = 1e300;
        for (auto g = righe.rbegin(); g != righe.rend(); ++g) {
            if (dopo - X(g->connessioni) < 36) continue;
            dopo = X(g->connessioni);
            s << "<text x=\"" << dopo << "\" y=\"" << y0 + H + 16 << "\" text-anchor=\"middle\">"
              << g->connessioni << "</text>\n";
        }
        s << "<text x=\"" << x0 + L / 2 << "\" y=\"" << y0 + H + 34
          << "\" text-anchor=\"middle\">connessioni</text>\n";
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
