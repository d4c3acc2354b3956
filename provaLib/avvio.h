// The one way the tests start a process: a program with its arguments, or a function of the test
// run in a copy of the test process; where each standard stream comes from or goes to; a set-up
// hook run in the child; a working folder; additions to the environment.
//
// A program starts with the three standard streams asked for and no other descriptor of the
// test, every signal unblocked and at its default action (whatever the test has set), then the
// hook. Nothing here changes the test process itself. Safe to call from several threads at once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "provaLib/guasto.h"

// Where one standard stream of the child comes from (standard input) or goes to.
struct Flusso {
    enum class Tipo {
        nulla,        // /dev/null
        tubo,         // a pipe whose other end the test gets (Figlio)
        file,         // a file: read for standard input, else created or truncated
        descrittore,  // a descriptor of the test's (a copy of it)
        chiuso,       // closed, as `<&-` or `>&-` in the shell
        comeUscita,   // standard error only: wherever standard output goes (`2>&1`)
        ereditato,    // as the test process has it
    };
    Tipo tipo = Tipo::nulla;
    std::string percorso;  // for file
    int fd = -1;           // for descrittore

    static Flusso nulla() { return {}; }
    static Flusso tubo() { return {Tipo::tubo, "", -1}; }
    static Flusso file(const std::string &p) { return {Tipo::file, p, -1}; }
    static Flusso descrittore(int d) { return {Tipo::descrittore, "", d}; }
    static Flusso chiuso() { return {Tipo::chiuso, "", -1}; }
    static Flusso comeUscita() { return {Tipo::comeUscita, "", -1}; }
    static Flusso ereditato() { return {Tipo::ereditato, "", -1}; }
};

struct Avvio {
    std::vector<std::string> argv;  // argv[0] is the program's path (unused with `corpo`)
    Flusso ingresso = Flusso::nulla();
    Flusso uscita = Flusso::nulla();
    Flusso errori = Flusso::nulla();
    // Run in the child right before exec (or `corpo`), after the streams, folder, environment and
    // signal reset: lower a limit, close a descriptor, set a variable... The test process has
    // other threads: calls that may wait for a lock another thread held at fork do not belong here.
    std::function<void()> prepara;
    std::string cartella;               // the child's working folder, when given
    std::vector<std::string> ambiente;  // "NOME=valore", added to (or replacing in) the test's
    // Instead of a program: run in the child, which keeps the test's other descriptors and its
    // signal state, and ends with exit() of the result (so that atexit handlers run, as a
    // program's would).
    std::function<int()> corpo;
};

// A started child and the test's ends of the pipes asked for (-1 for the others). The test
// closes them (chiudi) and waits for the child (attendiFiglio).
struct Figlio {
    pid_t pid = -1;
    int ingresso = -1;  // writing end, for Flusso::tubo() on standard input
    int uscita = -1;    // reading end, for standard output
    int errori = -1;    // reading end, for standard error
    void chiudi();
};

// Starts the child; returns once the program has been exec'd (or the function is running). On
// failure (a pipe, a file, fork, chdir, exec) it reports where and why and returns pid -1 with no
// descriptor open.
Figlio avviaProgramma(const Avvio &avvio, Dove dove = {});

// The exit status of a waitpid status, or 128 + the signal that ended it, as a shell reports it.
int statoDiUscita(int grezzo);

// Waits for `pid` to end and returns statoDiUscita. Past `secondi` it reports the hang, kills the
// child and returns 128 + SIGKILL.
int attendiFiglio(pid_t pid, int secondi = 60, Dove dove = {});
