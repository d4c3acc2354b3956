// Lock contracts the compiler checks: clang's thread-safety attributes as macros (empty for other
// compilers), and a thin annotated layer over POSIX mutexes and condition variables.
//
// Mark every shared field with the lock that guards it (GUARDED_BY, or PT_GUARDED_BY for what a
// pointer points to), every function that needs a lock held with REQUIRES, every function that
// takes a lock itself with EXCLUDES; clang -Wthread-safety then rejects a read or write without
// the lock, a lock taken twice or never released. make test builds the tree that way with -Werror.
//
// Thread safety: a Mutex or Condizione is used from any thread once initialised; initialising and
// destroying are the owner's, before and after every other use.
#pragma once

#include <pthread.h>

#include <ctime>

#if defined(__clang__)
#define ANNOTAZIONE(x) __attribute__((x))
#else
#define ANNOTAZIONE(x)
#endif

#define CAPABILITY(x) ANNOTAZIONE(capability(x))
#define SCOPED_CAPABILITY ANNOTAZIONE(scoped_lockable)
#define GUARDED_BY(x) ANNOTAZIONE(guarded_by(x))
#define PT_GUARDED_BY(x) ANNOTAZIONE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ANNOTAZIONE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ANNOTAZIONE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ANNOTAZIONE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ANNOTAZIONE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ANNOTAZIONE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ANNOTAZIONE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ANNOTAZIONE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ANNOTAZIONE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ANNOTAZIONE(assert_capability(x))
#define RETURN_CAPABILITY(x) ANNOTAZIONE(lock_returned(x))
// For code that runs while no other thread can reach the data (construction, a test's reset) and
// for the few primitives below that call the unannotated POSIX functions.
#define NO_THREAD_SAFETY_ANALYSIS ANNOTAZIONE(no_thread_safety_analysis)

// A POSIX mutex, of whatever type its initialisation gives it; the same size and layout as the
// pthread_mutex_t it holds, which code that must see the result of a lock operation (a test of an
// error-checking mutex) uses directly. A static one starts as {PTHREAD_MUTEX_INITIALIZER}.
struct CAPABILITY("mutex") Mutex {
    pthread_mutex_t nativo;
};
static_assert(sizeof(Mutex) == sizeof(pthread_mutex_t));

// `attributi` null gives a default mutex. The results of these operations are not examined.
inline void inizializzaMutex(Mutex *m, const pthread_mutexattr_t *attributi = nullptr) {
    pthread_mutex_init(&m->nativo, attributi);
}

inline void blocca(Mutex *m) ACQUIRE(*m) NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_lock(&m->nativo);
}

inline void sblocca(Mutex *m) RELEASE(*m) NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_unlock(&m->nativo);
}

// Holds a mutex from its construction to the end of its scope.
class SCOPED_CAPABILITY Presa {
  public:
    explicit Presa(Mutex *m) ACQUIRE(*m) : m_(m) { blocca(m_); }
    ~Presa() RELEASE() { sblocca(m_); }
    Presa(const Presa &) = delete;
    Presa &operator=(const Presa &) = delete;

  private:
    Mutex *m_;
};

// A POSIX condition variable. Its timed wait measures CLOCK_MONOTONIC whatever clock the variable
// was made with, so a static one starts as {PTHREAD_COND_INITIALIZER} and a change of the wall
// clock never lengthens or shortens a wait.
struct Condizione {
    pthread_cond_t nativo;
};

// Releases *m while it waits and holds it again on return, as the annotation says: to the analysis
// the caller holds *m throughout. Wakes spuriously too; callers test their condition in a loop.
inline void attendi(Condizione *c, Mutex *m) REQUIRES(*m) NO_THREAD_SAFETY_ANALYSIS {
    pthread_cond_wait(&c->nativo, &m->nativo);
}

// As attendi, until `scadenza` on CLOCK_MONOTONIC at the latest; false when that moment has come,
// and when the wait could not be made at all, so that a caller's loop never spins on an error.
inline bool attendiFino(Condizione *c, Mutex *m, const timespec &scadenza)
    REQUIRES(*m) NO_THREAD_SAFETY_ANALYSIS {
    return pthread_cond_clockwait(&c->nativo, &m->nativo, CLOCK_MONOTONIC, &scadenza) == 0;
}

inline void segnala(Condizione *c) {
    pthread_cond_signal(&c->nativo);
}

inline void segnalaTutti(Condizione *c) {
    pthread_cond_broadcast(&c->nativo);
}

// The moment `millisecondi` from now on CLOCK_MONOTONIC (now, for a negative count), for attendiFino.
inline timespec scadenzaTra(long millisecondi) {
    if (millisecondi < 0) millisecondi = 0;
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += millisecondi / 1000;
    t.tv_nsec += (millisecondi % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}
