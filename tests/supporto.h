// Helpers for tests that run the real programs: processes with captured output and a time limit,
// a server on a port of its own choosing with its log collected, loopback connections.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gestioneStadio.h"
#include "stadioDiProva.h"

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
// thread collects.
struct ProcessoInProva {
    pid_t pid = -1;
    int uscita = -1;
    std::thread lettore;
    std::mutex guardia;
    std::condition_variable cambiato;
    std::string testo;
    bool finito = false;

    ~ProcessoInProva();
    // Starts argv; `prepara` runs in the child before exec (for instance to lower a limit).
    void avvia(const std::vector<std::string> &argv, void (*prepara)() = nullptr);
    // Waits until `frammento` has appeared `volte` times in the output, at most `secondi`.
    bool attendi(const std::string &frammento, int volte = 1, int secondi = 30);
    std::string log();
    // Ends it (SIGKILL unless it already ended) and returns the exit status as esegui does.
    int ferma();
    int stato = -1;
};

// `server 0` on the loopback-free port the system chooses; porta is read off its ready line.
struct ServerInProva {
    ProcessoInProva processo;
    int porta = 0;
    void avvia(void (*prepara)() = nullptr);
};

// Occurrences of `frammento` in `testo`.
int conta(const std::string &testo, const std::string &frammento);

// A connected TCP socket to 127.0.0.1:porta, or -1.
int connetti(int porta);

// Full-length receive with a time limit: returns the bytes received (fewer when the stream ended
// or the limit passed).
std::string riceviN(int socket, size_t n, int secondi = 30);

// Sends a request record as the client does.
void inviaRichiesta(int socket, int32_t settore, int32_t numPosti);

// True when the peer closes the connection (or resets it) within `secondi`, with no byte before.
bool chiusoDalPeer(int socket, int secondi = 30);

// The free seats shown in slot `indice` of a listing, or -1.
int liberiNellElenco(const std::string &elenco, int indice);

// The expected description line of sector index i with `liberi` free seats.
std::string rigaAttesa(int indice, int liberi);

// A port that was free a moment ago on 127.0.0.1.
int portaLibera();

// Starts `client 127.0.0.1 porta tipo` with its output thrown away and its standard input on a
// pipe, whose writing end goes to *ingresso. Returns its pid, or -1.
pid_t avviaClient(int porta, const char *tipo, int *ingresso);

// The resident memory of process `pid` (VmRSS), in KiB, or -1.
long memoriaResidenteKiB(pid_t pid);

// Closes `socket` with a reset (SO_LINGER 0) instead of an orderly close.
void resetta(int socket);

// The reply of one request as a test client sees it: which of the four, its bytes, and the listing
// that followed. `tipo` is 0 nonexistent sector, 1 too many seats, 2 booked, 3 not available, -1
// none (the stream ended or the bytes match no reply).
struct Giro {
    int tipo = -1;
    std::string risposta;
    std::string elenco;
};

// Reads one reply, telling its size by its first bytes, and the listing after it.
Giro leggiGiro(int socket, int secondi = 30);

// Sends one request and reads its reply and listing.
Giro richiedi(int socket, int32_t settore, int32_t numPosti);

// Bytes of the reply of type t as the server must send them (the booked one for n seats in `nome`).
std::string rispostaAttesa(int tipo, int n = 0, const char *nome = "");

// The first listing of a fresh stadium, byte for byte.
std::string elencoNuovo();
