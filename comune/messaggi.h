// Reading the server's messages whole, on the client side. TCP keeps no boundaries: a listing may
// arrive in pieces, and a short reply together with the start of the next listing. The reader
// keeps what one receive brought beyond the current message for the next one, and frames each
// message by the sizes of the dialogue: a listing is DIM_ELENCO bytes; a reply runs to its NUL,
// and the booked reply on to DIM_RISPOSTA bytes.
//
// Not thread-safe: one reader per connection, used by one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "comune/protocollo.h"

struct LettoreMessaggi {
    int socket;
    size_t inizio;  // first unread byte in dati
    size_t fine;    // one past the last received byte
    char dati[4 * DIM_ELENCO];
};

enum class EsitoLettura {
    completo,  // the whole message is in
    chiuso,    // the stream ended before the message was whole
    errore,    // a receive failed; errno is set
};

void iniziaLettore(LettoreMessaggi *lettore, int socket);

// Reads one listing into `elenco` (DIM_ELENCO bytes). On chiuso, *ricevuti tells how many bytes
// of it did arrive; on completo it is DIM_ELENCO.
EsitoLettura leggiElenco(LettoreMessaggi *lettore, char *elenco, size_t *ricevuti);

// Reads one reply into `risposta` (DIM_RISPOSTA bytes) and sets *ricevuti to its bytes on the
// wire. Its text is the bytes up to the first NUL among them. A reply that shows no NUL within
// DIM_RISPOSTA bytes ends there.
EsitoLettura leggiRisposta(LettoreMessaggi *lettore, char *risposta, size_t *ricevuti);

// Length of the text at the start of `testo`: up to the first NUL, within `n` bytes.
size_t lunghezzaTesto(const char *testo, size_t n);

// The seats record that follows a booked reply's text (`risposta`, its `n` bytes on the wire).
// Returns false when there is none (no NUL, too few bytes, another tag).
bool leggiRecordPosti(const char *risposta, size_t n, RecordPosti *record);

// Which of the four replies `ricevuta` is (the bytes one reply took on the wire): the fixed
// replies by their whole text and NUL, the booked one by its beginning and its DIM_RISPOSTA
// bytes. Empty for anything else.
std::optional<TipoRisposta> tipoDellaRisposta(std::string_view ricevuta);

// The row record of one listing slot (`slot`, its `n` <= DIM_SLOT bytes). False when there is
// none or it is malformed: no NUL within the slot, no room for the record, another tag,
// numFile 0 or above MAX_FILE, a count above MAX_POSTI_FILA, or a nonzero entry past numFile.
bool leggiRecordFile(const char *slot, size_t n, RecordFile *record);

// The run identity carried by a listing (`elenco`, its `n` bytes): the record after the first
// slot's row record. 0 when there is none (another tag, a slot without a valid row record, too few
// bytes: a server that does not name its runs).
uint64_t leggiCorsa(const char *elenco, size_t n);
