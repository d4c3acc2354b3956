/*
 * Helps tests leave the process as they found it. The guard classes change a resource limit or a
 * signal action and put the old one back when destroyed, but only if the change had succeeded.
 * fotografaProcesso records the process's state as text, and differenze turns two such records
 * into one line per change, or an empty string when they agree. A guard still alive at the second
 * record shows up as a difference, so it must end first.
 */
#include "provaLib/custode.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

// Drives both the names in messages and the limits recorded by fotografaProcesso: a resource not
// listed here is not watched and is named "?".
const std::pair<int, const char *> RISORSE[] = {
    {RLIMIT_NOFILE, "RLIMIT_NOFILE"}, {RLIMIT_FSIZE, "RLIMIT_FSIZE"}, {RLIMIT_AS, "RLIMIT_AS"},
    {RLIMIT_DATA, "RLIMIT_DATA"},     {RLIMIT_STACK, "RLIMIT_STACK"}, {RLIMIT_CORE, "RLIMIT_CORE"},
    {RLIMIT_NPROC, "RLIMIT_NPROC"},   {RLIMIT_CPU, "RLIMIT_CPU"},
};

const char *nomeRisorsa(int r) {
    for (const auto &[risorsa, nome] : RISORSE)
        if (risorsa == r) return nome;
    return "?";
}

std::string valore(rlim_t v) {
    return v == RLIM_INFINITY ? "unlimited" : std::to_string(v);
}

// Soft limit first, then hard, as in "1024/unlimited".
std::string comeTesto(const rlimit &l) {
    return valore(l.rlim_cur) + "/" + valore(l.rlim_max);
}

// Children of this process: "pid (state)" for each, from /proc.
std::string figliDi(pid_t genitore) {
    // WNOWAIT leaves an ended child waitable, so looking does not take away a status that other
    // code is to collect; WNOHANG keeps the call from blocking.
    siginfo_t info{};
    // ECHILD: none at all, the common case, without reading /proc.
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return "";
    std::string figli;
    DIR *d = opendir("/proc");
    // Not "", which would read as having no children.
    if (d == nullptr) return "?";
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string riga;
        // A process can end between the directory read and this one; it is then skipped.
        if (!std::getline(f, riga)) continue;
        // The command name may itself contain spaces or parentheses, so only the last ')' ends it.
        // From "42 (a) b) S 7" the state is S and the parent 7.
        const size_t chiusa = riga.rfind(')');
        if (chiusa == std::string::npos) continue;
        char stato = '?';
        int ppid = 0;
        if (sscanf(riga.c_str() + chiusa + 1, " %c %d", &stato, &ppid) != 2 || ppid != genitore) continue;
        // Keeps the name with its parentheses: the line "42 (sh) Z 7" becomes "42 (sh) Z".
        figli += (figli.empty() ? "" : ", ") + std::string(e->d_name) + " " +
                 riga.substr(0, chiusa + 1).substr(riga.find('(')) + " " + stato;
    }
    closedir(d);
    return figli;
}

}  // namespace

LimiteTemporaneo::LimiteTemporaneo(int r, rlimit limite, Dove dove) : risorsa(r) {
    // Read before the change: the destructor restores this value, and the failure message quotes
    // it.
    getrlimit(risorsa, &prima);
    if (setrlimit(risorsa, &limite) != 0) {
        segnalaGuasto(dove, conErrore(std::string("setrlimit ") + nomeRisorsa(risorsa) + " " +
                                          comeTesto(limite) + " (era " + comeTesto(prima) + ")",
                                      errno));
        return;
    }
    cambiato = true;
}

LimiteTemporaneo::~LimiteTemporaneo() {
    if (cambiato) setrlimit(risorsa, &prima);
}

rlimit DescrittoriAlmeno::scelto(rlim_t voluti) {
    rlimit l;
    getrlimit(RLIMIT_NOFILE, &l);
    // Only the soft limit moves, never downwards and never above the hard one. With 1024/4096,
    // asking for 8000 gives 4096, and asking for 512 leaves 1024.
    if (l.rlim_cur < voluti) l.rlim_cur = l.rlim_max < voluti ? l.rlim_max : voluti;
    return l;
}

DescrittoriAlmeno::DescrittoriAlmeno(rlim_t voluti, Dove dove)
    : limite(RLIMIT_NOFILE, scelto(voluti), dove) {}

// Read afresh, since the hard limit may have allowed less than was asked for.
rlim_t DescrittoriAlmeno::attuale() const {
    rlimit l;
    getrlimit(RLIMIT_NOFILE, &l);
    return l.rlim_cur;
}

AzioneTemporanea::AzioneTemporanea(int s, const struct sigaction &azione, Dove dove) : segnale(s) {
    if (sigaction(segnale, &azione, &prima) != 0) {
        segnalaGuasto(dove, conErrore(std::string("sigaction ") + strsignal(segnale), errno));
        return;
    }
    // Reached only when the new action is in place, so the destructor never restores an action
    // that was not replaced.
    cambiata = true;
}

AzioneTemporanea::~AzioneTemporanea() {
    if (cambiata) sigaction(segnale, &prima, nullptr);
}

StatoDelProcesso fotografaProcesso() {
    StatoDelProcesso s;
    if (DIR *d = opendir("/proc/self/fd")) {
        const int proprio = dirfd(d);
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = atoi(e->d_name);
            // The descriptor that reads the directory is listed too, but is gone after closedir;
            // recorded, it would look like a change.
            if (fd == proprio) continue;
            char destinazione[PATH_MAX];
            // readlink writes no terminator, so the string is built from the returned length.
            const ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), destinazione,
                                       sizeof destinazione - 1);
            s.descrittori[fd] = n > 0 ? std::string(destinazione, static_cast<size_t>(n)) : "?";
        }
        closedir(d);
    }
    for (const auto &[risorsa, nome] : RISORSE) {
        rlimit l;
        if (getrlimit(risorsa, &l) == 0) s.limiti[risorsa] = comeTesto(l);
    }
    for (int segnale = 1; segnale < NSIG; segnale++) {
        struct sigaction a {};
        // With no new action this only reads the current one. Signal numbers that the C library
        // refuses are left out.
        if (sigaction(segnale, nullptr, &a) != 0) continue;
        // Default actions are not stored, so a missing entry means the default, and differenze
        // relies on that. SA_SIGINFO is tested first because it tells which of the two handler
        // fields is in use.
        if (!(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_DFL) continue;
        char testo[64];
        if (!(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_IGN)
            snprintf(testo, sizeof testo, "ignorato");
        else
            snprintf(testo, sizeof testo, "gestore %p, flag %#x",
                     (a.sa_flags & SA_SIGINFO) ? reinterpret_cast<void *>(a.sa_sigaction)
                                               : reinterpret_cast<void *>(a.sa_handler),
                     static_cast<unsigned>(a.sa_flags));
        s.azioni[segnale] = testo;
    }
    sigset_t maschera;
    // This is the calling thread's mask, so both records should be taken on the same thread.
    pthread_sigmask(SIG_SETMASK, nullptr, &maschera);
    for (int segnale = 1; segnale < NSIG; segnale++)
        if (sigismember(&maschera, segnale) == 1) s.mascheraSegnali += std::to_string(segnale) + " ";
    char cartella[PATH_MAX];
    if (getcwd(cartella, sizeof cartella) != nullptr) s.cartella = cartella;
    for (char **e = environ; *e != nullptr; e++) {
        const char *uguale = strchr(*e, '=');
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
        if (uguale != nullptr) s.ambiente[std::string(*e, static_cast<size_t>(uguale - *e))] = uguale + 1;
    }
    s.figli = figliDi(getpid());
    return s;
}

std::string differenze(const StatoDelProcesso &prima, const StatoDelProcesso &dopo) {
    std::string d;
    // A leak in a loop leaves thousands: the first few say what they are, one line counts the rest.
    size_t righeDescrittori = 0;
    const auto descrittore = [&](const std::string &riga) {
        if (righeDescrittori++ < RIGHE_DESCRITTORI) d += riga;
    };
    for (const auto &[fd, cosa] : dopo.descrittori) {
        // A number present in both records can still have been closed and reused, so the targets
        // are compared too. One reopened on the same target goes unnoticed.
        auto p = prima.descrittori.find(fd);
        if (p == prima.descrittori.end())
            descrittore("descrittore " + std::to_string(fd) + " lasciato aperto: " + cosa + "\n");
        else if (p->second != cosa)
            descrittore("descrittore " + std::to_string(fd) + " era " + p->second + ", ora " + cosa + "\n");
    }
    for (const auto &[fd, cosa] : prima.descrittori)
        if (dopo.descrittori.count(fd) == 0)
            descrittore("descrittore " + std::to_string(fd) + " (" + cosa + ") chiuso dalla prova\n");
    if (righeDescrittori > RIGHE_DESCRITTORI)
        d += "e altri " + std::to_string(righeDescrittori - RIGHE_DESCRITTORI) +
             " descrittori cambiati come questi\n";
    for (const auto &[risorsa, limite] : dopo.limiti) {
        auto p = prima.limiti.find(risorsa);
        // A limit that could be read only once has nothing to be compared with and is passed over.
        if (p != prima.limiti.end() && p->second != limite)
            d += std::string(nomeRisorsa(risorsa)) + " era " + p->second + ", ora " + limite + "\n";
    }
    // Only the keys of this union matter: insert keeps the earlier value for a signal found in
    // both, so the texts are looked up again below. A signal ignored before and absent after reads
    // "era ignorato, ora predefinito".
    std::map<int, std::string> tutte = prima.azioni;
    tutte.insert(dopo.azioni.begin(), dopo.azioni.end());
    for (const auto &[segnale, _] : tutte) {
        auto p = prima.azioni.find(segnale), q = dopo.azioni.find(segnale);
        const std::string a = p == prima.azioni.end() ? "predefinito" : p->second;
        const std::string b = q == dopo.azioni.end() ? "predefinito" : q->second;
        if (a != b) d += std::string("azione di ") + strsignal(segnale) + " era " + a + ", ora " + b + "\n";
    }
    if (prima.mascheraSegnali != dopo.mascheraSegnali)
        d += "segnali bloccati: erano [" + prima.mascheraSegnali + "], ora [" + dopo.mascheraSegnali + "]\n";
    if (prima.cartella != dopo.cartella)
        d += "cartella di lavoro era " + prima.cartella + ", ora " + dopo.cartella + "\n";
    std::map<std::string, std::string> nomi = prima.ambiente;
    nomi.insert(dopo.ambiente.begin(), dopo.ambiente.end());
    for (const auto &[nome, _] : nomi) {
        auto p = prima.ambiente.find(nome), q = dopo.ambiente.find(nome);
        // Each name comes from at least one of the two maps, so when it is missing from the first,
        // `q` is valid.
        if (p == prima.ambiente.end())
            d += "variabile " + nome + " aggiunta: " + q->second + "\n";
        else if (q == dopo.ambiente.end())
            d += "variabile " + nome + " tolta (era " + p->second + ")\n";
        else if (p->second != q->second)
            d += "variabile " + nome + " era " + p->second + ", ora " + q->second + "\n";
    }
    // The text includes each child's state, so a child that went from S to Z counts as a change
    // even with the same pid.
    if (prima.figli != dopo.figli)
        d += "processi figli: erano [" + prima.figli + "], ora [" + dopo.figli + "]\n";
    return d;
}
