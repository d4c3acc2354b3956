// The box office's answer to a booking from what the booking server sent back, in process, as the
// engine makes it once a dialogue ended (leggiRisposta, then rispostaAllaPrenotazione): the input's
// first byte picks the request's sector (1..9), the second its seats (1..64, or 2147483647 for 255),
// the rest is the server's bytes, a reply and the listing after it, cut where the box office's reader
// stops (attesiDopoRisposta) and padded with NULs. Checks: a reply that is none of the four gets
// 504; one of the four gets 201 when it is the booked one and 409 otherwise, a JSON object with the
// reply's "esito", its text as "testo", a "messaggio" and the listing's sectors as "settori" (the
// seats of a booked reply as "fila", "primoPosto", "ultimoPosto", "importo" when its record reads,
// and a ticket code that verifies under the listing's run and names them; a refusal's
// "bloccoMassimo" and "stessoPrezzo" as the listing's rows and its sectors at the same price say);
// every answer carries the common headers first. A reply that is none of the four stands for a
// dialogue that failed, broken or out of time (504) or never sent (503), as the first byte picks.
// The same answer asked twice in a row is the same bytes (a refusal's words are kept and reused),
// and the engine's form of it (prenotataDelMotore) is too; kept words never answer another
// request or another reply over the same listing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "botteghino/api.h"
#include "fuzz/fuzz.h"

namespace {

Botteghino *botteghino;

SENZA_COPERTURA const char *nomeEsito(EsitoSportello e) {
    switch (e) {
        case EsitoSportello::prenotati:
            return "prenotati";
        case EsitoSportello::troppiPosti:
            return "troppiPosti";
        case EsitoSportello::nonDisponibili:
            return "nonDisponibili";
        case EsitoSportello::settoreInesistente:
            return "settoreInesistente";
        default:
            return "";
    }
}

SENZA_COPERTURA void verifica(const RispostaHttp &r, const RichiestaWeb &w, const std::optional<Prenotata> &p,
                              EsitoSportello fallita) {
    const auto &comuni = intestazioniComuni();
    if (r.intestazioni.size() < comuni.size() ||
        !std::equal(comuni.begin(), comuni.end(), r.intestazioni.begin()))
        guasto("risposta senza le intestazioni comuni");
    // Not const: a missing member reads as null.
    nlohmann::json j = nlohmann::json::parse(r.corpo, nullptr, false);
    if (!j.is_object()) guasto("corpo che non e' un oggetto JSON");
    if (!p) {
        if (r.stato != (fallita == EsitoSportello::irraggiungibile ? 503 : 504) || !j["errore"].is_string() ||
            !j["messaggio"].is_string())
            guasto("dialogo fallito senza 503 (non inviata) o 504 (esito non noto)");
        return;
    }
    if (r.stato != (p->esito == EsitoSportello::prenotati ? 201 : 409)) guasto("stato diverso dall'esito");
    if (j.value("esito", "") != nomeEsito(p->esito)) guasto("\"esito\" diverso dalla risposta del server");
    if (!j["testo"].is_string()) guasto("\"testo\" mancante");
    if (!j["messaggio"].is_string() || j["messaggio"].get<std::string>().empty())
        guasto("\"messaggio\" vuoto");
    const std::vector<SettoreVisto> settori = settoriDellElenco(p->elenco);
    if (!j["settori"].is_array() || j["settori"].size() != settori.size())
        guasto("\"settori\" diversi dall'elenco della risposta");
    for (size_t i = 0; i < settori.size(); i++) {
        nlohmann::json &s = j["settori"][i];
        if (s.value("codice", -1) != settori[i].codice ||
            s.value("postiLiberi", -1) != settori[i].postiLiberi || !s["liberiPerFila"].is_array() ||
            s["liberiPerFila"].size() != settori[i].liberiPerFila.size())
            guasto("un settore diverso dal suo slot");
    }
    if (p->posti &&
        (j.value("fila", -1) != p->posti->fila || j.value("primoPosto", -1) != p->posti->primoPosto ||
         j.value("ultimoPosto", -1) != p->posti->ultimoPosto || j.value("importo", -1) != p->posti->importo))
        guasto("posti prenotati diversi dal record");
    if (j.contains("codice")) {
        // A ticket verifies under the run of the reply's listing and names the seats booked.
        const std::optional<Biglietto> t =
            leggiBiglietto(botteghino->chiave, j["codice"].get<std::string>(), {corsaAttesa(p->elenco.data())});
        if (!p->posti || !t || t->settore != w.settore || t->fila != p->posti->fila ||
            t->primoPosto != p->posti->primoPosto || t->ultimoPosto != p->posti->ultimoPosto ||
            t->importo != p->posti->importo)
            guasto("biglietto che non verifica o non nomina i posti prenotati");
    }
    if (p->esito == EsitoSportello::troppiPosti || p->esito == EsitoSportello::nonDisponibili) {
        // What would work now, from the reply's listing: the widest block of the sector's rows
        // (-1 when the listing shows none), the other sectors at its price (the fixed table's
        // where the listing leaves it out) with such a block.
        const auto chiesto = std::find_if(settori.begin(), settori.end(),
                                          [&](const SettoreVisto &s) { return s.codice == w.settore; });
        const int prezzo = chiesto != settori.end() ? chiesto->prezzo : tabellaSettori[w.settore - 1].prezzo;
        const auto blocco = [](const SettoreVisto &s) {
            int m = -1;
            for (int f : s.liberiPerFila) m = std::max(m, f);
            return m;
        };
        nlohmann::json altri = nlohmann::json::array();
        for (const SettoreVisto &s : settori)
            if (s.codice != w.settore && s.prezzo == prezzo && blocco(s) >= w.posti) altri.push_back(s.codice);
        if (j["bloccoMassimo"] != (chiesto == settori.end() ? -1 : blocco(*chiesto)))
            guasto("\"bloccoMassimo\" diverso dalle file del settore");
        if (j["stessoPrezzo"] != altri) guasto("\"stessoPrezzo\" diverso dai settori allo stesso prezzo");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    botteghino = new Botteghino;
    botteghino->portaWeb = 8080;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    if (n < 2) return 0;
    RichiestaWeb w;
    w.settore = 1 + dati[0] % NUM_SETTORI;
    w.posti = dati[1] == 255 ? INT32_MAX : 1 + dati[1] % 64;
    char risposta[DIM_RISPOSTA + DIM_ELENCO] = {};
    memcpy(risposta, dati + 2, std::min(n - 2, sizeof risposta));
    const std::optional<Prenotata> p = leggiRisposta(risposta, attesiDopoRisposta(risposta, sizeof risposta));
    // A dialogue that gave none of the four: broken, out of time, or never sent.
    Prenotata fallita;
    constexpr EsitoSportello fallimenti[] = {EsitoSportello::interrotto, EsitoSportello::scaduto,
                                             EsitoSportello::irraggiungibile};
    fallita.esito = fallimenti[dati[0] / NUM_SETTORI % 3];
    fallita.errore = "risposta estranea";
    const RispostaHttp r = rispostaAllaPrenotazione(botteghino, w, p ? *p : fallita);
    verifica(r, w, p, fallita.esito);
    // The same answer again: a refusal like the last one comes from the kept words, which must be
    // the same as those written afresh.
    const RispostaHttp ancora = rispostaAllaPrenotazione(botteghino, w, p ? *p : fallita);
    if (ancora.stato != r.stato || ancora.corpo != r.corpo || ancora.tipo != r.tipo)
        guasto("la stessa risposta due volte, due corpi diversi");
    // The engine's own form of it: the same status and bytes, its body kept or not.
    const RispostaHttp motore = prenotataDelMotore(botteghino, w, p ? *p : fallita);
    if (motore.stato != r.stato || corpoDi(motore) != r.corpo || motore.tipo != r.tipo)
        guasto("la risposta del motore diversa da rispostaAllaPrenotazione");
    if (p && p->esito != EsitoSportello::prenotati) {
        // Kept words answer only the refusal they were written for: right after it, the same
        // listing for the next sector, for one seat more, with the other refusal, or with another
        // text gets the words a box office that kept nothing writes. One of the four an input, as
        // its first two bytes pick: each writes the nine sectors twice.
        RichiestaWeb richiesta = w;
        Prenotata prenotata = *p;
        switch ((dati[0] + dati[1]) % 4) {
            case 0:
                richiesta.settore = w.settore % NUM_SETTORI + 1;
                break;
            case 1:
                richiesta.posti = w.posti == INT32_MAX ? 1 : w.posti + 1;
                break;
            case 2:
                prenotata.esito = p->esito == EsitoSportello::troppiPosti ? EsitoSportello::nonDisponibili
                                                                          : EsitoSportello::troppiPosti;
                break;
            default:
                prenotata.testo += "?";
                break;
        }
        const RispostaHttp dopo = rispostaAllaPrenotazione(botteghino, richiesta, prenotata);
        Botteghino nuovo;
        const RispostaHttp atteso = rispostaAllaPrenotazione(&nuovo, richiesta, prenotata);
        if (dopo.stato != atteso.stato || corpoDi(dopo) != corpoDi(atteso))
            guasto("parole tenute per un rifiuto date a un'altra richiesta");
    }
    return 0;
}
