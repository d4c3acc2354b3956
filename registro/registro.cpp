// How the log writes (registro.h says what it promises):
//  1. A thread's lines wait in its own buffer (`mie`, at most PIPE_BUF bytes) until it commits
//     them. While the ring is empty (`fermo` clear) the thread writes them itself, with one write
//     and no lock: the kernel keeps concurrent writes apart (a regular file's position lock; a
//     pipe, reopened non-blocking as a description of our own, takes a write of at most PIPE_BUF
//     bytes all at once or not at all). An output the kernel may cut (a terminal, a socket, a pipe
//     shared with others) is written under `guardia` instead, so that nothing comes between a cut
//     write and its rest.
//  2. A write that meets EAGAIN or is cut puts what it did not write in the ring (a cut line's rest
//     first: the ring was empty), sets `fermo` and wakes the drainer. While `fermo` is set every
//     commit appends to the ring, so each thread's lines stay in order; the drainer writes the
//     ring as poll() finds room (to a pipe in pieces of at most PIPE_BUF bytes ending at a line's
//     end) and clears `fermo` once it is empty. A line that does not fit is dropped and counted in
//     `perse`; until the loss line fits (it goes where the lines were lost) every line is dropped.
//  3. A write that fails (ENOSPC, EFBIG, EIO...) loses its lines and the ring's the same way; the
//     first failure of an episode is reported on standard error; the drainer tries again.
//  4. The stop: `arresto` is set and the listening socket shut down; the drainer has until one
//     deadline to empty the ring; then `chiuso` is set under guardia, after which nothing is
//     written from the ring and no commit that reaches the ring returns (so no reply goes out
//     whose line is not counted); a cut line is ended with a newline, and the lines still in the
//     ring are counted and reported on standard error.
#include "registro/registro.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "registro/formato.h"

namespace {

constexpr size_t DIM_ANELLO = size_t{4} << 20;  // lines waiting for the reader, at most
static_assert((DIM_ANELLO & (DIM_ANELLO - 1)) == 0);
constexpr size_t DIM_MIE = PIPE_BUF;  // a thread's lines awaiting its commit: one atomic pipe write
static_assert(DIM_MIE >= 2 * DIM_RIGA);
// From the signal: the ring written and the count reported; the process's teardown (0.5 s at
// 10,000 threads) fits in what is left of 2.5 s.
constexpr int SCADENZA_ARRESTO_MS = 1500;
constexpr int RISERVA_MS = 200;  // of it, kept for the rest of a cut line, and again for the count
constexpr int GIRO_MS = 50;            // the drainer's retry after a failed write
constexpr std::string_view PREFISSO_PERSE = "<SERVER-WARN> registro: ";

// How a descriptor is written without waiting for its reader.
struct Uscita {
    int fd = -1;
    bool intera = false;  // the kernel cuts no write short of a failure: written without guardia
    bool tubo = false;    // a pipe: pieces of at most PIPE_BUF bytes
    bool presa = false;   // a socket: send(2) with MSG_DONTWAIT
    bool sondare = false;  // a pipe shared with blocking writers: poll() first, PIPE_BUF at most
};

// Guarded by `guardia`, except the ring's bytes [testa, coda) while `scrivendo`: the drainer
// writes them with the lock released, and appenders never touch them.
pthread_mutex_t guardia = PTHREAD_MUTEX_INITIALIZER;
char anello[DIM_ANELLO];
uint64_t testa = 0, coda = 0;  // bytes written or lost; bytes ever appended
bool scrivendo = false;        // the drainer writes from the ring, the lock released
bool tagliata = false;         // the last byte handed to the kernel ends no line
bool inErrore = false;         // the last write failed: the next failure is the same episode
bool chiuso = false;           // the stop has counted: nothing more is written from the ring
unsigned long perse = 0;       // lines lost that no loss line in the ring counts yet
std::atomic<bool> fermo{false};    // the ring holds lines; changed under guardia
std::atomic<bool> arresto{false};  // a stop by signal has begun
std::atomic<bool> attivo{false};
std::atomic<int> ascolto{-1};
pthread_cond_t lavoro = PTHREAD_COND_INITIALIZER;  // for the drainer: `fermo` was set
pthread_cond_t mai = PTHREAD_COND_INITIALIZER;     // never signalled
pthread_cond_t svuotato;                           // the ring emptied, or a write from it ended
Uscita uscita, errori;  // standard output, and standard error for the log's own reports
sigset_t segnaliArresto;

void consegna(const char *righe, size_t n);

// A thread's lines since its last commit; a thread that ends commits them.
struct Mie {
    char dati[DIM_MIE];
    size_t n = 0;
    ~Mie() {
        if (n > 0 && attivo.load()) consegna(dati, std::exchange(n, 0));
    }
};
thread_local Mie mie;

char byteA(uint64_t p) {
    return anello[p & (DIM_ANELLO - 1)];
}

unsigned long righeIn(const char *b, size_t n) {
    return static_cast<unsigned long>(std::count(b, b + n, '\n'));
}

// The lines in the ring's [da, a): a loss line counts the lines it reports, and the empty line that
// ends a cut one counts nothing.
unsigned long righeInAnello(uint64_t da, uint64_t a) {
    unsigned long righe = 0;
    for (uint64_t p = da; da < a; da = ++p) {
        bool avviso = true;
        for (; p < a && byteA(p) != '\n'; p++) {
            const size_t k = static_cast<size_t>(p - da);
            if (k < PREFISSO_PERSE.size()) avviso = avviso && byteA(p) == PREFISSO_PERSE[k];
        }
        unsigned long numero = 0;
        for (uint64_t c = da + PREFISSO_PERSE.size(); avviso && c < p && byteA(c) >= '0' && byteA(c) <= '9'; c++)
            numero = numero * 10 + static_cast<unsigned long>(byteA(c) - '0');
        righe += p == da ? 0 : avviso && p - da > PREFISSO_PERSE.size() ? numero : 1;
    }
    return righe;
}

// Appends b[0..n) when it fits, or drops and counts its lines. REQUIRES: guardia held.
void accoda(const char *b, size_t n) {
    if (perse > 0 || n > DIM_ANELLO - (coda - testa)) {
        perse += righeIn(b, n);
        return;
    }
    const size_t i = coda & (DIM_ANELLO - 1), primo = std::min(n, DIM_ANELLO - i);
    memcpy(anello + i, b, primo);
    memcpy(anello, b + primo, n - primo);
    coda += n;
}

// Appends the loss line when lines were lost and it fits, after a newline when the line before it
// was cut and its rest lost. REQUIRES: guardia held.
void aggiungiAvviso() {
    if (perse == 0) return;
    char riga[80];
    char *p = riga;
    if (tagliata && testa == coda) *p++ = '\n';
    p = std::copy(PREFISSO_PERSE.begin(), PREFISSO_PERSE.end(), p);
    p = std::to_chars(p, riga + sizeof riga, perse).ptr;
    p = std::copy_n(" righe perse\n", 13, p);
    const unsigned long contate = std::exchange(perse, 0);
    accoda(riga, static_cast<size_t>(p - riga));
    if (perse > 0) perse = contate;  // no room yet
}

// Hands b[0..n) to the kernel without waiting for the reader. Returns what it took, or -1 and
// errno (EAGAIN when the reader takes nothing now).
ssize_t scriviOra(const Uscita &u, const char *b, size_t n) {
    for (;;) {
        ssize_t w;
        if (u.presa) {
            w = send(u.fd, b, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (pollfd p = {u.fd, POLLOUT, 0}; u.sondare && poll(&p, 1, 0) == 0) {
            errno = EAGAIN;
            return -1;
        } else {
            w = write(u.fd, b, u.sondare ? std::min<size_t>(n, PIPE_BUF) : n);
        }
        if (w >= 0 || errno != EINTR) return w;
    }
}

// One of the log's own reports on standard error, waiting for its reader until `scadenza` (none:
// not at all). Written whole or not at all, so that it stands on a line of its own.
void segnala(const timespec *scadenza, const char *formato, ...) __attribute__((format(printf, 2, 3)));

// Milliseconds left until `scadenza` (CLOCK_MONOTONIC), 0 once past.
int restanti(const timespec &scadenza) {
    timespec ora;
    clock_gettime(CLOCK_MONOTONIC, &ora);
    const long long ms =
        (scadenza.tv_sec - ora.tv_sec) * 1000LL + (scadenza.tv_nsec - ora.tv_nsec) / 1000000;
    return static_cast<int>(std::clamp(ms, 0LL, 1000000LL));
}

timespec tra(int ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const long long ns = t.tv_nsec + ms * 1000000LL;
    return {t.tv_sec + static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void segnala(const timespec *scadenza, const char *formato, ...) {
    char testo[DIM_RIGA];
    va_list argomenti;
    va_start(argomenti, formato);
    const size_t n = formattaRiga(testo, sizeof testo, formato, argomenti);
    va_end(argomenti);
    while (scriviOra(errori, testo, n) < 0 && errno == EAGAIN && scadenza != nullptr) {
        pollfd p = {errori.fd, POLLOUT, 0};
        if (poll(&p, 1, restanti(*scadenza)) == 0) return;
    }
}

// What follows a write of b[0..n) that took `fatti` bytes: the rest goes to the ring when the
// reader took no more (`errore` EAGAIN), or is lost with the ring on a failure. Once the stop has
// begun, or has counted, the caller never comes back. REQUIRES: guardia held; returns with it
// released.
void nonScritte(const char *b, size_t n, size_t fatti, int errore) {
    if (fatti > 0) tagliata = b[fatti - 1] != '\n';
    const bool fallita = errore != EAGAIN && errore != EWOULDBLOCK;
    if (fallita) {
        perse += righeInAnello(testa, coda) + righeIn(b + fatti, n - fatti);
        testa = coda;
    } else {
        aggiungiAvviso();
        accoda(b + fatti, n - fatti);
    }
    if (!fermo.load(std::memory_order_relaxed)) pthread_cond_signal(&lavoro);
    fermo.store(true, std::memory_order_release);
    const bool episodio = fallita && !std::exchange(inErrore, true);
    while (arresto.load() || chiuso) pthread_cond_wait(&mai, &guardia);
    pthread_mutex_unlock(&guardia);
    if (episodio)
        segnala(nullptr,
                "<SERVER-ERR> registro: errore %s nella scrittura del log; le righe non scritte sono "
                "contate come perse\n",
                strerror(errore));
}

// Writes b[0..n) until it is all taken, the reader takes no more or a write fails. Returns the
// bytes taken; *errore is then EAGAIN or the failure's errno.
size_t scriviFinche(const char *b, size_t n, int *errore) {
    size_t fatti = 0;
    while (fatti < n) {
        const ssize_t w = scriviOra(uscita, b + fatti, n - fatti);
        if (w <= 0) {
            *errore = w < 0 ? errno : EIO;
            break;
        }
        fatti += static_cast<size_t>(w);
        // A cut that is no failure: the rest waits for the reader.
        *errore = EAGAIN;
        if (!uscita.intera || uscita.tubo) break;
    }
    return fatti;
}

// Commits righe[0..n), whole lines of the calling thread.
void consegna(const char *righe, size_t n) {
    int errore = 0;
    if (uscita.intera && !fermo.load(std::memory_order_acquire)) {
        const size_t fatti = scriviFinche(righe, n, &errore);
        if (fatti == n) return;
        pthread_mutex_lock(&guardia);
        nonScritte(righe, n, fatti, errore);
        return;
    }
    pthread_mutex_lock(&guardia);
    if (uscita.intera || fermo.load(std::memory_order_relaxed) || chiuso) {
        nonScritte(righe, n, 0, EAGAIN);
        return;
    }
    const size_t fatti = scriviFinche(righe, n, &errore);
    if (fatti == n) {
        pthread_mutex_unlock(&guardia);
        return;
    }
    nonScritte(righe, n, fatti, errore);
}

// The drainer: while `fermo` is set, writes the ring as the reader takes it.
void *svuotatore(void *) {
    pthread_mutex_lock(&guardia);
    for (;;) {
        while (!fermo.load(std::memory_order_relaxed) || chiuso) pthread_cond_wait(&lavoro, &guardia);
        aggiungiAvviso();
        if (testa == coda && perse == 0) {
            fermo.store(false, std::memory_order_release);
            pthread_cond_broadcast(&svuotato);
            continue;
        }
        // A piece that is contiguous, and for a pipe whole lines within PIPE_BUF bytes.
        char pezzo[PIPE_BUF];
        const char *da = anello + (testa & (DIM_ANELLO - 1));
        size_t n = std::min<uint64_t>(coda - testa, DIM_ANELLO - (testa & (DIM_ANELLO - 1)));
        if (uscita.tubo) {
            n = std::min<uint64_t>(coda - testa, PIPE_BUF);
            for (size_t i = 0; i < n; i++) pezzo[i] = byteA(testa + i);
            const char *fine = static_cast<const char *>(memrchr(pezzo, '\n', n));
            if (fine != nullptr) n = static_cast<size_t>(fine - pezzo) + 1;
            da = pezzo;
        }
        scrivendo = uscita.intera;
        if (scrivendo) pthread_mutex_unlock(&guardia);
        const ssize_t w = scriviOra(uscita, da, n);
        const int errore = errno;
        if (scrivendo) pthread_mutex_lock(&guardia);
        scrivendo = false;
        pthread_cond_broadcast(&svuotato);
        if (w > 0) {
            testa += static_cast<uint64_t>(w);
            tagliata = byteA(testa - 1) != '\n';
            inErrore = false;
        } else if (w < 0 && (errore == EAGAIN || errore == EWOULDBLOCK)) {
            pthread_mutex_unlock(&guardia);
            pollfd p = {uscita.fd, POLLOUT, 0};
            poll(&p, 1, GIRO_MS);
            pthread_mutex_lock(&guardia);
        } else {
            perse += righeInAnello(testa, coda);
            testa = coda;
            const bool episodio = !std::exchange(inErrore, true);
            pthread_mutex_unlock(&guardia);
            if (episodio)
                segnala(nullptr,
                        "<SERVER-ERR> registro: errore %s nella scrittura del log; le righe non "
                        "scritte sono contate come perse\n",
                        strerror(w < 0 ? errore : EIO));
            poll(nullptr, 0, GIRO_MS);
            pthread_mutex_lock(&guardia);
        }
    }
    return nullptr;
}

// How to write `fd` without waiting for its reader.
Uscita apriUscita(int fd) {
    struct stat s;
    if (fstat(fd, &s) != 0) return {fd, false, false, false, true};
    if (S_ISREG(s.st_mode) || S_ISBLK(s.st_mode)) return {fd, true, false, false, false};
    if (S_ISSOCK(s.st_mode)) return {fd, false, false, true, false};
    const bool tubo = S_ISFIFO(s.st_mode), terminale = isatty(fd);
    // A pipe's 64 KiB fill in a few milliseconds of a busy log: room for a reader's hiccup.
    if (tubo) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    // A new open file description, so that O_NONBLOCK is ours alone and whoever shares the old
    // one (a shell, a pipeline) keeps blocking writes.
    const int flag = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    char percorso[256];
    snprintf(percorso, sizeof percorso, "/proc/self/fd/%d", fd);
    int nuovo = open(percorso, flag);
    if (nuovo < 0 && ttyname_r(fd, percorso, sizeof percorso) == 0) nuovo = open(percorso, flag);
    if (nuovo < 0) return {fd, false, tubo, false, true};
    return {nuovo, !terminale, tubo, false, false};
}

// The end, by a signal or at exit: the ring written until the deadline, then closed and counted.
void chiudi() {
    const timespec scadenza = tra(SCADENZA_ARRESTO_MS), finito = tra(SCADENZA_ARRESTO_MS - RISERVA_MS),
                   svuotare = tra(SCADENZA_ARRESTO_MS - 2 * RISERVA_MS);
    if (!attivo.load()) return;
    pthread_mutex_lock(&guardia);
    if (chiuso) {
        pthread_mutex_unlock(&guardia);
        return;
    }
    while (fermo.load(std::memory_order_relaxed) &&
           pthread_cond_timedwait(&svuotato, &guardia, &svuotare) != ETIMEDOUT) {
    }
    chiuso = true;
    // A write from the ring never blocks: it ends soon, and its lines are then not counted.
    const timespec fineScrittura = tra(100);
    while (scrivendo && pthread_cond_timedwait(&svuotato, &guardia, &fineScrittura) != ETIMEDOUT) {
    }
    // The rest of a cut line (a lost rest: just its newline) is written still, so that the last
    // line is whole; nothing else is written from here on.
    char resto[DIM_RIGA + 1];
    size_t n = 0;
    for (uint64_t p = testa; tagliata && n < DIM_RIGA && (n == 0 || resto[n - 1] != '\n'); p++)
        resto[n++] = p < coda ? byteA(p) : '\n';
    const unsigned long nonScritte = righeInAnello(testa + std::min<uint64_t>(n, coda - testa), coda) + perse;
    pthread_mutex_unlock(&guardia);
    for (size_t fatti = 0; fatti < n && restanti(finito) > 0;) {
        const ssize_t w = scriviOra(uscita, resto + fatti, n - fatti);
        pollfd p = {uscita.fd, POLLOUT, 0};
        if (w > 0) fatti += static_cast<size_t>(w);
        else poll(&p, 1, restanti(finito));
    }
    if (nonScritte > 0) segnala(&scadenza, "<SERVER-ERR> registro: %lu righe non scritte\n", nonScritte);
}

void *attendiArresto(void *) {
    int segnale = 0;
    while (sigwait(&segnaliArresto, &segnale) != 0) {
    }
    arresto.store(true);
    if (const int a = ascolto.load(); a >= 0) shutdown(a, SHUT_RDWR);
    chiudi();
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
    va_list argomenti;
    va_start(argomenti, formato);
    if (!attivo.load(std::memory_order_relaxed)) {
        char riga[DIM_RIGA];
        fwrite(riga, 1, formattaRiga(riga, sizeof riga, formato, argomenti), stdout);
    } else {
        Mie &m = mie;
        if (DIM_MIE - m.n < DIM_RIGA) consegna(m.dati, std::exchange(m.n, 0));
        m.n += formattaRiga(m.dati + m.n, DIM_RIGA, formato, argomenti);
    }
    va_end(argomenti);
}

void consegnaRegistro() {
    if (!attivo.load(std::memory_order_relaxed)) {
        fflush(stdout);
        return;
    }
    Mie &m = mie;
    if (m.n > 0) consegna(m.dati, std::exchange(m.n, 0));
}

void avviaRegistro() {
    fflush(stdout);
    pthread_condattr_t monotono;
    pthread_condattr_init(&monotono);
    pthread_condattr_setclock(&monotono, CLOCK_MONOTONIC);
    pthread_cond_init(&svuotato, &monotono);
    pthread_condattr_destroy(&monotono);
    uscita = apriUscita(STDOUT_FILENO);
    errori = apriUscita(STDERR_FILENO);
    // Without a drainer a stalled reader would never be written again: the log stays on stdio.
    if (!avviaStaccato(svuotatore)) return;
    attivo.store(true);
    atexit(chiudi);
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

void ascoltoDaFermare(int fd) {
    ascolto.store(fd);
}

bool arrestoInCorso() {
    return arresto.load(std::memory_order_relaxed);
}
