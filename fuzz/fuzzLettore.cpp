// The client's message reader fed arbitrary server bytes. Checks: every message it returns is
// exactly the next bytes of the stream (it never reads past what it received or invents any), its
// sizes stay within the message buffers, and a reply's text lies within its received bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "comune/messaggi.h"
#include "comune/rete.h"

namespace {

[[noreturn]] void guasto(const char *cosa) {
    fprintf(stderr, "fuzzLettore: %s\n", cosa);
    abort();
}

LettoreMessaggi lettore;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *dati, size_t n) {
    int coppia[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, coppia) != 0) return 0;
    // The first byte, when there is one, sets how the stream is cut into sends.
    const size_t pezzo = n > 0 ? 1 + dati[0] % 97 : 1;
    std::thread server([&] {
        for (size_t k = 0; k < n; k += pezzo)
            inviaCompleto(coppia[1], dati + k, pezzo < n - k ? pezzo : n - k);
        close(coppia[1]);
    });
    iniziaLettore(&lettore, coppia[0]);
    // Heap copies of exact size, so that a read past the end is seen by AddressSanitizer.
    char *elenco = static_cast<char *>(malloc(DIM_ELENCO));
    char *risposta = static_cast<char *>(malloc(DIM_RISPOSTA));
    size_t consumati = 0;
    for (bool vuoleElenco = true;; vuoleElenco = !vuoleElenco) {
        size_t ricevuti = 0;
        EsitoLettura esito = vuoleElenco ? leggiElenco(&lettore, elenco, &ricevuti)
                                         : leggiRisposta(&lettore, risposta, &ricevuti);
        const char *messaggio = vuoleElenco ? elenco : risposta;
        if (ricevuti > (vuoleElenco ? DIM_ELENCO : DIM_RISPOSTA)) guasto("messaggio oltre il suo buffer");
        if (consumati + ricevuti > n) guasto("letti piu' byte di quelli inviati");
        if (memcmp(messaggio, dati + consumati, ricevuti) != 0) guasto("byte diversi da quelli inviati");
        if (!vuoleElenco && lunghezzaTesto(messaggio, ricevuti) > ricevuti)
            guasto("testo oltre i byte ricevuti");
        consumati += ricevuti;
        if (esito != EsitoLettura::completo) break;
        if (vuoleElenco && ricevuti != DIM_ELENCO) guasto("elenco completo ma corto");
    }
    if (consumati != n) guasto("byte ricevuti ma non restituiti");
    server.join();
    close(coppia[0]);
    free(elenco);
    free(risposta);
    return 0;
}
