// Bounds that a requirement itself sets in time ("the stop ends within 2.5 s"), as the tests check
// them. Under a sanitizer every program runs several times slower, so there a bound is checked
// with room for that slowdown; the plain build checks the bound as it stands.
#pragma once

#include <chrono>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PROVA_CON_SANITIZZATORE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PROVA_CON_SANITIZZATORE 1
#endif
#endif

#ifdef PROVA_CON_SANITIZZATORE
constexpr int RALLENTAMENTO_SANITIZZATORE = 4;
#else
constexpr int RALLENTAMENTO_SANITIZZATORE = 1;
#endif

// `limite` as the tests check it in this build.
constexpr std::chrono::milliseconds limiteDiTempo(std::chrono::milliseconds limite) {
    return limite * RALLENTAMENTO_SANITIZZATORE;
}
