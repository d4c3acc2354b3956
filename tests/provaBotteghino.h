// What the box office's tests over real sockets share: the box office started against a server,
// the fixture that starts both, a booking posted as its page posts it, and the sectors of a JSON
// listing.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "comune/numeri.h"
#include "provaLib/http.h"
#include "provaLib/processi.h"

// The body of an answer as JSON (discarded when it is none).
inline nlohmann::json jsonDi(const RispostaWeb &r) {
    return nlohmann::json::parse(r.corpo, nullptr, false);
}

inline RispostaWeb prenotaWeb(int porta, const std::string &corpo,
                              const std::vector<std::string> &campi = {"Content-Type: application/json"}) {
    return chiedi(porta, "POST", "/api/prenotazioni", corpo, campi);
}

// The sector with `codice` in a JSON sector list.
inline nlohmann::json settoreIn(const nlohmann::json &settori, int codice) {
    for (const nlohmann::json &s : settori)
        if (s["codice"] == codice) return s;
    return nlohmann::json();
}

inline int liberiIn(const RispostaWeb &r, int codice) {
    const nlohmann::json j = jsonDi(r);
    if (!j.is_object() || !j.contains("settori")) return -1;
    const nlohmann::json s = settoreIn(j["settori"], codice);
    return s.is_object() ? s["postiLiberi"].get<int>() : -1;
}

// The box office against the server on `portaServer`, on a port the system chose (porta, 0 when it
// did not start), with the options `opzioni`.
struct BotteghinoAvviato {
    ProcessoInProva processo;
    int porta = 0;
    void avvia(int portaServer, const std::string &host = "127.0.0.1", const std::vector<std::string> &opzioni = {}) {
        std::vector<std::string> argv = {programma("botteghino"), host, std::to_string(portaServer), "0"};
        argv.insert(argv.end(), opzioni.begin(), opzioni.end());
        processo.avvia(argv);
        const std::string url = "botteghino: http://127.0.0.1:";
        if (!processo.attendi("/ (server")) return;
        const std::string t = processo.log();
        porta = convertiIntero(t.c_str() + t.find(url) + url.size());
    }
};

// A fresh server and a box office in front of it for each test.
class BotteghinoInProva : public testing::Test {
  protected:
    void SetUp() override {
        server.avvia(preparaServer());
        ASSERT_GT(server.porta, 0);
        web.avvia(server.porta);
        ASSERT_GT(web.porta, 0) << web.processo.log();
    }
    RispostaWeb prenota(const std::string &corpo) { return prenotaWeb(web.porta, corpo); }
    // Booked seats and connections as the server's log counts them.
    int prenotazioniNelLog() { return conta(server.processo.log(), "ha prenotato"); }
    int connessioniNelLog() { return conta(server.processo.log(), "accettata una nuova connessione"); }
    // What the server's process does before it runs the server; nothing unless a test says so.
    virtual std::function<void()> preparaServer() { return nullptr; }
    ServerInProva server;
    BotteghinoAvviato web;
};
