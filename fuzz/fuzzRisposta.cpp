// The framing of a reply and the listing after it, on both sides that read it: the box office's
// attesiDopoRisposta over every partial count of the bytes received, then its leggiRisposta, and
// the client's reader (comune/messaggi) over the same stream cut into receives of a size the input
// picks. The input's first byte picks the stream's shape: one of the four replies as the server
// writes it (the booked one with a seats record and zeros, or with bytes of the input after its
// NUL), a booked reply's beginning cut short, or the input's own bytes; then the listing's bytes.
//
// Checks: while the count is not known it stays unknown, and once known it stays the same for
// every longer prefix; it is known as soon as the reply's own bytes are in (never later than the
// bytes it counts for the reply), and for a stream of one of the four replies it is that reply's
// size plus the listing's. The client's reader takes the same bytes for the reply and then the
// listing that follows them; leggiRisposta reads a reply exactly when the classifier names one,
// with the reply's text up to its NUL and the listing's bytes after it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "botteghino/sportello.h"
#include "comune/messaggi.h"
#include "comune/reteInMemoria.h"
#include "fuzz/elenco.h"
#include "fuzz/fuzz.h"

namespace {

constexpr size_t MASSIMO = DIM_RISPOSTA + DIM_ELENCO;

SENZA_COPERTURA std::string flusso(Lettore *l) {
    const uint8_t forma = l->byte();
    std::string f;
    switch (forma % 8) {
        case 0:
            f.assign(TESTO_SETTORE_INESISTENTE, sizeof TESTO_SETTORE_INESISTENTE);
            break;
        case 1:
            f.assign(TESTO_TROPPI_POSTI, sizeof TESTO_TROPPI_POSTI);
            break;
        case 2:
            f.assign(TESTO_NON_DISPONIBILI, sizeof TESTO_NON_DISPONIBILI);
            break;
        case 3:
        case 4: {
            // "*** PRENOTATI n posti nel settore NOME." and its NUL, then a record and zeros or raw bytes.
            f = std::string(INIZIO_PRENOTATI) + std::to_string(l->byte()) + " posti nel settore " + l->testo(40) + ".";
            f.push_back('\0');
            if (forma % 8 == 3) {
                RecordPosti r{};
                memcpy(r.etichetta, ETICHETTA_POSTI, sizeof ETICHETTA_POSTI);
                r.fila = l->byte();
                r.primoPosto = l->byte();
                r.ultimoPosto = l->byte();
                r.importo = static_cast<int32_t>(l->numero(4));
                f.append(reinterpret_cast<const char *>(&r), sizeof r);
            }
            break;
        }
        case 5:
            f = std::string(INIZIO_PRENOTATI.substr(0, l->byte() % (INIZIO_PRENOTATI.size() + 1)));
            break;
        default:
            break;
    }
    if (forma % 8 == 3 || forma % 8 == 4) {
        // The booked reply runs to DIM_RISPOSTA bytes: zeros, or the input's bytes.
        while (f.size() < DIM_RISPOSTA) f.push_back(forma & 8 ? static_cast<char>(l->byte()) : '\0');
    }
    // The rest: the input's bytes (the listing, or a reply of its own), up to the longest message,
    // and then zeros when the shape's bit 16 asks for a stream of the longest message's length.
    while (f.size() < MASSIMO && l->p < l->fine) f.push_back(static_cast<char>(*l->p++));
    if (forma & 16) f.resize(MASSIMO, '\0');
    if (f.size() > MASSIMO) f.resize(MASSIMO);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    if (n < 1) return 0;
    const size_t pezzo = dati[0];  // 0: every receive takes all there is
    Lettore l{dati + 1, dati + n};
    const std::string f = flusso(&l);

    // The box office's count over every prefix, as its receives bring the bytes in.
    size_t conosciuto = 0, attesi = 0;
    for (size_t k = 0; k <= f.size(); k++) {
        const size_t a = attesiDopoRisposta(f.data(), k);
        if (attesi == 0 && a != 0) {
            attesi = a;
            conosciuto = k;
        } else if (a != attesi) {
            guasto(attesi == 0 ? "conto noto e poi di nuovo ignoto" : "conto cambiato con piu' byte");
        }
    }
    if (attesi != 0 && (attesi <= DIM_ELENCO || conosciuto > attesi - DIM_ELENCO))
        guasto("conto noto solo dopo i byte della risposta");
    const size_t nul = lunghezzaTesto(f.data(), std::min(f.size(), DIM_RISPOSTA));
    if (attesi == 0 && (nul < f.size() || f.size() >= DIM_RISPOSTA))
        guasto("conto ignoto con la risposta intera");
    const std::optional<TipoRisposta> tipo =
        attesi == 0 ? std::nullopt : tipoDellaRisposta(std::string_view(f.data(), std::min(f.size(), attesi - DIM_ELENCO)));
    if (tipo) {
        const size_t dimensione = *tipo == TipoRisposta::prenotati ? DIM_RISPOSTA : nul + 1;
        if (attesi != dimensione + DIM_ELENCO) guasto("conto diverso dalla risposta e dall'elenco");
    }

    // The client's reader over the same stream.
    FlussoInMemoria forma;
    forma.ingresso = f;
    forma.pezzo = pezzo;
    forma.erroreAllaFine = (pezzo & 1) != 0;
    const int fd = apriFlussoInMemoria(forma);
    static LettoreMessaggi lettore;
    iniziaLettore(&lettore, fd);
    char risposta[DIM_RISPOSTA];
    size_t ricevuti = 0;
    const EsitoLettura esito = leggiRisposta(&lettore, risposta, &ricevuti);
    if (memcmp(risposta, f.data(), ricevuti) != 0) guasto("il lettore del client ha letto altri byte");
    if (attesi != 0 && f.size() >= attesi - DIM_ELENCO) {
        if (esito != EsitoLettura::completo || ricevuti + DIM_ELENCO != attesi)
            guasto("il lettore del client incornicia la risposta altrimenti");
        char elenco[DIM_ELENCO];
        size_t letti = 0;
        const EsitoLettura e = leggiElenco(&lettore, elenco, &letti);
        if ((e == EsitoLettura::completo) != (f.size() >= attesi) ||
            memcmp(elenco, f.data() + ricevuti, letti) != 0)
            guasto("il lettore del client ha letto un altro elenco");
    } else if (esito == EsitoLettura::completo) {
        guasto("il lettore del client ha una risposta che il botteghino non incornicia");
    }
    chiudiFlussiInMemoria();

    // The box office's reading of a whole reply and its listing.
    if (attesi != 0 && f.size() >= attesi) {
        const std::optional<Prenotata> p = leggiRisposta(f.data(), attesi);
        if (p.has_value() != tipo.has_value()) guasto("leggiRisposta e il classificatore non concordano");
        if (p && (p->testo != std::string_view(f.data(), nul) ||
                  p->elenco != std::string_view(f.data() + attesi - DIM_ELENCO, DIM_ELENCO)))
            guasto("testo o elenco della risposta diversi dai byte");
        if (p && p->esito == EsitoSportello::prenotati) {
            RecordPosti r;
            const bool conRecord = leggiRecordPosti(f.data(), DIM_RISPOSTA, &r);
            if (p->posti.has_value() != conRecord ||
                (conRecord && memcmp(&*p->posti, &r, sizeof r) != 0))
                guasto("record dei posti diverso da quello dopo il testo");
        }
    }
    return 0;
}
