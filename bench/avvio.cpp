/*
 * Starts the measured programs as child processes tied to sets of cores, waits until they are
 * ready and stops them again. disponi fills the shared core masks, which are empty until then, so
 * it has to run before the first start. avvia and avviaInAscolto both fork through lancia and
 * return an Avviato, which the caller later hands to ferma. A program that does not get ready ends
 * the whole bench through abbandona, so callers get no error value to check.
 */
#include "bench/avvio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "comune/numeri.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"

Disposizione disposizione;

namespace {

// The mask is read once, on the first call, and kept. disponi calls this before it narrows the
// generator's own affinity, so later layouts and coreDisponibili still count from the full set of
// cores.
cpu_set_t tuttiICore() {
    static cpu_set_t tutti = [] {
        cpu_set_t t;
        sched_getaffinity(0, sizeof t, &t);
        return t;
    }();
    return tutti;
}

std::vector<int> elencoCore() {
    const cpu_set_t tutti = tuttiICore();
    std::vector<int> core;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &tutti)) core.push_back(c);
    return core;
}

[[noreturn]] void abbandona(const std::string &programma, const char *perche, const std::string &log) {
    fprintf(stderr, "generatoreCarico: %s %s (uscita in %s)\n", programma.c_str(), perche, log.c_str());
    exit(1);
}

// In the child, before exec: dies with the generator, runs on `core`, the given standard streams.
void preparaFiglio(pid_t genitore, const cpu_set_t &core, int ingresso, int uscita, int errori) {
    // This setting and the affinity mask below both survive execv, so they hold for the measured
    // program itself.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != genitore) _exit(1);  // the generator died before the line above
    sched_setaffinity(0, sizeof core, &core);
    dup2(ingresso, 0);
    dup2(uscita, 1);
    dup2(errori, 2);
    // Everything above the three standard streams is closed, so a server does not keep the
    // generator's sockets or another program's pipe ends open.
    close_range(3, ~0U, 0);
}

pid_t lancia(const std::vector<std::string> &argv, const cpu_set_t &core, int ingresso, int uscita,
             int errori) {
    std::vector<char *> v;
    for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    const pid_t genitore = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        preparaFiglio(genitore, core, ingresso, uscita, errori);
        execv(v[0], v.data());
        // _exit leaves the stdio buffers copied by fork unflushed. The parent already has a valid
        // pid, so a failed execv shows only as a program that never gets ready.
        _exit(127);
    }
    return pid;
}

int portaDelBotteghino(const std::string &testo) {
    const std::string url = "http://127.0.0.1:";
    const size_t p = testo.find(url);
    if (p == std::string::npos || testo.find('\n', p) == std::string::npos) return 0;
    return convertiIntero(testo.c_str() + p + url.size());
}

int portaLetta(const std::string &testo) {
    const int p = portaPronta(testo);
    return p != 0 ? p : portaDelBotteghino(testo);
}

// Reaps the child when it has ended, so after true the pid must not be signalled or waited for
// again.
bool finito(pid_t pid, int millisecondi) {
    for (int i = 0; i <= millisecondi; i += 10) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int coreDisponibili() {
    return static_cast<int>(elencoCore().size());
}

// With cores 0 to 7 and both flags, the reader gets 7, the servers 0 and 1, the generator 2 to 6.
// With fewer than 3 cores for the reader, or 4 for isolation, that request is skipped and the
// cores stay shared.
void disponi(bool isolato, bool conLettore) {
    const std::vector<int> core = elencoCore();
    const cpu_set_t tutti = tuttiICore();
    disposizione.server = tutti;
    disposizione.generatore = tutti;
    disposizione.lettore = tutti;
    if (conLettore && core.size() >= 3) {
        CPU_ZERO(&disposizione.lettore);
        CPU_SET(core.back(), &disposizione.lettore);
        CPU_CLR(core.back(), &disposizione.server);
        CPU_CLR(core.back(), &disposizione.generatore);
    }
    if (isolato && core.size() >= 4) {
        CPU_ZERO(&disposizione.server);
        CPU_SET(core[0], &disposizione.server);
        CPU_SET(core[1], &disposizione.server);
        CPU_CLR(core[0], &disposizione.generatore);
        CPU_CLR(core[1], &disposizione.generatore);
    }
    // Applies to the calling thread; threads it creates afterwards inherit the mask.
    sched_setaffinity(0, sizeof disposizione.generatore, &disposizione.generatore);
}

Avviato avvia(const std::vector<std::string> &argv, Uscita uscita, const std::string &log) {
    Avviato a;
    a.log = log;
    const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int nulla = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (file < 0 || nulla < 0) abbandona(argv[0], strerror(errno), log);
    if (uscita == Uscita::file) {
        a.pid = lancia(argv, disposizione.server, nulla, file, file);
        for (int i = 0; i < 3000 && a.porta == 0; i++) {
            a.porta = portaLetta(leggiFile(log));
            if (a.porta == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else {
        int tubo[2];
        if (pipe2(tubo, O_CLOEXEC) != 0) abbandona(argv[0], strerror(errno), log);
        a.pid = lancia(argv, disposizione.server, nulla, tubo[1], file);
        // With the parent's copy of the write end closed, read returns 0 if the program dies
        // early, and the loop stops before its 30 s are up.
        close(tubo[1]);
        // The lines up to the ready one are read here, the rest by `cat`.
        std::string testo;
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (a.porta == 0 && std::chrono::steady_clock::now() < limite) {
            pollfd p = {tubo[0], POLLIN, 0};
            // The 100 ms timeout brings a silent program back to the deadline check.
            if (poll(&p, 1, 100) <= 0) continue;
            char b[4096];
            const ssize_t n = read(tubo[0], b, sizeof b);
            if (n <= 0) break;
            testo.append(b, static_cast<size_t>(n));
            // Searches all the text so far, since one read may end in the middle of the ready
            // line.
            a.porta = portaLetta(testo);
        }
        if (a.porta != 0 && uscita == Uscita::tubo)
            a.lettore = lancia({"/bin/cat"}, disposizione.lettore, tubo[0], nulla, file);
        // The read end stays open though nobody reads it: once closed, the program's writes would
        // fail instead of blocking on a full pipe.
        if (uscita == Uscita::tuboFermo) {
            a.tuboFermo = tubo[0];
        } else {
            close(tubo[0]);
        }
    }
    close(file);
    close(nulla);
    if (a.pid < 0 || a.porta == 0) {
        if (a.pid > 0) kill(a.pid, SIGKILL);
        abbandona(argv[0], "non si e' avviato", log);
    }
    return a;
}

// The server goes first: its end closes the pipe, and `cat` then finishes by itself. Fields at -1
// are skipped, so a caller that has already reaped the server sets pid to -1 and still calls this
// for the rest.
void ferma(Avviato *a) {
    if (a->pid > 0) {
        kill(a->pid, SIGTERM);
        if (!finito(a->pid, 10000)) {
            kill(a->pid, SIGKILL);
            waitpid(a->pid, nullptr, 0);
        }
    }
    if (a->lettore > 0 && !finito(a->lettore, 5000)) {
        kill(a->lettore, SIGKILL);
        waitpid(a->lettore, nullptr, 0);
    }
    if (a->tuboFermo >= 0) close(a->tuboFermo);
    a->pid = a->lettore = a->tuboFermo = -1;
}

void pausa(double secondi) {
    std::this_thread::sleep_for(std::chrono::duration<double>(secondi));
}

Avviato avviaInAscolto(const std::vector<std::string> &argv, const std::string &log, int porta) {
    Avviato a;
    a.log = log;
    const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int nulla = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (file < 0 || nulla < 0) abbandona(argv[0], strerror(errno), log);
    a.pid = lancia(argv, disposizione.server, nulla, file, file);
    close(file);
    close(nulla);
    for (int i = 0; i < 3000 && a.porta == 0; i++) {
        const int s = tentaConnessione(porta);  // refused until it listens
        if (s >= 0) {
            close(s);
            a.porta = porta;
        } else if (waitpid(a.pid, nullptr, WNOHANG) == a.pid) {
            // waitpid has just reaped this pid, which the system may reuse; -1 keeps the kill
            // below from reaching another process.
            a.pid = -1;
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (a.porta == 0) {
        if (a.pid > 0) kill(a.pid, SIGKILL);
        abbandona(argv[0], "non si e' messo in ascolto", log);
    }
    return a;
}
