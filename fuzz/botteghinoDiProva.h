// What the HTTP targets share: the box office they ask, with no server behind it and a kept
// listing of the whole stadium, free, that stays fresh for as long as any run lasts, so the
// sectors are answered from it; and the checks every answer gets.
#pragma once

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "botteghino/api.h"
#include "fuzz/fuzz.h"

inline Botteghino *botteghinoDiProva(int portaWeb) {
    Botteghino *b = new Botteghino;
    b->portaWeb = portaWeb;
    std::string elenco(DIM_ELENCO, '\0');
    for (int i = 0; i < NUM_SETTORI; i++)
        snprintf(elenco.data() + i * DIM_SLOT, DIM_SLOT,
                 "Codice: %d, Settore %d, posti liberi: %d, prezzo: %d, posti fila: %d\n", i + 1, i + 1,
                 tabellaSettori[i].numeroFile * tabellaSettori[i].postiPerFila, tabellaSettori[i].prezzo,
                 tabellaSettori[i].postiPerFila);
    Sportello &s = b->sportello;
    Presa g(&s.guardiaElenco);
    s.elenco = elenco;
    s.settori = settoriDellElenco(elenco);
    s.versione = 1;
    s.quando = Orologio::now() + std::chrono::hours(24 * 365);
    return b;
}

// The value of the answer's header `nome`, empty when it has none.
SENZA_COPERTURA inline std::string intestazione(const RispostaHttp &r, std::string_view nome) {
    for (const auto &[n, v] : r.intestazioni)
        if (n == nome) return v;
    return {};
}

// A JSON body (in the answer or kept, corpoDi) is valid JSON, an error's with "errore" and
// "messaggio".
SENZA_COPERTURA inline void verificaCorpoJson(const RispostaHttp &r) {
    if (!r.tipo.starts_with("application/json")) return;
    const nlohmann::json j = nlohmann::json::parse(corpoDi(r), nullptr, false);
    if (j.is_discarded()) guasto("corpo JSON non valido");
    if (r.stato >= 400 && (!j.is_object() || !j.contains("errore") || !j["errore"].is_string() ||
                           !j.contains("messaggio") || !j["messaggio"].is_string()))
        guasto("errore senza \"errore\" e \"messaggio\"");
}
