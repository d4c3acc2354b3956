/*
 * Plays the peer of a TCP server on loopback: connects, listens, resets, and trades request
 * records for a reply followed by a listing. Receiving rests on riceviFinoA, which takes at most
 * the bytes asked for and says why it stopped. A reply carries no length, so it is read up to one
 * possible size after another until the bytes form a reply, which leaves the listing untouched in
 * the socket. Inner functions return what went wrong; most outer ones report it at the caller's
 * place, while tentaGiro hands it back in its result.
 */
#include "provaLib/pari.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "comune/messaggi.h"

namespace {

using Orologio = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". Less than a millisecond
// left counts as 0, which still lets poll see bytes that are already there.
int millisecondiFino(Orologio::time_point limite) {
    auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Orologio::now()).count();
    return resto < 0 ? 0 : static_cast<int>(resto);
}

}  // namespace

int tentaConnessione(int porta, int altro) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    // `altro` is added before the conversion to network order, so 1 gives 127.0.0.2.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(altro));
    while (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (errno == EINTR) continue;  // the connection goes on in the background: not retried
        // close may overwrite errno, and connetti builds its message from the value that connect
        // left.
        const int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

int connetti(int porta, int altro, Dove dove) {
    const int s = tentaConnessione(porta, altro);
    if (s < 0)
        segnalaGuasto(
            dove,
            conErrore("connetti 127.0.0." + std::to_string(1 + altro) + ":" + std::to_string(porta), errno));
    return s;
}

// `voluti` is what the caller hoped for, needed only when the receive fell short: 3 bytes of 8
// before a close read "3 di 8 byte, poi il peer ha chiuso".
std::string Ricevuti::descrivi(size_t voluti) const {
    const std::string quanti = std::to_string(dati.size()) + " di " + std::to_string(voluti) + " byte";
    switch (fine) {
        case Fine::completo:
            return std::to_string(dati.size()) + " byte";
        case Fine::chiuso:
            return quanti + ", poi il peer ha chiuso";
        case Fine::scaduto:
            return quanti + ", poi piu' nulla fino al limite di tempo";
        case Fine::errore:
            return conErrore(quanti + ", poi un errore", errore);
    }
    return quanti;
}

// The limit covers the whole call, not each piece: every poll gets only the time that remains.
// Bytes that came before a close, an error or the limit stay in `dati`. Asking for 0 bytes returns
// at once without touching the socket.
Ricevuti riceviFinoA(int socket, size_t n, int secondi) {
    Ricevuti r;
    auto limite = Orologio::now() + std::chrono::seconds(secondi);
    while (r.dati.size() < n) {
        pollfd p = {socket, POLLIN, 0};
        const int pronti = poll(&p, 1, millisecondiFino(limite));
        if (pronti < 0 && errno == EINTR) continue;
        if (pronti < 0) {
            r.fine = Ricevuti::Fine::errore;
            r.errore = errno;
            return r;
        }
        if (pronti == 0) {
            r.fine = Ricevuti::Fine::scaduto;
            return r;
        }
        char buf[4096];
        // Never asks for more than is missing, so bytes of the next message stay in the socket for
        // the next call.
        size_t voluti = n - r.dati.size() < sizeof buf ? n - r.dati.size() : sizeof buf;
        ssize_t letti = recv(socket, buf, voluti, 0);
        if (letti < 0 && errno == EINTR) continue;
        if (letti == 0) {
            r.fine = Ricevuti::Fine::chiuso;
            return r;
        }
        if (letti < 0) {
            r.fine = Ricevuti::Fine::errore;
            r.errore = errno;
            return r;
        }
        r.dati.append(buf, static_cast<size_t>(letti));
    }
    return r;
}

std::string riceviN(int socket, size_t n, int secondi, Dove dove) {
    Ricevuti r = riceviFinoA(socket, n, secondi);
    if (r.fine != Ricevuti::Fine::completo)
        segnalaGuasto(dove, "riceviN dalla socket " + std::to_string(socket) + ": " + r.descrivi(n) +
                                (r.dati.empty() ? "" : "; arrivati: \"" + leggibile(r.dati, 200) + "\""));
    return std::move(r.dati);
}

namespace {

// Sends a request record whole; "" or what went wrong.
std::string invia(int socket, int32_t settore, int32_t numPosti) {
    // The record goes out as it lies in memory, with no change of byte order.
    Prenotazione r = {settore, numPosti};
    const char *p = reinterpret_cast<const char *>(&r);
    size_t inviati = 0;
    while (inviati < sizeof r) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
        // by default end the whole process.
        ssize_t n = send(socket, p + inviati, sizeof r - inviati, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return conErrore("inviaRichiesta {" + std::to_string(settore) + ", " + std::to_string(numPosti) +
                                 "} sulla socket " + std::to_string(socket) + ": inviati " +
                                 std::to_string(inviati) + " di " + std::to_string(sizeof r) + " byte",
                             errno);
        inviati += static_cast<size_t>(n);
    }
    return "";
}

}  // namespace

bool inviaRichiesta(int socket, int32_t settore, int32_t numPosti, Dove dove) {
    const std::string guasto = invia(socket, settore, numPosti);
    if (!guasto.empty()) segnalaGuasto(dove, guasto);
    return guasto.empty();
}

// A reset counts as closed too. If the peer sent something first the answer is false, and one byte
// of it has been taken from the stream, so use this only where no more data is expected.
bool chiusoDalPeer(int socket, int secondi) {
    pollfd p = {socket, POLLIN, 0};
    int pronti;
    do {
        pronti = poll(&p, 1, secondi * 1000);
    } while (pronti < 0 && errno == EINTR);
    if (pronti <= 0) return false;
    char c;
    ssize_t r = recv(socket, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

int ascoltaSuLoopback(int *porta, Dove dove) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    // Port 0 in the zeroed address lets the kernel pick a free one, and getsockname then tells
    // which. The tests run in this order, so errno belongs to the first call that failed.
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) != 0) {
        segnalaGuasto(dove,
                      conErrore("ascoltaSuLoopback: socket, bind 127.0.0.1:0, listen o getsockname", errno));
        if (s >= 0) close(s);
        return -1;
    }
    *porta = ntohs(a.sin_port);
    return s;
}

PortaRiservata::PortaRiservata(Dove dove) {
    // The :: is needed because the member `socket` hides the function of that name.
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int si = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    // SO_REUSEADDR has to be set before bind. No listen follows, so this socket holds the number
    // without accepting connections, and on Linux a server that sets the same option can still
    // bind the port.
    if (socket < 0 || setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si) != 0 ||
        bind(socket, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr *>(&a), &l) != 0) {
        segnalaGuasto(
            dove, conErrore("PortaRiservata: socket, SO_REUSEADDR, bind 127.0.0.1:0 o getsockname", errno));
        return;
    }
    numero = ntohs(a.sin_port);
}

PortaRiservata::~PortaRiservata() {
    if (socket >= 0) close(socket);
}

void resetta(int socket) {
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of the
    // usual orderly end, so the peer sees ECONNRESET.
    linger l = {1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(socket);
}

namespace {

// The sizes a reply can have, shortest first: the first of them at which the bytes are a reply is
// where it ends, so a reader that goes one size at a time never takes bytes of the listing.
constexpr std::array<size_t, 4> DIMENSIONI_RISPOSTE = {
    dimensioneRisposta(TipoRisposta::settoreInesistente), dimensioneRisposta(TipoRisposta::troppiPosti),
    dimensioneRisposta(TipoRisposta::nonDisponibili), dimensioneRisposta(TipoRisposta::prenotati)};
// Both readers need this order: misuraRispostaInTesta gives up at the first size it has too few
// bytes for, and giro subtracts the bytes it holds from the next size, which would wrap if that
// were smaller.
static_assert(std::is_sorted(DIMENSIONI_RISPOSTE.begin(), DIMENSIONI_RISPOSTE.end()));

}  // namespace

size_t misuraRispostaInTesta(std::string_view dati) {
    for (size_t n : DIMENSIONI_RISPOSTE) {
        // The shorter sizes did not match and this one can't be judged yet: 0 asks for more bytes,
        // while SIZE_MAX below means that no size fits.
        if (dati.size() < n) return 0;
        if (tipoDellaRisposta(dati.substr(0, n))) return n;
    }
    return SIZE_MAX;
}

namespace {

// One reply and its listing; what went wrong in g.guasto.
Giro giro(int socket, int secondi) {
    Giro g;
    const std::string da = "leggiGiro dalla socket " + std::to_string(socket) + ": ";
    size_t dimensione = SIZE_MAX;
    for (size_t voluti : DIMENSIONI_RISPOSTE) {
        // Only the bytes missing to the next size are asked for; two equal sizes ask for 0 and go
        // straight on. Each receive has its own `secondi`, so a slow peer can hold the whole round
        // for longer than that.
        Ricevuti r = riceviFinoA(socket, voluti - g.risposta.size(), secondi);
        g.risposta += r.dati;
        if (r.fine != Ricevuti::Fine::completo) {
            // The description should count all the reply's bytes, not just those of the last step.
            r.dati = g.risposta;
            g.guasto =
                da + "risposta: " + r.descrivi(voluti) + "; arrivati: \"" + leggibile(g.risposta, 200) + "\"";
            return g;
        }
        dimensione = misuraRispostaInTesta(g.risposta);
        if (dimensione != 0) break;
    }
    if (dimensione == SIZE_MAX || dimensione == 0) {
        g.guasto = da + "nessuna delle quattro risposte; arrivati: \"" + leggibile(g.risposta, 200) + "\"";
        return g;
    }
    Ricevuti elenco = riceviFinoA(socket, DIM_ELENCO, secondi);
    g.elenco = std::move(elenco.dati);
    if (elenco.fine != Ricevuti::Fine::completo) {
        g.guasto = da + "elenco dopo la risposta \"" +
                   leggibile(g.risposta.substr(0, g.risposta.find('\0')), 80) +
                   "\": " + elenco.descrivi(DIM_ELENCO);
        return g;
    }
    // Set last, so a round whose listing did not arrive whole keeps its reply's bytes and `guasto`
    // but gets no type here.
    g.tipo = tipoDellaRisposta(g.risposta);
    return g;
}

}  // namespace

Giro leggiGiro(int socket, int secondi, Dove dove) {
    Giro g = giro(socket, secondi);
    if (!g.guasto.empty()) segnalaGuasto(dove, g.guasto);
    return g;
}

Giro richiedi(int socket, int32_t settore, int32_t numPosti, Dove dove) {
    // The failure has been reported by inviaRichiesta, so the empty round returned here is not
    // reported again.
    if (!inviaRichiesta(socket, settore, numPosti, dove)) return Giro{};
    return leggiGiro(socket, 30, dove);
}

// Goes through invia and giro directly, so a failure expected by the caller, such as a server that
// closes, is not reported as a fault of the test.
Giro tentaGiro(int socket, int32_t settore, int32_t numPosti, int secondi) {
    Giro g;
    g.guasto = invia(socket, settore, numPosti);
    return g.guasto.empty() ? giro(socket, secondi) : g;
}
