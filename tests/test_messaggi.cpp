// The reply classifier against the replies as the server must send them (written from the fixed
// texts, not from the code under test) and against bytes that come close to them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "comune/messaggi.h"
#include "comune/protocollo.h"
#include "provaLib/attesi.h"

namespace {

// Runs tipoDellaRisposta over a table of byte strings, each paired with the type it must give, or
// nullopt when it is no reply. The rows show two rules: a fixed reply must match byte for byte,
// closing NUL included, while a booked reply needs only the right beginning and a total of 256
// bytes. The near misses break one condition at a time, by length or by a single byte.
TEST(Messaggi, TipoDellaRisposta) {
    const std::string inesistente = rispostaAttesa(TipoRisposta::settoreInesistente);
    const std::string troppi = rispostaAttesa(TipoRisposta::troppiPosti);
    const std::string nonDisponibili = rispostaAttesa(TipoRisposta::nonDisponibili);
    const std::string prenotati = rispostaAttesa(TipoRisposta::prenotati, 4, "Curva Sud");
    // Works on its own copy and flips one bit, so the byte always differs and the length stays the
    // same; 'A' becomes 'a', for example. The index must lie inside the string. Since the last
    // byte of a fixed reply is its NUL, size() - 2 is the last character of text.
    auto cambiato = [](std::string s, size_t i) {
        s[i] ^= 0x20;
        return s;
    };
    using T = std::optional<TipoRisposta>;
    // The sizes in the rows are worked out to reach 256: the beginning of a booked reply takes 14
    // bytes and 242 follow, and the 112-byte fixed reply gets 144 zeros.
    const struct {
        const char *caso;
        std::string byte;
        T tipo;
    } casi[] = {
        {"nonexistent sector", inesistente, TipoRisposta::settoreInesistente},
        {"too many seats", troppi, TipoRisposta::troppiPosti},
        {"not available", nonDisponibili, TipoRisposta::nonDisponibili},
        {"booked", prenotati, TipoRisposta::prenotati},
        {"booked, with its seats record", rispostaPrenotata(20, "Tribuna d'Onore", 3, 1, 200),
         TipoRisposta::prenotati},
        {"booked, any text after its beginning", std::string(INIZIO_PRENOTATI) + std::string(242, 'x'),
         TipoRisposta::prenotati},
        {"nothing", "", std::nullopt},
        {"a fixed reply without its NUL", inesistente.substr(0, inesistente.size() - 1), std::nullopt},
        {"a fixed reply and one byte more", troppi + '\0', std::nullopt},
        {"a fixed reply padded to the booked size", nonDisponibili + std::string(256 - 112, '\0'),
         std::nullopt},
        {"a fixed reply with its first byte changed", cambiato(inesistente, 0), std::nullopt},
        {"a fixed reply with its last text byte changed", cambiato(troppi, troppi.size() - 2), std::nullopt},
        {"a fixed reply with a byte in the middle changed", cambiato(nonDisponibili, 50), std::nullopt},
        {"booked, one byte short", prenotati.substr(0, 255), std::nullopt},
        {"booked, one byte more", prenotati + '\0', std::nullopt},
        {"booked beginning alone", std::string(INIZIO_PRENOTATI), std::nullopt},
        {"booked, its beginning changed", cambiato(prenotati, 4), std::nullopt},
        {"booked size of zeros", std::string(256, '\0'), std::nullopt},
        {"a listing", elencoNuovo(), std::nullopt},
        {"a listing's first 256 bytes", elencoNuovo().substr(0, 256), std::nullopt},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the others, and caso names the row
    // that failed.
    for (const auto &c : casi) EXPECT_EQ(tipoDellaRisposta(c.byte), c.tipo) << c.caso;
}

}  // namespace
