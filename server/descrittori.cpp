#include "server/descrittori.h"

#include <atomic>

#include "comune/annotazioni.h"

namespace {

std::atomic<uint64_t> liberati{0};
// Set while the listener waits, so that a closing dialogue takes the lock only then.
std::atomic<bool> inAttesa{false};
// Guards no field: the count is atomic. Holding it around the waiter's test and the notify keeps
// the notify from falling between the two.
Mutex guardia = {PTHREAD_MUTEX_INITIALIZER};
Condizione liberato = {PTHREAD_COND_INITIALIZER};

}  // namespace

void descrittoreLiberato() {
    liberati.fetch_add(1);
    // The count is raised before the flag is read, and the waiter sets the flag before it tests the
    // count under the lock: either it sees the new count, or this notify finds it waiting.
    if (inAttesa.load()) {
        Presa presa(&guardia);
        segnalaTutti(&liberato);
    }
}

uint64_t descrittoriLiberati() {
    return liberati.load();
}

void attendiDescrittoreLibero(uint64_t visti, int millisecondi) {
    inAttesa.store(true);
    const timespec scadenza = scadenzaTra(millisecondi);
    {
        Presa presa(&guardia);
        while (liberati.load() == visti)
            if (!attendiFino(&liberato, &guardia, scadenza)) break;
    }
    inAttesa.store(false);
}
