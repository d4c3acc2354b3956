// How the log writes (registro.h says what it promises):
//  1. A thread's lines wait in its own buffer (`mie`, at most PIPE_BUF bytes) until it commits
//     them. While the ring is empty (`fermo` clear) the thread writes them itself, with one write.
//     A pipe, reopened non-blocking as a description of our own, takes a write of at most PIPE_BUF
//     bytes all at once or not at all, so it is written with no lock. Every other output is
//     written under `guardia`, so that nothing comes between a cut write and its rest: a
//     terminal, a socket or a pipe shared with others may cut any write, and a regular file cuts
//     one when the process is killed in it, while the position lock lets another thread's write
//     go on after the cut (a SIGKILL then leaves a torn line in the middle of the file).
//  2. A write that meets EAGAIN or is cut puts what it did not write in the ring (a cut line's rest
//     first: the ring was empty), sets `fermo` and wakes the drainer. While `fermo` is set every
//     commit appends to the ring, so each thread's lines stay in order; the drainer writes the
//     ring as poll() finds room (to a pipe in pieces of at most PIPE_BUF bytes ending at a line's
//     end) and clears `fermo` once it is empty. A line that does not fit is dropped and counted in
//     `perse`; until the loss line fits (it goes where the lines were lost) every line is dropped.
//  3. A write that fails (ENOSPC, EFBIG, EIO...) loses its lines and the ring's the same way; the
//     first failure of an episode is reported on standard error; the drainer tries again.
//  4. The stop: `arresto` is set and the listening socket shut down; the drainer has until one
//     deadline to empty the ring; then `chiuso` is set, after which nothing is written from the
//     ring and no commit that reaches the ring returns (so no reply goes out whose line is not
//     counted); the rest of a cut line is written, and the lines still in the ring are counted
//     and reported on standard error.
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
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "comune/annotazioni.h"
#include "registro/formato.h"

namespace {

constexpr size_t DIM_ANELLO = size_t{4} << 20;  // lines waiting for the reader, at most
static_assert((DIM_ANELLO & (DIM_ANELLO - 1)) == 0);
constexpr size_t DIM_MIE = PIPE_BUF;  // a thread's lines awaiting its commit: one atomic pipe write
static_assert(DIM_MIE >= 2 * DIM_RIGA);
// From the signal: the ring written and the count reported. The process's teardown (half a second
// at 10,000 threads) fits in what is left of 2.5 s.
constexpr int SCADENZA_ARRESTO_MS = 1500;
constexpr int RISERVA_MS = 200;  // of it, kept for the rest of a cut line, and again for the count
constexpr int GIRO_MS = 50;      // the drainer's retry after a failed write
constexpr std::string_view PREFISSO_PERSE = "<SERVER-WARN> registro: ";
constexpr const char *ERRORE_SCRITTURA =
    "<SERVER-ERR> registro: errore %s nella scrittura del log; le righe non scritte sono contate come perse\n";

// How a descriptor is written without waiting for its reader.
struct Uscita {
    int fd = -1;
    bool intera = false;   // the kernel cuts no write short of a failure (or of a kill)
    bool tubo = false;     // a pipe: pieces of at most PIPE_BUF bytes, all or nothing
    bool presa = false;    // a socket: send(2) with MSG_DONTWAIT
    bool sondare = false;  // a pipe shared with blocking writers: poll() first, PIPE_BUF at most
};

// Adaptive: the writes it holds for last a few microseconds, shorter than a sleep and a wake-up.
Mutex guardia = {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP};  // the one lock
// The ring's bytes [testa, coda) are read by the drainer with the lock released while `scrivendo`;
// appenders never touch them.
char anello[DIM_ANELLO] GUARDED_BY(guardia);
uint64_t testa GUARDED_BY(guardia) = 0;  // bytes written or lost
uint64_t coda GUARDED_BY(guardia) = 0;   // bytes ever appended
bool scrivendo GUARDED_BY(guardia) = false;  // the drainer writes from the ring, the lock released
bool tagliata GUARDED_BY(guardia) = false;   // the last byte handed to the kernel ends no line
bool inErrore GUARDED_BY(guardia) = false;   // the last write failed: the next is the same episode
bool chiuso GUARDED_BY(guardia) = false;     // the stop has counted: nothing more from the ring
unsigned long perse GUARDED_BY(guardia) = 0;  // lines lost that no loss line in the ring counts yet
std::atomic<bool> fermo{false};               // the ring holds lines; changed under guardia
std::atomic<bool> arresto{false};             // a stop by signal has begun
std::atomic<bool> attivo{false};
std::atomic<int> ascolto{-1};
Condizione lavoro = {PTHREAD_COND_INITIALIZER};    // for the drainer: `fermo` was set
Condizione mai = {PTHREAD_COND_INITIALIZER};       // never signalled
Condizione svuotato = {PTHREAD_COND_INITIALIZER};  // the ring emptied, or a write from it ended
Uscita uscita, errori;  // standard output, and standard error for the log's own reports: set once
sigset_t segnaliArresto;

void consegna(const char *righe, size_t n) EXCLUDES(guardia);

// A thread's lines since its last commit; a thread that ends commits them.
struct Mie {
    char dati[DIM_MIE];
    size_t n = 0;
    ~Mie() {
        if (n > 0 && attivo.load()) consegna(dati, std::exchange(n, 0));
    }
};
thread_local Mie mie;

char byteA(uint64_t p) REQUIRES(guardia) {
    return anello[p & (DIM_ANELLO - 1)];
}

unsigned long righeIn(const char *b, size_t n) {
    return static_cast<unsigned long>(std::count(b, b + n, '\n'));
}

// The lines in the ring's [da, a): a loss line counts the lines it reports, and the empty line that
// ends a cut one counts nothing.
unsigned long righeInAnello(uint64_t da, uint64_t a) REQUIRES(guardia) {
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

// Appends b[0..n) when it fits, or drops and counts its lines.
void accoda(const char *b, size_t n) REQUIRES(guardia) {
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
// was cut and its rest lost.
void aggiungiAvviso() REQUIRES(guardia) {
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

// Milliseconds left until `scadenza` (CLOCK_MONOTONIC), 0 once past.
int restanti(const timespec &scadenza) {
    timespec ora;
    clock_gettime(CLOCK_MONOTONIC, &ora);
    const long long ms = (scadenza.tv_sec - ora.tv_sec) * 1000LL + (scadenza.tv_nsec - ora.tv_nsec) / 1000000;
    return static_cast<int>(std::clamp(ms, 0LL, 1000000LL));
}

// Writes b[0..n) until all of it is taken, or the reader takes nothing and `scadenza`
// (CLOCK_MONOTONIC) has come, waiting in poll() for the reader. Returns the bytes taken.
size_t scriviEntro(const Uscita &u, const char *b, size_t n, const timespec &scadenza) {
    size_t fatti = 0;
    while (fatti < n) {
        const ssize_t w = scriviOra(u, b + fatti, n - fatti);
        pollfd p = {u.fd, POLLOUT, 0};
        if (w > 0) {
            fatti += static_cast<size_t>(w);
        } else if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || restanti(scadenza) == 0 ||
                   poll(&p, 1, restanti(scadenza)) < 0) {
            break;
        }
    }
    return fatti;
}

// One of the log's own reports on standard error, waiting for its reader until `scadenza` at most.
void riferisci(const timespec &scadenza, const char *formato, ...) __attribute__((format(printf, 2, 3)));
void riferisci(const timespec &scadenza, const char *formato, ...) {
    char testo[DIM_RIGA];
    va_list argomenti;
    va_start(argomenti, formato);
    const size_t n = formattaRiga(testo, sizeof testo, formato, argomenti);
    va_end(argomenti);
    scriviEntro(errori, testo, n, scadenza);
}

// What follows a write of b[0..n) that took `fatti` bytes: the rest goes to the ring when the
// reader took no more (`errore` EAGAIN), or is lost with the ring on a failure. Once the stop has
// begun, or has counted, the caller never comes back.
void nonScritte(const char *b, size_t n, size_t fatti, int errore) RELEASE(guardia) {
    if (fatti > 0) tagliata = b[fatti - 1] != '\n';
    const bool fallita = errore != EAGAIN && errore != EWOULDBLOCK;
    if (fallita) {
        perse += righeInAnello(testa, coda) + righeIn(b + fatti, n - fatti);
        testa = coda;
    } else {
        aggiungiAvviso();
        accoda(b + fatti, n - fatti);
    }
    if (!fermo.load(std::memory_order_relaxed)) segnala(&lavoro);
    fermo.store(true, std::memory_order_release);
    const bool episodio = fallita && !std::exchange(inErrore, true);
    while (arresto.load() || chiuso) attendi(&mai, &guardia);
    sblocca(&guardia);
    if (episodio) riferisci(scadenzaTra(0), ERRORE_SCRITTURA, strerror(errore));
}

// Writes b[0..n) until all of it is taken, the reader takes no more or a write fails. Returns the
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
        *errore = EAGAIN;  // a cut that is no failure (a file's is): the rest waits for the reader
        if (!uscita.intera || uscita.tubo) break;
    }
    return fatti;
}

// Whether lines go to `u` with no lock: only a pipe of our own takes each write whole or not at all.
bool senzaGuardia(const Uscita &u) { return u.intera && u.tubo; }

// Commits righe[0..n), whole lines of the calling thread.
void consegna(const char *righe, size_t n) EXCLUDES(guardia) {
    int errore = 0;
    if (senzaGuardia(uscita) && !fermo.load(std::memory_order_acquire)) {
        const size_t fatti = scriviFinche(righe, n, &errore);
        if (fatti == n) return;
        blocca(&guardia);
        nonScritte(righe, n, fatti, errore);
        return;
    }
    blocca(&guardia);
    if (senzaGuardia(uscita) || fermo.load(std::memory_order_relaxed) || chiuso) {
        nonScritte(righe, n, 0, EAGAIN);
        return;
    }
    const size_t fatti = scriviFinche(righe, n, &errore);
    if (fatti < n) {
        nonScritte(righe, n, fatti, errore);
        return;
    }
    sblocca(&guardia);
}

// The drainer: while `fermo` is set, writes the ring as the reader takes it.
void *svuotatore(void *) {
    blocca(&guardia);
    for (;;) {
        while (!fermo.load(std::memory_order_relaxed) || chiuso) attendi(&lavoro, &guardia);
        aggiungiAvviso();
        if (testa == coda && perse == 0) {
            fermo.store(false, std::memory_order_release);
            segnalaTutti(&svuotato);
            continue;
        }
        // A piece that is contiguous, and for a pipe whole lines within PIPE_BUF bytes.
        char pezzo[PIPE_BUF];
        const char *da = anello + (testa & (DIM_ANELLO - 1));
        size_t n = std::min<uint64_t>(coda - testa, DIM_ANELLO - (testa & (DIM_ANELLO - 1)));
        if (uscita.tubo) {
            n = std::min<uint64_t>(coda - testa, PIPE_BUF);
            const size_t i = testa & (DIM_ANELLO - 1), primo = std::min(n, DIM_ANELLO - i);
            memcpy(pezzo, anello + i, primo);
            memcpy(pezzo + primo, anello, n - primo);
            const char *fine = static_cast<const char *>(memrchr(pezzo, '\n', n));
            if (fine != nullptr) n = static_cast<size_t>(fine - pezzo) + 1;
            da = pezzo;
        }
        ssize_t w;
        int errore;
        if (uscita.intera) {
            scrivendo = true;
            sblocca(&guardia);
            w = scriviOra(uscita, da, n);
            errore = w < 0 ? errno : EIO;  // before the lock, which may change errno
            blocca(&guardia);
            scrivendo = false;
        } else {
            w = scriviOra(uscita, da, n);
            errore = w < 0 ? errno : EIO;
        }
        segnalaTutti(&svuotato);
        if (w > 0) {
            testa += static_cast<uint64_t>(w);
            tagliata = byteA(testa - 1) != '\n';
            inErrore = false;
            continue;
        }
        const bool stallo = errore == EAGAIN || errore == EWOULDBLOCK;
        if (!stallo) {
            perse += righeInAnello(testa, coda);
            testa = coda;
        }
        const bool episodio = !stallo && !std::exchange(inErrore, true);
        sblocca(&guardia);
        if (episodio) riferisci(scadenzaTra(0), ERRORE_SCRITTURA, strerror(errore));
        pollfd p = {uscita.fd, POLLOUT, 0};
        poll(stallo ? &p : nullptr, stallo ? 1 : 0, GIRO_MS);
        blocca(&guardia);
    }
    return nullptr;
}

// How to write `fd` without waiting for its reader.
Uscita apriUscita(int fd) {
    struct stat s;
    if (fstat(fd, &s) != 0) return {fd, false, false, false, true};
    if (S_ISREG(s.st_mode) || S_ISBLK(s.st_mode)) return {fd, true, false, false, false};
    if (S_ISSOCK(s.st_mode)) return {fd, false, false, true, false};
    const bool tubo = S_ISFIFO(s.st_mode);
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
    return {nuovo, !isatty(fd), tubo, false, false};
}

// The end, by a signal or at exit: the ring written until the deadline, then closed and counted.
void chiudi() EXCLUDES(guardia) {
    const timespec scadenza = scadenzaTra(SCADENZA_ARRESTO_MS), finito = scadenzaTra(SCADENZA_ARRESTO_MS - RISERVA_MS),
                   svuotare = scadenzaTra(SCADENZA_ARRESTO_MS - 2 * RISERVA_MS);
    if (!attivo.load()) return;
    blocca(&guardia);
    if (chiuso) {
        sblocca(&guardia);
        return;
    }
    while (fermo.load(std::memory_order_relaxed) && attendiFino(&svuotato, &guardia, svuotare)) {
    }
    chiuso = true;
    // A write from the ring never blocks: it ends soon, and its lines are then not counted.
    const timespec fineScrittura = scadenzaTra(100);
    while (scrivendo && attendiFino(&svuotato, &guardia, fineScrittura)) {
    }
    // The rest of a cut line (a lost rest: just its newline) is written still, so that the last
    // line is whole; nothing else is written from here on.
    char resto[DIM_RIGA + 1];
    size_t n = 0;
    for (uint64_t p = testa; tagliata && n < DIM_RIGA && (n == 0 || resto[n - 1] != '\n'); p++)
        resto[n++] = p < coda ? byteA(p) : '\n';
    const unsigned long nonScritte = righeInAnello(testa + std::min<uint64_t>(n, coda - testa), coda) + perse;
    sblocca(&guardia);
    scriviEntro(uscita, resto, n, finito);
    if (nonScritte > 0) riferisci(scadenza, "<SERVER-ERR> registro: %lu righe non scritte\n", nonScritte);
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
        if (sigaction(s, nullptr, &azione) == 0 && azione.sa_handler == SIG_DFL) sigaddset(&segnaliArresto, s);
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
