// In-memory streams behind the functions of comune/rete.h, linked instead of comune/rete.cpp into
// the fuzz targets: a descriptor names a stream held in this process, so a transfer is a copy and
// an input costs no socket, no thread and no system call. Every receive returns what the stream
// holds next (at most `pezzo` bytes at a time, when set); every send appends to what the stream
// has been sent. Single-threaded: the streams are plain globals.
//
// Descriptors of in-memory streams are negative, so a call that reaches the system with one
// (close, setsockopt) fails with EBADF and touches no real descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// How a stream behaves besides its bytes.
struct FlussoInMemoria {
    std::string_view ingresso;      // what receives deliver, in order; must outlive the stream
    size_t pezzo = 0;               // at most this many bytes a receive; 0: as many as asked
    bool erroreAllaFine = false;    // after the last byte a receive fails (ECONNRESET) instead of ending
    size_t limiteInvio = SIZE_MAX;  // sends beyond this many bytes fail (EPIPE); the bytes within go in
};

// Opens a stream and returns its descriptor; it lives until chiudiFlussiInMemoria.
int apriFlussoInMemoria(const FlussoInMemoria &flusso);

// The bytes sent on the stream `fd` so far.
const std::string &inviatiSu(int fd);

// The bytes of `fd`'s input not received yet.
size_t nonRicevutiSu(int fd);

// connettiA's next connections: each call queues one stream, which a later connettiA opens (first
// queued, first opened); with none queued connettiA fails with erroreConnect and ECONNREFUSED.
void accodaConnessione(const FlussoInMemoria &flusso);

// Descriptors connettiA has opened since the last chiudiFlussiInMemoria, in order.
size_t connessioniAperte();
int connessione(size_t k);

// Forgets every stream and queued connection.
void chiudiFlussiInMemoria();
