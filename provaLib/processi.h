// Running the programs under test, all started through avviaProgramma: one-shot runs with
// captured output and a time limit, background processes whose output a thread collects, and the
// server on a port of its own choosing, read back from its ready line or from /proc.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comune/annotazioni.h"
#include "provaLib/avvio.h"
#include "provaLib/guasto.h"

// Where the programs under test were built.
std::string programma(const std::string &nome);

struct EsitoProcesso {
    std::string uscita;  // standard output
    std::string errori;  // standard error
    int stato;           // exit status, or 128 + signal; -1 when it could not start
    bool scaduto;        // killed at the time limit (reported as a failure)
};

// Runs `avvio` to its end, at most `secondi`: `ingresso` is written to its standard input when that
// is a pipe (then closed), and whatever of its standard output and error is a pipe is collected.
// A start that fails or a run killed at the limit is reported with what the program had written.
EsitoProcesso esegui(const Avvio &avvio, const std::string &ingresso = "", int secondi = 60, Dove dove = {});

// Runs argv[0] (a path) with `ingresso` on standard input, its output and error collected, in
// `cartella` when given, with the "NOME=valore" settings of `ambiente` added, at most `secondi`.
EsitoProcesso esegui(const std::vector<std::string> &argv, const std::string &ingresso = "",
                     const std::string &cartella = "", int secondi = 60,
                     const std::vector<std::string> &ambiente = {}, Dove dove = {});

// A process started in the background, whose pipes (standard output and error, or standard error
// alone when output goes to a file) a thread collects into one text. Ended (SIGKILL) and waited
// for when it goes out of scope.
struct ProcessoInProva {
    pid_t pid = -1;
    int uscita = -1;  // the pipes the collecting thread reads
    int errori = -1;
    std::thread lettore;
    Mutex guardia = {PTHREAD_MUTEX_INITIALIZER};
    Condizione cambiato = {PTHREAD_COND_INITIALIZER};  // testo grew or finito was set
    std::string testo GUARDED_BY(guardia);
    bool finito GUARDED_BY(guardia) = false;  // every collected pipe has ended

    ~ProcessoInProva();
    // Starts argv; `prepara` runs in the child before exec (for instance to lower a limit). With a
    // `fileUscita`, standard output goes to that file (truncated) and only standard error is
    // collected. False (reported) when it could not start.
    bool avvia(const std::vector<std::string> &argv, std::function<void()> prepara = nullptr,
               const std::string &fileUscita = "", Dove dove = {});
    // Starts `avvio`, collecting whichever of its standard output and error are pipes. Once it has
    // been stopped (ferma) the same object may start another.
    bool avvia(const Avvio &avvio, Dove dove = {});
    // Waits until `frammento` has appeared `volte` times in the output, at most `secondi`; false
    // when it has not (also when the output ended first).
    bool attendi(const std::string &frammento, int volte = 1, int secondi = 30) EXCLUDES(guardia);
    std::string log() EXCLUDES(guardia);
    // Ends it (with `segnale` unless it already ended), waits for it and returns the exit status as
    // esegui does.
    int ferma(int segnale = 9);
    // Waits for it to end by itself (at most `secondi`; past that the hang is reported and it is
    // killed) and returns the exit status as ferma does.
    int attendiFine(int secondi = 60, Dove dove = {});
    int stato = -1;
};

// A server (`server`, or another program that takes a port and prints the same ready line) on
// port 0; porta is read off its ready line, in its collected output or in its log file.
struct ServerInProva {
    ProcessoInProva processo;
    int porta = 0;
    // True once it is ready; otherwise reports what it wrote and how it ended, and porta stays 0.
    bool avvia(std::function<void()> prepara = nullptr, Dove dove = {});
    // Its standard output to the file `log`.
    bool avviaConLog(const std::string &log, std::function<void()> prepara = nullptr,
                     const std::string &percorso = programma("server"), Dove dove = {});
};

// The port in a server's ready line within `testo`, or 0 when the line is not (wholly) there.
int portaPronta(const std::string &testo);

// Reads `fd` (a server's standard output, a pipe) a byte at a time up to the end of its ready line,
// so that nothing after it is taken, waiting at most `secondi` in all. Returns the port, or 0
// (reported with what was read) when the line does not come. *letto, when given, gets what was read.
int leggiPortaPronta(int fd, std::string *letto = nullptr, int secondi = 30, Dove dove = {});

// The TCP port process `pid` listens on (read from /proc: its sockets, the system's listening
// table), waiting at most `secondi` for it to listen; 0 (reported) when it does not.
int portaInAscolto(pid_t pid, int secondi = 30, Dove dove = {});

// The whole content of a file ("" if it cannot be read).
std::string leggiFile(const std::string &percorso);

// Waits (at most `secondi`) until `frammento` appears `volte` times in the file; returns its content.
std::string attendiNelFile(const std::string &percorso, const std::string &frammento, int volte = 1,
                           int secondi = 120);

// Occurrences of `frammento` in `testo`.
int conta(const std::string &testo, const std::string &frammento);

// Starts `client 127.0.0.1 porta tipo` with its output thrown away and its standard input on a
// pipe, whose writing end goes to *ingresso. Returns its pid, or -1 (reported).
pid_t avviaClient(int porta, const char *tipo, int *ingresso, Dove dove = {});
