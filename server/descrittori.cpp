#include "server/descrittori.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

std::atomic<uint64_t> liberati{0};
// Set while the listener waits, so that a closing dialogue takes the lock only then.
std::atomic<bool> inAttesa{false};
std::mutex guardia;
std::condition_variable liberato;

}  // namespace

void descrittoreLiberato() {
    liberati.fetch_add(1);
    // The count is raised before the flag is read, and the waiter sets the flag before it tests the
    // count under the lock: either it sees the new count, or this notify finds it waiting.
    if (inAttesa.load()) {
        std::lock_guard<std::mutex> g(guardia);
        liberato.notify_all();
    }
}

uint64_t descrittoriLiberati() {
    return liberati.load();
}

void attendiDescrittoreLibero(uint64_t visti, int millisecondi) {
    inAttesa.store(true);
    {
        std::unique_lock<std::mutex> l(guardia);
        liberato.wait_for(l, std::chrono::milliseconds(millisecondi),
                          [visti] { return liberati.load() != visti; });
    }
    inAttesa.store(false);
}
