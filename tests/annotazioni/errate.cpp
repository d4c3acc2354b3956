// Lock faults that the thread-safety build must reject, one per CASO, on the stadium's own types;
// CASO corretto is the same code with its locks right, which must compile, so that each rejection
// is the fault's and not the file's. tests/annotazioni/verifica.sh compiles each case.
#include "comune/annotazioni.h"
#include "stadio/gestioneStadio.h"

namespace {

Mutex guardia = {PTHREAD_MUTEX_INITIALIZER};
Condizione cambiato = {PTHREAD_COND_INITIALIZER};
bool pronto GUARDED_BY(guardia) = false;

[[maybe_unused]] int32_t corretto(Settore *s) {
    Fila *fila = &s->file[0];
    blocca(&fila->mutex);
    fila->posti[0].occupato = 1;
    fila->postiLiberi--;
    blocca(&s->mutex);
    s->postiLiberi--;
    const int32_t rimasti = s->postiLiberi;
    sblocca(&s->mutex);
    sblocca(&fila->mutex);
    Presa presa(&guardia);
    while (!pronto)
        if (!attendiFino(&cambiato, &guardia, scadenzaTra(1))) break;
    return rimasti;
}

#if CASO == 1  // a sector's free count read without its lock
[[maybe_unused]] int32_t errato(Settore *s) {
    return s->postiLiberi;
}
#elif CASO == 2  // a seat taken without its row's lock, under the sector's
[[maybe_unused]] void errato(Settore *s) {
    Presa presa(&s->mutex);
    s->file[0].posti[0].occupato = 1;
}
#elif CASO == 3  // the same lock taken twice
[[maybe_unused]] void errato(Settore *s) {
    Presa presa(&s->mutex);
    blocca(&s->mutex);
    sblocca(&s->mutex);
}
#elif CASO == 4  // a lock still held when the function returns
[[maybe_unused]] void errato(Fila *fila) {
    blocca(&fila->mutex);
    if (fila->postiLiberi == 0) return;
    sblocca(&fila->mutex);
}
#elif CASO == 5  // a lock released that was not held
[[maybe_unused]] void errato(Fila *fila) {
    sblocca(&fila->mutex);
}
#elif CASO == 6  // a wait on a condition without its mutex
[[maybe_unused]] void errato() {
    attendi(&cambiato, &guardia);
}
#elif CASO == 7  // a guarded flag written after its lock's scope
[[maybe_unused]] void errato() {
    { Presa presa(&guardia); }
    pronto = true;
}
#endif

}  // namespace
