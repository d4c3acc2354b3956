// Many threads book at once until the stadium is sold out: no seat twice, counts that agree.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "provaLib/cattura.h"
#include "provaLib/processi.h"
#include "provaLib/stadioDiProva.h"
#include "stadio/gestioneStadio.h"

namespace {

TEST(ConcorrenzaStadio, EsaurimentoConBlocchiCasuali) {
    CatturaUscita cattura;
    stadioNuovo();
    constexpr int THREAD = 16;
    std::atomic<long> prenotati{0};
    std::atomic<long> chiamate{0};
    std::atomic<bool> scorretto{false};
    std::vector<std::thread> thread;
    for (int t = 0; t < THREAD; t++) {
        thread.emplace_back([&, t] {
            std::mt19937 caso(static_cast<unsigned>(t) * 7919u + 1u);
            // A thread stops once single seats are refused everywhere: only then is all sold.
            for (;;) {
                Prenotazione r = {static_cast<int32_t>(caso() % NUM_SETTORI),
                                  static_cast<int32_t>(caso() % 8 + 1)};
                int esito = prenotaPosti(&r, t);
                chiamate++;
                if (esito == 1) prenotati += r.numPosti;
                if (esito < -1 || esito > 1) scorretto = true;
                if (esito == 1) continue;
                bool resta = false;
                for (int s = 0; s < NUM_SETTORI && !resta; s++) {
                    Prenotazione uno = {s, 1};
                    if (prenotaPosti(&uno, t) == 1) {
                        prenotati += 1;
                        resta = true;
                    }
                }
                if (!resta) return;
            }
        });
    }
    for (auto &t : thread) t.join();
    std::string log = cattura.fine();

    EXPECT_FALSE(scorretto);
    EXPECT_EQ(prenotati.load(), 9850);
    for (int i = 0; i < NUM_SETTORI; i++) EXPECT_EQ(liberiNelSettore(i), 0) << settori[i].nome;
    EXPECT_EQ(verificaStadio(), "");
    // Every booking wrote its update line, and its sector's counts reached 0 exactly once each.
    for (int s = 0; s < NUM_SETTORI; s++) {
        EXPECT_EQ(conta(log, "<SERVER-UPDATE> Posti disponibili nel settore " + std::to_string(s) + ": 0\n"),
                  1);
    }
    RecordProperty("chiamate", static_cast<int>(chiamate.load()));
}

TEST(ConcorrenzaStadio, LUltimoBloccoVaAUnoSolo) {
    CatturaUscita cattura;
    stadioNuovo();
    // Leave one row of Tribuna d'Onore free, then let 32 threads race for it.
    for (int j = 0; j < 19; j++) {
        Prenotazione r = {5, 20};
        ASSERT_EQ(prenotaPosti(&r, 0), 1);
    }
    std::atomic<int> vinti{0}, persi{0};
    std::atomic<bool> via{false};
    std::vector<std::thread> thread;
    for (int t = 0; t < 32; t++) {
        thread.emplace_back([&, t] {
            while (!via) std::this_thread::yield();
            Prenotazione r = {5, 20};
            (prenotaPosti(&r, t) == 1 ? vinti : persi)++;
        });
    }
    via = true;
    for (auto &t : thread) t.join();
    cattura.fine();
    EXPECT_EQ(vinti.load(), 1);
    EXPECT_EQ(persi.load(), 31);
    EXPECT_EQ(liberiNelSettore(5), 0);
    EXPECT_EQ(verificaStadio(), "");
}

}  // namespace
