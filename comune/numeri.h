// Conversions of command-line and typed numbers.
#pragma once

#include <cstdint>
#include <cstdio>

// Converts as atoi does (leading white space, an optional sign, the digits up to the first other
// character; 0 without digits), but a number outside the int32 range clamps to INT32_MIN/INT32_MAX
// instead of being undefined.
int32_t convertiIntero(const char *testo);

// Reads one word (the characters up to the next white space) from `ingresso` and sets *valore to
// the whole word converted as convertiIntero converts a text: however long the word, every
// character of it is read and none is left for the next answer. Returns false when the input ends
// or fails before a word begins.
bool leggiParola(FILE *ingresso, int32_t *valore);

// A port number: convertiIntero cut to its low 16 bits.
uint16_t convertiPorta(const char *testo);
