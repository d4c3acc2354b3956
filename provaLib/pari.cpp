#include "provaLib/pari.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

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

std::optional<TipoRisposta> tipoDallInizio(std::string_view inizio) {
    const std::pair<std::string_view, TipoRisposta> tipi[] = {
        {"Hai specificato", TipoRisposta::settoreInesistente},
        {"*** IL SETTORE", TipoRisposta::troppiPosti},
        {INIZIO_PRENOTATI, TipoRisposta::prenotati},
        {"Posti non", TipoRisposta::nonDisponibili}};
    for (const auto &[testo, tipo] : tipi)
        if (inizio.starts_with(testo)) return tipo;
    return std::nullopt;
}

Giro leggiGiro(int socket, int secondi) {
    Giro g;
    g.risposta = riceviN(socket, dimensioneRisposta(TipoRisposta::settoreInesistente), secondi);
    if (const std::optional<TipoRisposta> tipo = tipoDallInizio(g.risposta)) {
        const size_t dimensione = dimensioneRisposta(*tipo);
        g.risposta += riceviN(socket, dimensione - g.risposta.size(), secondi);
        if (g.risposta.size() == dimensione) g.tipo = tipo;
    }
    if (g.tipo) g.elenco = riceviN(socket, DIM_ELENCO, secondi);
    if (g.elenco.size() != DIM_ELENCO) g.tipo.reset();
    return g;
}

Giro richiedi(int socket, int32_t settore, int32_t numPosti) {
    inviaRichiesta(socket, settore, numPosti);
    return leggiGiro(socket);
}
