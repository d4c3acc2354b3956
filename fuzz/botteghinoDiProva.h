// What the HTTP targets share: the box office they ask, with no server behind it and a kept
// listing of the whole stadium, free, of a server that has restarted once, that stays fresh for
// as long as any run lasts, so the sectors and tickets are answered from it; and the checks every
// answer gets.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "botteghino/api.h"
#include "fuzz/fuzz.h"
#include "provaLib/attesi.h"

// The runs of the booking server this box office has seen: the one it sells for now, and one
// before it whose tickets are void. With the all-zero key of a box office made here, the stored
// inputs hold ticket codes of both, so the answers to valid and void tickets are reached.
constexpr uint64_t CORSA_DI_PROVA = 0x2a2a2a2a00000002, CORSA_PRECEDENTE_DI_PROVA = 0x2a2a2a2a00000001;

// The first listing of a fresh stadium (provaLib/attesi.h) as a server of run `corsa` sends it: the
// run record after the first slot's row record.
inline std::string elencoDiProva(uint64_t corsa) {
    std::string elenco = elencoNuovo();
    RecordCorsa r{};
    memcpy(r.etichetta, ETICHETTA_CORSA, sizeof r.etichetta);
    memcpy(r.identita, &corsa, sizeof corsa);
    elenco.replace(strnlen(elenco.data(), DIM_SLOT) + 1 + sizeof(RecordFile), sizeof r,
                   reinterpret_cast<const char *>(&r), sizeof r);
    return elenco;
}

// A box office with no server behind it that has kept a listing of the earlier run, then one of
// the current run, fresh for as long as any run lasts; or, `fresco` false, one received so long
// ago that it is stale.
inline Botteghino *botteghinoDiProva(int portaWeb, bool fresco = true) {
    Botteghino *b = new Botteghino;
    b->portaWeb = portaWeb;
    Sportello &s = b->sportello;
    conservaElenco(&s, elencoDiProva(CORSA_PRECEDENTE_DI_PROVA).data(), true);
    conservaElenco(&s, elencoDiProva(CORSA_DI_PROVA).data(), true);
    Presa g(&s.guardiaElenco);
    s.quando = fresco ? Orologio::now() + std::chrono::hours(24 * 365) : Orologio::time_point{};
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
