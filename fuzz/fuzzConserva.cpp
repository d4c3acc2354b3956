// The box office's keeping of the listings it receives (conservaElenco, liberiNelloSlot), fed a
// run of listings as a first listing of a new connection or one that came with a reply, each
// after what the box office may meet before it: a connection refused or failed (annotaCaduta), one
// of the open connections closed for a fault or not (chiudiConnessione). Each listing is built
// from the input slot by slot: the kept slot again, the kept slot with its free count written one
// lower or one higher, or a slot of its own (fuzz/elenco.h).
//
// At most four listings an input. Checks after every listing, against a model that keeps the
// listing by the rule: a listing of an earlier run than the kept one changes nothing; the first
// listing, one that names another run than the kept one, and, from a server that names no run, a
// new connection's when the server may have restarted (a refused connection, or a failure or a
// faulty close with no other connection open), is kept whole; otherwise a slot that differs from
// the kept one replaces it only when it reads and shows fewer free seats than the kept one, or the
// kept one does not read. liberiNelloSlot is the count of the slot read alone; the kept sectors are
// those of the kept listing, and equal the kept slots read one by one; the version moves on by one
// exactly when the kept sectors changed or a new run's listing came, and the change callback, when
// set, runs exactly then; the kept run and the earlier ones are those the listings named; no kept
// slot that reads shows more free seats afterwards unless the listing was taken whole.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "botteghino/sportello.h"
#include "fuzz/elenco.h"
#include "fuzz/fuzz.h"

namespace {

SENZA_COPERTURA int contoDelloSlot(std::string_view slot) {
    const std::vector<SettoreVisto> v = settoriDellElenco(slot);
    return v.empty() ? -1 : v[0].postiLiberi;
}

// `slot` with the free count of its line moved by `di`, when the line shows one.
SENZA_COPERTURA std::string contoSpostato(std::string_view slot, int di) {
    std::string s(slot);
    const std::string chiave = ", posti liberi: ";
    const size_t k = s.find(chiave);
    const int n = contoDelloSlot(slot);
    if (k == std::string::npos || n < 0 || n + di < 0) return s;
    size_t fine = k + chiave.size();
    while (fine < s.size() && s[fine] >= '0' && s[fine] <= '9') fine++;
    s.replace(k + chiave.size(), fine - k - chiave.size(), std::to_string(n + di));
    s.resize(DIM_SLOT, '\0');
    return s;
}

SENZA_COPERTURA std::vector<SettoreVisto> slotPerSlot(std::string_view elenco) {
    std::vector<SettoreVisto> v;
    for (size_t i = 0; i < NUM_SETTORI; i++) {
        const std::vector<SettoreVisto> s = settoriDellElenco(elenco.substr(i * DIM_SLOT, DIM_SLOT));
        v.insert(v.end(), s.begin(), s.end());
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    Lettore l{dati, dati + n};
    Sportello s;
    uint64_t chiamate = 0;
    // The first byte's top bit leaves the callback unset, as in a box office nobody follows.
    const bool conAvviso = n == 0 || (dati[0] & 0x80) == 0;
    if (conAvviso) s.alCambio = [&] { chiamate++; };
    std::string modello;
    int vive = 0;                 // connections that have read their first listing, as the model counts them
    bool forseRiavviato = false;  // the next new connection's listing is taken whole
    uint64_t corsaModello = 0;    // the run of the kept listing, 0 for none
    std::vector<uint64_t> precedenti;  // the runs before it, oldest first
    // At most four listings: every way a slot is kept or replaced shows within three.
    for (int k = 0; k < 4 && l.p < l.fine; k++) {
        const uint8_t forma = l.byte();
        const bool nuova = (forma & 1) != 0;
        // Before the listing, what the box office may meet: a connection refused or failed
        // (annotaCaduta), or one of the open connections closed, for a fault or not.
        switch ((forma >> 1) & 3) {
            case 1:
                annotaCaduta(&s, (forma & 8) != 0, "prova");
                if ((forma & 8) != 0 || vive == 0) forseRiavviato = true;
                break;
            case 2:
                if (vive > 0) {
                    chiudiConnessione(&s, -1, (forma & 8) != 0);  // -1: no descriptor to close
                    vive--;
                    if ((forma & 8) != 0 && vive == 0) forseRiavviato = true;
                }
                break;
            default:
                break;
        }
        std::string elenco(DIM_ELENCO, '\0');
        for (size_t i = 0; i < NUM_SETTORI; i++) {
            const std::string_view kept =
                modello.empty() ? std::string_view() : std::string_view(modello).substr(i * DIM_SLOT, DIM_SLOT);
            const uint8_t quale = l.byte() % 8;
            if (!kept.empty() && quale < 3) {
                elenco.replace(i * DIM_SLOT, DIM_SLOT, quale == 0 ? std::string(kept) : contoSpostato(kept, quale == 1 ? -1 : 1));
            } else {
                costruisciSlot(&l, elenco.data() + i * DIM_SLOT);
            }
        }
        std::vector<SettoreVisto> prima;
        std::string precedente;
        uint64_t versione;
        {
            Presa g(&s.guardiaElenco);
            prima = s.settori;
            precedente = s.elenco;
            versione = s.versione;
        }
        const uint64_t chiamatePrima = chiamate;
        conservaElenco(&s, elenco.data(), nuova);

        // The run the listing names: one of an earlier run is stale and changes nothing; one of
        // another run than the kept one is a restart, taken whole.
        const uint64_t corsa = corsaAttesa(elenco.data());
        if (nuova) vive++;
        if (corsa != 0 && std::find(precedenti.begin(), precedenti.end(), corsa) != precedenti.end()) {
            Presa g(&s.guardiaElenco);
            if (s.elenco != precedente || s.versione != versione || chiamate != chiamatePrima)
                guasto("un elenco di una corsa precedente cambia quello conservato");
            continue;
        }
        const bool ripartito = corsa != corsaModello && !modello.empty();
        if (corsa != corsaModello) {
            if (corsaModello != 0) precedenti.push_back(corsaModello);
            corsaModello = corsa;
        }
        const bool intero = modello.empty() || ripartito || (corsa == 0 && nuova && forseRiavviato);
        if (nuova) forseRiavviato = false;
        if (intero) {
            modello = elenco;
        } else {
            for (size_t i = 0; i < NUM_SETTORI; i++) {
                const std::string_view nuovo = std::string_view(elenco).substr(i * DIM_SLOT, DIM_SLOT);
                if (nuovo == std::string_view(modello).substr(i * DIM_SLOT, DIM_SLOT)) continue;
                const int c = contoDelloSlot(nuovo), vecchio = contoDelloSlot(std::string_view(modello).substr(i * DIM_SLOT, DIM_SLOT));
                if (c >= 0 && (vecchio < 0 || c < vecchio)) modello.replace(i * DIM_SLOT, DIM_SLOT, nuovo);
            }
        }
        Presa g(&s.guardiaElenco);
        if (s.elenco != modello) guasto("elenco conservato diverso da quello della regola");
        for (size_t i = 0; i < NUM_SETTORI; i++)
            if (liberiNelloSlot(s.elenco, i) != contoDelloSlot(std::string_view(s.elenco).substr(i * DIM_SLOT, DIM_SLOT)))
                guasto("liberiNelloSlot diverso dallo slot letto da solo");
        if (s.settori != settoriDellElenco(s.elenco)) guasto("settori conservati diversi dall'elenco conservato");
        if (s.settori != slotPerSlot(s.elenco)) guasto("settori dell'elenco diversi dagli slot letti uno a uno");
        // A restart is news even where the sectors read the same.
        const bool cambiati = s.settori != prima || (ripartito && elenco != precedente);
        if (s.versione != versione + (cambiati ? 1 : 0)) guasto("versione mossa senza un cambio, o ferma a un cambio");
        if (s.corsa != corsaModello || s.corsePrecedenti != precedenti)
            guasto("corsa o corse precedenti diverse da quelle dei suoi elenchi");
        if (chiamate != chiamatePrima + (cambiati && conAvviso ? 1 : 0)) guasto("alCambio chiamato senza un cambio, o mancato");
        if (!intero)
            for (size_t i = 0; i < NUM_SETTORI; i++) {
                const int c = liberiNelloSlot(precedente, i);
                if (c >= 0 && liberiNelloSlot(s.elenco, i) > c)
                    guasto("con una risposta uno slot mostra piu' posti liberi di prima");
            }
    }
    return 0;
}
