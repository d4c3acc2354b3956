// The protocol, step by step (one ring, one lock `guardia`, one turn):
//
//  1. Append. registra formats its line outside the lock, then under it copies the line to the
//     ring's tail (`coda`) and remembers where the line ends (the thread's `mioFine`). A line that
//     does not fit is dropped and counted in `perse`; while `perse` is not zero every new line is
//     dropped too, until the loss line fits and is appended first, where the lines were lost.
//  2. Commit (impegna). A thread whose lines end at `obiettivo` is done when `testa` (bytes handed
//     to the kernel, or lost) has reached it, and then sends its reply itself. Otherwise, if
//     nobody holds the turn (`inScrittura`), it takes the turn and writes (3). If somebody does
//     and nobody waits to write next, it becomes the heir (`erede`): awake for a few tens of
//     microseconds (a write takes a few), then asleep on its own condition variable, until the
//     writer hands it the turn. If an heir is waiting already, the thread pushes its reply on the
//     heir's list (`affidate`, a stack pushed on without the lock, closed while there is no heir)
//     and goes back to its socket: the heir's write will carry its lines, appended before, and
//     send its reply after. A commit with no reply (affidaRegistro) just leaves; consegnaRegistro
//     hands over an empty reply and waits for it.
//  3. Write (scriviEPassa). The holder of the turn writes everything pending, [testa, coda), every
//     thread's lines, with one write or writev outside the lock, then under the lock moves `testa`
//     on and passes the turn: to the heir, with the list and the bytes it is to write (pending
//     now), so that the heir writes as soon as it sees its turn, without the lock, its write in
//     progress (`scrivendo`) from the hand-over; or gives the turn up when there is no heir, or
//     when a patient commit (the drainer, the stop, the exit) waits for it. Then, outside the
//     lock, it sends the replies of the list it was handed, with MSG_DONTWAIT, and its own; a
//     reply the peer has no room for goes to the drainer (`resti`), which finishes it when poll()
//     says so. Its owner waits for it only before its next reply or before closing
//     (esitoRisposta).
//  4. Stall. Standard output is never written in a way that can block. A write that meets EAGAIN
//     sets `fermo` and wakes the heir without the turn: it sends its list's replies and its own,
//     whose lines stay in the ring. While `fermo` is set a commit returns at once; only the
//     drainer (and the stop, and the exit) write: the drainer waits in poll(POLLOUT), then takes
//     the turn and writes as in 3. The write that empties the ring clears `fermo`, and commits
//     wait for their lines again.
//  5. Failure. A write that fails (ENOSPC, EFBIG, EIO...) loses everything the ring holds: its
//     lines join `perse`, the loss line goes in at once (after a newline when the failure cut a
//     line), and the first failure after a success is reported on standard error.
//  6. Stop. On a signal the stop's thread fixes its target (`coda` at that moment) and one
//     deadline two seconds on, commits to that target as a patient commit, waiting for the reader
//     in poll() until the deadline, then waits up to 100 ms for the turn and takes it for good:
//     nothing is written any more and every commit after that point waits for ever. So a reply
//     goes out after the count only if its lines were written, or if it was already on its way
//     while the reader was stalled (an heir woken without the turn), its lines then among those
//     counted. A write in progress (`scrivendo`, an heir's from the moment it was handed the
//     turn) is waited for, up to 100 ms more, before the count, so that its lines are not
//     reported as not written. It reports on standard error the lines it could not write (those
//     of requests logged after the target, never answered, among them), restores the signal's
//     default action and raises it again.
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
#include <vector>

#include "registro/formato.h"

namespace {

constexpr size_t DIM_ANELLO = size_t{4} << 20;  // lines waiting for the reader, at most
static_assert((DIM_ANELLO & (DIM_ANELLO - 1)) == 0);
constexpr int ATTESA_ARRESTO_MS = 2000;  // the stop's one deadline, and the exit's
constexpr int GIRI_SVEGLIO = 2000;       // the heir's wait awake for the write in progress, at most
constexpr int GIRI_RESTITUZIONE = 200;   // a reply's owner waits awake for it this long, at most
constexpr int GIRO_SVUOTATORE_MS = 50;   // the drainer looks again for new work this often, at most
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

// A reply's way back to its owner: handed over, handed over and waited for, given back.
constexpr int AFFIDATA = 0, ATTESA = 1, LIBERA = 2;

// A reply handed to another thread's write, in its owner's thread-local storage. From the store of
// AFFIDATA until the exchange that makes it LIBERA (the last touch of anyone but its owner) it
// belongs to whoever holds it in a list; its owner does not touch it.
struct Consegna {
    int socket = -1;
    iovec parti[2] = {};
    size_t inviati = 0;  // bytes that went out
    int errore = 0;      // why its send failed; 0: it went out whole
    std::atomic<int> stato{LIBERA};
    Consegna *dopo = nullptr;
};

constexpr int IN_ATTESA = 0, SVEGLIATA = 1, TURNO = 2;  // the heir's wake-up: no turn, or the turn

// The heir, on its own stack.
struct Attesa {
    pthread_cond_t sveglia;
    std::atomic<int> esito{IN_ATTESA};  // set by the writer under guardia
    Consegna *lista = nullptr;          // the replies handed to its write, given with the wake-up
    uint64_t da = 0, a = 0;             // with TURNO: the bytes it writes, [da, a)
};

// Guarded by `guardia`, except the ring's bytes [inizioTesta, coda): the holder of the turn reads
// them outside the lock, and appenders never touch them.
pthread_mutex_t guardia = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
char anello[DIM_ANELLO];
uint64_t coda = 0;                    // bytes ever appended
uint64_t testa = 0;                   // bytes handed to the kernel, or lost
uint64_t inizioTesta = 0;             // start of the line `testa` is in: the ring frees whole lines only
char ultimoByte = '\n';               // the last byte handed to the kernel
bool inScrittura = false;             // the turn: its holder writes with the lock released
bool scrivendo = false;               // a write runs now, the lock released
std::atomic<uint64_t> testaVista{0};  // testa, for a commit that looks without the lock
Attesa *erede = nullptr;              // waits to write next; set only while the turn is held
// The replies for the heir's write, a stack that a commit pushes on without the lock; CHIUSA while
// there is no heir (opened, and handed to the heir with the turn, under the lock).
Consegna chiusa;
Consegna *const CHIUSA = &chiusa;
std::atomic<Consegna *> affidate{CHIUSA};
Consegna *resti = nullptr;  // replies the drainer finishes when their peers take data
int pazienti = 0;           // patient commits waiting for the turn on turnoLibero
bool fermo = false;         // the reader stopped taking data; the drainer writes
bool chiuso = false;        // the stop (or the exit) holds the turn for good
bool inErrore = false;      // the last write failed: the next failure is the same episode
unsigned long perse = 0;    // lines lost that no loss line in the ring counts yet
bool attivo = false;
pthread_cond_t svegliaSvuotatore = PTHREAD_COND_INITIALIZER;
pthread_cond_t mai = PTHREAD_COND_INITIALIZER;         // never signalled
pthread_cond_t turnoLibero;                            // the turn was given up, for patient commits
pthread_cond_t restituite = PTHREAD_COND_INITIALIZER;  // a reply waited for was given back
pthread_cond_t scrittaFinita;                          // the stop waits on it for a write in progress
pthread_condattr_t monotono;
Uscita uscita, errori;              // standard output, and standard error for the log's own reports
thread_local uint64_t mioFine = 0;  // where the calling thread's latest line ends; 0: none yet
thread_local Consegna miaConsegna;  // the thread's reply, when it hands it over
thread_local Consegna miaAttesa;    // the empty reply of a consegnaRegistro that waits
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

// Sends what is left of c's reply without waiting for its peer. Returns false when the peer has
// no room for the rest now; true when the send is over, whole or failed (c->errore).
bool inviaSenzaAttesa(Consegna *c) {
    const size_t totale = c->parti[0].iov_len + c->parti[1].iov_len;
    while (c->inviati < totale) {
        const size_t primo = c->parti[0].iov_len, salto = std::min(c->inviati, primo);
        iovec v[2] = {{static_cast<char *>(c->parti[0].iov_base) + salto, primo - salto},
                      {static_cast<char *>(c->parti[1].iov_base) + (c->inviati - salto),
                       c->parti[1].iov_len - (c->inviati - salto)}};
        msghdr m{};
        m.msg_iov = v[0].iov_len > 0 ? v : v + 1;
        m.msg_iovlen = v[0].iov_len > 0 ? 2 : 1;
        const ssize_t w = sendmsg(c->socket, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            c->inviati += static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        } else if (w == 0 || errno != EINTR) {
            c->errore = w == 0 ? EIO : errno;
            return true;
        }
    }
    return true;
}

// Gives back each reply of `lista` once `fatta(c)` says its send is over (after it c may be gone:
// its peer may have its reply and its owner be on to the next), and returns the others, still the
// caller's.
template <typename F>
Consegna *restituisci(Consegna *lista, F fatta) {
    Consegna *aperte = nullptr;
    bool sveglia = false;
    for (Consegna *c = lista, *poi; c != nullptr; c = poi) {
        poi = c->dopo;
        if (fatta(c)) {
            sveglia |= c->stato.exchange(LIBERA, std::memory_order_acq_rel) == ATTESA;
        } else {
            c->dopo = aperte;
            aperte = c;
        }
    }
    if (sveglia) {
        pthread_mutex_lock(&guardia);
        pthread_cond_broadcast(&restituite);
        pthread_mutex_unlock(&guardia);
    }
    return aperte;
}

// Passes to the drainer the replies of `lista`, the caller's. REQUIRES: guardia held.
void aiResti(Consegna *lista) {
    if (lista == nullptr) return;
    if (resti == nullptr) pthread_cond_signal(&svegliaSvuotatore);
    while (lista != nullptr) {
        Consegna *c = lista;
        lista = c->dopo;
        c->dopo = resti;
        resti = c;
    }
}

// Sends the replies of `lista`, which the caller alone holds, then gives them back, or passes
// those whose peers have no room for them now to the drainer. REQUIRES: guardia not held.
void inviaLista(Consegna *lista) {
    if (lista == nullptr) return;
    Consegna *aperte = restituisci(lista, inviaSenzaAttesa);
    if (aperte == nullptr) return;
    pthread_mutex_lock(&guardia);
    aiResti(aperte);
    pthread_mutex_unlock(&guardia);
}

// Passes the turn after a write, or when a patient commit leaves without taking the turn given up
// for it: to the heir with its list (without the turn when the reader has stalled: it only sends
// its list's replies), or gives it up when there is no heir or a patient commit waits for it.
// REQUIRES: guardia held, the turn held or free.
void passaTurno() {
    if (chiuso) return;  // kept for good
    if (erede != nullptr && (pazienti == 0 || fermo)) {
        Attesa *e = erede;
        erede = nullptr;
        e->lista = affidate.exchange(CHIUSA, std::memory_order_acq_rel);
        inScrittura = !fermo;
        // The heir writes as soon as it sees its turn, without the lock: its write is in progress
        // from now on.
        if (!fermo) {
            aggiungiAvviso();
            e->da = testa;
            e->a = coda;
            scrivendo = true;
        }
        e->esito.store(fermo ? SVEGLIATA : TURNO, std::memory_order_release);
        pthread_cond_signal(&e->sveglia);
    } else {
        inScrittura = false;
    }
    if (!inScrittura && pazienti > 0) pthread_cond_broadcast(&turnoLibero);
}

// Hands [da, a) of the ring to the kernel without waiting for the reader. Returns the bytes it
// took, and in *errore why it stopped short (EAGAIN: the reader is not taking data).
// REQUIRES: guardia not held, a write in progress (scrivendo) over [da, a).
uint64_t scrivi(uint64_t da, uint64_t a, int *errore) {
    uint64_t fatto = da;
    *errore = 0;
    while (fatto < a && *errore == 0) {
        const size_t i = fatto & (DIM_ANELLO - 1), n = static_cast<size_t>(a - fatto);
        iovec v[2] = {{anello + i, std::min(n, DIM_ANELLO - i)}, {anello, 0}};
        v[1].iov_len = n - v[0].iov_len;
        const ssize_t w = scriviOra(uscita, v, v[1].iov_len > 0 ? 2 : 1);
        if (w > 0) {
            fatto += static_cast<uint64_t>(w);
        } else if (w == 0 || errno != EINTR) {
            *errore = w == 0 ? EIO : errno;
        }
    }
    return fatto - da;
}

// After the write of [da, da + fatti): moves `testa` on, and passes the turn.
// REQUIRES: guardia held, the turn held; returns with guardia held.
void dopoScrittura(uint64_t da, uint64_t fatti, int errore) {
    const uint64_t fatto = da + fatti;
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

// Writes everything pending with the lock released, moves `testa` on and passes the turn.
// REQUIRES: guardia held, the turn held; returns with guardia held.
void scriviEPassa() {
    aggiungiAvviso();
    const uint64_t da = testa, a = coda;
    scrivendo = true;
    pthread_mutex_unlock(&guardia);
    int errore;
    const uint64_t fatti = scrivi(da, a, &errore);
    pthread_mutex_lock(&guardia);
    dopoScrittura(da, fatti, errore);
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

// The heir's wait for the writer: awake for up to GIRI_SVEGLIO turns of a spin (the turn usually
// comes within a write's time, and an heir awake takes it at once), then asleep. On TURNO it
// writes the bytes it was handed and passes the turn on. Returns its wake-up, with the list of
// replies handed to it in *lista. REQUIRES: guardia held, no heir, and the turn held by another
// or about to be taken by a patient commit; returns with guardia held.
int aspettaTurno(Consegna **lista) {
    Attesa io;
    pthread_cond_init(&io.sveglia, nullptr);
    erede = &io;
    affidate.store(nullptr, std::memory_order_release);
    pthread_mutex_unlock(&guardia);
    for (int giri = GIRI_SVEGLIO; giri > 0 && io.esito.load(std::memory_order_acquire) == IN_ATTESA; giri--)
        pausa();
    if (io.esito.load(std::memory_order_acquire) == IN_ATTESA) {
        pthread_mutex_lock(&guardia);
        while (io.esito.load(std::memory_order_relaxed) == IN_ATTESA)
            pthread_cond_wait(&io.sveglia, &guardia);
        pthread_mutex_unlock(&guardia);
    }
    // The writer does not touch `io` after its store of esito but for the signal, under the lock.
    const int esito = io.esito.load(std::memory_order_acquire);
    int errore = 0;
    const uint64_t fatti = esito == TURNO ? scrivi(io.da, io.a, &errore) : 0;
    pthread_mutex_lock(&guardia);
    pthread_cond_destroy(&io.sveglia);
    *lista = io.lista;
    if (esito == TURNO) dopoScrittura(io.da, fatti, errore);
    return esito;
}

// Waits until c is given back. REQUIRES: guardia held, c handed over by the calling thread.
void attendiRestituzione(Consegna *c) {
    // Its sender gives it back right after its send, often while its peer is still waking.
    pthread_mutex_unlock(&guardia);
    for (int giri = GIRI_RESTITUZIONE; giri > 0 && c->stato.load(std::memory_order_acquire) != LIBERA; giri--)
        pausa();
    pthread_mutex_lock(&guardia);
    int atteso = AFFIDATA;
    if (!c->stato.compare_exchange_strong(atteso, ATTESA, std::memory_order_acquire)) return;
    while (c->stato.load(std::memory_order_acquire) != LIBERA) pthread_cond_wait(&restituite, &guardia);
}

// Pushes c on the heir's list unless it is closed (no heir). Needs no lock.
bool affida(Consegna *c) {
    c->inviati = 0;
    c->errore = 0;
    c->stato.store(AFFIDATA, std::memory_order_relaxed);
    Consegna *cima = affidate.load(std::memory_order_acquire);
    while (cima != CHIUSA) {
        c->dopo = cima;
        if (affidate.compare_exchange_weak(cima, c, std::memory_order_release, std::memory_order_acquire))
            return true;
    }
    c->stato.store(LIBERA, std::memory_order_relaxed);
    return false;
}

// A dialogue's commit of the lines up to `obiettivo`, with its reply `mia` (or none). Returns
// true when `mia` was handed to the heir's write, false when the caller sends its reply itself:
// its lines are out, or the reader has stalled. When `lascia`, a commit without a reply leaves
// its lines to the heir's write. REQUIRES: guardia held; returns with it released.
bool impegna(uint64_t obiettivo, Consegna *mia, bool lascia) {
    // After the stop's count no commit ends, so no reply goes out uncounted.
    while (chiuso) pthread_cond_wait(&mai, &guardia);
    Consegna *daInviare = nullptr;
    if (testa >= obiettivo || fermo) {
        // Its lines are out, or the reader has stalled: the caller sends its reply now.
    } else if (!inScrittura && pazienti == 0) {  // a patient commit waiting gets the turn first
        inScrittura = true;
        scriviEPassa();
    } else if (erede == nullptr) {
        aspettaTurno(&daInviare);
    } else if (mia != nullptr || !lascia) {
        // consegnaRegistro puts an empty reply on the list, and waits for it to be sent.
        Consegna *c = mia != nullptr ? mia : &miaAttesa;
        if (mia == nullptr) c->parti[0] = c->parti[1] = iovec{nullptr, 0};
        affida(c);  // the list is open while there is an heir
        if (mia == nullptr) attendiRestituzione(c);
        pthread_mutex_unlock(&guardia);
        return mia != nullptr;
    }
    pthread_mutex_unlock(&guardia);
    inviaLista(daInviare);
    return false;
}

// A patient commit's wait for the turn to be given up (it is, for a patient commit, before it
// goes to any heir), until `scadenza` (none: for ever). REQUIRES: guardia held; returns with it held.
void attendiTurnoLibero(const timespec *scadenza) {
    pazienti++;
    if (scadenza == nullptr) {
        pthread_cond_wait(&turnoLibero, &guardia);
    } else {
        pthread_cond_timedwait(&turnoLibero, &guardia, scadenza);
    }
    pazienti--;
}

// A patient commit (the drainer, the stop, the exit): returns once testa >= obiettivo, waiting for
// a stalled reader in poll() and for the turn, until `scadenza` (none: for ever).
// REQUIRES: guardia held; returns with it held.
void consegnaFino(uint64_t obiettivo, const timespec *scadenza) {
    for (;;) {
        while (chiuso) pthread_cond_wait(&mai, &guardia);
        if (testa >= obiettivo || restanti(scadenza) == 0) {
            // The turn may have been given up for this commit, with an heir left waiting.
            if (!inScrittura) passaTurno();
            return;
        }
        if (inScrittura) {
            attendiTurnoLibero(scadenza);
            continue;
        }
        if (fermo) {
            const int fd = uscita.fd;
            pthread_mutex_unlock(&guardia);
            pollfd pronto = {fd, POLLOUT, 0};
            const int r = poll(&pronto, 1, restanti(scadenza));
            pthread_mutex_lock(&guardia);
            if (r == 0 || inScrittura || chiuso) continue;
        }
        inScrittura = true;
        scriviEPassa();
    }
}

// Waits up to `ms` for the peers of the replies in `resti` to take data, and sends them what they
// take. REQUIRES: guardia held; returns with it held.
void finisciResti(int ms) {
    Consegna *mie = resti;
    resti = nullptr;
    std::vector<pollfd> pronti;
    for (Consegna *c = mie; c != nullptr; c = c->dopo) pronti.push_back({c->socket, POLLOUT, 0});
    pthread_mutex_unlock(&guardia);
    poll(pronti.data(), pronti.size(), ms);
    size_t i = 0;
    Consegna *aperte =
        restituisci(mie, [&](Consegna *c) { return pronti[i++].revents != 0 && inviaSenzaAttesa(c); });
    pthread_mutex_lock(&guardia);
    aiResti(aperte);
}

// The drainer: while the reader is stalled, it waits for room and writes what the ring holds;
// it finishes the replies whose peers had no room for them.
void *svuotatore(void *) {
    pthread_mutex_lock(&guardia);
    for (;;) {
        while (!fermo && resti == nullptr) pthread_cond_wait(&svegliaSvuotatore, &guardia);
        if (fermo) {
            const timespec giro = tra(GIRO_SVUOTATORE_MS);  // then a look at new replies to finish
            consegnaFino(coda, &giro);
        }
        if (resti != nullptr) finisciResti(fermo ? 0 : GIRO_SVUOTATORE_MS);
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
            consegnaFino(coda, &scadenza);  // the target: what the ring holds now
        }
        // Writes never block, and a patient commit gets the turn before any heir: it comes soon.
        const timespec ancora = tra(100);
        while (inScrittura && restanti(&ancora) > 0) attendiTurnoLibero(&ancora);
        inScrittura = true;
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

// The commit of the calling thread's lines; see impegna. Returns with guardia released; false
// before avviaRegistro, after flushing stdout.
bool impegnaMie(Consegna *mia, bool lascia) {
    if (mioFine != 0 && testaVista.load(std::memory_order_acquire) >= mioFine) return false;
    // With an heir waiting its write is sure to come, and carries these lines, appended before.
    if (mia != nullptr && affida(mia)) return true;
    if (lascia && affidate.load(std::memory_order_acquire) != CHIUSA) return false;
    pthread_mutex_lock(&guardia);
    if (!attivo) {
        pthread_mutex_unlock(&guardia);
        fflush(stdout);
        return false;
    }
    return impegna(mioFine != 0 ? mioFine : coda, mia, lascia);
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
    impegnaMie(nullptr, false);
}

void affidaRegistro() {
    impegnaMie(nullptr, true);
}

bool affidaRisposta(int socket, const void *a, size_t na, const void *b, size_t nb) {
    Consegna *mia = &miaConsegna;
    mia->socket = socket;
    mia->parti[0] = {const_cast<void *>(a), na};
    mia->parti[1] = {const_cast<void *>(b), nb};
    return impegnaMie(mia, false);
}

int esitoRisposta(size_t *inviati) {
    Consegna *mia = &miaConsegna;
    if (mia->stato.load(std::memory_order_acquire) != LIBERA) {
        pthread_mutex_lock(&guardia);
        attendiRestituzione(mia);
        pthread_mutex_unlock(&guardia);
    }
    if (mia->errore == 0) return 0;
    *inviati = mia->inviati;
    errno = mia->errore;
    mia->errore = 0;
    return -1;
}

void avviaRegistro() {
    fflush(stdout);
    pthread_mutex_lock(&guardia);
    pthread_condattr_init(&monotono);
    pthread_condattr_setclock(&monotono, CLOCK_MONOTONIC);
    pthread_cond_init(&scrittaFinita, &monotono);
    pthread_cond_init(&turnoLibero, &monotono);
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
