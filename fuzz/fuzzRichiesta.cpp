// The box office's reader of a booking request body against nlohmann-json's own parse of the
// same bytes and the request's field rules: the body is accepted exactly when it is at most
// DIM_MASSIMA_CORPO bytes of valid JSON with no NUL byte, an object with no key twice in any
// object, with integer "settore" in 1..NUM_SETTORI and integer "posti" in 1..INT32_MAX, and then
// with those values. A refusal says what is wrong, and says it in a buyer's words; a bad seat
// count in the words that ask for another number of seats.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "botteghino/api.h"
#include "fuzz/fuzz.h"

namespace {

enum class Verdetto { accettata, settoreSbagliato, postiSbagliati, respinta };

struct Attesa {
    Verdetto verdetto = Verdetto::respinta;
    int32_t settore = 0, posti = 0;
};

// Whether `v` is an integer in 1..massimo; *fuori gets it.
SENZA_COPERTURA bool interoFra(const nlohmann::json &v, int64_t massimo, int32_t *fuori) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(massimo)) return false;
    const int64_t n = v.get<int64_t>();
    if (n < 1 || n > massimo) return false;
    *fuori = static_cast<int32_t>(n);
    return true;
}

SENZA_COPERTURA Attesa attesa(std::string_view corpo) {
    Attesa a;
    // nlohmann-json's parser ends its input at a NUL byte; JSON text never holds one (in a string
    // it is written \u0000), so a body with one is not JSON whatever precedes it.
    if (corpo.size() > DIM_MASSIMA_CORPO || corpo.find('\0') != std::string_view::npos) return a;
    // Keys of every object open at this point of the parse, innermost last.
    std::vector<std::set<std::string>> chiavi;
    bool doppia = false;
    const nlohmann::json::parser_callback_t osserva = [&](int, nlohmann::json::parse_event_t e,
                                                          nlohmann::json &v) {
        if (e == nlohmann::json::parse_event_t::object_start) chiavi.emplace_back();
        if (e == nlohmann::json::parse_event_t::object_end && !chiavi.empty()) chiavi.pop_back();
        if (e == nlohmann::json::parse_event_t::key && !chiavi.back().insert(v.get<std::string>()).second)
            doppia = true;
        return true;
    };
    const nlohmann::json j = nlohmann::json::parse(corpo.begin(), corpo.end(), osserva, false);
    if (doppia || j.is_discarded() || !j.is_object() || !j.contains("settore")) return a;
    if (!interoFra(j["settore"], NUM_SETTORI, &a.settore)) {
        a.verdetto = Verdetto::settoreSbagliato;
        return a;
    }
    if (!j.contains("posti")) return a;
    a.verdetto = interoFra(j["posti"], INT32_MAX, &a.posti) ? Verdetto::accettata : Verdetto::postiSbagliati;
    return a;
}

// The buyer's words for a seat count that is not one.
const std::string MESSAGGIO_POSTI = "Scegli da 1 a " + std::to_string(MAX_POSTI_FILA) + " posti";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    const std::string_view corpo(reinterpret_cast<const char *>(dati), n);
    const RichiestaWeb letta = leggiRichiestaWeb(corpo);
    const Attesa a = attesa(corpo);
    if ((a.verdetto == Verdetto::accettata) != letta.errore.empty())
        guasto(letta.errore.empty()
                   ? "richiesta accettata, ma nlohmann-json o le regole dei campi la respingono"
                   : "richiesta respinta, ma nlohmann-json e le regole dei campi la accettano");
    if (a.verdetto == Verdetto::accettata) {
        if (letta.settore != a.settore || letta.posti != a.posti)
            guasto("campi letti diversi da quelli di nlohmann-json");
        if (!letta.messaggio.empty()) guasto("richiesta accettata con un messaggio d'errore");
        return 0;
    }
    if (letta.messaggio.empty()) guasto("richiesta respinta senza parole per chi compra");
    if ((a.verdetto == Verdetto::postiSbagliati) != (letta.messaggio == MESSAGGIO_POSTI))
        guasto("numero di posti sbagliato detto con le parole sbagliate, o viceversa");
    if (a.verdetto == Verdetto::settoreSbagliato && letta.errore.find("settore") == std::string::npos)
        guasto("settore sbagliato senza dire che e' il settore");
    return 0;
}
