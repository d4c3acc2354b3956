// Full-length transfers on stream sockets, shared by server, client and probes. Every call retries
// EINTR and copes with short transfers; no send raises SIGPIPE (a closed peer gives EPIPE).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Receives until `n` bytes are in or the stream ends. Returns the bytes received (n, or fewer when
// the peer closed first), or -1 with errno set.
ssize_t riceviCompleto(int fd, void *buffer, size_t n);

// One receive of at most `n` bytes. Returns the bytes received, 0 at the end of the stream, or -1
// with errno set.
ssize_t riceviParte(int fd, void *buffer, size_t n);

// Sends all `n` bytes. Returns 0, or -1 with errno set.
int inviaCompleto(int fd, const void *buffer, size_t n);

// Sends two buffers in one send: all `na` bytes of `a`, then all `nb` of `b`, as one stream write,
// so that two messages that go back to back leave in one segment when they fit. Returns 0, or -1
// with errno set. *totale, when given, gets the bytes that went out (na + nb on success), so that
// a caller can tell whether `a` left whole before the failure.
int inviaInsieme(int fd, const void *a, size_t na, const void *b, size_t nb, size_t *totale = nullptr);

// Looks up a host name or dotted IPv4 address. Returns true and its first IPv4 address.
bool risolviHost(const char *host, in_addr *indirizzo);

enum class EsitoConnessione {
    connessa,
    hostSconosciuto,  // no IPv4 address for the name
    erroreSocket,     // socket() failed; errno tells why
    erroreConnect,    // connect() failed; errno tells why
};

// Looks up `host` (its first IPv4 address), creates a TCP socket and connects it to host:porta.
// On connessa *socket holds the connected descriptor; on a failure nothing is left open.
EsitoConnessione connettiA(const char *host, uint16_t porta, int *socket);
