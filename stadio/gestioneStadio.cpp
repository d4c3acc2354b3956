#include "stadio/gestioneStadio.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "comune/protocollo.h"
#include "registro/registro.h"

Settore settori[NUM_SETTORI];

namespace {
std::atomic<uint64_t> versione{0};
}  // namespace

namespace {

// Construction has no way back: without its rows the stadium cannot serve anyone.
[[noreturn]] void memoriaEsaurita(int32_t settore) {
    registra("<SERVER-ERR> memoria insufficiente per le file del settore %d: %s\n", settore + 1,
             strerror(ENOMEM));
    exit(1);
}

// calloc, not new: even new (std::nothrow) needs memory for the exception it catches, and
// aborts when there is none. Posto and Fila are plain records, for which zeros are a valid start.
template <typename T>
T *allocaVettore(int32_t quanti, int32_t settore) {
    static_assert(std::is_trivially_default_constructible_v<T>);
    T *p = static_cast<T *>(calloc(static_cast<size_t>(quanti), sizeof(T)));
    if (p == nullptr) memoriaEsaurita(settore);
    return p;
}

// Books seats k..k+n-1 of `fila` and returns the sector's free count after the booking.
// REQUIRES: fila->mutex held, and those seats free. Takes the sector lock inside the row lock.
int32_t occupaBlocco(Settore *s, Fila *fila, int32_t k, int32_t n) REQUIRES(fila->mutex) EXCLUDES(s->mutex) {
    for (int32_t i = k; i < k + n; i++) {
        fila->posti[i].occupato = 1;
        fila->postiLiberi--;
    }
    blocca(&s->mutex);
    s->postiLiberi -= n;
    // The row's count, stable under its lock, joins the sector's in this one critical section.
    s->liberiPerFila[fila->numero] = static_cast<uint8_t>(fila->postiLiberi);
    int32_t rimasti = s->postiLiberi;
    // Inside the sector lock, after the count: whoever reads the new version and then takes this
    // lock sees the new count.
    notaCambioConteggi();
    sblocca(&s->mutex);
    return rimasti;
}

// Returns the first start of n adjacent free seats in `fila`, or -1.
// REQUIRES: fila->mutex held.
int32_t cercaBlocco(const Fila *fila, int32_t n) REQUIRES(fila->mutex) {
    for (int32_t k = 0; k + n <= fila->postiFila; k++) {
        if (fila->posti[k].occupato) continue;
        int32_t liberi = 0;
        for (int32_t i = k; i < k + n; i++) liberi += fila->posti[i].occupato == 0;
        if (liberi == n) return k;
    }
    return -1;
}

// Pieces of the description line. The longest possible line, a 63-character name and four
// numbers of 11 characters each, its NUL and the row record fit the buffer.
static_assert(sizeof "Codice: , , posti liberi: , prezzo: , posti fila: \n" + 63 + 4 * 11 +
                  sizeof(RecordFile) <=
              DIM_DESCRIZIONE);

char *aggiungi(char *p, std::string_view testo) {
    memcpy(p, testo.data(), testo.size());
    return p + testo.size();
}

char *aggiungi(char *p, int32_t numero) {
    return std::to_chars(p, p + 11, numero).ptr;
}

}  // namespace

void creaFilePosti(int32_t settore, int32_t numeroFile, int32_t postiPerFila, int32_t prezzo) {
    Settore *s = &settori[settore];
    s->prezzo = prezzo;
    s->numeroFile = numeroFile;
    s->file = allocaVettore<Fila>(numeroFile, settore);
    for (int32_t r = 0; r < numeroFile; r++) {
        Fila *fila = &s->file[r];
        fila->postiFila = postiPerFila;
        fila->posti = allocaVettore<Posto>(postiPerFila, settore);
        for (int32_t p = 0; p < postiPerFila; p++) {
            fila->posti[p].numero = p;
            fila->posti[p].occupato = 0;
        }
        fila->numero = r;
        fila->postiLiberi = postiPerFila;
        s->liberiPerFila[r] = static_cast<uint8_t>(postiPerFila);
        inizializzaMutex(&fila->mutex);
    }
}

void inizializzaStadio() {
    for (int32_t i = 0; i < NUM_SETTORI; i++) {
        const RigaTabella &riga = tabellaSettori[i];
        creaFilePosti(i, riga.numeroFile, riga.postiPerFila, riga.prezzo);
        Settore *s = &settori[i];
        s->codice = i;
        s->postiLiberi = riga.numeroFile * riga.postiPerFila;
        snprintf(s->nome, sizeof s->nome, "%s", nomiSettori[i]);

        pthread_mutexattr_t attributi;
        pthread_mutexattr_init(&attributi);
        pthread_mutexattr_settype(&attributi, PTHREAD_MUTEX_ERRORCHECK);
        inizializzaMutex(&s->mutex, &attributi);
        pthread_mutexattr_destroy(&attributi);
    }
    registra("<SERVER-INFO> Stadio Inizializzato\n");
}

void stampaDescrizioneSettore(char *buffer, Settore *settore) {
    RecordFile file;
    memcpy(file.etichetta, ETICHETTA_FILE, sizeof file.etichetta);
    file.numFile = static_cast<uint8_t>(settore->numeroFile);
    static_assert(sizeof file.liberiPerFila == sizeof settore->liberiPerFila);
    blocca(&settore->mutex);
    const int32_t liberi = settore->postiLiberi;
    memcpy(file.liberiPerFila, settore->liberiPerFila, sizeof file.liberiPerFila);
    sblocca(&settore->mutex);
    // "Codice: %d, %s, posti liberi: %d, prezzo: %d, posti fila: %d\n", put together piece by piece:
    // every listing formats nine of these, and snprintf was the larger part of a round trip.
    char *p = buffer;
    p = aggiungi(p, "Codice: ");
    p = aggiungi(p, settore->codice + 1);
    p = aggiungi(p, ", ");
    p = aggiungi(p, std::string_view(settore->nome, strnlen(settore->nome, sizeof settore->nome)));
    p = aggiungi(p, ", posti liberi: ");
    p = aggiungi(p, liberi);
    p = aggiungi(p, ", prezzo: ");
    p = aggiungi(p, settore->prezzo);
    p = aggiungi(p, ", posti fila: ");
    p = aggiungi(p, settore->file[0].postiFila);
    p = aggiungi(p, "\n");
    *p++ = '\0';
    memcpy(p, &file, sizeof file);
}

uint64_t versioneStadio() {
    return versione.load(std::memory_order_acquire);
}

void notaCambioConteggi() {
    versione.fetch_add(1, std::memory_order_release);
}

int prenotaPosti(const Prenotazione *richiesta, int32_t idClient) {
    return prenotaPostiAssegnati(richiesta, idClient, nullptr);
}

int prenotaPostiAssegnati(const Prenotazione *richiesta, int32_t idClient, Assegnazione *assegnazione) {
    const int32_t indice = richiesta->settore;
    const int32_t n = richiesta->numPosti;
    if (indice < 0 || indice >= NUM_SETTORI || n < 1) return -1;
    Settore *s = &settori[indice];

    // An early refusal only: other threads may book between this check and the scan below, and
    // the scan, under each row's lock, alone decides.
    // Log lines are written after the locks are released, so a slow standard output never holds
    // up other bookings.
    blocca(&s->mutex);
    const bool pochi = s->postiLiberi < n;
    sblocca(&s->mutex);
    if (pochi) {
        registra("<SERVER-INFO> Il client %i ha richiesto più posti di quelli disponibili nel settore %s\n",
                 idClient, s->nome);
        return -1;
    }

    for (int32_t r = 0; r < s->numeroFile; r++) {
        Fila *fila = &s->file[r];
        blocca(&fila->mutex);
        bool prenotato = false;
        int32_t rimasti = 0;
        // A row with too few free seats is passed over on its count alone.
        if (fila->postiLiberi >= n) {
            int32_t k = cercaBlocco(fila, n);
            if (k >= 0) {
                rimasti = occupaBlocco(s, fila, k, n);
                prenotato = true;  // decided by the block found, not by the count
                if (assegnazione != nullptr) *assegnazione = {r, k, n};
            }
        }
        sblocca(&fila->mutex);
        if (prenotato) {
            registra("<SERVER-UPDATE> Posti disponibili nel settore %d: %d\n", indice, rimasti);
            return 1;
        }
    }
    return 0;
}
