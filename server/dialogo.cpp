#include "server/dialogo.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "comune/protocollo.h"
#include "comune/rete.h"
#include "registro/registro.h"
#include "server/descrittori.h"
#include "stadio/gestioneStadio.h"

namespace {

// One reply, formed in the thread's reply buffer.
struct Risposta {
    size_t lunghezza;   // bytes to send
    TipoRisposta tipo;  // its number is the one in the send error line
};

Risposta rispondi(char *risposta, const char *testo, TipoRisposta tipo) {
    memcpy(risposta, testo, dimensioneRisposta(tipo));
    return {dimensioneRisposta(tipo), tipo};
}

// Checks the request, books if it can and forms the reply. `richiesta` holds the sector code on
// entry, already known to be non-zero, and a non-zero seat count.
Risposta valuta(Prenotazione *richiesta, int32_t idClient, char *risposta) {
    if (richiesta->settore > NUM_SETTORI || richiesta->settore < 0) {
        registra("<SERVER-WARN> Il client %d ha specificato un settore inesistente\n", idClient);
        return rispondi(risposta, TESTO_SETTORE_INESISTENTE, TipoRisposta::settoreInesistente);
    }
    richiesta->settore -= 1;
    Settore *s = &settori[richiesta->settore];

    blocca(&s->mutex);
    const bool troppi = richiesta->numPosti > s->postiLiberi || richiesta->numPosti < 0;
    sblocca(&s->mutex);
    if (troppi) {
        registra("<SERVER-WARN> Il client %d ha specificato troppi posti\n", idClient);
        return rispondi(risposta, TESTO_TROPPI_POSTI, TipoRisposta::troppiPosti);
    }

    Assegnazione presi{};
    if (prenotaPostiAssegnati(richiesta, idClient, &presi) == 1) {
        int n = snprintf(risposta, DIM_RISPOSTA, FORMATO_PRENOTATI, richiesta->numPosti, s->nome);
        // After the text's NUL the seats it got; zeros after that keep earlier replies off the wire.
        memset(risposta + n + 1, 0, DIM_RISPOSTA - static_cast<size_t>(n) - 1);
        const RecordPosti record = {
            {ETICHETTA_POSTI[0], ETICHETTA_POSTI[1], ETICHETTA_POSTI[2], ETICHETTA_POSTI[3]},
            presi.fila + 1,
            presi.primoPosto + 1,
            presi.primoPosto + presi.numPosti,
            presi.numPosti * s->prezzo};
        memcpy(risposta + n + 1, &record, sizeof record);
        registra("<SERVER-INFO> Il client %d ha prenotato %d posti nel settore %s.\n", idClient,
                 richiesta->numPosti, s->nome);
        return {DIM_RISPOSTA, TipoRisposta::prenotati};
    }
    registra(
        "<SERVER-INFO> Nel settore %s non sono presenti %d posti adiacenti come richiesti dal client %d\n",
        s->nome, richiesta->numPosti, idClient);
    return rispondi(risposta, TESTO_NON_DISPONIBILI, TipoRisposta::nonDisponibili);
}

// A listing kept by one dialogue with the stadium version it was built at. Most round trips change
// no count, and then the listing costs one atomic read instead of nine lines and nine locks.
struct ElencoInCache {
    bool valido = false;
    uint64_t versione = 0;
    char dati[DIM_ELENCO];
};

// Rebuilds the listing if any count has changed since it was built. After this thread's own
// booking the version has changed, so the listing it sends next always shows that booking.
const char *elencoAggiornato(ElencoInCache *elenco) {
    const uint64_t v = versioneStadio();
    if (!elenco->valido || v != elenco->versione) {
        costruisciElenco(elenco->dati);
        elenco->versione = v;
        elenco->valido = true;
    }
    return elenco->dati;
}

void registraElencoNonInviato(int errore) {
    // The leading '[' and "dalla" are the system's own text for a failed listing send, kept as
    // they are.
    registra("[<SERVER-ERR> Errore nella write dalla socket (-1) %s\n", strerror(errore));
}

bool inviaPrimoElenco(int socket, ElencoInCache *elenco) {
    if (inviaCompleto(socket, elencoAggiornato(elenco), DIM_ELENCO) < 0) {
        registraElencoNonInviato(errno);
        return false;
    }
    return true;
}

// The line of a reply whose send failed: it names the message that did not go out whole, the
// reply or the listing after it.
void registraInvioFallito(const Risposta &esito, size_t inviati, int errore) {
    if (inviati >= esito.lunghezza) {
        registraElencoNonInviato(errore);
    } else {
        registra("<SERVER-ERR> Errore nella write alla socket (%d) %s\n", static_cast<int>(esito.tipo),
                 strerror(errore));
    }
}

// Serves requests until a zero field, the end of the stream, a failed transfer or a stop.
void servi(int socket, int32_t idClient, ElencoInCache *elenco) {
    char risposta[DIM_RISPOSTA] = {};
    for (;;) {
        Prenotazione richiesta = {0, 0};
        ssize_t r = riceviCompleto(socket, &richiesta, sizeof richiesta);
        if (r < 0) {
            // "(1)" names the request receive, as in every receive error line of the server.
            registra("<SERVER-ERR> Errore nella read dalla socket (1) %s\n", strerror(errno));
            return;
        }
        // A stream that ends, even inside a request, ends the dialogue like a zero field; once the
        // server is stopping, a request is neither booked nor answered.
        if (r < static_cast<ssize_t>(sizeof richiesta) || richiesta.settore == 0 || richiesta.numPosti == 0 ||
            arrestoInCorso()) {
            return;
        }
        const Risposta esito = valuta(&richiesta, idClient, risposta);
        // The request's lines are out before its reply. Reply and listing in one write: two
        // back-to-back sends would meet Nagle's algorithm and the peer's delayed acknowledgement on
        // every round trip.
        consegnaRegistro();
        const char *dati = elencoAggiornato(elenco);
        size_t inviati = 0;
        if (inviaInsieme(socket, risposta, esito.lunghezza, dati, DIM_ELENCO, &inviati) < 0) {
            registraInvioFallito(esito, inviati, errno);
            return;
        }
    }
}

}  // namespace

namespace {

uint64_t nuovaCorsa() {
    uint64_t n = 0;
    size_t letti = 0;
    while (letti < sizeof n) {
        const ssize_t r = getrandom(reinterpret_cast<char *>(&n) + letti, sizeof n - letti, 0);
        if (r > 0) letti += static_cast<size_t>(r);
        else if (r < 0 && errno != EINTR) break;
    }
    if (letti < sizeof n) {
        // No random source (a kernel without getrandom): the clock and the process still differ
        // from one run to the next.
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        n = static_cast<uint64_t>(t.tv_sec) * 1000000007u ^ static_cast<uint64_t>(t.tv_nsec) << 20 ^
            static_cast<uint64_t>(getpid());
    }
    return n == 0 ? 1 : n;
}

}  // namespace

uint64_t corsaDelServer() {
    static const uint64_t corsa = nuovaCorsa();
    return corsa;
}

void costruisciElenco(char *elenco) {
    memset(elenco, 0, DIM_ELENCO);
    for (int i = 0; i < NUM_SETTORI; i++) stampaDescrizioneSettore(elenco + i * DIM_SLOT, &settori[i]);
    RecordCorsa corsa;
    memcpy(corsa.etichetta, ETICHETTA_CORSA, sizeof corsa.etichetta);
    const uint64_t identita = corsaDelServer();
    memcpy(corsa.identita, &identita, sizeof corsa.identita);
    memcpy(elenco + strnlen(elenco, DIM_SLOT) + 1 + sizeof(RecordFile), &corsa, sizeof corsa);
}

bool info(int socket) {
    ElencoInCache elenco;
    return inviaPrimoElenco(socket, &elenco);
}

void *threadPrincipale(void *argomento) {
    const int socket = static_cast<int>(reinterpret_cast<intptr_t>(argomento));
    const int32_t idClient = static_cast<int32_t>(pthread_self());
    // A peer that sends and never reads parks at most this much in the kernel (room for over
    // twenty replies with their listings); the kernel's own autotuning would let it grow to MiBs.
    const int bufferInvio = DIM_BUFFER_INVIO;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bufferInvio, sizeof bufferInvio);

    ElencoInCache elenco;
    if (inviaPrimoElenco(socket, &elenco)) {
        registra("<SERVER-INFO> Connesso al client con thread numero %d\n", idClient);
        consegnaRegistro();  // before the wait for the first request
        servi(socket, idClient, &elenco);
    }
    close(socket);
    descrittoreLiberato();
    registra("<SERVER-INFO> Server %d: ho chiuso la socket di dialogo con il client %d\n", getpid(),
             idClient);
    consegnaRegistro();
    return nullptr;
}
