// The protocol, step by step (one ring, one lock `guardia`, one turn):
//
//  1. Append. registra formats its line outside the lock, then under it copies the line to the
//     ring's tail (`coda`) and remembers where the line ends (the thread's `mioFine`). A line that
//     does not fit is dropped and counted in `perse`; while `perse` is not zero every new line is
//     dropped too, until the loss line fits and is appended first, where the lines were lost.
//  2. Commit (consegnaRegistro, consegnaFino). A thread whose lines end at `obiettivo` returns when
//     `testa` (bytes handed to the kernel, or lost) has reached it. Otherwise, if nobody holds the
//     turn (`inScrittura`), it takes the turn; if somebody does, it queues up and waits for the
//     writer to wake it or hand it the turn: awake for a few tens of microseconds (a write takes
//     a few), then asleep on its own condition variable (CLOCK_MONOTONIC). Waiting awake is only
//     an optimisation: it changes nothing of the order of events.
//  3. Write (scriviEPassa). The holder of the turn writes everything pending, [testa, coda), every
//     thread's lines, with one write or writev outside the lock, then under the lock moves `testa`
//     on, wakes the queued threads whose lines that write carried, and hands the turn to the first
//     queued thread whose lines are still pending (it writes next), or gives the turn up when the
//     queue is empty.
//  4. Stall. Standard output is never written in a way that can block. A write that meets EAGAIN
//     sets `fermo` and wakes every queued thread: each returns, its lines stay in the ring, its
//     reply goes out. While `fermo` is set a commit returns at once; only the drainer (and the
//     stop, and the exit) write: the drainer waits in poll(POLLOUT), then takes the turn and writes
//     as in 3. The write that empties the ring clears `fermo`, and commits wait for their lines
//     again.
//  5. Failure. A write that fails (ENOSPC, EFBIG, EIO...) loses everything the ring holds: its
//     lines join `perse`, the loss line goes in at once (after a newline when the failure cut a
//     line), and the first failure after a success is reported on standard error.
//  6. Stop. On a signal the stop's thread fixes its target (`coda` at that moment) and one
//     deadline two seconds on, commits to that target as in 2 and 3 waiting for the reader in
//     poll() until the deadline, then waits up to 100 ms for the turn and takes it for good:
//     nothing is written any more and every commit after that point waits for ever, so no reply
//     goes out after the count. A thread handed the turn just before, not yet running, finds
//     `chiuso` and does not write; a write in progress (`scrivendo`) is waited for, up to 100 ms
//     more, before the count, so that its lines are not reported as not written. It reports on standard error
//     the lines it could not write (those of requests logged after the target, never answered, among them),
//     restores the signal's default action and raises it again.
#include "registro/registro.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "registro/formato.h"

namespace {

constexpr size_t DIM_ANELLO = size_t{4} << 20;  // lines waiting for the reader, at most
static_assert((DIM_ANELLO & (DIM_ANELLO - 1)) == 0);
constexpr int ATTESA_ARRESTO_MS = 2000;  // the stop's one deadline, and the exit's
constexpr int GIRI_SVEGLIO = 2000;       // a commit's wait awake for the write in progress, at most
// Commits waiting awake at once: one, to take the turn as the write ends; a second one would
// already take the CPU that the writer and the threads it wakes need.
constexpr int MAX_SVEGLI = 1;
constexpr std::string_view PREFISSO_PERSE = "<SERVER-WARN> registro: ";

// How a descriptor is written without waiting for its reader.
enum class Modo {
    scrivi,  // write(2): a regular file, or a non-blocking description of our own
    invia,   // send(2) with MSG_DONTWAIT: a socket
    aPezzi,  // a pipe we could not reopen: poll() first, then at most PIPE_BUF bytes
};
struct Uscita {
    int fd;
    Modo modo;
};

constexpr int IN_ATTESA = 0, SVEGLIATA = 1, TURNO = 2;  // woken: lines out or reader stalled; turn given

// A thread waiting in a commit, on its own stack, in a circular list of arrival order.
struct Attesa {
    pthread_cond_t sveglia;
    uint64_t fine = 0;          // its lines end here
    std::atomic<int> esito{0};  // set by the writer: SVEGLIATA or TURNO
    Attesa *prima = this, *dopo = this;
};

// Guarded by `guardia`, except the ring's bytes [inizioTesta, coda): the holder of the turn reads
// them outside the lock, and appenders never touch them.
pthread_mutex_t guardia = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
char anello[DIM_ANELLO];
uint64_t coda = 0;         // bytes ever appended
uint64_t testa = 0;        // bytes handed to the kernel, or lost
uint64_t inizioTesta = 0;  // start of the line `testa` is in: the ring frees whole lines only
char ultimoByte = '\n';    // the last byte handed to the kernel
bool inScrittura = false;  // the turn: its holder writes with the lock released
bool scrivendo = false;    // a write runs now, the lock released
// Copies of inScrittura and testa that a commit watches without the lock while a write runs.
std::atomic<bool> turnoVisto{false};
std::atomic<uint64_t> testaVista{0};
std::atomic<int> svegli{0};  // commits waiting awake now
Attesa attese;               // the queued commits, between attese.dopo and attese.prima
bool fermo = false;          // the reader stopped taking data; the drainer writes
bool chiuso = false;         // the stop (or the exit) holds the turn for good
bool inErrore = false;       // the last write failed: the next failure is the same episode
unsigned long perse = 0;     // lines lost that no loss line in the ring counts yet
bool attivo = false;
pthread_cond_t svegliaSvuotatore = PTHREAD_COND_INITIALIZER;
pthread_cond_t mai = PTHREAD_COND_INITIALIZER;  // never signalled
pthread_cond_t scrittaFinita;                   // the stop waits on it for a write in progress
pthread_condattr_t monotono;
Uscita uscita, errori;              // standard output, and standard error for the log's own reports
thread_local uint64_t mioFine = 0;  // where the calling thread's latest line ends; 0: none yet
sigset_t segnaliArresto;

void pausa() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

char byteA(uint64_t p) {
    return anello[p & (DIM_ANELLO - 1)];
}

size_t libero() {
    return DIM_ANELLO - static_cast<size_t>(coda - inizioTesta);
}

// The lines in the ring's whole lines [da, a): a loss line counts the lines it reports, and the
// empty line that ends a cut one counts nothing.
unsigned long righeIn(uint64_t da, uint64_t a) {
    unsigned long righe = 0;
    for (uint64_t p = da; da < a; da = ++p) {
        bool avviso = true;
        unsigned long numero = 0;
        for (; p < a && byteA(p) != '\n'; p++) {
            const size_t k = static_cast<size_t>(p - da);
            if (k < PREFISSO_PERSE.size()) avviso = avviso && byteA(p) == PREFISSO_PERSE[k];
        }
        if (avviso && p - da > PREFISSO_PERSE.size()) {
            for (uint64_t c = da + PREFISSO_PERSE.size(); byteA(c) >= '0' && byteA(c) <= '9'; c++)
                numero = numero * 10 + static_cast<unsigned long>(byteA(c) - '0');
        }
        righe += p == da ? 0 : avviso ? numero : 1;
    }
    return righe;
}

// REQUIRES: guardia held, n <= libero().
void accoda(const char *riga, size_t n) {
    const size_t i = coda & (DIM_ANELLO - 1), primo = std::min(n, DIM_ANELLO - i);
    memcpy(anello + i, riga, primo);
    memcpy(anello, riga + primo, n - primo);
    coda += n;
}

// Appends the loss line when lines were lost and it fits, after a newline if `aCapo`.
// REQUIRES: guardia held.
void aggiungiAvviso(bool aCapo = false) {
    if (perse == 0) return;
    char riga[80];
    char *p = riga;
    if (aCapo) *p++ = '\n';
    p = std::copy(PREFISSO_PERSE.begin(), PREFISSO_PERSE.end(), p);
    p = std::to_chars(p, riga + sizeof riga, perse).ptr;
    p = std::copy_n(" righe perse\n", 13, p);
    if (static_cast<size_t>(p - riga) > libero()) return;
    accoda(riga, static_cast<size_t>(p - riga));
    perse = 0;
}

// Hands v's bytes to the kernel without waiting for the reader. Returns what it took, or -1 and
// errno (EAGAIN when the reader is not taking data).
ssize_t scriviOra(const Uscita &u, iovec *v, int n) {
    if (u.modo == Modo::scrivi) return writev(u.fd, v, n);
    if (u.modo == Modo::invia) {
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = static_cast<size_t>(n);
        return sendmsg(u.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    // Room for a pipe buffer after POLLOUT, and only the holder of the turn writes.
    pollfd pronto = {u.fd, POLLOUT, 0};
    if (poll(&pronto, 1, 0) == 0) errno = EAGAIN;
    return pronto.revents == 0 ? -1 : write(u.fd, v[0].iov_base, std::min<size_t>(v[0].iov_len, PIPE_BUF));
}

// One of the log's own reports, on standard error, never waiting for its reader.
void segnala(const char *formato, ...) __attribute__((format(printf, 1, 2)));
void segnala(const char *formato, ...) {
    char testo[DIM_RIGA];
    va_list argomenti;
    va_start(argomenti, formato);
    iovec v = {testo, formattaRiga(testo, sizeof testo, formato, argomenti)};
    va_end(argomenti);
    while (scriviOra(errori, &v, 1) < 0 && errno == EINTR) {
    }
}

void prendiTurno(bool preso) {
    inScrittura = preso;
    turnoVisto.store(preso, std::memory_order_release);
}

// Wakes the queued commits whose lines are out (all of them when the reader stalled) and hands the
// turn to the first of the others, or gives it up. REQUIRES: guardia held, the turn held.
void passaTurno() {
    if (chiuso) return;  // kept for good
    for (Attesa *w = attese.dopo, *poi; w != &attese; w = poi) {
        poi = w->dopo;
        if (w->fine > testa && !fermo) continue;
        w->prima->dopo = w->dopo;
        w->dopo->prima = w->prima;
        w->esito.store(SVEGLIATA, std::memory_order_release);
        pthread_cond_signal(&w->sveglia);
    }
    Attesa *erede = attese.dopo;
    prendiTurno(erede != &attese);
    if (!inScrittura) return;
    attese.dopo = erede->dopo;
    erede->dopo->prima = &attese;
    erede->esito.store(TURNO, std::memory_order_release);
    pthread_cond_signal(&erede->sveglia);
}

// Writes everything pending with the lock released, moves `testa` on and passes the turn.
// REQUIRES: guardia held, the turn held; returns with guardia held.
void scriviEPassa() {
    aggiungiAvviso();
    const uint64_t da = testa, a = coda;
    uint64_t fatto = da;
    int errore = 0;
    scrivendo = true;
    pthread_mutex_unlock(&guardia);
    while (fatto < a && errore == 0) {
        const size_t i = fatto & (DIM_ANELLO - 1), n = static_cast<size_t>(a - fatto);
        iovec v[2] = {{anello + i, std::min(n, DIM_ANELLO - i)}, {anello, 0}};
        v[1].iov_len = n - v[0].iov_len;
        const ssize_t w = scriviOra(uscita, v, v[1].iov_len > 0 ? 2 : 1);
        if (w > 0) {
            fatto += static_cast<uint64_t>(w);
        } else if (w == 0 || errno != EINTR) {
            errore = w == 0 ? EIO : errno;
        }
    }
    pthread_mutex_lock(&guardia);
    scrivendo = false;
    if (chiuso) pthread_cond_signal(&scrittaFinita);
    if (fatto > da) {
        testa = fatto;
        testaVista.store(testa, std::memory_order_release);
        ultimoByte = byteA(fatto - 1);
        inErrore = false;
        uint64_t p = fatto;
        while (p > da && byteA(p - 1) != '\n') p--;
        if (p > da) inizioTesta = p;  // else the line it is in began before this write
    }
    const bool episodio = errore != 0 && errore != EAGAIN && !inErrore;
    if (errore == EAGAIN) {
        fermo = true;
        pthread_cond_signal(&svegliaSvuotatore);
    } else if (errore != 0) {
        // Lines appended while the write ran would meet the same failure: all go, counted.
        perse += righeIn(inizioTesta, coda);
        testa = inizioTesta = coda;
        testaVista.store(testa, std::memory_order_release);
        aggiungiAvviso(ultimoByte != '\n');
        inErrore = true;
    }
    if (testa == coda) fermo = false;
    passaTurno();
    if (episodio) {
        pthread_mutex_unlock(&guardia);
        segnala(
            "<SERVER-ERR> registro: errore %s nella scrittura del log; le righe non scritte sono "
            "contate come perse\n",
            strerror(errore));
        pthread_mutex_lock(&guardia);
    }
}

// Milliseconds left until `scadenza` (CLOCK_MONOTONIC), 0 once past, -1 with none.
int restanti(const timespec *scadenza) {
    if (scadenza == nullptr) return -1;
    timespec ora;
    clock_gettime(CLOCK_MONOTONIC, &ora);
    const long long ms =
        (scadenza->tv_sec - ora.tv_sec) * 1000LL + (scadenza->tv_nsec - ora.tv_nsec) / 1000000;
    return static_cast<int>(std::clamp(ms, 0LL, 1000000LL));
}

timespec tra(int ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const long long ns = t.tv_nsec + ms * 1000000LL;
    return {t.tv_sec + static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Waits awake while `ancora()` holds, for up to *giri turns of a spin, if fewer than MAX_SVEGLI
// commits are doing so; else at once uses the turns up. Needs no lock.
template <typename F>
void attendiSveglio(int *giri, F ancora) {
    if (*giri <= 0) return;
    if (svegli.fetch_add(1, std::memory_order_relaxed) < MAX_SVEGLI) {
        for (; *giri > 0 && ancora(); --*giri) pausa();
    } else {
        *giri = 0;
    }
    svegli.fetch_sub(1, std::memory_order_relaxed);
}

// Queues `io` until the writer wakes it or hands it the turn, or until `scadenza`: awake for up to
// *giri turns of a spin (the turn usually comes within a write's time, and a waiter awake takes it
// at once), then asleep. Returns true when it holds the turn. REQUIRES: guardia held.
bool aspetta(Attesa *io, const timespec *scadenza, int *giri) {
    pthread_cond_init(&io->sveglia, &monotono);
    io->esito.store(IN_ATTESA, std::memory_order_relaxed);
    io->prima = attese.prima;
    io->dopo = &attese;
    attese.prima->dopo = io;
    attese.prima = io;
    if (*giri > 0) {
        pthread_mutex_unlock(&guardia);
        attendiSveglio(giri, [io] { return io->esito.load(std::memory_order_acquire) == IN_ATTESA; });
        pthread_mutex_lock(&guardia);
    }
    while (io->esito.load(std::memory_order_relaxed) == IN_ATTESA) {
        if (scadenza == nullptr) {
            pthread_cond_wait(&io->sveglia, &guardia);
        } else if (pthread_cond_timedwait(&io->sveglia, &guardia, scadenza) == ETIMEDOUT) {
            if (io->esito.load(std::memory_order_relaxed) == IN_ATTESA) {
                io->prima->dopo = io->dopo;
                io->dopo->prima = io->prima;
            }
            break;
        }
    }
    pthread_cond_destroy(&io->sveglia);
    return io->esito.load(std::memory_order_relaxed) == TURNO;
}

// True when the lines up to `obiettivo` are out, after waiting awake while somebody writes.
bool fuoriDaSveglio(uint64_t obiettivo, int *giri) {
    attendiSveglio(giri, [obiettivo] {
        return turnoVisto.load(std::memory_order_acquire) &&
               testaVista.load(std::memory_order_acquire) < obiettivo;
    });
    return testaVista.load(std::memory_order_acquire) >= obiettivo;
}

// A commit: returns once testa >= obiettivo. When the reader stalls, an impatient caller (a
// dialogue) returns at once; a patient one (the drainer, the stop, the exit) waits for it in
// poll() until `scadenza` (none: for ever). REQUIRES: guardia held; returns with it held.
void consegnaFino(uint64_t obiettivo, bool paziente, const timespec *scadenza) {
    Attesa io;
    io.fine = obiettivo;
    int giri = GIRI_SVEGLIO;
    for (;;) {
        // After the stop's count no commit ends, so no reply goes out uncounted.
        while (chiuso) pthread_cond_wait(&mai, &guardia);
        if (testa >= obiettivo || (fermo && !paziente) || restanti(scadenza) == 0) return;
        if (inScrittura) {
            // The turn handed over just before the stop took it for good is not a turn.
            if (!aspetta(&io, scadenza, &giri) || chiuso) continue;
        } else if (fermo) {
            const int fd = uscita.fd;
            pthread_mutex_unlock(&guardia);
            pollfd pronto = {fd, POLLOUT, 0};
            const int r = poll(&pronto, 1, restanti(scadenza));
            pthread_mutex_lock(&guardia);
            if (r == 0 || inScrittura || chiuso) continue;
            prendiTurno(true);
        } else {
            prendiTurno(true);
        }
        scriviEPassa();
    }
}

// The drainer: while the reader is stalled, it waits for room and writes what the ring holds.
void *svuotatore(void *) {
    pthread_mutex_lock(&guardia);
    for (;;) {
        while (!fermo) pthread_cond_wait(&svegliaSvuotatore, &guardia);
        consegnaFino(coda, true, nullptr);
    }
    return nullptr;
}

// How to write `fd` without waiting for its reader.
Uscita apriUscita(int fd) {
    struct stat s;
    if (fstat(fd, &s) != 0) return {fd, Modo::aPezzi};
    if (S_ISREG(s.st_mode) || S_ISBLK(s.st_mode)) return {fd, Modo::scrivi};
    if (S_ISSOCK(s.st_mode)) return {fd, Modo::invia};
    // A pipe's 64 KiB fill in a few milliseconds of a busy log: room for a reader's hiccup.
    if (S_ISFIFO(s.st_mode)) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    // A pipe, FIFO or terminal: a new open file description of it, so that O_NONBLOCK is ours
    // alone and whoever shares the old one (a shell, a pipeline) keeps blocking writes.
    const int flag = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    char percorso[256];
    snprintf(percorso, sizeof percorso, "/proc/self/fd/%d", fd);
    int nuovo = open(percorso, flag);
    if (nuovo < 0 && ttyname_r(fd, percorso, sizeof percorso) == 0) nuovo = open(percorso, flag);
    return nuovo >= 0 ? Uscita{nuovo, Modo::scrivi} : Uscita{fd, Modo::aPezzi};
}

// The end, by a signal or at exit: commits what the ring holds now (`passi` times, the exit once
// more for a loss line that found room meanwhile) until one deadline, then takes the turn for good
// so that nothing more is written and no commit ends, and reports the lines not written.
void chiudi(int passi) {
    pthread_mutex_lock(&guardia);
    unsigned long nonScritte = 0;
    if (attivo && !chiuso) {
        const timespec scadenza = tra(ATTESA_ARRESTO_MS);
        for (int i = 0; i < passi; i++) {
            aggiungiAvviso();
            consegnaFino(coda, true, &scadenza);  // the target: what the ring holds now
        }
        // Writes never block, so the holder of the turn gives it up soon.
        Attesa io;
        io.fine = UINT64_MAX;
        const timespec ancora = tra(100);
        int giri = 0;
        while (inScrittura && restanti(&ancora) > 0 && !aspetta(&io, &ancora, &giri)) {
        }
        prendiTurno(true);
        chiuso = true;
        // A write in progress moves testa on: counted before it ends, its lines would be
        // reported as not written. It never blocks, so it ends within this second wait.
        const timespec finale = tra(100);
        while (scrivendo && pthread_cond_timedwait(&scrittaFinita, &guardia, &finale) != ETIMEDOUT) {
        }
        nonScritte = righeIn(inizioTesta, coda) + perse;
    }
    pthread_mutex_unlock(&guardia);
    if (nonScritte > 0) segnala("<SERVER-ERR> registro: %lu righe non scritte\n", nonScritte);
}

void allUscita() {
    chiudi(2);
}

void *attendiArresto(void *) {
    int segnale = 0;
    while (sigwait(&segnaliArresto, &segnale) != 0) {
    }
    chiudi(1);
    signal(segnale, SIG_DFL);
    sigset_t questo;
    sigemptyset(&questo);
    sigaddset(&questo, segnale);
    pthread_sigmask(SIG_UNBLOCK, &questo, nullptr);
    raise(segnale);
    _exit(128 + segnale);
}

// Starts `corpo` in a detached thread. Returns false if it could not be started.
bool avviaStaccato(void *(*corpo)(void *)) {
    pthread_attr_t attributi;
    pthread_attr_init(&attributi);
    pthread_attr_setdetachstate(&attributi, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool avviato = pthread_create(&thread, &attributi, corpo, nullptr) == 0;
    pthread_attr_destroy(&attributi);
    return avviato;
}

}  // namespace

void registra(const char *formato, ...) {
    char riga[DIM_RIGA];
    va_list argomenti;
    va_start(argomenti, formato);
    const size_t n = formattaRiga(riga, sizeof riga, formato, argomenti);
    va_end(argomenti);
    if (n == 0) return;

    pthread_mutex_lock(&guardia);
    if (!attivo) {
        pthread_mutex_unlock(&guardia);
        fwrite(riga, 1, n, stdout);
        return;
    }
    aggiungiAvviso();
    if (perse > 0 || n > libero()) {
        perse++;
    } else {
        accoda(riga, n);
        mioFine = coda;
    }
    pthread_mutex_unlock(&guardia);
}

void consegnaRegistro() {
    // Most often the write of another thread's commit is carrying this thread's lines already.
    int giri = GIRI_SVEGLIO;
    if (mioFine != 0 && fuoriDaSveglio(mioFine, &giri)) return;
    pthread_mutex_lock(&guardia);
    const bool conAnello = attivo;
    if (conAnello) consegnaFino(mioFine != 0 ? mioFine : coda, false, nullptr);
    pthread_mutex_unlock(&guardia);
    if (!conAnello) fflush(stdout);
}

void avviaRegistro() {
    fflush(stdout);
    pthread_mutex_lock(&guardia);
    pthread_condattr_init(&monotono);
    pthread_condattr_setclock(&monotono, CLOCK_MONOTONIC);
    pthread_cond_init(&scrittaFinita, &monotono);
    uscita = apriUscita(STDOUT_FILENO);
    errori = apriUscita(STDERR_FILENO);
    // Without a drainer a stalled reader would never be written again: the log stays on stdio.
    attivo = avviaStaccato(svuotatore);
    pthread_mutex_unlock(&guardia);
    if (attivo) atexit(allUscita);
}

void arrestaAlSegnale() {
    sigemptyset(&segnaliArresto);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction azione;
        if (sigaction(s, nullptr, &azione) == 0 && azione.sa_handler == SIG_DFL)
            sigaddset(&segnaliArresto, s);
    }
    if (sigisemptyset(&segnaliArresto)) return;
    pthread_sigmask(SIG_BLOCK, &segnaliArresto, nullptr);
    // With nobody to wait for them, the signals act as they did.
    if (!avviaStaccato(attendiArresto)) pthread_sigmask(SIG_UNBLOCK, &segnaliArresto, nullptr);
}
