// The box office's side of the dialogue against a fake server whose reply is none of the four:
// the booking is reported as broken off, and the connection is closed, never used again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "botteghino/sportello.h"
#include "comune/protocollo.h"
#include "provaLib/attesi.h"
#include "provaLib/pari.h"

namespace {

// Accepts one connection within 30 s, sends the first listing and reads one request; -1 if none.
int accettaEdElenca(int ascolto) {
    pollfd p = {ascolto, POLLIN, 0};
    if (poll(&p, 1, 30 * 1000) != 1) return -1;
    const int c = accept(ascolto, nullptr, nullptr);
    if (c < 0) return -1;
    const std::string elenco = elencoNuovo();
    send(c, elenco.data(), elenco.size(), MSG_NOSIGNAL);
    if (riceviN(c, DIM_RICHIESTA).size() != DIM_RICHIESTA) {
        close(c);
        return -1;
    }
    return c;
}

TEST(Sportello, RispostaSconosciutaChiudeLaConnessione) {
    std::string inesistenteCambiata = rispostaAttesa(TipoRisposta::settoreInesistente);
    inesistenteCambiata[10] ^= 0x20;
    const std::string sconosciute[] = {
        std::string("Risposta sconosciuta\n") + '\0',
        inesistenteCambiata,
        // The not-available text and NUL, then a byte that makes it one longer.
        rispostaAttesa(TipoRisposta::nonDisponibili).substr(0, 111) + "x" + '\0',
    };
    for (const std::string &sconosciuta : sconosciute) {
        SCOPED_TRACE(sconosciuta.substr(0, 30));
        int porta = 0;
        const int ascolto = ascoltaSuLoopback(&porta);
        ASSERT_GE(ascolto, 0);
        bool primaChiusa = false;
        std::thread finto([&] {
            // The first connection gets the unknown reply and a listing, and must be closed.
            int c = accettaEdElenca(ascolto);
            if (c < 0) return;
            const std::string giro = sconosciuta + elencoNuovo();
            send(c, giro.data(), giro.size(), MSG_NOSIGNAL);
            primaChiusa = chiusoDalPeer(c, 30);
            close(c);
            if (!primaChiusa) return;
            // The next booking comes on a new one, and gets a proper reply.
            c = accettaEdElenca(ascolto);
            if (c < 0) return;
            const std::string risposta = rispostaAttesa(TipoRisposta::troppiPosti) + elencoNuovo();
            send(c, risposta.data(), risposta.size(), MSG_NOSIGNAL);
            close(c);
        });
        Prenotata primo, secondo;
        {
            Sportello s;
            std::string errore;
            EXPECT_TRUE(preparaSportello(&s, "127.0.0.1", static_cast<uint16_t>(porta), &errore)) << errore;
            primo = prenota(&s, 6, 4, Orologio::now() + s.limite);
            secondo = prenota(&s, 6, 4, Orologio::now() + s.limite);
            chiudiSportello(&s);
        }
        finto.join();
        close(ascolto);
        EXPECT_EQ(primo.esito, EsitoSportello::interrotto);
        EXPECT_FALSE(primo.errore.empty());
        EXPECT_TRUE(primaChiusa) << "the connection with the unknown reply went back to the pool";
        EXPECT_EQ(secondo.esito, EsitoSportello::troppiPosti) << secondo.errore;
    }
}

}  // namespace
