// The dialogue fed an arbitrary byte stream over a socket pair. Checks: the server answers every
// whole request before the first one with a zero field with exactly one of the four replies, at
// its size and then a listing; replies to out-of-range codes and negative counts are the right
// ones; nothing else is sent; and afterwards the stadium's counts agree with its seats.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "comune/protocollo.h"
#include "comune/rete.h"
#include "provaLib/stadioDiProva.h"
#include "server/dialogo.h"
#include "stadio/gestioneStadio.h"

namespace {

[[noreturn]] void guasto(const char *cosa) {
    fprintf(stderr, "fuzzDialogo: %s\n", cosa);
    abort();
}

// Which reply the bytes at `p` begin with, and its size; 0 when none.
size_t misuraRisposta(std::string_view p, std::optional<TipoRisposta> *tipo) {
    const std::pair<std::string_view, TipoRisposta> inizi[] = {
        {std::string_view(TESTO_SETTORE_INESISTENTE, sizeof TESTO_SETTORE_INESISTENTE),
         TipoRisposta::settoreInesistente},
        {std::string_view(TESTO_TROPPI_POSTI, sizeof TESTO_TROPPI_POSTI), TipoRisposta::troppiPosti},
        {INIZIO_PRENOTATI, TipoRisposta::prenotati},
        {std::string_view(TESTO_NON_DISPONIBILI, sizeof TESTO_NON_DISPONIBILI), TipoRisposta::nonDisponibili},
    };
    for (const auto &[inizio, t] : inizi) {
        if (p.starts_with(inizio)) {
            *tipo = t;
            return dimensioneRisposta(t);
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The dialogue's log lines are not what is checked here.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    stadioNuovo();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    stadioNuovo();
    int coppia[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, coppia) != 0) return 0;
    std::thread dialogo(threadPrincipale, reinterpret_cast<void *>(static_cast<intptr_t>(coppia[1])));
    std::thread scrittore([&] {
        inviaCompleto(coppia[0], dati, n);
        shutdown(coppia[0], SHUT_WR);
    });
    std::string ricevuto;
    char buf[65536];
    for (;;) {
        ssize_t r = riceviParte(coppia[0], buf, sizeof buf);
        if (r <= 0) break;
        ricevuto.append(buf, static_cast<size_t>(r));
    }
    scrittore.join();
    dialogo.join();
    close(coppia[0]);

    std::string_view resto = ricevuto;
    if (resto.size() < DIM_ELENCO) guasto("manca il primo elenco");
    resto.remove_prefix(DIM_ELENCO);
    for (size_t k = 0; k + DIM_RICHIESTA <= n; k += DIM_RICHIESTA) {
        Prenotazione r;
        memcpy(&r, dati + k, sizeof r);
        if (r.settore == 0 || r.numPosti == 0) break;
        std::optional<TipoRisposta> tipo;
        size_t misura = misuraRisposta(resto, &tipo);
        if (misura == 0 || resto.size() < misura + DIM_ELENCO) guasto("risposta mancante o sconosciuta");
        if ((r.settore < 0 || r.settore > NUM_SETTORI) && tipo != TipoRisposta::settoreInesistente)
            guasto("settore fuori dominio senza la sua risposta");
        if (r.settore >= 1 && r.settore <= NUM_SETTORI && r.numPosti < 0 && tipo != TipoRisposta::troppiPosti)
            guasto("posti negativi senza la loro risposta");
        if (r.settore >= 1 && r.settore <= NUM_SETTORI && r.numPosti > 0 &&
            tipo == TipoRisposta::settoreInesistente)
            guasto("settore valido respinto");
        std::string_view elenco = resto.substr(misura, DIM_ELENCO);
        if (elenco.substr(0, 8) != "Codice: ") guasto("elenco fuori posto");
        resto.remove_prefix(misura + DIM_ELENCO);
    }
    if (!resto.empty()) guasto("byte in piu' dopo l'ultima risposta");
    std::string errori = verificaStadio();
    if (!errori.empty()) guasto(errori.c_str());
    return 0;
}
