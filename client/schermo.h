// Text from the server as the client shows it on its output, a terminal or a pipe: no byte of it
// may drive the terminal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// `testo` with every control character but newline and tab shown as '?': the C0 controls and DEL,
// the C1 controls U+0080..U+009F written in UTF-8 (C2 80..C2 9F), and every byte that is not part
// of a well-formed UTF-8 sequence (a raw 0x80..0x9F is a C1 control to a terminal in 8-bit mode),
// each as one '?'. Well-formed UTF-8 text with no controls comes out unchanged.
std::string testoSicuro(std::string_view testo);

// Writes testoSicuro of the `n` bytes of `testo` to `uscita`.
void stampaSicuro(FILE *uscita, const char *testo, size_t n);
