// Descriptors given back by the dialogues, for the listener that has run out of them: it waits
// for the next dialogue to close its socket instead of retrying accept in a loop.
// Thread-safe: any dialogue thread may report, one listener thread waits.
#pragma once

#include <cstdint>

// Called by a dialogue thread right after it has closed its socket.
void descrittoreLiberato();

// Dialogue sockets closed so far.
uint64_t descrittoriLiberati();

// Waits until descrittoriLiberati() is past `visti` or `millisecondi` have passed (CLOCK_MONOTONIC).
void attendiDescrittoreLibero(uint64_t visti, int millisecondi);
