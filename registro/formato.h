// The log's line formatter: one printf-style line into a caller's buffer, with no locks and no
// I/O, so that any thread (and a fuzzer) may call it.
#pragma once

#include <cstdarg>
#include <cstddef>

// The bytes of one log line, at most: longer lines are cut.
constexpr size_t DIM_RIGA = 512;

// Formats `formato` with `argomenti` into riga[0..capienza) as vsnprintf would, and returns the
// bytes written; no NUL is added after them. A text longer than `capienza` keeps its first bytes,
// and its last one is '\n' when the format ends with one, so a cut line is still a whole line.
// %d, %i, %s and %% are converted here; any other conversion goes through vsnprintf. An encoding
// error gives 0 bytes. REQUIRES: capienza >= 2.
size_t formattaRiga(char *riga, size_t capienza, const char *formato, va_list argomenti);
