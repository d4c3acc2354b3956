// The box office's HTTP handlers in process, without the engine and without the booking server:
// a request made of the input's first five lines (method, path, Host, Origin, Content-Type) and
// the rest as its body, answered by rispostaImmediata over a box office that holds a fresh
// listing, and the same to one whose listing is stale. Checks: a foreign Host gets 421 and a
// foreign Origin 403; a booking with a body that the request reader refuses gets 400 (413 past
// the size limit), and one it accepts is left for the server; the page, its script and style, the
// sectors, the event, a ticket's check (200 for a code of the current run, 410 for one of the run
// before, 404 for every other), 405 for a known path with another method (with Allow) and 404 for
// the rest; every answer carries the common headers; every JSON body is valid JSON, an error's
// with "errore" and "messaggio"; with the stale listing the sectors and tickets are left for the
// server, and every other answer is alike.
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "botteghino/api.h"
#include "fuzz/botteghinoDiProva.h"
#include "fuzz/fuzz.h"

namespace {

constexpr int PORTA_WEB = 8080;
constexpr std::string_view BIGLIETTI = "/api/biglietti/";

Botteghino *botteghino, *scaduto;  // its kept listing fresh, and stale

std::string_view riga(std::string_view *resto) {
    const size_t a = resto->find('\n');
    const std::string_view r = resto->substr(0, a);
    resto->remove_prefix(a == std::string_view::npos ? resto->size() : a + 1);
    return r;
}

SENZA_COPERTURA void verificaComune(const RispostaHttp &r) {
    if (intestazione(r, "Content-Security-Policy") !=
        "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
        "frame-ancestors 'none'; base-uri 'none'; form-action 'none'")
        guasto("risposta senza la CSP");
    if (intestazione(r, "X-Content-Type-Options") != "nosniff") guasto("risposta senza nosniff");
    verificaCorpoJson(r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    botteghino = botteghinoDiProva(PORTA_WEB);
    scaduto = botteghinoDiProva(PORTA_WEB, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    std::string_view resto(reinterpret_cast<const char *>(dati), n);
    RichiestaHttp r;
    r.metodo = riga(&resto);
    r.percorso = riga(&resto);
    r.host = riga(&resto);
    r.origine = riga(&resto);
    r.tipoContenuto = riga(&resto);
    r.corpo = resto;

    const std::optional<RispostaHttp> risposta = rispostaImmediata(botteghino, r);
    if (risposta) verificaComune(*risposta);
    const int stato = risposta ? risposta->stato : 0;  // 0: left for the booking server

    // With a stale listing, the sectors and a ticket's check are left for the booking server (a
    // ticket of a run that has just ended must not pass for valid); every other answer is the same.
    const std::optional<RispostaHttp> vecchio = rispostaImmediata(scaduto, r);
    const bool dalleVendite = (r.metodo == "GET" || r.metodo == "HEAD") && stato != 421 && stato != 403 &&
                              (r.percorso == "/api/settori" || r.percorso.starts_with(BIGLIETTI));
    if (dalleVendite ? vecchio.has_value()
                     : vecchio.has_value() != risposta.has_value() ||
                           (vecchio && (vecchio->stato != stato || corpoDi(*vecchio) != corpoDi(*risposta))))
        guasto("con l'elenco scaduto una risposta diversa da quella attesa");

    const std::string porta = ":" + std::to_string(PORTA_WEB);
    if (r.host != "127.0.0.1" + porta && r.host != "localhost" + porta) {
        if (stato != 421) guasto("Host estraneo senza 421");
        return 0;
    }
    if (!r.origine.empty() && r.origine != "http://127.0.0.1" + porta &&
        r.origine != "http://localhost" + porta) {
        if (stato != 403) guasto("Origin estranea senza 403");
        return 0;
    }
    const bool lettura = r.metodo == "GET" || r.metodo == "HEAD";
    if (r.percorso == "/api/prenotazioni" && r.metodo == "POST") {
        std::string tipo = r.tipoContenuto;
        for (char &c : tipo) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (tipo.find("json") == std::string::npos) {
            if (stato != 415) guasto("prenotazione non JSON senza 415");
        } else if (r.tipoContenuto == "application/json" ||
                   r.tipoContenuto == "application/json; charset=utf-8") {
            const bool buona = leggiRichiestaWeb(r.corpo).errore.empty();
            if (buona && stato != 0) guasto("prenotazione buona non lasciata al server");
            if (!buona && stato != (r.corpo.size() > DIM_MASSIMA_CORPO ? 413 : 400))
                guasto("prenotazione cattiva senza 400 (413 oltre il limite)");
        }
        return 0;
    }
    if (r.percorso == "/" || r.percorso == "/pagina.js" || r.percorso == "/pagina.css" ||
        r.percorso == "/api/settori" || r.percorso == "/api/eventi" || r.percorso == "/api/prenotazioni") {
        if (!lettura || r.percorso == "/api/prenotazioni") {
            if (stato != 405 || intestazione(*risposta, "Allow").empty())
                guasto("metodo estraneo senza 405 e Allow");
        } else if (r.percorso == "/api/eventi") {
            if (stato != 0) guasto("flusso di eventi non lasciato al motore");
        } else if (stato != 200 || risposta->corpo.empty()) {
            guasto("pagina o settori senza 200");
        } else if (r.percorso == "/api/settori") {
            const nlohmann::json j = nlohmann::json::parse(risposta->corpo, nullptr, false);
            if (!j.is_object() || !j["settori"].is_array() || j["settori"].size() != NUM_SETTORI)
                guasto("settori senza i nove settori");
        }
        return 0;
    }
    if (r.percorso.starts_with(BIGLIETTI)) {
        if (!lettura) {
            if (stato != 405 || intestazione(*risposta, "Allow").empty()) guasto("biglietto senza 405 e Allow");
        } else {
            // 200 for a code of the current run, 410 for one of the run before, 404 for the rest.
            const std::optional<Biglietto> t = leggiBiglietto(
                botteghino->chiave, r.percorso.substr(BIGLIETTI.size()), {CORSA_DI_PROVA, CORSA_PRECEDENTE_DI_PROVA});
            const int atteso = !t ? 404 : t->corsa == CORSA_DI_PROVA ? 200 : 410;
            if (stato != atteso) guasto("biglietto senza 200, 410 o 404 come la sua corsa");
        }
        return 0;
    }
    if (r.percorso == "/api/evento") {
        if (stato != (lettura ? 200 : 405)) guasto("evento senza 200 o 405");
        return 0;
    }
    if (stato != 404) guasto("risorsa inesistente senza 404");
    return 0;
}
