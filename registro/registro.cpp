// The protocol, step by step (one ring, one lock `guardia`, one turn):
//
//  1. Append. registra formats its line outside the lock, then under it copies the line to the
//     ring's tail (`coda`) and remembers where the line ends (the thread's `mioFine`). A line that
//     does not fit is dropped and counted in `perse`; while `perse` is not zero every new line is
//     dropped too, until the loss line fits and is appended first, where the lines were lost.
//  2. Commit (consegnaFino). A thread whose lines end at `obiettivo` returns when `testa` (bytes
//     handed to the kernel, or lost) has reached it. Otherwise, if nobody holds the turn
//     (`inScrittura`), it takes the turn; if somebody does, it queues up on its own condition
//     variable (CLOCK_MONOTONIC) and sleeps.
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
//     poll() until the deadline, then takes the turn for good: nothing is written any more and
//     every commit after that point waits for ever, so no reply goes out after the count. It
//     reports on standard error the lines it could not write, restores the signal's default
//     action and raises it again.
#include "registro/registro.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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
constexpr std::string_view PREFISSO_PERSE = "<SERVER-WARN> registro: ";

// How a descriptor is written without waiting for its reader.
enum class Modo {
    scrivi,  // write(2): a regular file, or a non-blocking description of our own
    invia,   // send(2) with MSG_DONTWAIT: a socket
    aPezzi,  // a blocking pipe we could not reopen: poll() first, then at most PIPE_BUF bytes
};

struct Uscita {
    int fd = -1;
    Modo modo = Modo::scrivi;
};

// A thread waiting in a commit, on its own stack; queued in arrival order.
struct Attesa {
    pthread_cond_t sveglia;
    uint64_t fine;           // its lines end here
    bool turno = false;      // the writer handed it the turn
    bool svegliata = false;  // woken: its lines are out, or the reader stalled
    Attesa *prossima = nullptr;
};

// Everything below is guarded by `guardia`, except the ring's bytes [testa, coda), which the
// holder of the turn reads outside it (appenders never touch them).
struct Registro {
    pthread_mutex_t guardia = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    uint64_t coda = 0;         // bytes ever appended
    uint64_t testa = 0;        // bytes handed to the kernel or lost
    uint64_t inizioTesta = 0;  // start of the line `testa` is in: the ring frees whole lines only
    char ultimoByte = '\n';    // the last byte handed to the kernel
    bool inScrittura = false;  // the turn: its holder writes, the lock released
    Attesa *prima = nullptr;   // queued commits
    Attesa *ultima = nullptr;
    bool fermo = false;       // the reader stopped taking data; the drainer writes
    bool chiuso = false;      // the stop holds the turn for good
    bool inErrore = false;    // the last write failed: the next failure is the same episode
    unsigned long perse = 0;  // lines lost that no loss line in the ring counts yet
    bool attivo = false;
    pthread_cond_t svegliaSvuotatore = PTHREAD_COND_INITIALIZER;
    pthread_condattr_t monotono;
    Uscita uscita;  // standard output
    Uscita errori;  // standard error, for the log's own reports
};

Registro registro;
char anello[DIM_ANELLO];
thread_local uint64_t mioFine = 0;  // where the calling thread's latest line ends; 0: none yet
sigset_t segnaliArresto;

char byteAt(uint64_t p) {
    return anello[p & (DIM_ANELLO - 1)];
}

size_t libero() {
    return DIM_ANELLO - static_cast<size_t>(registro.coda - registro.inizioTesta);
}

// REQUIRES: guardia held, n <= libero().
void accoda(const char *p, size_t n) {
    const size_t i = registro.coda & (DIM_ANELLO - 1);
    const size_t primo = std::min(n, DIM_ANELLO - i);
    memcpy(anello + i, p, primo);
    memcpy(anello, p + primo, n - primo);
    registro.coda += n;
}

// The ring's bytes [da, a) as one or two pieces.
int pezzi(uint64_t da, uint64_t a, iovec v[2]) {
    const size_t i = da & (DIM_ANELLO - 1);
    const size_t n = static_cast<size_t>(a - da);
    const size_t primo = std::min(n, DIM_ANELLO - i);
    v[0] = {anello + i, primo};
    v[1] = {anello, n - primo};
    return n > primo ? 2 : 1;
}

// The lines in the ring's whole lines [da, a): a loss line counts the lines it reports, and the
// empty line that ends a cut one counts nothing.
unsigned long righeIn(uint64_t da, uint64_t a) {
    unsigned long righe = 0;
    while (da < a) {
        uint64_t p = da;
        bool avviso = true, cifre = true;
        unsigned long numero = 0;
        for (size_t k = 0; p < a && byteAt(p) != '\n'; p++, k++) {
            const char c = byteAt(p);
            if (k < PREFISSO_PERSE.size()) {
                avviso = avviso && c == PREFISSO_PERSE[k];
            } else if (cifre && c >= '0' && c <= '9') {
                numero = numero * 10 + static_cast<unsigned long>(c - '0');
            } else {
                cifre = false;
            }
        }
        if (p > da) righe += avviso && p - da > PREFISSO_PERSE.size() ? numero : 1;
        da = p + 1;
    }
    return righe;
}

// Appends the loss line when lines were lost and it fits, after a newline if `aCapo`.
// REQUIRES: guardia held.
void aggiungiAvviso(bool aCapo = false) {
    if (registro.perse == 0) return;
    char avviso[80];
    char *p = avviso;
    if (aCapo) *p++ = '\n';
    p = std::copy(PREFISSO_PERSE.begin(), PREFISSO_PERSE.end(), p);
    p = std::to_chars(p, avviso + sizeof avviso, registro.perse).ptr;
    constexpr std::string_view resto = " righe perse\n";
    p = std::copy(resto.begin(), resto.end(), p);
    const size_t n = static_cast<size_t>(p - avviso);
    if (n > libero()) return;
    accoda(avviso, n);
    registro.perse = 0;
}

// Hands v's bytes to the kernel without waiting for the reader. Returns what it took, or -1 and
// errno (EAGAIN when the reader is not taking data).
ssize_t scriviOra(const Uscita &u, iovec *v, int n) {
    switch (u.modo) {
        case Modo::scrivi:
            return writev(u.fd, v, n);
        case Modo::invia: {
            msghdr m{};
            m.msg_iov = v;
            m.msg_iovlen = static_cast<size_t>(n);
            return sendmsg(u.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        case Modo::aPezzi: {
            // Room for one pipe buffer after POLLOUT, and only the holder of the turn writes.
            pollfd pronto = {u.fd, POLLOUT, 0};
            if (poll(&pronto, 1, 0) == 0) {
                errno = EAGAIN;
                return -1;
            }
            return write(u.fd, v[0].iov_base, std::min<size_t>(v[0].iov_len, PIPE_BUF));
        }
    }
    return -1;
}

// One of the log's own reports, on standard error, never waiting for its reader.
void segnala(const char *formato, ...) __attribute__((format(printf, 1, 2)));
void segnala(const char *formato, ...) {
    char testo[DIM_RIGA];
    va_list argomenti;
    va_start(argomenti, formato);
    iovec v = {testo, formattaRiga(testo, sizeof testo, formato, argomenti)};
    va_end(argomenti);
    while (scriviOra(registro.errori, &v, 1) < 0 && errno == EINTR) {
    }
}

// After a write from `da` that reached `fatto` and ended with `errore` (0 when all was taken).
// REQUIRES: guardia held, the turn held. Returns the errno to report on standard error, or 0.
int dopoScrittura(uint64_t da, uint64_t fatto, int errore) {
    if (fatto > da) {
        registro.testa = fatto;
        registro.ultimoByte = byteAt(fatto - 1);
        registro.inErrore = false;
        if (registro.ultimoByte == '\n') {
            registro.inizioTesta = fatto;
        } else {
            for (uint64_t p = fatto - 1; p > da; p--) {
                if (byteAt(p - 1) == '\n') {
                    registro.inizioTesta = p;
                    break;
                }
            }
        }
    }
    int daSegnalare = 0;
    if (errore == EAGAIN || errore == EWOULDBLOCK) {
        registro.fermo = true;
        pthread_cond_signal(&registro.svegliaSvuotatore);
    } else if (errore != 0) {
        // Lines appended while the write ran would meet the same failure: all go, counted.
        registro.perse += righeIn(registro.inizioTesta, registro.coda);
        registro.testa = registro.inizioTesta = registro.coda;
        aggiungiAvviso(registro.ultimoByte != '\n');
        if (!registro.inErrore) daSegnalare = errore;
        registro.inErrore = true;
    }
    if (registro.fermo && registro.testa == registro.coda) registro.fermo = false;
    return daSegnalare;
}

// Wakes the queued commits whose lines are out (all of them when the reader stalled) and hands the
// turn to the first of the others, or gives it up. REQUIRES: guardia held, the turn held.
void passaTurno() {
    if (registro.chiuso) return;  // the stop keeps the turn
    Attesa **a = &registro.prima;
    registro.ultima = nullptr;
    while (*a != nullptr) {
        Attesa *w = *a;
        if (w->fine <= registro.testa || registro.fermo) {
            *a = w->prossima;
            w->svegliata = true;
            pthread_cond_signal(&w->sveglia);
        } else {
            registro.ultima = w;
            a = &w->prossima;
        }
    }
    Attesa *erede = registro.prima;
    if (erede == nullptr) {
        registro.inScrittura = false;
        return;
    }
    registro.prima = erede->prossima;
    if (registro.prima == nullptr) registro.ultima = nullptr;
    erede->turno = true;
    pthread_cond_signal(&erede->sveglia);
}

// Writes everything pending with the lock released, then passes the turn on.
// REQUIRES: guardia held, the turn held; returns with guardia held.
void scriviEPassa() {
    aggiungiAvviso();
    const uint64_t da = registro.testa, a = registro.coda;
    uint64_t fatto = da;
    int errore = 0;
    pthread_mutex_unlock(&registro.guardia);
    while (fatto < a) {
        iovec v[2];
        const int n = pezzi(fatto, a, v);
        const ssize_t w = scriviOra(registro.uscita, v, n);
        if (w > 0) {
            fatto += static_cast<uint64_t>(w);
        } else if (w < 0 && errno != EINTR) {
            errore = errno;
            break;
        }
    }
    pthread_mutex_lock(&registro.guardia);
    const int daSegnalare = dopoScrittura(da, fatto, errore);
    passaTurno();
    if (daSegnalare != 0) {
        pthread_mutex_unlock(&registro.guardia);
        segnala(
            "<SERVER-ERR> registro: errore %s nella scrittura del log; le righe non scritte sono "
            "contate come perse\n",
            strerror(daSegnalare));
        pthread_mutex_lock(&registro.guardia);
    }
}

timespec tra(int ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1'000'000L;
    if (t.tv_nsec >= 1'000'000'000L) {
        t.tv_sec++;
        t.tv_nsec -= 1'000'000'000L;
    }
    return t;
}

int millisecondiFino(const timespec *scadenza) {
    if (scadenza == nullptr) return -1;
    timespec ora;
    clock_gettime(CLOCK_MONOTONIC, &ora);
    const long long ms =
        (scadenza->tv_sec - ora.tv_sec) * 1000LL + (scadenza->tv_nsec - ora.tv_nsec) / 1'000'000;
    return static_cast<int>(std::clamp(ms, 0LL, static_cast<long long>(INT_MAX)));
}

enum class Esito { turno, svegliata, scaduta };

// Queues `io` and sleeps until the writer wakes it or hands it the turn, or until `scadenza`.
// REQUIRES: guardia held.
Esito aspetta(Attesa *io, const timespec *scadenza) {
    io->turno = io->svegliata = false;
    io->prossima = nullptr;
    (registro.ultima != nullptr ? registro.ultima->prossima : registro.prima) = io;
    registro.ultima = io;
    while (!io->turno && !io->svegliata) {
        if (scadenza == nullptr) {
            pthread_cond_wait(&io->sveglia, &registro.guardia);
        } else if (pthread_cond_timedwait(&io->sveglia, &registro.guardia, scadenza) == ETIMEDOUT) {
            break;
        }
    }
    if (io->turno) return Esito::turno;
    if (io->svegliata) return Esito::svegliata;
    // Timed out while still queued: out of the queue.
    Attesa *prima = nullptr;
    for (Attesa **a = &registro.prima; *a != nullptr; prima = *a, a = &(*a)->prossima) {
        if (*a == io) {
            *a = io->prossima;
            if (registro.ultima == io) registro.ultima = prima;
            break;
        }
    }
    return Esito::scaduta;
}

// A commit: returns true once testa >= obiettivo. When the reader stalls, an impatient caller (a
// dialogue) returns false at once; a patient one (the drainer, the stop, the exit) waits for it in
// poll() until `scadenza` (none: for ever). REQUIRES: guardia held; returns with it held.
bool consegnaFino(uint64_t obiettivo, bool paziente, const timespec *scadenza) {
    Attesa io;
    io.fine = obiettivo;
    pthread_cond_init(&io.sveglia, &registro.monotono);
    bool fatto = false;
    for (;;) {
        // After the stop's count no commit ends, so no reply goes out uncounted.
        while (registro.chiuso) pthread_cond_wait(&io.sveglia, &registro.guardia);
        if (registro.testa >= obiettivo) {
            fatto = true;
            break;
        }
        if ((registro.fermo && !paziente) || millisecondiFino(scadenza) == 0) break;
        if (registro.inScrittura) {
            const Esito e = aspetta(&io, scadenza);
            if (e == Esito::scaduta) break;
            if (e == Esito::svegliata) continue;
        } else {
            if (registro.fermo) {
                const Uscita u = registro.uscita;
                pthread_mutex_unlock(&registro.guardia);
                pollfd pronto = {u.fd, POLLOUT, 0};
                const int r = poll(&pronto, 1, millisecondiFino(scadenza));
                pthread_mutex_lock(&registro.guardia);
                if (r == 0) break;
                if (registro.inScrittura || registro.chiuso) continue;  // taken meanwhile
            }
            registro.inScrittura = true;
        }
        scriviEPassa();
    }
    pthread_cond_destroy(&io.sveglia);
    return fatto;
}

// The drainer: while the reader is stalled, it waits for room and writes what the ring holds.
void *svuotatore(void *) {
    pthread_mutex_lock(&registro.guardia);
    for (;;) {
        while (!registro.fermo) pthread_cond_wait(&registro.svegliaSvuotatore, &registro.guardia);
        consegnaFino(registro.coda, true, nullptr);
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
    char percorso[32];
    snprintf(percorso, sizeof percorso, "/proc/self/fd/%d", fd);
    int nuovo = open(percorso, flag);
    char terminale[256];
    if (nuovo < 0 && ttyname_r(fd, terminale, sizeof terminale) == 0) nuovo = open(terminale, flag);
    if (nuovo >= 0) return {nuovo, Modo::scrivi};
    return {fd, Modo::aPezzi};
}

// Takes the turn for good, so that nothing is written any more and no commit ends (no reply goes
// out uncounted), and returns the lines not written. Writes never block, so the holder of the turn
// gives it up soon. REQUIRES: guardia held.
unsigned long chiudi() {
    Attesa io;
    io.fine = UINT64_MAX;
    pthread_cond_init(&io.sveglia, &registro.monotono);
    const timespec scadenza = tra(100);
    while (registro.inScrittura && aspetta(&io, &scadenza) == Esito::svegliata) {
    }
    pthread_cond_destroy(&io.sveglia);
    registro.inScrittura = registro.chiuso = true;
    return righeIn(registro.inizioTesta, registro.coda) + registro.perse;
}

void segnalaNonScritte(unsigned long righe) {
    if (righe > 0) segnala("<SERVER-ERR> registro: %lu righe non scritte\n", righe);
}

// At exit: what is pending, then the loss line that may have found room meanwhile.
void allUscita() {
    unsigned long nonScritte = 0;
    pthread_mutex_lock(&registro.guardia);
    if (registro.attivo && !registro.chiuso) {
        const timespec scadenza = tra(ATTESA_ARRESTO_MS);
        consegnaFino(registro.coda, true, &scadenza);
        aggiungiAvviso();
        consegnaFino(registro.coda, true, &scadenza);
        nonScritte = chiudi();
    }
    pthread_mutex_unlock(&registro.guardia);
    segnalaNonScritte(nonScritte);
}

void *attendiArresto(void *) {
    int segnale = 0;
    while (sigwait(&segnaliArresto, &segnale) != 0) {
    }
    unsigned long nonScritte = 0;
    pthread_mutex_lock(&registro.guardia);
    if (registro.attivo && !registro.chiuso) {
        aggiungiAvviso();
        const timespec scadenza = tra(ATTESA_ARRESTO_MS);
        consegnaFino(registro.coda, true, &scadenza);  // the target: what the ring holds now
        nonScritte = chiudi();
    }
    pthread_mutex_unlock(&registro.guardia);
    segnalaNonScritte(nonScritte);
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

    pthread_mutex_lock(&registro.guardia);
    if (!registro.attivo) {
        pthread_mutex_unlock(&registro.guardia);
        fwrite(riga, 1, n, stdout);
        return;
    }
    aggiungiAvviso();
    if (registro.perse == 0 && n <= libero()) {
        accoda(riga, n);
        mioFine = registro.coda;
    } else {
        registro.perse++;
    }
    pthread_mutex_unlock(&registro.guardia);
}

void consegnaRegistro() {
    pthread_mutex_lock(&registro.guardia);
    if (registro.attivo) {
        consegnaFino(mioFine != 0 ? mioFine : registro.coda, false, nullptr);
        pthread_mutex_unlock(&registro.guardia);
    } else {
        pthread_mutex_unlock(&registro.guardia);
        fflush(stdout);
    }
}

void avviaRegistro() {
    fflush(stdout);
    pthread_mutex_lock(&registro.guardia);
    pthread_condattr_init(&registro.monotono);
    pthread_condattr_setclock(&registro.monotono, CLOCK_MONOTONIC);
    registro.uscita = apriUscita(STDOUT_FILENO);
    registro.errori = apriUscita(STDERR_FILENO);
    pthread_mutex_unlock(&registro.guardia);
    // Without a drainer a stalled reader would never be written again: the log stays on stdio.
    if (!avviaStaccato(svuotatore)) return;
    pthread_mutex_lock(&registro.guardia);
    registro.attivo = true;
    pthread_mutex_unlock(&registro.guardia);
    atexit(allUscita);
}

void arrestaAlSegnale() {
    sigemptyset(&segnaliArresto);
    bool qualcuno = false;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction azione;
        if (sigaction(s, nullptr, &azione) == 0 && azione.sa_handler == SIG_DFL) {
            sigaddset(&segnaliArresto, s);
            qualcuno = true;
        }
    }
    if (!qualcuno) return;
    pthread_sigmask(SIG_BLOCK, &segnaliArresto, nullptr);
    // With nobody to wait for them, the signals act as they did.
    if (!avviaStaccato(attendiArresto)) pthread_sigmask(SIG_UNBLOCK, &segnaliArresto, nullptr);
}
