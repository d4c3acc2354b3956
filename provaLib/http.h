// A loopback HTTP/1.1 peer of the box office, as tests and the load generator play a browser:
// requests as bytes (so that a hostile peer can send them whole, in part or a byte at a time),
// answers framed by Content-Length or in chunks on one-shot and kept-alive connections, and an
// event stream decoded as it arrives. Nothing here reports a failure: an answer that did not come
// is stato 0, and the caller asserts on it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A request's bytes: `metodo` `percorso` HTTP/1.1, the fields `campi` as given, a Host of
// 127.0.0.1:porta unless `campi` names one, Connection: close when `chiudi`, and Content-Length
// for a POST or any body.
std::string richiestaHttp(int porta, std::string_view metodo, std::string_view percorso,
                          std::string_view corpo = "", std::vector<std::string> campi = {},
                          bool chiudi = false);

// The head of a GET of `percorso` that never ends, as a slow or stalled peer sends it: the request
// line, the Host, then `resto` (the start of a field to trickle, or nothing).
std::string testataSenzaFine(int porta, std::string_view percorso, std::string_view resto = "");

// A JSON POST as the box office's own page sends it: its Content-Type and its Origin.
std::string richiestaDellaPagina(int porta, std::string_view percorso, std::string_view corpo,
                                 bool chiudi = false);

// An answer's head: its status (0 when the bytes are not HTTP), where the body starts, whether
// the body comes in chunks, its length when it does not (-1 unsaid), and whether the server
// closes after it.
struct Testata {
    int stato = 0;
    size_t inizioCorpo = 0;
    bool aPezzi = false;
    long lunghezza = -1;
    bool chiude = false;
};
// False while the head is not all in `dati`.
bool leggiTestata(std::string_view dati, Testata *t);

// The bytes of the whole answer at the start of `dati`: 0 while incomplete, SIZE_MAX if malformed.
size_t lunghezzaRisposta(std::string_view dati);

struct RispostaWeb {
    int stato = 0;                             // 0: no whole answer
    std::map<std::string, std::string> campi;  // header names in lower case
    std::string corpo;                         // chunks joined
    bool chiude = false;
};

// The whole answer at the start of `dati`, or stato 0; *usati gets its bytes.
RispostaWeb leggiRispostaWeb(std::string_view dati, size_t *usati = nullptr);

// Receives on `s` until `fatto` says the bytes are whole, the stream ends or `secondi` pass.
std::string riceviFinche(int s, const std::function<bool(const std::string &)> &fatto, int secondi = 10);

// One whole answer on `s` within `secondi`, or stato 0.
RispostaWeb riceviRisposta(int s, int secondi = 10);

// Sends `richiesta` on `s` and receives its answer.
RispostaWeb scambia(int s, std::string_view richiesta, int secondi = 10);

// One request on a connection of its own, closed after the answer.
RispostaWeb chiedi(int porta, std::string_view metodo, std::string_view percorso, std::string_view corpo = "",
                   const std::vector<std::string> &campi = {}, int secondi = 10);

// An event stream's answer as it arrives: the head, then the body (chunked or not) split into
// events on the empty line, each event's "data:" lines joined.
struct DecodificaEventi {
    std::string grezzo;   // bytes received, not yet decoded
    std::string testata;  // the head, once whole
    bool aPezzi = false;
    int stato = 0;
    long restoPezzo = -1;      // bytes left in the current chunk, -1 before its size line
    bool attendeCrlf = false;  // the CRLF after a chunk's bytes
    std::string corpo;         // decoded, not yet split into events
};
// Decodes what `grezzo` holds and appends each whole event's data to `eventi`; false if the
// stream is malformed.
bool decodificaEventi(DecodificaEventi *d, std::vector<std::string> *eventi);

// A stream of /api/eventi on a connection of its own, read as the test goes.
class FlussoEventi {
  public:
    FlussoEventi() = default;
    ~FlussoEventi();
    FlussoEventi(const FlussoEventi &) = delete;
    FlussoEventi &operator=(const FlussoEventi &) = delete;

    // Connects and sends the request; false when either failed.
    bool apri(int porta);
    // The next event not yet taken, waiting at most `secondi`; "" when none came.
    std::string prossimo(int secondi = 10);
    // The answer's status once its head is in, waiting at most `secondi`; 0 if it did not come.
    int attendiTestata(int secondi = 10);
    const std::string &testata() const { return d.testata; }
    // Every event received so far, for a failure's message.
    std::string tutti() const;

  private:
    // Receives until `fatto` holds, the stream ends or `secondi` pass.
    void ricevi(const std::function<bool()> &fatto, int secondi);
    int s = -1;
    DecodificaEventi d;
    std::vector<std::string> eventi;
    size_t presi = 0;
    bool finito = false;
};
