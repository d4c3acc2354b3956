// The dialogue fed an arbitrary byte stream from its client over an in-memory stream, on the
// fuzzing thread itself. A model of the stadium (free seats of each row, from the fixed table)
// says what each request must get, and every byte the dialogue sends is compared with it: the
// first listing, then for each whole request before the first one with a zero field its exact
// reply (the booked text, its seats record and zeros after it) and the listing after it (each
// slot's line, its row record when the listing carries one, the run's record after the first
// slot's, zeros after them); nothing else.
// Afterwards the stadium's own counts agree with its seats and with the model.
//
// Bytes after the last whole request never reach the dialogue as a request (the stream ends
// inside one). When there are any, the client resets the connection: the first of them times 256
// is how many bytes it takes before sends to it fail, and the receive after its last byte fails
// instead of meeting the end of the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "comune/messaggi.h"
#include "comune/protocollo.h"
#include "comune/reteInMemoria.h"
#include "fuzz/fuzz.h"
#include "provaLib/stadioDiProva.h"
#include "server/dialogo.h"
#include "stadio/gestioneStadio.h"

namespace {

constexpr int MAX_FILE_MODELLO = 64;

// Free seats of every row (taken seats are a run from each row's first seat) and the listing
// they give. The model's code is left out of the fuzzer's coverage, which is for the dialogue.
struct Modello {
    int32_t liberiFila[NUM_SETTORI][MAX_FILE_MODELLO];
    int32_t liberi[NUM_SETTORI];
    std::string elenco;
};
static_assert([] {
    for (const RigaTabella &r : tabellaSettori)
        if (r.numeroFile > MAX_FILE_MODELLO) return false;
    return true;
}());

// Whether the listing carries each sector's row record after its line's NUL: seen once, in a
// listing of the fresh stadium, and from then on expected in every slot.
bool conRecordFile = false;

SENZA_COPERTURA void scriviSlot(Modello *m, int s) {
    char *slot = m->elenco.data() + s * DIM_SLOT;
    memset(slot, 0, DIM_SLOT);
    const int n =
        snprintf(slot, DIM_SLOT, "Codice: %d, %s, posti liberi: %d, prezzo: %d, posti fila: %d\n", s + 1,
                 nomiSettori[s], m->liberi[s], tabellaSettori[s].prezzo, tabellaSettori[s].postiPerFila);
    if (!conRecordFile) return;
    // After the line's NUL, its row record.
    RecordFile file = {};
    memcpy(file.etichetta, ETICHETTA_FILE, sizeof file.etichetta);
    file.numFile = static_cast<uint8_t>(tabellaSettori[s].numeroFile);
    for (int r = 0; r < tabellaSettori[s].numeroFile; r++)
        file.liberiPerFila[r] = static_cast<uint8_t>(m->liberiFila[s][r]);
    memcpy(slot + n + 1, &file, sizeof file);
    if (s != 0) return;
    // After the first slot's row record, the run's: this process's run.
    RecordCorsa corsa;
    memcpy(corsa.etichetta, ETICHETTA_CORSA, sizeof corsa.etichetta);
    const uint64_t identita = corsaDelServer();
    memcpy(corsa.identita, &identita, sizeof corsa.identita);
    memcpy(slot + n + 1 + sizeof file, &corsa, sizeof corsa);
}

SENZA_COPERTURA void modelloNuovo(Modello *m) {
    m->elenco.assign(DIM_ELENCO, '\0');
    for (int s = 0; s < NUM_SETTORI; s++) {
        m->liberi[s] = tabellaSettori[s].numeroFile * tabellaSettori[s].postiPerFila;
        for (int r = 0; r < tabellaSettori[s].numeroFile; r++)
            m->liberiFila[s][r] = tabellaSettori[s].postiPerFila;
        scriviSlot(m, s);
    }
}

// The reply the model gives to one request with both fields non-zero, into `risposta`, with its
// effect on the model. Returns its size.
SENZA_COPERTURA size_t rispostaAttesa(Modello *m, const Prenotazione &r, char *risposta) {
    auto fissa = [&](const char *testo, size_t n) {
        memcpy(risposta, testo, n);
        return n;
    };
    if (r.settore < 0 || r.settore > NUM_SETTORI)
        return fissa(TESTO_SETTORE_INESISTENTE, sizeof TESTO_SETTORE_INESISTENTE);
    const int s = r.settore - 1;
    if (r.numPosti < 0 || r.numPosti > m->liberi[s])
        return fissa(TESTO_TROPPI_POSTI, sizeof TESTO_TROPPI_POSTI);
    const RigaTabella &t = tabellaSettori[s];
    for (int f = 0; f < t.numeroFile; f++) {
        if (m->liberiFila[s][f] < r.numPosti) continue;
        const int32_t primo = t.postiPerFila - m->liberiFila[s][f] + 1;
        m->liberiFila[s][f] -= r.numPosti;
        m->liberi[s] -= r.numPosti;
        scriviSlot(m, s);
        memset(risposta, 0, DIM_RISPOSTA);
        const int n = snprintf(risposta, DIM_RISPOSTA, FORMATO_PRENOTATI, r.numPosti, nomiSettori[s]);
        const RecordPosti record = {
            {ETICHETTA_POSTI[0], ETICHETTA_POSTI[1], ETICHETTA_POSTI[2], ETICHETTA_POSTI[3]},
            f + 1,
            primo,
            primo + r.numPosti - 1,
            r.numPosti * t.prezzo};
        memcpy(risposta + n + 1, &record, sizeof record);
        return DIM_RISPOSTA;
    }
    return fissa(TESTO_NON_DISPONIBILI, sizeof TESTO_NON_DISPONIBILI);
}

// Whether `ricevuto` holds `atteso` at *dove, as far as it goes; moves *dove past it.
SENZA_COPERTURA bool confronta(std::string_view ricevuto, size_t *dove, std::string_view atteso) {
    const std::string_view qui = ricevuto.substr(std::min(*dove, ricevuto.size()), atteso.size());
    *dove += atteso.size();
    return qui == atteso.substr(0, qui.size());
}

// Checks everything the dialogue sent and read (see the top of the file).
SENZA_COPERTURA void verifica(Modello *m, const uint8_t *dati, size_t n, const FlussoInMemoria &forma,
                              int fd) {
    // Up to the request whose reply could not be sent, the first one with a zero field, or the end.
    const std::string_view ricevuto = inviatiSu(fd);
    size_t atteso = 0;
    if (!confronta(ricevuto, &atteso, m->elenco)) guasto("primo elenco diverso da quello atteso");
    bool fallito = atteso > forma.limiteInvio;
    size_t letti = fallito ? 0 : n;
    char risposta[DIM_RISPOSTA];
    for (size_t k = 0; k + DIM_RICHIESTA <= n && !fallito; k += DIM_RICHIESTA) {
        Prenotazione r;
        memcpy(&r, dati + k, sizeof r);
        if (r.settore == 0 || r.numPosti == 0) {
            letti = k + DIM_RICHIESTA;
            break;
        }
        const size_t misura = rispostaAttesa(m, r, risposta);
        if (!confronta(ricevuto, &atteso, std::string_view(risposta, misura)))
            guasto("risposta diversa da quella attesa");
        if (!confronta(ricevuto, &atteso, m->elenco)) guasto("elenco diverso da quello atteso");
        fallito = atteso > forma.limiteInvio;
        if (fallito) letti = k + DIM_RICHIESTA;
    }
    if (ricevuto.size() != (fallito ? forma.limiteInvio : atteso))
        guasto("inviati piu' o meno byte di quelli attesi");
    if (n - nonRicevutiSu(fd) != letti) guasto("letti piu' o meno byte di quelli attesi");

    const std::string errori = verificaStadio();
    if (!errori.empty()) guasto(errori.c_str());
    for (int s = 0; s < NUM_SETTORI; s++) {
        Settore &settore = settori[s];
        if (liberiNelSettore(s) != m->liberi[s]) guasto("posti liberi diversi dal modello");
        for (int f = 0; f < settore.numeroFile; f++) {
            Fila &fila = settore.file[f];
            Presa presaFila(&fila.mutex);  // row, then sector, as the booking rule takes them
            Presa presaSettore(&settore.mutex);
            if (fila.postiLiberi != m->liberiFila[s][f] || settore.liberiPerFila[f] != m->liberiFila[s][f])
                guasto("fila diversa dal modello");
        }
    }
}

Modello modello;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The dialogue's log lines are not what is checked here: standard output becomes a stream that
    // drops them, so that neither a line nor the log's flush before a reply costs a system call.
    cookie_io_functions_t scarta = {};
    scarta.write = [](void *, const char *, size_t n) { return static_cast<ssize_t>(n); };
    FILE *nulla = fopencookie(nullptr, "w", scarta);
    if (nulla == nullptr) abort();
    stdout = nulla;
    stadioNuovo();
    char elenco[DIM_ELENCO];
    costruisciElenco(elenco);
    RecordFile file;
    conRecordFile = leggiRecordFile(elenco, DIM_SLOT, &file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    stadioNuovo();
    modelloNuovo(&modello);

    const size_t interi = n - n % DIM_RICHIESTA;
    FlussoInMemoria forma;
    forma.ingresso = std::string_view(reinterpret_cast<const char *>(dati), n);
    if (interi < n) {
        forma.erroreAllaFine = true;
        forma.limiteInvio = static_cast<size_t>(dati[interi]) * 256;
    }
    const int fd = apriFlussoInMemoria(forma);
    threadPrincipale(reinterpret_cast<void *>(static_cast<intptr_t>(fd)));

    verifica(&modello, dati, n, forma, fd);
    chiudiFlussiInMemoria();
    return 0;
}
