/*
 * Cuts the server's byte stream into whole messages and decodes the records packed behind their
 * text. Both message readers use up the buffered bytes first and receive more only while a message
 * is incomplete; any surplus stays between inizio and fine for the next call, so iniziaLettore has
 * to run before either. The decoders work on bytes already delivered and copy each record out with
 * memcpy, because it begins wherever the text's NUL happens to fall.
 */
#include "comune/messaggi.h"

#include <cstring>
#include <utility>

#include "comune/rete.h"

void iniziaLettore(LettoreMessaggi *lettore, int socket) {
    lettore->socket = socket;
    lettore->inizio = 0;
    lettore->fine = 0;
}

namespace {

// Brings more bytes into the buffer, moving the unread ones to its start first when room runs
// short. Called only while the current message is incomplete, so fewer than DIM_ELENCO bytes are
// unread and the move always leaves room.
EsitoLettura riempi(LettoreMessaggi *l) {
    if (l->inizio == l->fine) {
        l->inizio = l->fine = 0;
    } else if (sizeof l->dati - l->fine < DIM_ELENCO) {
        memmove(l->dati, l->dati + l->inizio, l->fine - l->inizio);
        l->fine -= l->inizio;
        l->inizio = 0;
    }
    // At least DIM_ELENCO bytes are free here, so a 0 cannot come from asking for zero bytes.
    ssize_t r = riceviParte(l->socket, l->dati + l->fine, sizeof l->dati - l->fine);
    if (r < 0) return EsitoLettura::errore;
    if (r == 0) return EsitoLettura::chiuso;
    l->fine += static_cast<size_t>(r);
    return EsitoLettura::completo;
}

// Moves up to `quanti` buffered bytes to `dest`; returns how many.
size_t preleva(LettoreMessaggi *l, char *dest, size_t quanti) {
    size_t disponibili = l->fine - l->inizio;
    size_t n = quanti < disponibili ? quanti : disponibili;
    memcpy(dest, l->dati + l->inizio, n);
    l->inizio += n;
    return n;
}

// Reads exactly `n` bytes into dest, *ricevuti counting those already there.
EsitoLettura leggiFinoA(LettoreMessaggi *l, char *dest, size_t n, size_t *ricevuti) {
    while (*ricevuti < n) {
        *ricevuti += preleva(l, dest + *ricevuti, n - *ricevuti);
        // Leaves before riempi: with the message whole, another receive could block on bytes the
        // server has no reason to send yet.
        if (*ricevuti == n) break;
        EsitoLettura esito = riempi(l);
        if (esito != EsitoLettura::completo) return esito;
    }
    return EsitoLettura::completo;
}

}  // namespace

EsitoLettura leggiElenco(LettoreMessaggi *lettore, char *elenco, size_t *ricevuti) {
    *ricevuti = 0;
    return leggiFinoA(lettore, elenco, DIM_ELENCO, ricevuti);
}

EsitoLettura leggiRisposta(LettoreMessaggi *l, char *risposta, size_t *ricevuti) {
    *ricevuti = 0;
    // Up to the NUL, taking only bytes that belong to this reply.
    for (;;) {
        size_t disponibili = l->fine - l->inizio;
        size_t resto = DIM_RISPOSTA - *ricevuti;
        const char *da = l->dati + l->inizio;
        // The search stops at the reply's size limit, so a NUL further on, in a later message, is
        // not taken for this one's.
        size_t esame = disponibili < resto ? disponibili : resto;
        const void *nul = memchr(da, '\0', esame);
        if (nul != nullptr) {
            *ricevuti += preleva(l, risposta + *ricevuti,
                                 static_cast<size_t>(static_cast<const char *>(nul) - da) + 1);
            break;
        }
        *ricevuti += preleva(l, risposta + *ricevuti, esame);
        if (*ricevuti == DIM_RISPOSTA) return EsitoLettura::completo;
        EsitoLettura esito = riempi(l);
        if (esito != EsitoLettura::completo) return esito;
    }
    // The loop breaks only after taking a NUL, so *ricevuti is at least 1 and the subtraction,
    // which drops that NUL, cannot wrap.
    if (std::string_view(risposta, *ricevuti - 1).starts_with(INIZIO_PRENOTATI)) {
        // *ricevuti already counts the text and its NUL, so only the remaining bytes are appended.
        return leggiFinoA(l, risposta, DIM_RISPOSTA, ricevuti);
    }
    return EsitoLettura::completo;
}

size_t lunghezzaTesto(const char *testo, size_t n) {
    const void *nul = memchr(testo, '\0', n);
    return nul == nullptr ? n : static_cast<size_t>(static_cast<const char *>(nul) - testo);
}

bool leggiRecordPosti(const char *risposta, size_t n, RecordPosti *record) {
    const size_t testo = lunghezzaTesto(risposta, n);
    // Without a NUL testo equals n, and n - testo - 1 would wrap to a huge unsigned value; the
    // first test has to come before it.
    if (testo >= n || n - testo - 1 < sizeof(RecordPosti)) return false;
    memcpy(record, risposta + testo + 1, sizeof(RecordPosti));
    // By now *record is overwritten, even when the tag differs and the result is false.
    return memcmp(record->etichetta, ETICHETTA_POSTI, sizeof ETICHETTA_POSTI) == 0;
}

std::optional<TipoRisposta> tipoDellaRisposta(std::string_view ricevuta) {
    // Each sizeof counts the closing NUL, so a match needs that NUL among the received bytes and
    // nothing after it.
    constexpr std::pair<std::string_view, TipoRisposta> fisse[] = {
        {{TESTO_SETTORE_INESISTENTE, sizeof TESTO_SETTORE_INESISTENTE}, TipoRisposta::settoreInesistente},
        {{TESTO_TROPPI_POSTI, sizeof TESTO_TROPPI_POSTI}, TipoRisposta::troppiPosti},
        {{TESTO_NON_DISPONIBILI, sizeof TESTO_NON_DISPONIBILI}, TipoRisposta::nonDisponibili},
    };
    for (const auto &[testo, tipo] : fisse) {
        if (ricevuta == testo) return tipo;
    }
    if (ricevuta.size() == DIM_RISPOSTA && ricevuta.starts_with(INIZIO_PRENOTATI))
        return TipoRisposta::prenotati;
    return std::nullopt;
}

bool leggiRecordFile(const char *slot, size_t n, RecordFile *record) {
    if (n > DIM_SLOT) n = DIM_SLOT;
    const size_t testo = lunghezzaTesto(slot, n);
    if (testo >= n || n - testo - 1 < sizeof(RecordFile)) return false;
    // Checked in a local copy, so the caller's record stays untouched on failure.
    RecordFile r;
    memcpy(&r, slot + testo + 1, sizeof r);
    if (memcmp(r.etichetta, ETICHETTA_FILE, sizeof ETICHETTA_FILE) != 0) return false;
    if (r.numFile == 0 || r.numFile > MAX_FILE) return false;
    for (size_t i = 0; i < MAX_FILE; i++) {
        // With numFile 1, entry 0 may reach MAX_POSTI_FILA and the later ones must be 0.
        if (r.liberiPerFila[i] > (i < r.numFile ? MAX_POSTI_FILA : 0)) return false;
    }
    *record = r;
    return true;
}

uint64_t leggiCorsa(const char *elenco, size_t n) {
    if (n > DIM_SLOT) n = DIM_SLOT;
    RecordFile file;
    if (!leggiRecordFile(elenco, n, &file)) return 0;
    // leggiRecordFile has shown that the NUL and the row record fit within n, so inizio is at most
    // n and the subtraction below cannot wrap.
    const size_t inizio = lunghezzaTesto(elenco, n) + 1 + sizeof(RecordFile);
    if (n - inizio < sizeof(RecordCorsa)) return 0;
    RecordCorsa r;
    memcpy(&r, elenco + inizio, sizeof r);
    if (memcmp(r.etichetta, ETICHETTA_CORSA, sizeof ETICHETTA_CORSA) != 0) return 0;
    uint64_t identita;
    memcpy(&identita, r.identita, sizeof identita);
    // An identity whose bytes are all zero reads the same as none.
    return identita;
}
