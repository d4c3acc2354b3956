// Conversions of command-line and typed numbers.
#pragma once

#include <cstdint>

// Converts as atoi does (leading white space, an optional sign, the digits up to the first other
// character; 0 without digits), but a number outside the int32 range clamps to INT32_MIN/INT32_MAX
// instead of being undefined.
int32_t convertiIntero(const char *testo);

// A port number: convertiIntero cut to its low 16 bits.
uint16_t convertiPorta(const char *testo);
