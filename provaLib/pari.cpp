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

int millisecondiFino(Orologio::time_point limite) {
    auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Orologio::now()).count();
    return resto < 0 ? 0 : static_cast<int>(resto);
}

}  // namespace

int connetti(int porta, int altro) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(altro));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

std::string riceviN(int socket, size_t n, int secondi) {
    std::string dati;
    auto limite = Orologio::now() + std::chrono::seconds(secondi);
    while (dati.size() < n) {
        pollfd p = {socket, POLLIN, 0};
        if (poll(&p, 1, millisecondiFino(limite)) <= 0) break;
        char buf[4096];
        size_t voluti = n - dati.size() < sizeof buf ? n - dati.size() : sizeof buf;
        ssize_t r = recv(socket, buf, voluti, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        dati.append(buf, static_cast<size_t>(r));
    }
    return dati;
}

void inviaRichiesta(int socket, int32_t settore, int32_t numPosti) {
    Prenotazione r = {settore, numPosti};
    send(socket, &r, sizeof r, MSG_NOSIGNAL);
}

bool chiusoDalPeer(int socket, int secondi) {
    pollfd p = {socket, POLLIN, 0};
    if (poll(&p, 1, secondi * 1000) <= 0) return false;
    char c;
    ssize_t r = recv(socket, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

int ascoltaSuLoopback(int *porta) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *porta = ntohs(a.sin_port);
    return s;
}

int portaLibera() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

void resetta(int socket) {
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
static_assert(std::is_sorted(DIMENSIONI_RISPOSTE.begin(), DIMENSIONI_RISPOSTE.end()));

}  // namespace

size_t misuraRispostaInTesta(std::string_view dati) {
    for (size_t n : DIMENSIONI_RISPOSTE) {
        if (dati.size() < n) return 0;
        if (tipoDellaRisposta(dati.substr(0, n))) return n;
    }
    return SIZE_MAX;
}

Giro leggiGiro(int socket, int secondi) {
    Giro g;
    for (size_t voluti : DIMENSIONI_RISPOSTE) {
        g.risposta += riceviN(socket, voluti - g.risposta.size(), secondi);
        const size_t n = misuraRispostaInTesta(g.risposta);
        if (n != 0) {
            if (n != SIZE_MAX) g.tipo = tipoDellaRisposta(g.risposta);
            break;
        }
        if (g.risposta.size() < voluti) break;  // the stream ended, or the time ran out
    }
    if (g.tipo) g.elenco = riceviN(socket, DIM_ELENCO, secondi);
    if (g.elenco.size() != DIM_ELENCO) g.tipo.reset();
    return g;
}

Giro richiedi(int socket, int32_t settore, int32_t numPosti) {
    inviaRichiesta(socket, settore, numPosti);
    return leggiGiro(socket);
}
