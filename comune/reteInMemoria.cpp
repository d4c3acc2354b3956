/*
 * Replaces the network with streams held in globals, so the code that uses the transfer functions
 * runs on prepared bytes. A stream is opened directly or queued until connettiA takes it; receives
 * then advance a position in its input, and sends collect in a string that can be inspected
 * afterwards. Descriptors map to positions in one vector, and chiudiFlussiInMemoria must run
 * between inputs so that numbering starts again from the first.
 */
#include "comune/reteInMemoria.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "comune/rete.h"

namespace {

struct Flusso {
    FlussoInMemoria forma;
    // Bytes of the input already delivered; never above its size, so the subtractions that compute
    // what remains cannot wrap.
    size_t letti = 0;
    std::string inviati;
};

// Stream k has descriptor PRIMO_DESCRITTORE - k.
constexpr int PRIMO_DESCRITTORE = -100;

// Streams 0..aperti-1 are open; closed ones keep their buffers for the next input.
std::vector<Flusso> flussi;
size_t aperti = 0;
std::deque<FlussoInMemoria> inAttesa;
std::vector<int> connessi;

// Descriptor -100 gives stream 0 and -102 gives stream 2; -1 and real descriptors give a negative
// k and so null. The pointer holds only until another stream is opened, as growing the vector may
// move its elements.
Flusso *flussoDi(int fd) {
    const long k = static_cast<long>(PRIMO_DESCRITTORE) - fd;
    if (k < 0 || static_cast<size_t>(k) >= aperti) return nullptr;
    return &flussi[static_cast<size_t>(k)];
}

ssize_t ricevi(int fd, void *buffer, size_t n) {
    Flusso *f = flussoDi(fd);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    const size_t resto = f->forma.ingresso.size() - f->letti;
    if (resto == 0) {
        // A request for 0 bytes returns 0 even on a stream set to fail at its end.
        if (!f->forma.erroreAllaFine || n == 0) return 0;
        errno = ECONNRESET;
        return -1;
    }
    size_t quanti = std::min(n, resto);
    if (f->forma.pezzo > 0) quanti = std::min(quanti, f->forma.pezzo);
    memcpy(buffer, f->forma.ingresso.data() + f->letti, quanti);
    f->letti += quanti;
    return static_cast<ssize_t>(quanti);
}

int invia(Flusso *f, const void *buffer, size_t n) {
    // The inner min keeps the subtraction from wrapping. With a limit of 100 and 75 bytes already
    // sent, a send of 101 appends 25 and then fails with EPIPE.
    const size_t spazio = f->forma.limiteInvio - std::min(f->forma.limiteInvio, f->inviati.size());
    f->inviati.append(static_cast<const char *>(buffer), std::min(n, spazio));
    if (n > spazio) {
        errno = EPIPE;
        return -1;
    }
    return 0;
}

}  // namespace

int apriFlussoInMemoria(const FlussoInMemoria &flusso) {
    // The vector grows only when no closed stream is left to reuse; a reused one has its position
    // and sent bytes reset below, as they still belong to the earlier input.
    if (aperti == flussi.size()) flussi.emplace_back();
    Flusso &f = flussi[aperti];
    f.forma = flusso;
    f.letti = 0;
    f.inviati.clear();
    return PRIMO_DESCRITTORE - static_cast<int>(aperti++);
}

const std::string &inviatiSu(int fd) {
    static const std::string nessuno;
    const Flusso *f = flussoDi(fd);
    return f == nullptr ? nessuno : f->inviati;
}

size_t nonRicevutiSu(int fd) {
    const Flusso *f = flussoDi(fd);
    return f == nullptr ? 0 : f->forma.ingresso.size() - f->letti;
}

void accodaConnessione(const FlussoInMemoria &flusso) {
    inAttesa.push_back(flusso);
}

size_t connessioniAperte() {
    return connessi.size();
}

int connessione(size_t k) {
    return connessi.at(k);
}

void chiudiFlussiInMemoria() {
    // Lowering the count is enough to make old descriptors invalid, though the next stream opened
    // gets the first number again.
    aperti = 0;
    inAttesa.clear();
    connessi.clear();
}

// ---- comune/rete.h over the streams ----

ssize_t riceviCompleto(int fd, void *buffer, size_t n) {
    char *p = static_cast<char *>(buffer);
    size_t ricevuti = 0;
    while (ricevuti < n) {
        // One call may bring less than asked: for 8 bytes with pezzo 3 the loop receives 3, 3 and
        // 2.
        const ssize_t r = ricevi(fd, p + ricevuti, n - ricevuti);
        if (r < 0) return -1;
        if (r == 0) break;
        ricevuti += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(ricevuti);
}

ssize_t riceviParte(int fd, void *buffer, size_t n) {
    return ricevi(fd, buffer, n);
}

int inviaCompleto(int fd, const void *buffer, size_t n) {
    return inviaInsieme(fd, buffer, n, nullptr, 0);
}

int inviaInsieme(int fd, const void *a, size_t na, const void *b, size_t nb, size_t *totale) {
    Flusso *f = flussoDi(fd);
    if (f == nullptr) {
        if (totale != nullptr) *totale = 0;
        errno = EBADF;
        return -1;
    }
    const size_t prima = f->inviati.size();
    // The second buffer is tried only when the first went in whole, so a total below na means that
    // the first was cut.
    const int esito = invia(f, a, na) < 0 ? -1 : nb > 0 ? invia(f, b, nb) : 0;
    if (totale != nullptr) *totale = f->inviati.size() - prima;
    return esito;
}

bool risolviHost(const char *host, in_addr *indirizzo) {
    // No resolver is consulted: besides this name, only dotted IPv4 addresses are accepted.
    if (strcmp(host, "localhost") == 0) host = "127.0.0.1";
    return inet_pton(AF_INET, host, indirizzo) == 1;
}

EsitoConnessione connettiA(const char *host, uint16_t, int *socket) {
    in_addr indirizzo;
    if (!risolviHost(host, &indirizzo)) return EsitoConnessione::hostSconosciuto;
    // The address is checked before the queue, so an unknown host consumes no queued stream.
    if (inAttesa.empty()) {
        errno = ECONNREFUSED;
        return EsitoConnessione::erroreConnect;
    }
    *socket = apriFlussoInMemoria(inAttesa.front());
    inAttesa.pop_front();
    connessi.push_back(*socket);
    return EsitoConnessione::connessa;
}
