// generatoreCarico: drives the booking server and the box office over their real protocols, beside
// the references they are held to, and prints what it measured with the ratios and the targets.
//
//   generatoreCarico [--secondi S] [--ripetizioni R] [--livelli C,...] [--livelli-pipe C,...]
//                    [--scenari NOME,...] [--server-prima PERCORSO] [--flussi N]
//                    [--flussi-grandi N] [--lavoratori-nginx N] [--conn-prenotazioni C,...]
//                    [--server PERCORSO] [--botteghino PERCORSO] [--botteghino-prima PERCORSO]
//                    [--nginx PERCORSO]
//                    [--json FILE] [--svg FILE] [--cartella DIR] [--solo C [--contro
//                    nullo|riga|senzaLog|prima]]
//
// The programs come from its own folder: `server`, `serverNullo` (the null server, and with
// --riga the one that writes a line per reply), `serverSenzaLog` (the server with its log
// compiled out), `botteghino`; nginx from /usr/sbin. With --server-prima the earlier server runs
// beside the server in the same scenarios, in turn; with --botteghino-prima an earlier box office
// runs each group of the box office's scenarios (settori and prenotazioni, folla, follaGrande) just
// before this one.
// Scenarios (--scenari picks some; all by default):
//   file          round trips, stdout a file, against the null server
//   fileRiga      round trips, stdout a file, against the null server that writes one line per
//                 reply into the same kind of file
//   senzaLog      round trips, stdout a file, against the same server with its log compiled out
//   pipe          round trips, stdout a pipe read by cat on a core of its own, against the null
//                 server that writes one line per reply into its own pipe
//   isolato       round trips up to 1000 connections, the servers alone on two cores (4+ cores)
//   ricambio      churn: connect, ask once, close, 64 threads over 127.0.0.1-127.0.0.8
//   arresto       SIGTERM at 10,000 connections, stdout a pipe nobody reads: time to the end
//   esaurimento   a fresh stadium sold out by 64 connections; exact?
//   settori       the box office's GET /api/settori against nginx serving the same JSON
//   prenotazioni  API bookings against direct TCP round trips at 64 and 1,000 connections, beside
//                 nginx as a proxy (upstream keep-alive pool) of nginx answering the same body
//   folla         10,000 event streams, 1,000 slowloris and 1,000 idle connections on the box office,
//                 bookings with and without them
//   follaGrande   100,000 event streams (--flussi-grandi) from several loopback source addresses
// The nginx of each comparison runs --lavoratori-nginx workers (by default one per core, at least
// two: as many as the box office's threads), each with a listening socket of its own.
// Every figure is the median of R runs, taken in turn with the order rotating.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bench/avvio.h"
#include "bench/giri.h"
#include "bench/obiettivi.h"
#include "bench/progresso.h"
#include "bench/rapporto.h"
#include "bench/risultati.h"
#include "bench/scenariBotteghino.h"
#include "comune/numeri.h"
#include "comune/protocollo.h"
#include "provaLib/pari.h"

namespace {

constexpr long CONNESSIONI_RICAMBIO = 16000;
const std::set<std::string> SCENARI = {"file",    "fileRiga",     "senzaLog", "pipe",
                                       "isolato", "ricambio",     "arresto",  "esaurimento",
                                       "settori", "prenotazioni", "folla",    "follaGrande"};

struct Opzioni {
    double secondi = 2;
    int ripetizioni = 3;
    std::vector<int> livelli = {1, 8, 64, 1000, 5000, 10000};
    std::vector<int> livelliTubo = {1, 8, 64, 1000, 10000};
    std::set<std::string> scenari = SCENARI;
    std::string server, botteghino;  // default: beside the generator
    std::string botteghinoPrima;     // an earlier box office, measured beside this one
    std::string serverPrima, fileJson, fileSvg, cartella = "/tmp", nginx = "/usr/sbin/nginx";
    int flussi = 10000, flussiGrandi = 100000;
    int lavoratoriNginx = 0;  // 0: as many as the box office's threads, one per core (at least 2)
    std::vector<int> livelliPrenotazioni = {64, 1000};
    int solo = 0;
    std::string contro;  // with --solo: "" (the server), nullo, riga, prima
};

std::vector<int> numeri(const char *p) {
    std::vector<int> v;
    while (*p != '\0') {
        v.push_back(std::max(1, convertiIntero(p)));
        while (*p != '\0' && *p != ',') p++;
        if (*p == ',') p++;
    }
    return v;
}

bool leggiOpzioni(int argc, char **argv, Opzioni *o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (a == "--secondi") {
            o->secondi = atof(v);
        } else if (a == "--ripetizioni") {
            o->ripetizioni = std::max(1, convertiIntero(v));
        } else if (a == "--livelli") {
            o->livelli = numeri(v);
        } else if (a == "--livelli-pipe") {
            o->livelliTubo = numeri(v);
        } else if (a == "--scenari") {
            o->scenari.clear();
            for (std::string s = v; !s.empty();) {
                const size_t virgola = s.find(',');
                const std::string nome = s.substr(0, virgola);
                if (!SCENARI.contains(nome)) return false;
                o->scenari.insert(nome);
                s = virgola == std::string::npos ? "" : s.substr(virgola + 1);
            }
        } else if (a == "--server") {
            o->server = v;
        } else if (a == "--botteghino") {
            o->botteghino = v;
        } else if (a == "--botteghino-prima") {
            o->botteghinoPrima = v;
        } else if (a == "--server-prima") {
            o->serverPrima = v;
        } else if (a == "--flussi") {
            o->flussi = std::max(1, convertiIntero(v));
        } else if (a == "--flussi-grandi") {
            o->flussiGrandi = std::max(0, convertiIntero(v));
        } else if (a == "--lavoratori-nginx") {
            o->lavoratoriNginx = std::max(1, convertiIntero(v));
        } else if (a == "--conn-prenotazioni") {
            o->livelliPrenotazioni = numeri(v);
        } else if (a == "--json") {
            o->fileJson = v;
        } else if (a == "--svg") {
            o->fileSvg = v;
        } else if (a == "--cartella") {
            o->cartella = v;
        } else if (a == "--nginx") {
            o->nginx = v;
        } else if (a == "--solo") {
            o->solo = convertiIntero(v);
        } else if (a == "--contro") {
            o->contro = v;
        } else {
            return false;
        }
    }
    return true;
}

struct Programmi {
    std::string server, prima, nullo, botteghino, senzaLog;
};

// What the server is held to in a scenario.
enum class Riferimento {
    nullo,     // the null server: no stadium, no log
    riga,      // the null server writing a line per reply with its own write(2)
    senzaLog,  // the same server with its log compiled out
};

// The servers one scenario compares: the server, the earlier one if given, the reference.
enum class Chi { dopo, prima, riferimento };

struct Confronto {
    const Programmi *p;
    Uscita uscita;
    Riferimento riferimento;
    std::string cartella, nome;

    Avviato avviaChi(Chi chi) const {
        const char *etichetta = chi == Chi::dopo ? "server" : chi == Chi::prima ? "prima" : "nullo";
        const std::string log = cartella + "/" + etichetta + "-" + nome + ".log";
        if (chi == Chi::riferimento && riferimento == Riferimento::senzaLog) {
            // No ready line without a log: it gets a port, held until it listens there.
            const PortaRiservata riservata;
            return avviaInAscolto({p->senzaLog, std::to_string(riservata.porta())}, log, riservata.porta());
        }
        if (chi == Chi::riferimento) {
            std::vector<std::string> argv = {p->nullo, "0"};
            if (riferimento == Riferimento::riga) argv.push_back("--riga");
            return avvia(argv, uscita, log);
        }
        return avvia({chi == Chi::dopo ? p->server : p->prima, "0"}, uscita, log);
    }
};

std::vector<Chi> chiMisura(const Programmi &p) {
    std::vector<Chi> v = {Chi::dopo, Chi::riferimento};
    if (!p.prima.empty()) v.insert(v.begin() + 1, Chi::prima);
    return v;
}

// Round trips at each level, every server in turn, R runs each with the order rotating.
std::vector<Riga> misuraLivelli(const Confronto &c, const Opzioni &o, const std::vector<int> &livelli) {
    const std::vector<Chi> chi = chiMisura(*c.p);
    std::vector<Avviato> avviati;
    for (Chi x : chi) avviati.push_back(c.avviaChi(x));
    std::vector<Riga> righe;
    for (int livello : livelli) {
        std::vector<std::vector<Figure>> figure(chi.size());
        // Few connections are at the mercy of where the scheduler puts two threads, so they get
        // more runs for their median.
        const int ripetizioni = livello <= 8 ? std::max(o.ripetizioni, 5) : o.ripetizioni;
        for (int r = 0; r < ripetizioni; r++) {
            for (size_t turno = 0; turno < chi.size(); turno++) {
                const size_t k = (turno + static_cast<size_t>(r)) % chi.size();
                progresso(std::to_string(livello) + " connessioni, " +
                          (chi[k] == Chi::dopo    ? "server"
                           : chi[k] == Chi::prima ? "prima"
                                                  : "nullo") +
                          ", giro " + std::to_string(r + 1) + "/" + std::to_string(ripetizioni));
                figure[k].push_back(andataRitorno({avviati[k].pid, avviati[k].porta}, livello, o.secondi));
            }
        }
        Riga riga;
        riga.connessioni = livello;
        for (size_t k = 0; k < chi.size(); k++) {
            Figure m = medianaFigure(figure[k]);
            (chi[k] == Chi::dopo ? riga.dopo : chi[k] == Chi::prima ? riga.prima : riga.riferimento) = m;
        }
        righe.push_back(riga);
    }
    for (Avviato &a : avviati) ferma(&a);
    return righe;
}

void misuraRicambio(const Programmi &p, const Opzioni &o, Risultati *r) {
    const std::vector<Chi> chi = chiMisura(p);
    const Confronto c = {&p, Uscita::file, Riferimento::nullo, o.cartella, "ricambio"};
    std::vector<std::vector<Figure>> figure(chi.size());
    for (int k = 0; k < o.ripetizioni; k++) {
        for (size_t turno = 0; turno < chi.size(); turno++) {
            const size_t i = (turno + static_cast<size_t>(k)) % chi.size();
            progresso("giro " + std::to_string(k + 1) + ", " + std::to_string(turno + 1));
            // A fresh process each time, after a pause, so that none inherits another's sockets
            // in TIME_WAIT on the same port.
            Avviato a = c.avviaChi(chi[i]);
            figure[i].push_back(ricambio({a.pid, a.porta}, 64, CONNESSIONI_RICAMBIO));
            ferma(&a);
            pausa(3);
        }
    }
    r->ricambioMisurato = true;
    for (size_t i = 0; i < chi.size(); i++)
        (chi[i] == Chi::dopo    ? r->ricambioDopo
         : chi[i] == Chi::prima ? r->ricambioPrima
                                : r->ricambioNullo) = medianaFigure(figure[i]);
}

void misuraEsaurimento(const Programmi &p, const Opzioni &o, Risultati *r) {
    const Confronto c = {&p, Uscita::file, Riferimento::nullo, o.cartella, "esaurimento"};
    for (int k = 0; k < o.ripetizioni; k++) {
        for (Chi chi : {Chi::dopo, Chi::prima}) {
            if (chi == Chi::prima && p.prima.empty()) continue;
            progresso("stadio nuovo, giro " + std::to_string(k + 1));
            Avviato a = c.avviaChi(chi);
            (chi == Chi::dopo ? r->esauritiDopo : r->esauritiPrima)
                .push_back(esaurimento({a.pid, a.porta}, 64));
            ferma(&a);
        }
    }
}

// What one group of the box office's scenarios measured, into what the run holds.
void unisci(RisultatiBotteghino *r, const RisultatiBotteghino &x, const OpzioniBotteghino &g) {
    r->lavoratoriNginx = x.lavoratoriNginx;
    r->disponibile = r->disponibile || x.disponibile;
    if (!x.perche.empty()) r->perche += (r->perche.empty() ? "" : "; ") + x.perche;
    if (g.settori) r->settori = x.settori;
    if (g.prenotazioni) r->prenotazioni = x.prenotazioni;
    if (g.folla) r->folla = x.folla;
    if (g.follaGrande) r->follaGrande = x.follaGrande;
}

// SIGTERM to a server with `connessioni` connections open (each past its first listing) and its
// standard output a pipe nobody reads: how long until the process has ended, R times in turn.
void misuraArresto(const Programmi &p, const Opzioni &o, int connessioni, Risultati *r) {
    const Confronto c = {&p, Uscita::tuboFermo, Riferimento::nullo, o.cartella, "arresto"};
    r->connessioniArresto = connessioni;
    for (int k = 0; k < o.ripetizioni; k++) {
        for (Chi chi : {Chi::dopo, Chi::prima}) {
            if (chi == Chi::prima && p.prima.empty()) continue;
            progresso("arresto, giro " + std::to_string(k + 1));
            Avviato a = c.avviaChi(chi);
            std::vector<int> aperte;
            for (int i = 0; i < connessioni; i++) {
                const int s = tentaConnessione(a.porta);
                if (s < 0) break;
                aperte.push_back(s);
                if (riceviN(s, DIM_ELENCO, 30).size() != DIM_ELENCO) break;
            }
            const auto inizio = std::chrono::steady_clock::now();
            kill(a.pid, SIGTERM);
            waitpid(a.pid, nullptr, 0);
            const std::chrono::duration<double, std::milli> durata =
                std::chrono::steady_clock::now() - inizio;
            a.pid = -1;
            ferma(&a);
            for (int s : aperte) close(s);
            // Fewer connections than asked is no figure of this level.
            (chi == Chi::dopo ? r->arrestoDopo : r->arrestoPrima)
                .push_back(static_cast<int>(aperte.size()) == connessioni ? durata.count() : -1);
            pausa(1);
        }
    }
}

// Room for the largest level and the largest crowd; the children inherit it. Where the hard limit
// may be raised (root), up to the system's own.
void alzaLimiti() {
    rlimit limite;
    getrlimit(RLIMIT_NOFILE, &limite);
    long massimo = 0;
    if (FILE *f = fopen("/proc/sys/fs/nr_open", "r")) {
        if (fscanf(f, "%ld", &massimo) != 1) massimo = 0;
        fclose(f);
    }
    const rlim_t voluto = static_cast<rlim_t>(std::min(massimo, 1L << 20));
    if (voluto > limite.rlim_max) {
        const rlimit alzato = {voluto, voluto};
        if (setrlimit(RLIMIT_NOFILE, &alzato) == 0) return;
    }
    limite.rlim_cur = limite.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limite);
}

int soloUnLivello(const Programmi &p, const Opzioni &o) {
    const Confronto c = {&p, Uscita::file,
                         o.contro == "riga"       ? Riferimento::riga
                         : o.contro == "senzaLog" ? Riferimento::senzaLog
                                                  : Riferimento::nullo,
                         o.cartella, "solo"};
    Avviato a = c.avviaChi(o.contro == "prima" ? Chi::prima
                           : o.contro.empty()  ? Chi::dopo
                                               : Chi::riferimento);
    const Figure f = andataRitorno({a.pid, a.porta}, o.solo, o.secondi);
    printf(
        "andata e ritorno, %d connessioni: %.0f/s, p50/p99/p99.9 %.0f/%.0f/%.0f us, max %.0f ms, cpu %.2f "
        "us, "
        "errori %ld\n",
        o.solo, f.alSecondo, f.p50, f.p99, f.p999, f.massimoMs, f.cpuPerGiro, f.errori);
    ferma(&a);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    Opzioni o;
    if (!leggiOpzioni(argc, argv, &o) || (o.contro == "prima" && o.serverPrima.empty())) {
        fprintf(
            stderr,
            "uso: generatoreCarico [--secondi S] [--ripetizioni R] [--livelli C,...] [--livelli-pipe C,...] "
            "[--scenari "
            "file,fileRiga,senzaLog,pipe,isolato,ricambio,arresto,esaurimento,settori,prenotazioni,"
            "folla,follaGrande] "
            "[--server-prima PERCORSO] [--server PERCORSO] [--botteghino PERCORSO] [--botteghino-prima "
            "PERCORSO] "
            "[--flussi N] "
            "[--flussi-grandi N] [--lavoratori-nginx N] [--conn-prenotazioni C,...] [--json "
            "FILE] "
            "[--svg FILE] [--cartella DIR] "
            "[--nginx PERCORSO] [--solo C [--contro nullo|riga|senzaLog|prima]]\n");
        return 2;
    }
    alzaLimiti();
    rlimit limite;
    getrlimit(RLIMIT_NOFILE, &limite);
    auto entro = [&](std::vector<int> *livelli) {
        std::erase_if(*livelli, [&](int c) { return static_cast<rlim_t>(c) + 100 > limite.rlim_cur; });
    };
    entro(&o.livelli);
    entro(&o.livelliTubo);

    std::string qui = argv[0];
    qui = qui.substr(0, qui.rfind('/') + 1);
    const Programmi p = {o.server.empty() ? qui + "server" : o.server, o.serverPrima, qui + "serverNullo",
                         o.botteghino.empty() ? qui + "botteghino" : o.botteghino, qui + "serverSenzaLog"};
    disponi(false, false);
    if (o.solo > 0) return soloUnLivello(p, o);

    Risultati r;
    r.conPrima = !p.prima.empty();
    if (o.scenari.contains("file")) {
        inizioScenario("andata e ritorno, uscita su file");
        r.file = misuraLivelli({&p, Uscita::file, Riferimento::nullo, o.cartella, "file"}, o, o.livelli);
    }
    if (o.scenari.contains("fileRiga")) {
        inizioScenario("andata e ritorno, uscita su file, contro il nullo a riga");
        r.fileRiga =
            misuraLivelli({&p, Uscita::file, Riferimento::riga, o.cartella, "fileRiga"}, o, o.livelli);
    }
    if (o.scenari.contains("senzaLog")) {
        inizioScenario("andata e ritorno, uscita su file, contro il server senza registro");
        r.senzaLog =
            misuraLivelli({&p, Uscita::file, Riferimento::senzaLog, o.cartella, "senzaLog"}, o, o.livelli);
    }
    if (o.scenari.contains("pipe")) {
        inizioScenario("andata e ritorno, uscita su pipe");
        disponi(false, true);
        r.tubo = misuraLivelli({&p, Uscita::tubo, Riferimento::riga, o.cartella, "pipe"}, o, o.livelliTubo);
        disponi(false, false);
    }
    if (o.scenari.contains("isolato") && coreDisponibili() >= 4) {
        inizioScenario("andata e ritorno, server isolati su 2 core");
        std::vector<int> piccoli;
        for (int c : o.livelli)
            if (c <= 1000) piccoli.push_back(c);
        disponi(true, false);
        r.isolato = misuraLivelli({&p, Uscita::file, Riferimento::nullo, o.cartella, "isolato"}, o, piccoli);
        disponi(false, false);
    }
    if (o.scenari.contains("ricambio")) {
        inizioScenario("ricambio");
        misuraRicambio(p, o, &r);
    }
    if (o.scenari.contains("arresto") && limite.rlim_cur >= 10100) {
        inizioScenario("arresto a 10000 connessioni, lettore fermo");
        misuraArresto(p, o, 10000, &r);
    }
    if (o.scenari.contains("esaurimento")) {
        inizioScenario("esaurimento");
        misuraEsaurimento(p, o, &r);
    }
    OpzioniBotteghino ob;
    ob.secondi = o.secondi;
    ob.ripetizioni = o.ripetizioni;
    ob.flussi = o.flussi;
    ob.flussiGrandi = o.flussiGrandi;
    ob.lavoratoriNginx = o.lavoratoriNginx > 0 ? o.lavoratoriNginx : std::max(2, coreDisponibili());
    ob.follaGrande = o.scenari.contains("follaGrande");
    ob.livelli = o.livelliPrenotazioni;
    ob.settori = o.scenari.contains("settori");
    ob.prenotazioni = o.scenari.contains("prenotazioni");
    ob.folla = o.scenari.contains("folla");
    if (ob.settori || ob.prenotazioni || ob.folla || ob.follaGrande) {
        r.botteghinoMisurato = true;
        r.conBotteghinoPrima = !o.botteghinoPrima.empty();
        // With an earlier box office, each group of scenarios runs on it and then on this one.
        OpzioniBotteghino gruppi[3] = {ob, ob, ob};
        gruppi[0].folla = gruppi[0].follaGrande = false;
        gruppi[1].settori = gruppi[1].prenotazioni = gruppi[1].follaGrande = false;
        gruppi[2].settori = gruppi[2].prenotazioni = gruppi[2].folla = false;
        for (const OpzioniBotteghino &g : gruppi) {
            if (!g.settori && !g.prenotazioni && !g.folla && !g.follaGrande) continue;
            for (bool prima : {true, false}) {
                if (prima && !r.conBotteghinoPrima) continue;
                // The earlier one's logs in a folder of their own.
                const std::string cartella = prima ? o.cartella + "/botteghino-prima" : o.cartella;
                if (prima) mkdir(cartella.c_str(), 0755);
                RisultatiBotteghino x = misuraBotteghino(
                    {p.server, prima ? o.botteghinoPrima : p.botteghino, o.nginx, cartella}, g);
                unisci(&(prima ? r.botteghinoPrima : r.botteghino), x, g);
            }
        }
    }
    fineProgresso();

    printf("server (dopo): %s\n", p.server.c_str());
    if (r.conPrima) printf("server prima:  %s\n", p.prima.c_str());
    if (r.botteghinoMisurato) printf("botteghino:    %s; nginx: %s\n", p.botteghino.c_str(), o.nginx.c_str());
    if (r.conBotteghinoPrima) printf("botteghino prima: %s\n", o.botteghinoPrima.c_str());
    printf("%d core, %.1f s a giro, %d giri per mediana (almeno 5 a 1 e 8 connessioni)\n", coreDisponibili(),
           o.secondi, o.ripetizioni);
    stampaTabelle(r);
    stampaObiettivi(r);
    if (o.scenari.contains("isolato") && coreDisponibili() < 4)
        printf("(isolato: meno di 4 core su questa macchina, non misurato)\n");
    if (!o.fileJson.empty()) scriviJson(o.fileJson, r, o.secondi, o.ripetizioni);
    if (!o.fileSvg.empty()) scriviSvg(o.fileSvg, r);
    return r.esauritiDopo.empty() || esatto(r.esauritiDopo) ? 0 : 1;
}
