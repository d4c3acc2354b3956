/*
 * Turns partial socket calls into whole transfers and opens TCP connections over IPv4. Both full
 * sends end in inviaInsieme, which advances over at most two buffers until they are spent, while
 * the receives write straight into the caller's memory. connettiA resolves the name through
 * risolviHost before it creates a socket, so an unknown host leaves no descriptor to close.
 * Nothing is kept between calls.
 */
#include "comune/rete.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

ssize_t riceviCompleto(int fd, void *buffer, size_t n) {
    char *p = static_cast<char *>(buffer);
    size_t ricevuti = 0;
    while (ricevuti < n) {
        ssize_t r = recv(fd, p + ricevuti, n - ricevuti, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // The end of the stream is not an error: if 8 bytes are wanted and the peer closes after
        // 3, the result is 3, so callers must compare it with n.
        if (r == 0) break;
        ricevuti += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(ricevuti);
}

ssize_t riceviParte(int fd, void *buffer, size_t n) {
    for (;;) {
        ssize_t r = recv(fd, buffer, n, 0);
        if (r >= 0 || errno != EINTR) return r;
    }
}

int inviaCompleto(int fd, const void *buffer, size_t n) {
    return inviaInsieme(fd, buffer, n, nullptr, 0);
}

int inviaInsieme(int fd, const void *a, size_t na, const void *b, size_t nb, size_t *totale) {
    iovec parti[2] = {{const_cast<void *>(a), na}, {const_cast<void *>(b), nb}};
    iovec *da = parti;
    // With nb 0 the second part is left out, which lets inviaCompleto pass a null pointer for it.
    int quante = nb > 0 ? 2 : 1;
    size_t finora = 0;
    while (quante > 0) {
        msghdr messaggio{};
        messaggio.msg_iov = da;
        messaggio.msg_iovlen = static_cast<size_t>(quante);
        ssize_t s = sendmsg(fd, &messaggio, MSG_NOSIGNAL);
        if (s < 0) {
            if (errno == EINTR) continue;
            if (totale != nullptr) *totale = finora;
            return -1;
        }
        size_t inviati = static_cast<size_t>(s);
        finora += inviati;
        // Drops the parts that went out whole, then resumes inside the next one. With na 75, nb
        // 2304 and 100 bytes sent, the first part goes and the second continues 25 bytes in. An
        // empty part is dropped too, since 0 >= 0.
        while (quante > 0 && inviati >= da->iov_len) {
            inviati -= da->iov_len;
            da++;
            quante--;
        }
        if (quante > 0) {
            da->iov_base = static_cast<char *>(da->iov_base) + inviati;
            da->iov_len -= inviati;
        }
    }
    if (totale != nullptr) *totale = finora;
    return 0;
}

bool risolviHost(const char *host, in_addr *indirizzo) {
    addrinfo richiesta{};
    richiesta.ai_family = AF_INET;
    richiesta.ai_socktype = SOCK_STREAM;
    addrinfo *risultati = nullptr;
    if (getaddrinfo(host, nullptr, &richiesta, &risultati) != 0) return false;
    bool trovato = false;
    for (addrinfo *a = risultati; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            sockaddr_in ipv4;
            memcpy(&ipv4, a->ai_addr, sizeof ipv4);
            *indirizzo = ipv4.sin_addr;
            trovato = true;
            break;
        }
    }
    freeaddrinfo(risultati);
    return trovato;
}

EsitoConnessione connettiA(const char *host, uint16_t porta, int *socket) {
    sockaddr_in server{};
    if (!risolviHost(host, &server.sin_addr)) return EsitoConnessione::hostSconosciuto;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return EsitoConnessione::erroreSocket;
    server.sin_family = AF_INET;
    server.sin_port = htons(porta);
    if (connect(s, reinterpret_cast<sockaddr *>(&server), sizeof server) < 0) {
        // close may overwrite errno, and the caller needs connect's reason.
        const int e = errno;
        close(s);
        errno = e;
        return EsitoConnessione::erroreConnect;
    }
    *socket = s;
    return EsitoConnessione::connessa;
}
