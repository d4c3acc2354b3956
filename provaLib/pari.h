// A loopback peer of the server, as tests and the load generator play it: connect, receive a
// given number of bytes within a time limit, send a request, read one round (reply and listing),
// close with a reset, tell a close by the peer. What cannot be done is reported (guasto.h) with
// the caller's place; the variants that report nothing say so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "comune/protocollo.h"
#include "provaLib/guasto.h"

// A connected TCP socket to 127.0.0.(1 + altro):porta, or -1 after reporting what failed. The
// other loopback addresses let a churn run spread its connections so that TIME_WAIT does not
// exhaust one address's ports.
int connetti(int porta, int altro = 0, Dove dove = {});

// As connetti, but a refusal is an answer, not a failure: -1 with errno set, nothing reported.
// For peers that expect to be turned away, and for load that counts its own errors.
int tentaConnessione(int porta, int altro = 0);

// What a receive with a time limit got, and why it stopped.
struct Ricevuti {
    enum class Fine { completo, chiuso, scaduto, errore };
    std::string dati;
    Fine fine = Fine::completo;
    int errore = 0;  // errno, for Fine::errore
    // "2304 byte", or "1200 di 2304 byte, poi il peer ha chiuso" and the like.
    std::string descrivi(size_t voluti) const;
};

// Receives exactly `n` bytes, waiting at most `secondi` in all; a short count is an answer here.
Ricevuti riceviFinoA(int socket, size_t n, int secondi = 30);

// Full-length receive with a time limit: returns the bytes received. Fewer than `n` (the stream
// ended, an error, the limit passed) are reported with how many came and why they stopped.
std::string riceviN(int socket, size_t n, int secondi = 30, Dove dove = {});

// Sends a request record as the client does; false (reported) when it did not go out whole.
bool inviaRichiesta(int socket, int32_t settore, int32_t numPosti, Dove dove = {});

// True when the peer closes the connection (or resets it) within `secondi`, with no byte before.
bool chiusoDalPeer(int socket, int secondi = 30);

// A listening socket of a fake server on 127.0.0.1, on a port the system chose (*porta), or -1
// (reported).
int ascoltaSuLoopback(int *porta, Dove dove = {});

// A port of 127.0.0.1 held for the test, bound but not listening: a connection to it is refused,
// and nobody else gets it from the system while it is held, yet a program that binds it with
// SO_REUSEADDR (the server does) may listen on it. For a test that must name a port before the
// program starts; anywhere else port 0 and the port read back.
class PortaRiservata {
  public:
    explicit PortaRiservata(Dove dove = {});
    ~PortaRiservata();
    PortaRiservata(const PortaRiservata &) = delete;
    PortaRiservata &operator=(const PortaRiservata &) = delete;
    int porta() const { return numero; }

  private:
    int socket = -1;
    int numero = 0;
};

// Closes `socket` with a reset (SO_LINGER 0) instead of an orderly close.
void resetta(int socket);

// The reply of one request as a test client sees it: which of the four (none when the stream
// ended or the bytes match no reply), its bytes, and the listing that followed.
struct Giro {
    std::optional<TipoRisposta> tipo;
    std::string risposta;
    std::string elenco;
    std::string guasto;  // "" or, with no tipo, what went wrong
};

// The size of the reply at the start of `dati` (a reply and whatever followed it), as
// tipoDellaRisposta tells the four apart: 0 while too few bytes are in to tell, SIZE_MAX when the
// bytes begin no reply.
size_t misuraRispostaInTesta(std::string_view dati);

// Reads one reply, as many bytes as misuraRispostaInTesta needs, and the listing after it. A
// stream that ends first, or bytes that are no reply, are reported with what came.
Giro leggiGiro(int socket, int secondi = 30, Dove dove = {});

// Sends one request and reads its reply and listing.
Giro richiedi(int socket, int32_t settore, int32_t numPosti, Dove dove = {});

// As richiedi, but a server that goes away is an answer, not a failure: no tipo, and why in
// guasto, nothing reported. For peers of a server the test stops or kills while they talk.
Giro tentaGiro(int socket, int32_t settore, int32_t numPosti, int secondi = 30);
