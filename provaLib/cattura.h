// Catching what this process writes on one of its own descriptors (standard output, by default),
// for in-process tests of code that logs there: the descriptor goes to a pipe that a thread
// drains, and comes back as it was when the catch ends, however the test ends.
#pragma once

#include <unistd.h>

#include <string>
#include <thread>

#include "provaLib/guasto.h"

class CatturaUscita {
  public:
    // Flushes stdio and starts catching `descrittore` (STDOUT_FILENO or STDERR_FILENO, or any
    // other). A catch that cannot start is reported, and fine() then returns "".
    explicit CatturaUscita(int descrittore = STDOUT_FILENO, Dove dove = {});
    // Ends the catch if fine() has not.
    ~CatturaUscita();
    CatturaUscita(const CatturaUscita &) = delete;
    CatturaUscita &operator=(const CatturaUscita &) = delete;

    // Flushes stdio, gives the descriptor back and returns everything written meanwhile. Waits for
    // every copy of the pipe's writing end to close: a child started during the catch that still
    // holds it keeps fine() waiting.
    std::string fine();

  private:
    int descrittore;
    int salvato = -1;  // the descriptor as it was
    int lettura = -1;
    std::thread lettore;
    std::string testo;
};
