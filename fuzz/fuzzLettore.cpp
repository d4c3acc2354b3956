// The client's message reader fed arbitrary server bytes over an in-memory stream, reading a
// listing, a reply, a listing and so on, as the client does. Checks: every message it returns is
// exactly the next bytes of the stream (it never reads past what it received or invents any), a
// listing is DIM_ELENCO bytes and a reply runs to its first NUL (the booked one on to DIM_RISPOSTA
// bytes, any one to DIM_RISPOSTA without a NUL), its sizes stay within the message buffers, it
// reports the end or the failure of the stream as it happened, each reply is told as the one it
// is (tipoDellaRisposta), and the seats record of a reply, the row record of each listing slot
// and the run record of a listing are read where a byte-by-byte reading finds them.
//
// The first byte, when there is one, sets how the stream is cut into receives (1 + its value
// modulo 97 bytes a receive), and from 194 up the stream ends with a failed receive.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "comune/messaggi.h"
#include "comune/reteInMemoria.h"
#include "fuzz/fuzz.h"

namespace {

LettoreMessaggi lettore;

// The bytes a reply at the start of `resto` takes: to its first NUL, the booked one and one with
// no NUL in reach DIM_RISPOSTA. More than resto.size() when the stream ends inside it.
SENZA_COPERTURA size_t misuraRisposta(std::string_view resto) {
    const std::string_view finestra = resto.substr(0, DIM_RISPOSTA);
    const size_t nul = finestra.find('\0');
    if (nul == std::string_view::npos || finestra.substr(0, nul).starts_with(INIZIO_PRENOTATI))
        return DIM_RISPOSTA;
    return nul + 1;
}

// The seats record after the first NUL of `risposta`, read byte by byte.
SENZA_COPERTURA bool recordAtteso(const char *risposta, size_t n, RecordPosti *record) {
    size_t testo = 0;
    while (testo < n && risposta[testo] != '\0') testo++;
    if (testo == n || n - testo - 1 < sizeof *record) return false;
    const char *p = risposta + testo + 1;
    if (p[0] != 'P' || p[1] != 'O' || p[2] != 'S' || p[3] != 'T') return false;
    memcpy(record, p, sizeof *record);
    return true;
}

// Which of the four replies the bytes are: a fixed one by its whole text and NUL, the booked one
// by its beginning and its DIM_RISPOSTA bytes.
SENZA_COPERTURA std::optional<TipoRisposta> tipoAtteso(const char *risposta, size_t n) {
    const std::string_view r(risposta, n);
    if (r == std::string_view(TESTO_SETTORE_INESISTENTE, sizeof TESTO_SETTORE_INESISTENTE))
        return TipoRisposta::settoreInesistente;
    if (r == std::string_view(TESTO_TROPPI_POSTI, sizeof TESTO_TROPPI_POSTI))
        return TipoRisposta::troppiPosti;
    if (r == std::string_view(TESTO_NON_DISPONIBILI, sizeof TESTO_NON_DISPONIBILI))
        return TipoRisposta::nonDisponibili;
    if (n == DIM_RISPOSTA && r.starts_with(INIZIO_PRENOTATI)) return TipoRisposta::prenotati;
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    FlussoInMemoria forma;
    forma.ingresso = std::string_view(reinterpret_cast<const char *>(dati), n);
    forma.pezzo = n > 0 ? 1 + dati[0] % 97 : 1;
    forma.erroreAllaFine = n > 0 && dati[0] >= 194;
    iniziaLettore(&lettore, apriFlussoInMemoria(forma));
    // Heap copies of exact size, so that a write past the end is seen by AddressSanitizer.
    char *elenco = static_cast<char *>(malloc(DIM_ELENCO));
    char *risposta = static_cast<char *>(malloc(DIM_RISPOSTA));
    size_t consumati = 0;
    for (bool vuoleElenco = true;; vuoleElenco = !vuoleElenco) {
        const std::string_view resto = forma.ingresso.substr(consumati);
        const size_t misura = vuoleElenco ? DIM_ELENCO : misuraRisposta(resto);
        size_t ricevuti = 0;
        const EsitoLettura esito = vuoleElenco ? leggiElenco(&lettore, elenco, &ricevuti)
                                               : leggiRisposta(&lettore, risposta, &ricevuti);
        const char *messaggio = vuoleElenco ? elenco : risposta;
        if (ricevuti > (vuoleElenco ? DIM_ELENCO : DIM_RISPOSTA)) guasto("messaggio oltre il suo buffer");
        if (consumati + ricevuti > n) guasto("letti piu' byte di quelli inviati");
        if (memcmp(messaggio, dati + consumati, ricevuti) != 0) guasto("byte diversi da quelli inviati");
        consumati += ricevuti;
        if (resto.size() < misura) {
            // The stream ends inside this message: everything left, and the way the stream ended.
            if (ricevuti != resto.size()) guasto("messaggio tronco letto a meta'");
            const EsitoLettura fine = forma.erroreAllaFine ? EsitoLettura::errore : EsitoLettura::chiuso;
            if (esito != fine) guasto("fine del flusso riferita male");
            break;
        }
        if (esito != EsitoLettura::completo) guasto("messaggio intero non riferito completo");
        if (ricevuti != misura) guasto("messaggio della misura sbagliata");
        if (vuoleElenco) {
            for (size_t i = 0; i < NUM_SETTORI; i++) {
                const char *slot = messaggio + i * DIM_SLOT;
                RecordFile letto, atteso;
                const bool c = leggiRecordFile(slot, DIM_SLOT, &letto);
                if (c != recordFileAtteso(slot, &atteso)) guasto("record delle file trovato o perso a torto");
                if (c && memcmp(&letto, &atteso, sizeof letto) != 0) guasto("record delle file letto male");
                // Given the rest of the listing, the record is still read from this slot alone.
                RecordFile conIlResto;
                if (leggiRecordFile(slot, DIM_ELENCO - i * DIM_SLOT, &conIlResto) != c ||
                    (c && memcmp(&conIlResto, &letto, sizeof letto) != 0))
                    guasto("record delle file letto oltre il suo slot");
            }
            // The run is in the first slot: the slot alone says the same.
            const uint64_t corsa = corsaAttesa(messaggio);
            if (leggiCorsa(messaggio, DIM_ELENCO) != corsa || leggiCorsa(messaggio, DIM_SLOT) != corsa)
                guasto("corsa letta male");
        } else {
            if (tipoDellaRisposta(std::string_view(messaggio, ricevuti)) != tipoAtteso(messaggio, ricevuti))
                guasto("risposta classificata male");
            if (lunghezzaTesto(messaggio, ricevuti) > ricevuti) guasto("testo oltre i byte ricevuti");
            RecordPosti letto, atteso;
            const bool c = leggiRecordPosti(messaggio, ricevuti, &letto);
            if (c != recordAtteso(messaggio, ricevuti, &atteso))
                guasto("record dei posti trovato o perso a torto");
            if (c && memcmp(&letto, &atteso, sizeof letto) != 0) guasto("record dei posti letto male");
        }
    }
    if (consumati != n) guasto("byte ricevuti ma non restituiti");
    chiudiFlussiInMemoria();
    free(elenco);
    free(risposta);
    return 0;
}
