/*
 * Starts programs and collects what they write, either in one blocking run with a time limit or in
 * the background with a thread that gathers the output. A background run shares its text and end
 * flag between that thread and the callers under one mutex, and a condition wakes whoever waits
 * for a phrase. Stopping follows a fixed order: the process is ended and reaped, the thread
 * joined, then the pipes closed. A reaped process has its pid set to -1 and its status stored, so
 * that no later call waits for it or signals it again. The server helpers build on this and find
 * the port in a ready line, while others look for it in /proc.
 */
#include "provaLib/processi.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using Orologio = std::chrono::steady_clock;

// What is left until `limite`, in whole milliseconds, for poll. A limit already past gives 0,
// since a negative timeout would make poll wait without end.
int millisecondiFino(Orologio::time_point limite) {
    auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Orologio::now()).count();
    return resto < 0 ? 0 : static_cast<int>(resto);
}

// SIGPIPE blocked in this thread while it writes to a child's standard input, and a SIGPIPE raised
// meanwhile taken back: a child that stops reading costs the write an EPIPE, and the test process
// keeps its own disposition.
class SenzaSigpipe {
  public:
    // The signal is blocked before the pending set is read, so `giaPendente` tells a SIGPIPE that
    // was already waiting from one raised by the writes that follow.
    SenzaSigpipe() {
        sigemptyset(&solo);
        sigaddset(&solo, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &solo, &prima);
        sigset_t pendenti;
        sigpending(&pendenti);
        giaPendente = sigismember(&pendenti, SIGPIPE) == 1;
    }
    // Takes back a SIGPIPE only if none was pending at construction, as an earlier one is not ours
    // to swallow. The zero timeout makes sigtimedwait return at once when nothing is left. The old
    // mask comes back last: restored sooner, it could let the pending signal be delivered.
    ~SenzaSigpipe() {
        const timespec subito = {0, 0};
        if (!giaPendente)
            while (sigtimedwait(&solo, nullptr, &subito) == SIGPIPE) {
            }
        pthread_sigmask(SIG_SETMASK, &prima, nullptr);
    }
    SenzaSigpipe(const SenzaSigpipe &) = delete;
    SenzaSigpipe &operator=(const SenzaSigpipe &) = delete;

  private:
    sigset_t solo, prima;
    bool giaPendente = false;
};

// Joins the arguments with single spaces and no quoting, for messages only: an argument that holds
// a space looks like two.
std::string comandoDi(const std::vector<std::string> &argv) {
    std::string c;
    for (const std::string &a : argv) c += (c.empty() ? "" : " ") + a;
    return c;
}

// The last `n` bytes of `testo`, readable.
std::string coda(const std::string &testo, size_t n = 2000) {
    // The limit passed on is `n` + 3 to make room for the dots: of 2500 bytes the last 2000 are
    // kept, 2003 with "...".
    return leggibile(testo.size() > n ? "..." + testo.substr(testo.size() - n) : testo, n + 3);
}

}  // namespace

std::string programma(const std::string &nome) {
    return std::string(CARTELLA_PROGRAMMI) + "/" + nome;
}

// One poll loop serves all the pipes, so that a child filling one of them is not left stuck while
// another is being read. The loop lasts until both output pipes have ended, even if some input is
// still unwritten.
EsitoProcesso esegui(const Avvio &avvio, const std::string &ingresso, int secondi, Dove dove) {
    EsitoProcesso esito{"", "", -1, false};
    Figlio f = avviaProgramma(avvio, dove);
    if (f.pid < 0) return esito;
    // Built after the start because a child inherits the signal mask, and SIGPIPE could otherwise
    // stay blocked in the program under test.
    SenzaSigpipe senzaSigpipe;
    size_t scritti = 0;
    // With nothing to write, the pipe is closed at once so that a child reading its input sees the
    // end of it.
    if (f.ingresso >= 0 && ingresso.empty()) {
        close(f.ingresso);
        f.ingresso = -1;
    }
    auto limite = Orologio::now() + std::chrono::seconds(secondi);
    while (f.uscita >= 0 || f.errori >= 0) {
        // Rebuilt at each turn from the pipes still open. `quale` leads from a poll entry back to
        // the field of `f`, so that closing a descriptor also sets that field to -1 and drops it
        // from the next turn.
        pollfd fds[3];
        int *quale[3];
        nfds_t n = 0;
        if (f.uscita >= 0) fds[n] = {f.uscita, POLLIN, 0}, quale[n++] = &f.uscita;
        if (f.errori >= 0) fds[n] = {f.errori, POLLIN, 0}, quale[n++] = &f.errori;
        if (f.ingresso >= 0) fds[n] = {f.ingresso, POLLOUT, 0}, quale[n++] = &f.ingresso;
        int r = poll(fds, n, millisecondiFino(limite));
        // Zero means that the limit for the whole run has passed, not that one wait was too long.
        // The output gathered so far stays in `esito`; the failure is reported after the child has
        // been reaped.
        if (r == 0) {
            kill(f.pid, SIGKILL);
            esito.scaduto = true;
            break;
        }
        if (r < 0) continue;
        for (nfds_t i = 0; i < n; i++) {
            // Any event counts, not just the one asked for: a hang-up or error must reach the read
            // or write below, whose result then closes the pipe.
            if (fds[i].revents == 0) continue;
            int fd = *quale[i];
            if (fd == f.ingresso) {
                ssize_t w = write(fd, ingresso.data() + scritti, ingresso.size() - scritti);
                if (w > 0) scritti += static_cast<size_t>(w);
                // A write error other than an interruption, such as EPIPE from a child that
                // stopped reading, ends the input without failing the run. The same close after
                // the last byte gives the child its end of input.
                if ((w < 0 && errno != EINTR) || scritti == ingresso.size()) {
                    close(fd);
                    *quale[i] = -1;
                }
                continue;
            }
            char buf[8192];
            ssize_t letti = read(fd, buf, sizeof buf);
            if (letti < 0 && errno == EINTR) continue;
            if (letti <= 0) {
                close(fd);
                *quale[i] = -1;
            } else {
                (fd == f.uscita ? esito.uscita : esito.errori).append(buf, static_cast<size_t>(letti));
            }
        }
    }
    f.chiudi();
    int grezzo = 0;
    while (waitpid(f.pid, &grezzo, 0) < 0 && errno == EINTR) {
    }
    esito.stato = statoDiUscita(grezzo);
    if (esito.scaduto)
        segnalaGuasto(dove, comandoDi(avvio.argv) + ": ucciso dopo " + std::to_string(secondi) +
                                " s; uscita finora: \"" + coda(esito.uscita) + "\", errori: \"" +
                                coda(esito.errori) + "\"");
    return esito;
}

EsitoProcesso esegui(const std::vector<std::string> &argv, const std::string &ingresso,
                     const std::string &cartella, int secondi, const std::vector<std::string> &ambiente,
                     Dove dove) {
    Avvio a;
    a.argv = argv;
    a.ingresso = Flusso::tubo();
    a.uscita = Flusso::tubo();
    a.errori = Flusso::tubo();
    a.cartella = cartella;
    a.ambiente = ambiente;
    return esegui(a, ingresso, secondi, dove);
}

// The thread must be joined before its member is destroyed, since destroying a joinable
// std::thread ends the whole program.
ProcessoInProva::~ProcessoInProva() {
    ferma();
}

// Without a file, standard error follows standard output, so both land in `testo`. With one, only
// standard error gets a pipe, and attendi and log do not see standard output.
bool ProcessoInProva::avvia(const std::vector<std::string> &argv, std::function<void()> prepara,
                            const std::string &fileUscita, Dove dove) {
    Avvio a;
    a.argv = argv;
    a.uscita = fileUscita.empty() ? Flusso::tubo() : Flusso::file(fileUscita);
    a.errori = fileUscita.empty() ? Flusso::comeUscita() : Flusso::tubo();
    a.prepara = std::move(prepara);
    return avvia(a, dove);
}

bool ProcessoInProva::avvia(const Avvio &avvio, Dove dove) {
    // `pid` alone is not enough: a process found ended by the server helpers has pid -1 while its
    // thread is still to be joined, and assigning over a joinable std::thread would end the
    // program.
    if (pid > 0 || lettore.joinable()) {
        segnalaGuasto(dove, "ProcessoInProva gia' avviato (pid " + std::to_string(pid) + "): prima ferma()");
        return false;
    }
    {
        // Text left from an earlier run would let attendi find a phrase that the new process has
        // not written.
        Presa presa(&guardia);
        testo.clear();
    }
    Figlio f = avviaProgramma(avvio, dove);
    if (f.pid < 0) return false;
    if (f.ingresso >= 0) close(f.ingresso);
    pid = f.pid;
    uscita = f.uscita;
    errori = f.errori;
    {
        Presa presa(&guardia);
        // With no pipe to collect, the output counts as ended from the start, so attendi does not
        // sit out its limit. Otherwise this clears the flag left by an earlier run.
        finito = uscita < 0 && errori < 0;
    }
    // The thread works on its own copies of the descriptors and marks an ended one with -1 there.
    // It closes none of them: ferma does so after the join, so their numbers cannot be reused
    // while the thread may still poll them.
    lettore = std::thread([this] {
        int fd[2] = {uscita, errori};
        char buf[16384];
        while (fd[0] >= 0 || fd[1] >= 0) {
            pollfd p[2];
            nfds_t n = 0;
            for (int d : fd)
                if (d >= 0) p[n++] = {d, POLLIN, 0};
            if (poll(p, n, -1) < 0) continue;
            for (nfds_t i = 0; i < n; i++) {
                if (p[i].revents == 0) continue;
                ssize_t letti = read(p[i].fd, buf, sizeof buf);
                if (letti < 0 && errno == EINTR) continue;
                // Locked only after poll and read, which may block for long; attendi and log can
                // get at the text meanwhile.
                Presa presa(&guardia);
                if (letti <= 0) {
                    for (int &d : fd)
                        if (d == p[i].fd) d = -1;
                } else {
                    testo.append(buf, static_cast<size_t>(letti));
                }
                segnalaTutti(&cambiato);
            }
        }
        Presa presa(&guardia);
        finito = true;
        segnalaTutti(&cambiato);
    });
    return true;
}

// The deadline is fixed once, so output that keeps arriving without the phrase does not extend the
// wait. The count is taken again at the end because the text may have grown just as the limit
// passed.
bool ProcessoInProva::attendi(const std::string &frammento, int volte, int secondi) {
    const timespec scadenza = scadenzaTra(secondi * 1000L);
    Presa presa(&guardia);
    while (conta(testo, frammento) < volte && !finito)
        if (!attendiFino(&cambiato, &guardia, scadenza)) break;
    return conta(testo, frammento) >= volte;
}

std::string ProcessoInProva::log() {
    Presa presa(&guardia);
    return testo;
}

// May be called again: with pid at -1 it sends nothing and returns the stored status. The look
// with WNOHANG comes first, so a process that ended by itself keeps its own status.
int ProcessoInProva::ferma(int segnale) {
    if (pid > 0) {
        int grezzo = 0;
        if (waitpid(pid, &grezzo, WNOHANG) == 0) {
            kill(pid, segnale);
            while (waitpid(pid, &grezzo, 0) < 0 && errno == EINTR) {
            }
        }
        stato = statoDiUscita(grezzo);
        pid = -1;
    }
    // The thread leaves only when its pipes have ended, hence after the process is gone; the
    // descriptors it polls are closed only after the join.
    if (lettore.joinable()) lettore.join();
    for (int *fd : {&uscita, &errori}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    return stato;
}

// attendiFiglio has already reaped the process, so pid is cleared first and ferma is left with
// just the join and the closing of the pipes.
int ProcessoInProva::attendiFine(int secondi, Dove dove) {
    if (pid > 0) {
        stato = attendiFiglio(pid, secondi, dove);
        pid = -1;
    }
    return ferma();
}

int portaPronta(const std::string &testo) {
    const std::string pronto = "pronto sulla porta ";
    size_t p = testo.find(pronto);
    // The newline is required because output arrives in pieces: "pronto sulla porta 40" may be the
    // start of 40123 and gives 0 until its line is complete.
    if (p == std::string::npos || testo.find('\n', p) == std::string::npos) return 0;
    return atoi(testo.c_str() + p + pronto.size());
}

namespace {

// How a server that gave no port ended, or that it is still running.
std::string comeEFinito(ProcessoInProva *p) {
    // Reaps the process if it has ended, so status and pid must be recorded here: ferma would
    // otherwise wait for a child that no longer exists.
    int grezzo = 0;
    if (p->pid > 0 && waitpid(p->pid, &grezzo, WNOHANG) == p->pid) {
        p->stato = statoDiUscita(grezzo);
        p->pid = -1;
        return "terminato con stato " + std::to_string(p->stato);
    }
    return "ancora in esecuzione";
}

}  // namespace

bool ServerInProva::avvia(std::function<void()> prepara, Dove dove) {
    if (!processo.avvia({programma("server"), "0"}, std::move(prepara), "", dove)) return false;
    // The result is not looked at, because the phrase can arrive before its digits and newline;
    // portaPronta on the text decides.
    processo.attendi(": pronto sulla porta ");
    porta = portaPronta(processo.log());
    if (porta == 0) {
        // The line may still be coming in pieces.
        processo.attendi("\n", conta(processo.log(), "\n") + 1, 5);
        porta = portaPronta(processo.log());
    }
    if (porta == 0)
        segnalaGuasto(dove, "server 0: nessuna riga \"pronto sulla porta\" in 30 s, " +
                                comeEFinito(&processo) + "; ha scritto: \"" + coda(processo.log()) + "\"");
    return porta > 0;
}

bool ServerInProva::avviaConLog(const std::string &log, std::function<void()> prepara,
                                const std::string &percorso, Dove dove) {
    if (!processo.avvia({percorso, "0"}, std::move(prepara), log, dove)) return false;
    const auto limite = Orologio::now() + std::chrono::seconds(30);
    while (porta == 0 && Orologio::now() < limite) {
        porta = portaPronta(leggiFile(log));
        if (porta != 0) break;
        int grezzo = 0;
        // The log is read once more after the end, since the server may have written its line
        // between the last look and its exit. Having reaped the process here, the message below
        // uses the stored status instead of comeEFinito, which would call it still running.
        if (waitpid(processo.pid, &grezzo, WNOHANG) == processo.pid) {
            processo.stato = statoDiUscita(grezzo);
            processo.pid = -1;
            porta = portaPronta(leggiFile(log));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (porta == 0)
        segnalaGuasto(dove, percorso + " 0: nessuna riga \"pronto sulla porta\" in " + log + ", " +
                                (processo.pid < 0 ? "terminato con stato " + std::to_string(processo.stato)
                                                  : comeEFinito(&processo)) +
                                "; log: \"" + coda(leggiFile(log)) + "\", errori: \"" + coda(processo.log()) +
                                "\"");
    return porta > 0;
}

int leggiPortaPronta(int fd, std::string *letto, int secondi, Dove dove) {
    std::string t;
    const auto limite = Orologio::now() + std::chrono::seconds(secondi);
    std::string perche;
    // The text is tested after each byte, so reading stops right at the newline and later output
    // stays in the pipe for the caller. An interrupted poll or read starts over against the same
    // deadline.
    while (portaPronta(t) == 0) {
        pollfd p = {fd, POLLIN, 0};
        const int pronti = poll(&p, 1, millisecondiFino(limite));
        if (pronti < 0 && errno == EINTR) continue;
        if (pronti == 0) {
            perche = "nessun byte fino al limite di " + std::to_string(secondi) + " s";
            break;
        }
        char c;
        // A failed poll is treated as a failed read: n becomes -1 and errno still holds poll's
        // error for the message.
        const ssize_t n = pronti < 0 ? -1 : read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            perche = n == 0 ? std::string("l'uscita e' finita") : conErrore("errore", errno);
            break;
        }
        t += c;
    }
    if (letto != nullptr) *letto = t;
    const int porta = portaPronta(t);
    if (porta == 0)
        segnalaGuasto(dove, "leggiPortaPronta dal descrittore " + std::to_string(fd) +
                                ": nessuna riga \"pronto sulla porta\" (" + perche + "); letto: \"" +
                                coda(t) + "\"");
    return porta;
}

namespace {

// The inodes of the sockets process `pid` holds.
std::set<unsigned long> socketDi(pid_t pid) {
    std::set<unsigned long> inode;
    const std::string cartella = "/proc/" + std::to_string(pid) + "/fd";
    // A process that is gone, or whose directory cannot be opened, simply has no sockets, and the
    // caller tries again until its limit.
    DIR *d = opendir(cartella.c_str());
    if (d == nullptr) return inode;
    while (dirent *e = readdir(d)) {
        char destinazione[64];
        // readlink writes no terminator, so one byte is kept back for it. Entries that are not
        // links, such as "." and "..", fail here and are skipped.
        const ssize_t n =
            readlink((cartella + "/" + e->d_name).c_str(), destinazione, sizeof destinazione - 1);
        if (n <= 0) continue;
        destinazione[n] = '\0';
        unsigned long i = 0;
        // A link reading "socket:[12345]" gives 12345; files and pipes do not match.
        if (sscanf(destinazione, "socket:[%lu]", &i) == 1) inode.insert(i);
    }
    closedir(d);
    return inode;
}

// The local port of a listening socket among `inode` in the table `tabella` (/proc/net/tcp or
// tcp6), or 0.
int portaInTabella(const char *tabella, const std::set<unsigned long> &inode) {
    std::ifstream f(tabella);
    std::string riga;
    // The first line holds the column titles.
    std::getline(f, riga);
    while (std::getline(f, riga)) {
        unsigned porta = 0, stato = 0;
        unsigned long i = 0;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (sscanf(riga.c_str(),
                   " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &porta,
                   &stato, &i) != 3)
            continue;
        // State 0A is a listening socket. The inode must match too, as the table lists sockets of
        // other processes. The port is in hexadecimal: 1F90 is returned as 8080.
        if (stato == 0x0A && inode.count(i) != 0) return static_cast<int>(porta);
    }
    return 0;
}

}  // namespace

// Looks at least once, even with a limit of 0. The sockets are listed anew at each turn because
// the process may open its own between two looks.
int portaInAscolto(pid_t pid, int secondi, Dove dove) {
    const auto limite = Orologio::now() + std::chrono::seconds(secondi);
    do {
        const std::set<unsigned long> inode = socketDi(pid);
        int porta = portaInTabella("/proc/net/tcp", inode);
        if (porta == 0) porta = portaInTabella("/proc/net/tcp6", inode);
        if (porta != 0) return porta;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Orologio::now() < limite);
    segnalaGuasto(dove, "il processo " + std::to_string(pid) + " non ascolta su alcuna porta TCP dopo " +
                            std::to_string(secondi) + " s");
    return 0;
}

std::string leggiFile(const std::string &percorso) {
    std::ifstream f(percorso);
    std::stringstream testo;
    testo << f.rdbuf();
    return testo.str();
}

// Rereads the whole file ten times a second, so 120 s means 1200 looks. The content is returned
// whether or not the phrase came, and the caller has to check it.
std::string attendiNelFile(const std::string &percorso, const std::string &frammento, int volte,
                           int secondi) {
    std::string t;
    for (int i = 0; i < secondi * 10; i++) {
        t = leggiFile(percorso);
        if (conta(t, frammento) >= volte) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return t;
}

// Occurrences do not overlap: "aa" is found once in "aaa" and twice in "aaaa". `frammento` must
// not be empty, or the search would never advance.
int conta(const std::string &testo, const std::string &frammento) {
    int n = 0;
    for (size_t p = testo.find(frammento); p != std::string::npos;
         p = testo.find(frammento, p + frammento.size()))
        n++;
    return n;
}

// `ingresso` must not be null. The caller takes over both the writing end, to be closed, and the
// pid, to be waited for.
pid_t avviaClient(int porta, const char *tipo, int *ingresso, Dove dove) {
    Avvio a;
    a.argv = {programma("client"), "127.0.0.1", std::to_string(porta), tipo};
    a.ingresso = Flusso::tubo();
    a.errori = Flusso::ereditato();
    Figlio f = avviaProgramma(a, dove);
    *ingresso = f.ingresso;
    return f.pid;
}
