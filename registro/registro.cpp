#include "registro/registro.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "registro/formato.h"

namespace {

constexpr int NUM_BUFFER = 8;  // the log holds at most 8 MiB of lines waiting
constexpr size_t DIM_BUFFER = 1 << 20;
constexpr long PERIODO_NS = 2'000'000;      // the writer looks for lines this often while they flow
constexpr int GIRI_PRIMA_DI_DORMIRE = 500;  // about a second without lines, then it sleeps
constexpr int ATTESA_SVUOTA_MS = 2000;      // svuotaRegistro gives up after this long without progress

constexpr std::string_view PREFISSO_PERSE = "<SERVER-WARN> registro: ";

// A buffer of lines, filled or waiting to be written.
struct Lotto {
    char *dati = nullptr;
    size_t usati = 0;
};

// Guarded by guardia. Producers append to `attesa`; a full one joins the queue of batches, which
// are written strictly in order, one at a time, by whoever holds the turn (`inScrittura`): the
// writer thread, a producer that finds a full batch waiting and nobody writing (the writer is
// short of CPU), or svuotaRegistro. Eight buffers let the lines of a quarter of a second at the
// busiest wait for a writer that was descheduled, instead of being lost.
struct Registro {
    // Adaptive: the critical section is one memcpy, so a contender spins briefly instead of sleeping.
    pthread_mutex_t guardia = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    pthread_cond_t daScrivere = PTHREAD_COND_INITIALIZER;  // the writer sleeps here when idle
    pthread_cond_t scritto = PTHREAD_COND_INITIALIZER;     // broadcast after each write
    Lotto attesa;
    Lotto coda[NUM_BUFFER];  // full batches, oldest at `testa`
    int testa = 0;
    int inCoda = 0;
    char *liberi[NUM_BUFFER] = {};
    int numLiberi = 0;
    bool inScrittura = false;  // someone is writing the head of the queue, outside the lock
    size_t scrittiTesta = 0;   // bytes of the head already written (a non-blocking write may stop early)
    unsigned long perse = 0;   // lines lost since the last warning
    uint64_t accodati = 0;     // bytes ever appended
    uint64_t finiti = 0;       // bytes of finished batches (written or lost)
    uint64_t dopoAvviso = 0;   // accodati just after the latest loss warning
    bool attivo = false;
    bool dorme = false;
    bool sospeso = false;
    // Where producers and svuotaRegistro write without blocking on the reader: standard output
    // itself when it is a file, a non-blocking description of it for a pipe or terminal, -1 when
    // neither is possible (only the writer thread writes then).
    int fdSenzaAttesa = -1;
};

Registro registro;
char memoria[NUM_BUFFER][DIM_BUFFER];
std::atomic<bool> erroreSegnalato{false};
sigset_t segnaliArresto;

// ---- writing ----

// Lines of a batch's unwritten part, not counting earlier loss warnings.
unsigned long contaRighe(const char *p, size_t n) {
    unsigned long righe = 0;
    const char *fine = p + n;
    while (p < fine) {
        const char *a = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(fine - p)));
        const char *fineRiga = a != nullptr ? a + 1 : fine;
        std::string_view riga(p, static_cast<size_t>(fineRiga - p));
        if (!riga.starts_with(PREFISSO_PERSE)) righe++;
        p = fineRiga;
    }
    return righe;
}

void segnalaErrore(int e) {
    if (erroreSegnalato.exchange(true)) return;
    char testo[256];
    int n = snprintf(testo, sizeof testo,
                     "<SERVER-ERR> registro: errore %s nella scrittura del log; le righe non scritte "
                     "sono contate come perse\n",
                     strerror(e));
    if (n > 0) {
        ssize_t w = write(STDERR_FILENO, testo, std::min(static_cast<size_t>(n), sizeof testo - 1));
        (void)w;
    }
}

// Writes p[0..n) to fd. On a full non-blocking output it waits up to `attesaMs` for room (-1: for
// ever, 0: not at all) and returns what it wrote. A failed write counts the unwritten lines into
// *perse and reports the error.
size_t scrivi(int fd, const char *p, size_t n, int attesaMs, unsigned long *perse) {
    size_t scritti = 0;
    while (scritti < n) {
        ssize_t w = write(fd, p + scritti, n - scritti);
        if (w > 0) {
            scritti += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (attesaMs == 0) return scritti;
            pollfd pronto = {fd, POLLOUT, 0};
            int r = poll(&pronto, 1, attesaMs);
            if (r == 0) return scritti;
            continue;
        }
        segnalaErrore(w < 0 ? errno : EIO);
        *perse += contaRighe(p + scritti, n - scritti);
        return n;
    }
    return scritti;
}

// Makes room for `n` more bytes in the filling buffer, queueing it when full. Returns false when
// every buffer is full or being written. REQUIRES: guardia held.
bool spazio(size_t n) {
    if (registro.attesa.usati + n <= DIM_BUFFER) return true;
    if (registro.numLiberi == 0) return false;
    registro.coda[(registro.testa + registro.inCoda) % NUM_BUFFER] = registro.attesa;
    registro.inCoda++;
    registro.attesa = {registro.liberi[--registro.numLiberi], 0};
    return true;
}

void accoda(const char *dati, size_t n) {
    memcpy(registro.attesa.dati + registro.attesa.usati, dati, n);
    registro.attesa.usati += n;
    registro.accodati += n;
}

// Appends the loss warning if lines were lost and it fits. REQUIRES: guardia held.
void aggiungiAvviso() {
    if (registro.perse == 0) return;
    char avviso[80];
    char *p = avviso;
    memcpy(p, PREFISSO_PERSE.data(), PREFISSO_PERSE.size());
    p += PREFISSO_PERSE.size();
    p = std::to_chars(p, avviso + sizeof avviso, registro.perse).ptr;
    constexpr std::string_view coda = " righe perse\n";
    memcpy(p, coda.data(), coda.size());
    p += coda.size();
    const size_t lunghezza = static_cast<size_t>(p - avviso);
    if (!spazio(lunghezza)) return;
    accoda(avviso, lunghezza);
    registro.dopoAvviso = registro.accodati;
    registro.perse = 0;
}

// Takes the turn and what is next to write: the rest of the oldest batch, or the filling buffer
// when nothing is queued. REQUIRES: guardia held.
bool prendiProssimo(const char **p, size_t *n) {
    if (registro.inScrittura) return false;
    aggiungiAvviso();
    if (registro.inCoda == 0) {
        if (registro.attesa.usati == 0 || registro.numLiberi == 0) return false;
        registro.coda[registro.testa] = registro.attesa;
        registro.inCoda = 1;
        registro.attesa = {registro.liberi[--registro.numLiberi], 0};
    }
    const Lotto &l = registro.coda[registro.testa];
    *p = l.dati + registro.scrittiTesta;
    *n = l.usati - registro.scrittiTesta;
    registro.inScrittura = true;
    return true;
}

// After writing `scritti` of the n bytes taken: the batch is done, or its rest waits for the next
// turn. Gives the turn back. REQUIRES: guardia held.
void dopoScrittura(size_t n, size_t scritti, unsigned long perse) {
    registro.perse += perse;
    registro.scrittiTesta += scritti;
    if (scritti == n) {
        Lotto &l = registro.coda[registro.testa];
        registro.finiti += l.usati;
        registro.liberi[registro.numLiberi++] = l.dati;
        l = {};
        registro.testa = (registro.testa + 1) % NUM_BUFFER;
        registro.inCoda--;
        registro.scrittiTesta = 0;
    }
    registro.inScrittura = false;
    if (scritti < n && registro.dorme) pthread_cond_signal(&registro.daScrivere);
    pthread_cond_broadcast(&registro.scritto);
}

// What scriviProssimo did.
enum class Turno {
    nessuno,  // nothing to write, or someone else holds the turn
    fatto,    // what it took is written (or counted lost)
    fermo,    // a non-blocking output took only part of it; the rest waits for the next turn
};

// Takes the turn, writes what is next to `fd` outside the lock (waiting for room as scrivi does),
// and gives the turn back. REQUIRES: guardia held; returns with it held.
Turno scriviProssimo(int fd, int attesaMs) {
    const char *p = nullptr;
    size_t n = 0;
    if (!prendiProssimo(&p, &n)) return Turno::nessuno;
    pthread_mutex_unlock(&registro.guardia);
    unsigned long perse = 0;
    const size_t scritti = scrivi(fd, p, n, attesaMs, &perse);
    pthread_mutex_lock(&registro.guardia);
    dopoScrittura(n, scritti, perse);
    return scritti < n ? Turno::fermo : Turno::fatto;
}

void dormi(long ns) {
    timespec attesa = {0, ns};
    while (nanosleep(&attesa, &attesa) < 0 && errno == EINTR) {
    }
}

void *scrittore(void *) {
    int vuoti = 0;
    pthread_mutex_lock(&registro.guardia);
    for (;;) {
        if (registro.sospeso || scriviProssimo(STDOUT_FILENO, -1) == Turno::nessuno) {
            // A batch someone else is writing, or lines that may come: look again shortly. Only a
            // log quiet for a while puts the writer to sleep, so a steady flow of lines never pays
            // for a wake-up.
            if (registro.inScrittura || registro.sospeso || vuoti < GIRI_PRIMA_DI_DORMIRE) {
                vuoti++;
                pthread_mutex_unlock(&registro.guardia);
                dormi(PERIODO_NS);
                pthread_mutex_lock(&registro.guardia);
            } else {
                registro.dorme = true;
                pthread_cond_wait(&registro.daScrivere, &registro.guardia);
                registro.dorme = false;
                vuoti = 0;
            }
            continue;
        }
        vuoti = 0;
    }
    return nullptr;
}

// A description of standard output on which a write never waits for the reader.
int apriSenzaAttesa() {
    struct stat s;
    if (fstat(STDOUT_FILENO, &s) != 0) return -1;
    if (S_ISREG(s.st_mode) || S_ISBLK(s.st_mode)) return STDOUT_FILENO;
    if (!S_ISFIFO(s.st_mode) && !S_ISCHR(s.st_mode)) return -1;
    // A new open file description of the same pipe or terminal, so that O_NONBLOCK stays ours.
    return open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void allUscita() {
    svuotaRegistro();
}

void *attendiArresto(void *) {
    int segnale = 0;
    while (sigwait(&segnaliArresto, &segnale) != 0) {
    }
    svuotaRegistro();
    signal(segnale, SIG_DFL);
    sigset_t questo;
    sigemptyset(&questo);
    sigaddset(&questo, segnale);
    pthread_sigmask(SIG_UNBLOCK, &questo, nullptr);
    raise(segnale);
    _exit(128 + segnale);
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

bool passato(const timespec &t) {
    timespec ora;
    clock_gettime(CLOCK_MONOTONIC, &ora);
    return ora.tv_sec > t.tv_sec || (ora.tv_sec == t.tv_sec && ora.tv_nsec >= t.tv_nsec);
}

}  // namespace

void registra(const char *formato, ...) {
    char riga[DIM_RIGA];
    va_list argomenti;
    va_start(argomenti, formato);
    const size_t lunghezza = formattaRiga(riga, sizeof riga, formato, argomenti);
    va_end(argomenti);
    if (lunghezza == 0) return;

    pthread_mutex_lock(&registro.guardia);
    if (!registro.attivo) {
        pthread_mutex_unlock(&registro.guardia);
        fwrite(riga, 1, lunghezza, stdout);
        return;
    }
    aggiungiAvviso();
    // After a loss nothing goes in before its warning, so the warning stands where the lines were.
    if (registro.perse == 0 && spazio(lunghezza)) {
        accoda(riga, lunghezza);
    } else {
        registro.perse++;
    }
    // A full batch queued and nobody writing: the writer is short of CPU, so this producer writes
    // it itself, without waiting for room.
    if (registro.inCoda > 0 && !registro.inScrittura && registro.fdSenzaAttesa >= 0) {
        scriviProssimo(registro.fdSenzaAttesa, 0);
    }
    const bool sveglia = registro.dorme;
    pthread_mutex_unlock(&registro.guardia);
    if (sveglia) pthread_cond_signal(&registro.daScrivere);
}

void avviaScrittoreRegistro() {
    fflush(stdout);
    pthread_mutex_lock(&registro.guardia);
    registro.attesa = {memoria[0], 0};
    for (int i = 1; i < NUM_BUFFER; i++) registro.liberi[registro.numLiberi++] = memoria[i];
    registro.fdSenzaAttesa = apriSenzaAttesa();
    pthread_mutex_unlock(&registro.guardia);
    // Without a writer the log stays on stdio, line by line.
    if (!avviaStaccato(scrittore)) return;
    pthread_mutex_lock(&registro.guardia);
    registro.attivo = true;
    pthread_mutex_unlock(&registro.guardia);
    atexit(allUscita);
}

void svuotaRegistro() {
    pthread_mutex_lock(&registro.guardia);
    if (registro.attivo) {
        const uint64_t obiettivo = registro.accodati;
        const int fd = registro.fdSenzaAttesa >= 0 ? registro.fdSenzaAttesa : STDOUT_FILENO;
        uint64_t visti = registro.finiti;
        timespec limite = tra(ATTESA_SVUOTA_MS);
        // Until every line logged before the call is out, and any loss warning added since.
        while (registro.finiti < std::max(obiettivo, registro.dopoAvviso) || registro.perse > 0) {
            const Turno t = scriviProssimo(fd, ATTESA_SVUOTA_MS);
            if (t == Turno::fermo) {
                break;  // the reader is stalled
            } else if (t == Turno::nessuno && !registro.inScrittura) {
                break;  // nothing left
            } else if (t == Turno::nessuno) {
                timespec passo = tra(50);
                pthread_cond_timedwait(&registro.scritto, &registro.guardia, &passo);
            }
            if (registro.finiti != visti) {
                visti = registro.finiti;
                limite = tra(ATTESA_SVUOTA_MS);
            } else if (passato(limite)) {
                break;
            }
        }
    }
    pthread_mutex_unlock(&registro.guardia);
    fflush(stdout);
}

void arrestaAlSegnale() {
    sigemptyset(&segnaliArresto);
    sigaddset(&segnaliArresto, SIGINT);
    sigaddset(&segnaliArresto, SIGTERM);
    sigaddset(&segnaliArresto, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &segnaliArresto, nullptr);
    // With nobody to wait for them, the signals act as they did.
    if (!avviaStaccato(attendiArresto)) pthread_sigmask(SIG_UNBLOCK, &segnaliArresto, nullptr);
}

void sospendiScrittoreRegistro(bool sospeso) {
    pthread_mutex_lock(&registro.guardia);
    registro.sospeso = sospeso;
    pthread_mutex_unlock(&registro.guardia);
}
