/*
 * Builds the texts and binary records that a test compares with a server's output, and reads seat
 * counts back out of listings and logs. The builders nest: a description line and a row record
 * make a slot, and the slots of all sectors, joined in index order, make a fresh listing.
 * conCorsaDi then lays the run record over such a listing. Sector indexes count from 0 here, while
 * the code printed in a line is one higher.
 */
#include "provaLib/attesi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

const std::array<const char *, NUM_SETTORI> NOMI_SETTORI = {
    "Curva Sud",       "Distinti Sud", "Distinti Ovest", "Tribuna Tevere", "Tribuna Monte Mario",
    "Tribuna d'Onore", "Curva Nord",   "Distinti Est",   "Distinti Nord",
};

int liberiNellElenco(const std::string &elenco, int indice) {
    const std::string chiave = "posti liberi: ";
    size_t inizio = static_cast<size_t>(indice) * DIM_SLOT;
    if (elenco.size() < inizio + DIM_SLOT) return -1;
    size_t p = elenco.find(chiave, inizio);
    // The search runs on past the slot, so a match beyond its end belongs to a later sector and
    // counts as not found.
    if (p == std::string::npos || p >= inizio + DIM_SLOT) return -1;
    return atoi(elenco.c_str() + p + chiave.size());
}

namespace {
// The three tables run parallel to NOMI_SETTORI. Seats per row times rows must give
// LIBERI_INIZIALI: for index 0, 30 * 35 = 1050.
const int prezzi[] = {20, 28, 28, 55, 90, 200, 20, 28, 28};
const int postiFila[] = {30, 30, 30, 40, 35, 20, 30, 30, 30};
const int numeroFile[] = {35, 30, 30, 50, 50, 20, 35, 30, 30};
}  // namespace

std::string rigaAttesa(int indice, int liberi) {
    char riga[256];
    snprintf(riga, sizeof riga, "Codice: %d, %s, posti liberi: %d, prezzo: %d, posti fila: %d\n", indice + 1,
             NOMI_SETTORI[static_cast<size_t>(indice)], liberi, prezzi[indice], postiFila[indice]);
    return riga;
}

std::string rispostaAttesa(TipoRisposta tipo, int n, const char *nome) {
    switch (tipo) {
        case TipoRisposta::settoreInesistente:
            // The explicit length takes in the terminating NUL, which a plain conversion would
            // drop: 74 characters and the NUL make 75. The other fixed replies do the same, so a
            // changed text needs its number changed too.
            return std::string("Hai specificato un settore inesistente. Devi scegliere un settore diverso\n",
                               75);
        case TipoRisposta::troppiPosti:
            return std::string(
                "*** IL SETTORE SCELTO NON HA tutti questi posti disponibili. Indicare meno posti o cambiare "
                "settore\n",
                101);
        case TipoRisposta::prenotati: {
            // Zero-filled first, so that the bytes after the text are known; rispostaPrenotata
            // relies on this to find the first NUL.
            std::string r(256, '\0');
            snprintf(
                r.data(), 256,
                "*** PRENOTATI %d posti nel settore %s.\nPremere 0 o un carattere alfanumerico per uscire.\n"
                "Altrimenti effettua una nuova scelta.\n",
                n, nome);
            return r;
        }
        case TipoRisposta::nonDisponibili:
            return std::string(
                "Posti non disponibili. Premere 0 o un carattere alfanumerico per uscire.\nAltrimenti "
                "effettua una "
                "nuova scelta.\n",
                112);
    }
    return "";
}

std::string rispostaPrenotata(int n, const char *nome, int fila, int primo, int prezzo) {
    std::string r = rispostaAttesa(TipoRisposta::prenotati, n, nome);
    const size_t fine = r.find('\0') + 1;
    // The last seat is included: 3 seats from seat 5 at 20 each give 5, 7 and a total of 60.
    const RecordPosti record = {{'P', 'O', 'S', 'T'}, fila, primo, primo + n - 1, n * prezzo};
    // Replaces as many bytes as it inserts, so the reply keeps its length as long as the record
    // fits after the text.
    r.replace(fine, sizeof record, reinterpret_cast<const char *>(&record), sizeof record);
    return r;
}

std::string recordFileAtteso(const std::vector<int> &liberiPerFila) {
    std::string r(sizeof(RecordFile), '\0');
    r.replace(0, 4, "FILE");
    // Byte 4 holds the number of rows and the free seats start at byte 5. A fresh sector 0 gives
    // 35 here, then 35 bytes of 30.
    r[4] = static_cast<char>(liberiPerFila.size());
    for (size_t i = 0; i < liberiPerFila.size() && i < MAX_FILE; i++)
        r[5 + i] = static_cast<char>(liberiPerFila[i]);
    return r;
}

std::vector<int> fileNuove(int indice) {
    // The parentheses matter: they ask for that many copies of one value, where braces would mean
    // a list of two elements.
    return std::vector<int>(static_cast<size_t>(numeroFile[indice]), postiFila[indice]);
}

std::string slotAtteso(int indice, const std::vector<int> &liberiPerFila) {
    int liberi = 0;
    for (int n : liberiPerFila) liberi += n;
    std::string slot = rigaAttesa(indice, liberi) + '\0' + recordFileAtteso(liberiPerFila);
    slot.resize(DIM_SLOT, '\0');
    return slot;
}

std::string elencoNuovo() {
    std::string e;
    for (int i = 0; i < NUM_SETTORI; i++) e += slotAtteso(i, fileNuove(i));
    return e;
}

std::string conCorsaDi(const std::string &ricevuto, std::string atteso) {
    // Skips the first slot's text, its NUL and the row record, which is where the run record
    // begins.
    const size_t inizio = strnlen(atteso.data(), std::min(atteso.size(), DIM_SLOT)) + 1 + sizeof(RecordFile);
    if (atteso.size() < inizio + sizeof(RecordCorsa)) return atteso;
    atteso.replace(inizio, sizeof ETICHETTA_CORSA, ETICHETTA_CORSA, sizeof ETICHETTA_CORSA);
    const size_t identita = inizio + sizeof ETICHETTA_CORSA;
    if (ricevuto.size() >= identita + sizeof(RecordCorsa::identita))
        atteso.replace(identita, sizeof(RecordCorsa::identita), ricevuto, identita, sizeof(RecordCorsa::identita));
    return atteso;
}

int prenotatiNelLog(const std::string &log, int indice, int *prenotazioni) {
    const std::string chiave =
        " posti nel settore " + std::string(NOMI_SETTORI[static_cast<size_t>(indice)]) + ".\n";
    const std::string prenotato = "ha prenotato ";
    int prenotati = 0;
    if (prenotazioni != nullptr) *prenotazioni = 0;
    for (size_t p = log.find(chiave); p != std::string::npos; p = log.find(chiave, p + 1)) {
        // On the log's first line rfind finds nothing, and npos + 1 wraps to 0, the start of the
        // text.
        size_t riga = log.rfind('\n', p) + 1;
        size_t numero = log.find(prenotato, riga);
        // Covers both a missing phrase (npos) and one found only on a later line. A "*** PRENOTATI
        // 5 posti nel settore ..." line matches the key but is dropped here.
        if (numero >= p) continue;
        prenotati += atoi(log.c_str() + numero + prenotato.size());
        if (prenotazioni != nullptr) ++*prenotazioni;
    }
    return prenotati;
}
