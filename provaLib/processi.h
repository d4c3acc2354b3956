// Running the programs under test: one-shot runs with captured output and a time limit, background
// processes whose output a thread collects, and the server on a port of its own choosing.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Where the programs under test were built.
std::string programma(const std::string &nome);

struct EsitoProcesso {
    std::string uscita;  // standard output
    std::string errori;  // standard error
    int stato;           // exit status, or 128 + signal
    bool scaduto;        // killed at the time limit
};

// Runs argv[0] (a path) with `ingresso` on standard input, in `cartella` when given, with the
// "NOME=valore" settings of `ambiente` added to the environment, and waits at most `secondi`.
EsitoProcesso esegui(const std::vector<std::string> &argv, const std::string &ingresso = "",
                     const std::string &cartella = "", int secondi = 60,
                     const std::vector<std::string> &ambiente = {});

// A process started in the background, its standard output and error going to one pipe that a
// thread collects (or its standard output to a file, see avvia).
struct ProcessoInProva {
    pid_t pid = -1;
    int uscita = -1;
    std::thread lettore;
    std::mutex guardia;
    std::condition_variable cambiato;
    std::string testo;
    bool finito = false;

    ~ProcessoInProva();
    // Starts argv; `prepara` runs in the child before exec (for instance to lower a limit). With a
    // `fileUscita`, standard output goes to that file (truncated) and only standard error is collected.
    void avvia(const std::vector<std::string> &argv, void (*prepara)() = nullptr,
               const std::string &fileUscita = "");
    // Waits until `frammento` has appeared `volte` times in the output, at most `secondi`.
    bool attendi(const std::string &frammento, int volte = 1, int secondi = 30);
    std::string log();
    // Ends it (with `segnale` unless it already ended), waits for it and returns the exit status as
    // esegui does.
    int ferma(int segnale = 9);
    int stato = -1;
};

// A server (`server`, or another program that takes a port and prints the same ready line) on
// port 0; porta is read off its ready line, in its collected output or in its log file.
struct ServerInProva {
    ProcessoInProva processo;
    int porta = 0;
    void avvia(void (*prepara)() = nullptr);
    // Its standard output to the file `log`.
    void avviaConLog(const std::string &log, void (*prepara)() = nullptr,
                     const std::string &percorso = programma("server"));
};

// The port in a server's ready line within `testo`, or 0 when the line is not (wholly) there.
int portaPronta(const std::string &testo);

// The whole content of a file ("" if it cannot be read).
std::string leggiFile(const std::string &percorso);

// Waits (at most `secondi`) until `frammento` appears `volte` times in the file; returns its content.
std::string attendiNelFile(const std::string &percorso, const std::string &frammento, int volte = 1,
                           int secondi = 120);

// Occurrences of `frammento` in `testo`.
int conta(const std::string &testo, const std::string &frammento);

// Starts `client 127.0.0.1 porta tipo` with its output thrown away and its standard input on a
// pipe, whose writing end goes to *ingresso. Returns its pid, or -1.
pid_t avviaClient(int porta, const char *tipo, int *ingresso);
