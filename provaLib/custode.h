// What a test may change in its own process and must give back: resource limits, signal
// actions, descriptors, the working folder, the environment, child processes. Scoped changes that restore
// themselves, and a picture of the process to prove that a test left it as it found it (the
// test programs' main compares one before and after every test).
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <map>
#include <string>

#include "provaLib/guasto.h"

// A resource limit of this process set for a scope, restored at its end.
class LimiteTemporaneo {
  public:
    // Sets `risorsa` (RLIMIT_NOFILE...) to `limite`; a refusal is reported.
    LimiteTemporaneo(int risorsa, rlimit limite, Dove dove = {});
    ~LimiteTemporaneo();
    LimiteTemporaneo(const LimiteTemporaneo &) = delete;
    LimiteTemporaneo &operator=(const LimiteTemporaneo &) = delete;
    bool riuscito() const { return cambiato; }
    // The limit as it was.
    const rlimit &primo() const { return prima; }

  private:
    int risorsa;
    rlimit prima{};
    bool cambiato = false;
};

// The soft limit of open descriptors raised to at least `voluti` (at most the hard limit) for a
// scope; the limit in force is in `attuale`.
class DescrittoriAlmeno {
  public:
    explicit DescrittoriAlmeno(rlim_t voluti, Dove dove = {});
    rlim_t attuale() const;

  private:
    static rlimit scelto(rlim_t voluti);
    LimiteTemporaneo limite;
};

// The action of a signal set for a scope, restored at its end.
class AzioneTemporanea {
  public:
    AzioneTemporanea(int segnale, const struct sigaction &azione, Dove dove = {});
    ~AzioneTemporanea();
    AzioneTemporanea(const AzioneTemporanea &) = delete;
    AzioneTemporanea &operator=(const AzioneTemporanea &) = delete;

  private:
    int segnale;
    struct sigaction prima {};
    bool cambiata = false;
};

// What a test might leave behind in this process.
struct StatoDelProcesso {
    std::map<int, std::string> descrittori;  // open descriptor -> what it refers to
    std::map<int, std::string> limiti;       // resource -> "soft/hard"
    std::map<int, std::string> azioni;       // signal -> its action, when not the default
    std::string mascheraSegnali;             // of the calling thread
    std::string cartella;
    std::map<std::string, std::string> ambiente;  // variable -> value
    std::string figli;                            // child processes, running or not yet waited for
};

StatoDelProcesso fotografaProcesso();

// What differs from `prima` to `dopo`, one line each, or "": of the descriptors opened, changed or
// closed, the first RIGHE_DESCRITTORI, then one line counting the others.
constexpr size_t RIGHE_DESCRITTORI = 10;
std::string differenze(const StatoDelProcesso &prima, const StatoDelProcesso &dopo);
