// Conversions of command-line and typed numbers.
#pragma once

#include <cstdint>
#include <cstdio>

// Converts as atoi does (leading white space, an optional sign, the digits up to the first other
// character; 0 without digits), but a number outside the int32 range clamps to INT32_MIN/INT32_MAX
// instead of being undefined.
int32_t convertiIntero(const char *testo);

// The same conversion fed one character at a time, from the first character after the leading
// white space, for a text of any length read as it comes (a word typed at a terminal): the state
// stays a few bytes however long the text is.
struct LetturaIntero {
    enum Fase : uint8_t { inizio, cifre, fine } fase = inizio;
    bool negativo = false;
    int64_t valore = 0;  // accumulated as a negative number, so INT32_MIN fits; saturates below it
};
void aggiungiCarattere(LetturaIntero *l, char c);
int32_t valoreLetto(const LetturaIntero &l);

// Reads one word (the characters up to the next white space) from `ingresso` and sets *valore to
// the whole word converted as convertiIntero converts a text: however long the word, every
// character of it is read and none is left for the next answer. Returns false when the input ends
// or fails before a word begins.
bool leggiParola(FILE *ingresso, int32_t *valore);

// A port number: convertiIntero cut to its low 16 bits.
uint16_t convertiPorta(const char *testo);
