// A loopback peer of the server, as tests and the load generator play it: connect, receive a
// given number of bytes within a time limit, send a request, read one round (reply and listing),
// close with a reset, tell a close by the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "comune/protocollo.h"

// A connected TCP socket to 127.0.0.(1 + altro):porta, or -1. The other loopback addresses let a
// churn run spread its connections so that TIME_WAIT does not exhaust one address's ports.
int connetti(int porta, int altro = 0);

// Full-length receive with a time limit: returns the bytes received (fewer when the stream ended
// or the limit passed).
std::string riceviN(int socket, size_t n, int secondi = 30);

// Sends a request record as the client does.
void inviaRichiesta(int socket, int32_t settore, int32_t numPosti);

// True when the peer closes the connection (or resets it) within `secondi`, with no byte before.
bool chiusoDalPeer(int socket, int secondi = 30);

// A listening socket of a fake server on 127.0.0.1, on a port the system chose (*porta), or -1.
int ascoltaSuLoopback(int *porta);

// A port that was free a moment ago on 127.0.0.1.
int portaLibera();

// Closes `socket` with a reset (SO_LINGER 0) instead of an orderly close.
void resetta(int socket);

// The reply of one request as a test client sees it: which of the four (none when the stream
// ended or the bytes match no reply), its bytes, and the listing that followed.
struct Giro {
    std::optional<TipoRisposta> tipo;
    std::string risposta;
    std::string elenco;
};

// The size of the reply at the start of `dati` (a reply and whatever followed it), as
// tipoDellaRisposta tells the four apart: 0 while too few bytes are in to tell, SIZE_MAX when the
// bytes begin no reply.
size_t misuraRispostaInTesta(std::string_view dati);

// Reads one reply, as many bytes as misuraRispostaInTesta needs, and the listing after it.
Giro leggiGiro(int socket, int secondi = 30);

// Sends one request and reads its reply and listing.
Giro richiedi(int socket, int32_t settore, int32_t numPosti);
