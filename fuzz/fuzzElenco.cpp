// The box office's reader of the server's listing, fed listings built from the input slot by
// slot: a description line made of fields or of raw bytes, with or without its NUL, padding, and
// after the NUL a row record (well formed from fields, raw, or another record's tag). The listing
// lies in a heap block of its exact size, so a read past it is seen by AddressSanitizer.
//
// Checks, slot by slot in order: a slot without a NUL is left out; a line of the protocol's shape
// with its numbers written plainly (0..999999999) is read with exactly those values; any slot that
// is read has a line of that shape, with numbers of the values read (leading zeros and "-0"
// allowed); its rows are the fixed table's for its code; its row counts are those of a row record
// that is valid by the record's rules, and none otherwise.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "botteghino/sportello.h"
#include "fuzz/elenco.h"
#include "fuzz/fuzz.h"

namespace {

// A number of the line: digits with an optional '-', *valore its value when it fits.
SENZA_COPERTURA bool numero(std::string_view *t, long long *valore, bool *semplice) {
    size_t k = t->starts_with('-') ? 1 : 0;
    const size_t inizio = k;
    while (k < t->size() && (*t)[k] >= '0' && (*t)[k] <= '9') k++;
    if (k == inizio || k - inizio > 18) return false;
    std::from_chars(t->data() + inizio, t->data() + k, *valore);
    if (inizio == 1) *valore = -*valore;
    *semplice = inizio == 0 && (k - inizio == 1 || (*t)[0] != '0') && *valore <= 999999999;
    t->remove_prefix(k);
    return true;
}

SENZA_COPERTURA bool togli(std::string_view *t, std::string_view parola) {
    if (!t->starts_with(parola)) return false;
    t->remove_prefix(parola.size());
    return true;
}

// What a slot shows by the protocol's shape, and whether it is written plainly.
struct Atteso {
    SettoreVisto settore;
    bool semplice = true;
};

SENZA_COPERTURA std::optional<Atteso> leggiSlot(const char *slot) {
    const void *nul = memchr(slot, '\0', DIM_SLOT);
    if (nul == nullptr) return std::nullopt;
    std::string_view riga(slot, static_cast<size_t>(static_cast<const char *>(nul) - slot));
    const std::string_view chiave = ", posti liberi: ";
    const size_t liberi = riga.rfind(chiave);
    Atteso a;
    long long v[4];
    bool s[4];
    if (liberi == std::string_view::npos || !togli(&riga, "Codice: ") || !numero(&riga, &v[0], &s[0]) ||
        !togli(&riga, ", "))
        return std::nullopt;
    const size_t inizioNome = static_cast<size_t>(riga.data() - slot);
    if (liberi < inizioNome) return std::nullopt;
    a.settore.nome.assign(slot + inizioNome, liberi - inizioNome);
    riga =
        std::string_view(slot + liberi + chiave.size(), riga.size() - (liberi - inizioNome) - chiave.size());
    if (!numero(&riga, &v[1], &s[1]) || !togli(&riga, ", prezzo: ") || !numero(&riga, &v[2], &s[2]) ||
        !togli(&riga, ", posti fila: ") || !numero(&riga, &v[3], &s[3]) || riga != "\n")
        return std::nullopt;
    for (int i = 0; i < 4; i++) {
        if (v[i] < 0 || v[i] > 999999999) return std::nullopt;  // no int of the protocol's size
        a.semplice = a.semplice && s[i];
    }
    a.settore.codice = static_cast<int>(v[0]);
    a.settore.postiLiberi = static_cast<int>(v[1]);
    a.settore.prezzo = static_cast<int>(v[2]);
    a.settore.postiFila = static_cast<int>(v[3]);
    a.settore.file = v[0] >= 1 && v[0] <= NUM_SETTORI ? tabellaSettori[v[0] - 1].numeroFile : 0;
    RecordFile record;
    if (recordFileAtteso(slot, &record))
        a.settore.liberiPerFila.assign(record.liberiPerFila, record.liberiPerFila + record.numFile);
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    Lettore l{dati, dati + n};
    // The first byte from 247 up cuts the listing to fewer whole slots.
    const uint8_t taglio = l.byte();
    const size_t slotDati = taglio >= 247 ? taglio - 247u : NUM_SETTORI;
    const size_t dimensione = slotDati * DIM_SLOT;
    std::unique_ptr<char[]> elenco(new char[dimensione]);
    for (size_t i = 0; i < slotDati; i++) costruisciSlot(&l, elenco.get() + i * DIM_SLOT);

    const std::vector<SettoreVisto> letti = settoriDellElenco(std::string_view(elenco.get(), dimensione));
    size_t k = 0;
    for (size_t i = 0; i < slotDati; i++) {
        const std::optional<Atteso> a = leggiSlot(elenco.get() + i * DIM_SLOT);
        const bool corrisponde = a && k < letti.size() && letti[k] == a->settore;
        if (a && a->semplice && !corrisponde) guasto("riga del protocollo non letta o letta male");
        if (corrisponde) k++;
    }
    if (k != letti.size()) guasto("settore letto da uno slot che non ne descrive uno");
    return 0;
}
