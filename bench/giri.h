// The scenarios over the booking protocol itself: round trips on many connections at once, churn,
// sell-out. Each takes a started server (its pid for /proc, its port) and returns what it measured.
#pragma once

#include <sys/types.h>

#include "bench/figure.h"
#include "comune/protocollo.h"

struct Bersaglio {
    pid_t pid;
    int porta;
};

// Which request a round trip sends, by its number on the connection.
using Richiesta = Prenotazione (*)(long k);

// Requests that change nothing: a nonexistent sector, and more seats than any sector has.
Prenotazione richiestaInnocua(long k);
// One seat in the largest sector (refused once the stadium is sold out).
Prenotazione richiestaSettorePieno(long k);

// `connessioni` connections, all open at once, each in a closed loop of requests for `secondi`,
// driven from one epoll thread per core the generator may use. Failed round trips (connections
// refused or broken, replies that are none of the four) are counted in `errori`.
Figure andataRitorno(const Bersaglio &b, int connessioni, double secondi,
                     Richiesta richiesta = richiestaInnocua);

// `quanti` threads connect, read the listing, ask once, read reply and listing, and close,
// `massimo` connections in all over eight destination addresses.
Figure ricambio(const Bersaglio &b, int quanti, long massimo);

struct Esaurimento {
    double secondi = 0;
    long posti = 0;
    long richieste = 0;
    bool elencoVuoto = false;
    long errori = 0;
};
// `connessioni` connections book 1 or 2 seats at a time in all nine sectors until every request is
// refused; then single seats are swept up.
Esaurimento esaurimento(const Bersaglio &b, int connessioni);
// Every seat of the stadium booked exactly once and the final listing at 0, in every run.
constexpr long POSTI_STADIO = 9850;
bool esatto(const std::vector<Esaurimento> &esauriti);

// One booking of `posti` seats in `settore` on a connection of its own; true when booked.
bool prenotaDalTerminale(int porta, int32_t settore, int32_t posti);
