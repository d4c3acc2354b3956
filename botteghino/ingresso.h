// The box office's front door: reading an HTTP/1.x request head, strictly. A head that is not
// plainly one request (two Content-Length or Host fields, a control byte, a line fold, a transfer
// coding, a path that decodes to a NUL or a slash) is refused with its status before any route
// sees it, so that no two readers of the same bytes can take them for different requests.
//
// Thread safety: pure functions over the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr size_t DIM_MASSIMA_TESTATA = 8192;  // the longest request head read

struct TestataRichiesta {
    // Views into the bytes given to leggiTestata.
    std::string_view metodo;
    std::string_view percorso;  // the target up to '?', not decoded
    std::string_view host, origine, tipoContenuto;
    uint64_t lunghezzaCorpo = 0;  // Content-Length, 0 when absent
    bool http11 = false;
    bool tieniViva = false;         // the connection carries another request after this one
    bool attendeContinua = false;   // Expect: 100-continue
    int rifiuto = 0;                // 0, or the status that refuses the request
    const char *motivo = "";        // why, when refused
};

// The length of the head at the start of `dati` (through its empty line), or 0 while it is not
// whole. Empty lines before the request line are part of it. A head that cannot end within
// DIM_MASSIMA_TESTATA bytes gets that length plus one, and leggiTestata refuses it.
size_t fineTestata(const char *dati, size_t n);

// Reads the head of `n` bytes that fineTestata measured. t->rifiuto is 0 for a request the routes
// may see; otherwise 400, 413, 431, 501 or 505 with t->motivo, and the connection must be closed
// after the refusal (its framing is not known).
void leggiTestata(const char *dati, size_t n, TestataRichiesta *t);
