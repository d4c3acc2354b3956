#include "provaLib/avvio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// What the child does with one standard stream: nothing, close it, or take `fd` (>= 3, so that
// setting one stream never overwrites the source of another).
struct Piano {
    enum class Azione { lascia, chiudi, copia, comeUscita } azione = Azione::lascia;
    int fd = -1;
};

// The step at which the child failed, sent with errno on the report pipe.
enum Passo : int { passoDup2 = 1, passoChdir, passoExec };

const char *nomeDelPasso(int passo) {
    switch (passo) {
        case passoDup2:
            return "dup2";
        case passoChdir:
            return "chdir";
        default:
            return "exec";
    }
}

// Opened descriptors of the test process, closed on every way out unless handed over.
struct Descrittori {
    std::vector<int> aperti;
    int tieni(int fd) {
        if (fd >= 0) aperti.push_back(fd);
        return fd;
    }
    void lascia(int fd) { std::erase(aperti, fd); }
    ~Descrittori() {
        for (int fd : aperti) close(fd);
    }
};

// A descriptor of our own for the child's side of `f`, or -1 with errno (a message in *errore).
bool pianifica(const Flusso &f, bool lettura, int numero, Piano *piano, int *nostro, Descrittori *d,
               std::string *errore) {
    switch (f.tipo) {
        case Flusso::Tipo::ereditato:
            return true;
        case Flusso::Tipo::chiuso:
            piano->azione = Piano::Azione::chiudi;
            return true;
        case Flusso::Tipo::comeUscita:
            if (numero != STDERR_FILENO) {
                *errore = "Flusso::comeUscita vale solo per lo standard error";
                return false;
            }
            piano->azione = Piano::Azione::comeUscita;
            return true;
        case Flusso::Tipo::nulla:
        case Flusso::Tipo::file: {
            const std::string percorso = f.tipo == Flusso::Tipo::nulla ? "/dev/null" : f.percorso;
            const int modo = lettura ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
            const int fd = d->tieni(open(percorso.c_str(), modo | O_CLOEXEC, 0600));
            if (fd < 0) {
                *errore = conErrore("open " + percorso, errno);
                return false;
            }
            piano->fd = fd;
            break;
        }
        case Flusso::Tipo::descrittore:
            piano->fd = f.fd;
            break;
        case Flusso::Tipo::tubo: {
            int t[2];
            if (pipe2(t, O_CLOEXEC) != 0) {
                *errore = conErrore("pipe2", errno);
                return false;
            }
            d->tieni(t[0]);
            d->tieni(t[1]);
            piano->fd = lettura ? t[0] : t[1];
            *nostro = lettura ? t[1] : t[0];
            break;
        }
    }
    // At 3 or above, whatever it was.
    const int alto = d->tieni(fcntl(piano->fd, F_DUPFD_CLOEXEC, 3));
    if (alto < 0) {
        *errore = conErrore("fcntl F_DUPFD_CLOEXEC", errno);
        return false;
    }
    piano->fd = alto;
    piano->azione = Piano::Azione::copia;
    return true;
}

std::vector<char *> puntatori(std::vector<std::string> &testi) {
    std::vector<char *> v;
    for (std::string &t : testi) v.push_back(t.data());
    v.push_back(nullptr);
    return v;
}

// In the child: reports the failed step and errno on `rapporto`, then ends.
[[noreturn]] void fallisci(int rapporto, int passo) {
    const int dati[2] = {passo, errno};
    ssize_t scritti = write(rapporto, dati, sizeof dati);
    (void)scritti;
    _exit(127);
}

std::string comando(const Avvio &a) {
    if (a.corpo) return "una funzione della prova in un processo figlio";
    std::string c;
    for (const std::string &s : a.argv) c += (c.empty() ? "" : " ") + s;
    return c;
}

}  // namespace

void Figlio::chiudi() {
    for (int *fd : {&ingresso, &uscita, &errori}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

Figlio avviaProgramma(const Avvio &a, Dove dove) {
    Figlio figlio;
    Descrittori d;
    std::string errore;
    Piano piani[3];
    int *nostri[3] = {&figlio.ingresso, &figlio.uscita, &figlio.errori};
    const Flusso *flussi[3] = {&a.ingresso, &a.uscita, &a.errori};
    for (int i = 0; i < 3; i++) {
        if (!pianifica(*flussi[i], i == STDIN_FILENO, i, &piani[i], nostri[i], &d, &errore)) {
            segnalaGuasto(dove, "avvio di " + comando(a) + ": " + errore);
            return Figlio{};
        }
    }
    if (!a.corpo && a.argv.empty()) {
        segnalaGuasto(dove, "avvio senza programma: argv vuoto e nessun corpo");
        return Figlio{};
    }
    int rapporto[2];
    if (pipe2(rapporto, O_CLOEXEC) != 0) {
        segnalaGuasto(dove, conErrore("avvio di " + comando(a) + ": pipe2", errno));
        return Figlio{};
    }
    d.tieni(rapporto[0]);
    d.tieni(rapporto[1]);
    // Everything the child needs is built here: after fork only async-signal-safe calls.
    std::vector<std::string> argv = a.argv, ambiente = a.ambiente;
    std::vector<char *> pArgv = puntatori(argv);

    const pid_t pid = fork();
    if (pid < 0) {
        segnalaGuasto(dove, conErrore("avvio di " + comando(a) + ": fork", errno));
        return Figlio{};
    }
    if (pid == 0) {
        for (int i = 0; i < 3; i++) {
            if (piani[i].azione == Piano::Azione::copia && dup2(piani[i].fd, i) < 0)
                fallisci(rapporto[1], passoDup2);
            if (piani[i].azione == Piano::Azione::comeUscita && dup2(STDOUT_FILENO, i) < 0)
                fallisci(rapporto[1], passoDup2);
            if (piani[i].azione == Piano::Azione::chiudi) close(i);
        }
        for (const Piano &p : piani)
            if (p.fd >= 0) close(p.fd);
        close(rapporto[0]);
        if (!a.cartella.empty() && chdir(a.cartella.c_str()) != 0) fallisci(rapporto[1], passoChdir);
        // Into the child's own environment (glibc's fork leaves malloc usable), so that the hook
        // may change it too.
        for (std::string &voce : ambiente) putenv(voce.data());
        if (a.corpo) {
            close(rapporto[1]);
            if (a.prepara) a.prepara();
            exit(a.corpo());
        }
        sigset_t nessuno;
        sigemptyset(&nessuno);
        sigprocmask(SIG_SETMASK, &nessuno, nullptr);
        struct sigaction predefinita {};
        predefinita.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; s++) {
            if (s != SIGKILL && s != SIGSTOP) sigaction(s, &predefinita, nullptr);
        }
        // Only the three standard streams pass to the program, whatever the test holds open: the
        // rest are closed at exec (the report pipe among them, which tells the exec succeeded).
        if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            close_range(3, static_cast<unsigned>(rapporto[1]) - 1, 0);
            close_range(static_cast<unsigned>(rapporto[1]) + 1, ~0U, 0);
        }
        if (a.prepara) a.prepara();
        execv(pArgv[0], pArgv.data());
        fallisci(rapporto[1], passoExec);
    }
    close(rapporto[1]);
    d.lascia(rapporto[1]);
    int dati[2];
    ssize_t letti;
    do {
        letti = read(rapporto[0], dati, sizeof dati);
    } while (letti < 0 && errno == EINTR);
    if (letti == sizeof dati) {
        waitpid(pid, nullptr, 0);
        segnalaGuasto(dove, conErrore("avvio di " + comando(a) + ": " + nomeDelPasso(dati[0]) +
                                          (dati[0] == passoChdir ? " " + a.cartella : ""),
                                      dati[1]));
        return Figlio{};
    }
    // The pipes' test ends stay open for the caller; everything else here is closed.
    for (int *fd : nostri) d.lascia(*fd);
    figlio.pid = pid;
    return figlio;
}

int statoDiUscita(int grezzo) {
    if (WIFEXITED(grezzo)) return WEXITSTATUS(grezzo);
    if (WIFSIGNALED(grezzo)) return 128 + WTERMSIG(grezzo);
    return -1;
}

int attendiFiglio(pid_t pid, int secondi, Dove dove) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(secondi);
    for (;;) {
        int grezzo = 0;
        const pid_t r = waitpid(pid, &grezzo, WNOHANG);
        if (r == pid) return statoDiUscita(grezzo);
        if (r < 0 && errno != EINTR) {
            segnalaGuasto(dove, conErrore("waitpid " + std::to_string(pid), errno));
            return -1;
        }
        if (std::chrono::steady_clock::now() >= limite) {
            segnalaGuasto(dove, "il processo " + std::to_string(pid) + " non e' terminato in " +
                                    std::to_string(secondi) + " s: ucciso");
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return 128 + SIGKILL;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
