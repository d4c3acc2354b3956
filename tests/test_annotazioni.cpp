// The annotated mutex and condition variable: deadlines on CLOCK_MONOTONIC, a timed wait that ends
// at its deadline and not before, one that a signal ends, and one that cannot be made.
#include <gtest/gtest.h>

#include <thread>

#include "comune/annotazioni.h"

namespace {

long long nanosecondi(const timespec &t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

timespec adesso() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

struct Casella {
    Mutex guardia = {PTHREAD_MUTEX_INITIALIZER};
    Condizione cambiata = {PTHREAD_COND_INITIALIZER};
    bool piena GUARDED_BY(guardia) = false;
};

// Waits until the box is full or the deadline passes; whether it is full.
bool attendiPiena(Casella *c, const timespec &scadenza) EXCLUDES(c->guardia) {
    Presa presa(&c->guardia);
    while (!c->piena)
        if (!attendiFino(&c->cambiata, &c->guardia, scadenza)) break;
    return c->piena;
}

}  // namespace

TEST(Annotazioni, ScadenzaValidaEMaiPrima) {
    // Across whole seconds and their carries, and for a count below zero (now).
    for (long ms : {0L, 1L, 999L, 1000L, 1001L, 1999L, 2500L, 86400000L, -5L}) {
        const timespec prima = adesso();
        const timespec t = scadenzaTra(ms);
        EXPECT_GE(t.tv_nsec, 0) << ms;
        EXPECT_LT(t.tv_nsec, 1000000000L) << ms;
        EXPECT_GE(nanosecondi(t) - nanosecondi(prima), (ms < 0 ? 0 : ms) * 1000000LL) << ms;
    }
}

TEST(Annotazioni, AttesaFinoAllaScadenzaSenzaSegnale) {
    Casella c;
    const timespec scadenza = scadenzaTra(20);
    EXPECT_FALSE(attendiPiena(&c, scadenza));
    // It gave up at its deadline, not before: a wait cut short would be a retry loop's spin.
    EXPECT_GE(nanosecondi(adesso()), nanosecondi(scadenza));
}

TEST(Annotazioni, SegnaleCheTermina) {
    for (bool tutti : {false, true}) {
        Casella c;
        std::thread riempie([&c, tutti] {
            Presa presa(&c.guardia);
            c.piena = true;
            if (tutti)
                segnalaTutti(&c.cambiata);
            else
                segnala(&c.cambiata);
        });
        EXPECT_TRUE(attendiPiena(&c, scadenzaTra(60000))) << (tutti ? "segnalaTutti" : "segnala");
        riempie.join();
    }
}

TEST(Annotazioni, AttesaImpossibileNonGira) {
    // A deadline the system refuses ends the wait as a timeout does, instead of looking like a
    // wake-up that a caller's loop would answer by waiting again at once, for ever.
    Casella c;
    timespec rifiutata = adesso();
    rifiutata.tv_sec += 60;
    rifiutata.tv_nsec = 2000000000L;
    Presa presa(&c.guardia);
    EXPECT_FALSE(attendiFino(&c.cambiata, &c.guardia, rifiutata));
}
