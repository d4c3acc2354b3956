// botteghino HOST PORTA [PORTA_WEB]: the box office in the browser. Serves one web page and a small
// JSON API on 127.0.0.1:PORTA_WEB (8080; 0 lets the system choose), each booking a real dialogue
// with the booking server at HOST:PORTA over its wire protocol.
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "botteghino/sportello.h"
#include "botteghino/statici.h"
#include "comune/avvio.h"
#include "comune/numeri.h"

namespace {

Sportello sportello;
int socketAscolto = -1;  // the HTTP listening socket, as the library creates it

void rispondiJson(httplib::Response &r, int stato, const std::string &corpo) {
    r.status = stato;
    r.set_header("Cache-Control", "no-store");
    r.set_content(corpo, "application/json; charset=utf-8");
}

std::string erroreJson(const std::string &messaggio) {
    return "{\"errore\": " + stringaJson(messaggio) + "}";
}

void elencoSettori(const httplib::Request &, httplib::Response &r) {
    std::string errore;
    std::vector<SettoreVisto> v = settoriVisti(&sportello, &errore);
    if (v.empty()) {
        rispondiJson(r, 503, erroreJson("server delle prenotazioni non raggiungibile: " + errore));
        return;
    }
    rispondiJson(r, 200, "{\"settori\": " + settoriJson(v) + "}");
}

void nuovaPrenotazione(const httplib::Request &q, httplib::Response &r) {
    RichiestaWeb w = leggiRichiestaWeb(q.body);
    if (!w.errore.empty()) {
        rispondiJson(r, 400, erroreJson(w.errore));
        return;
    }
    Prenotata p = prenota(&sportello, w.settore, w.posti);
    if (p.esito == EsitoSportello::irraggiungibile || p.esito == EsitoSportello::interrotto) {
        const char *cosa =
            p.esito == EsitoSportello::irraggiungibile
                ? "server delle prenotazioni non raggiungibile: "
                : "il dialogo con il server delle prenotazioni si è interrotto (la prenotazione "
                  "potrebbe non essere avvenuta): ";
        rispondiJson(r, 503, erroreJson(cosa + p.errore));
        return;
    }
    // The listing that came with this reply: it shows this booking, whatever others did meanwhile.
    const std::string elenco = settoriJson(settoriDellElenco(p.elenco));
    if (p.esito == EsitoSportello::prenotati) {
        std::string j = "{\"esito\": \"prenotati\", \"testo\": " + stringaJson(p.testo);
        if (p.posti) {
            j += ", \"fila\": " + std::to_string(p.posti->fila) +
                 ", \"primoPosto\": " + std::to_string(p.posti->primoPosto) +
                 ", \"ultimoPosto\": " + std::to_string(p.posti->ultimoPosto) +
                 ", \"importo\": " + std::to_string(p.posti->importo);
        }
        rispondiJson(r, 201, j + ", \"settori\": " + elenco + "}");
        return;
    }
    const char *esito = p.esito == EsitoSportello::troppiPosti      ? "troppiPosti"
                        : p.esito == EsitoSportello::nonDisponibili ? "nonDisponibili"
                                                                    : "settoreInesistente";
    rispondiJson(r, 409,
                 std::string("{\"esito\": \"") + esito + "\", \"testo\": " + stringaJson(p.testo) +
                     ", \"settori\": " + elenco + "}");
}

}  // namespace

int main(int argc, char **argv) {
    apriDescrittoriStandard();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    if (argc != 3 && argc != 4) {
        printf("Devi specificare: <host> <porta-del-server> [<porta-web>]\n");
        return 1;
    }
    sportello.host = argv[1];
    sportello.porta = convertiPorta(argv[2]);
    const int portaWeb = argc == 4 ? convertiPorta(argv[3]) : 8080;

    httplib::Server web;
    // A response leaves in more than one write: without this, Nagle's algorithm and the browser's
    // delayed acknowledgement would hold every answer back some 40 ms.
    web.set_tcp_nodelay(true);
    // Scripts and pages keep their connection for many requests, not the library's default five.
    web.set_keep_alive_max_count(1000);
    // The library listens with a backlog of 5, fixed when it was built: many browsers or scripts
    // connecting at once would overflow it and wait a second for the kernel's retry. The socket
    // is kept here so that its backlog can be raised after the bind (listen again on Linux).
    web.set_socket_options([](int fd) {
        const int si = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
        socketAscolto = fd;
    });
    // Bodies beyond the API's own limit are read no further; the handler answers them with a 400.
    web.set_payload_max_length(64 * 1024);
    web.Get("/", [](const httplib::Request &, httplib::Response &r) {
        r.set_header("Cache-Control", "no-store");
        r.set_header("Content-Security-Policy", "default-src 'self'");
        r.set_content(PAGINA.data(), PAGINA.size(), "text/html; charset=utf-8");
    });
    web.Get("/pagina.js", [](const httplib::Request &, httplib::Response &r) {
        r.set_header("Cache-Control", "no-store");
        r.set_content(SCRIPT.data(), SCRIPT.size(), "text/javascript; charset=utf-8");
    });
    web.Get("/pagina.css", [](const httplib::Request &, httplib::Response &r) {
        r.set_header("Cache-Control", "no-store");
        r.set_content(STILE.data(), STILE.size(), "text/css; charset=utf-8");
    });
    web.Get("/api/settori", elencoSettori);
    web.Post("/api/prenotazioni", nuovaPrenotazione);
    web.set_error_handler([](const httplib::Request &, httplib::Response &r) {
        if (r.status == 413) {
            rispondiJson(r, 400,
                         erroreJson("richiesta troppo grande: al massimo " +
                                    std::to_string(DIM_MASSIMA_CORPO) + " byte"));
        } else if (r.status == 404) {
            rispondiJson(r, 404, erroreJson("risorsa inesistente"));
        }
    });

    // The loopback address only: the box office is not for other machines.
    const char *indirizzo = "127.0.0.1";
    int porta = portaWeb;
    if (portaWeb == 0) {
        porta = web.bind_to_any_port(indirizzo);
    } else if (!web.bind_to_port(indirizzo, portaWeb)) {
        porta = -1;
    }
    if (porta <= 0) {
        printf("botteghino: impossibile ascoltare su %s:%d\n", indirizzo, portaWeb);
        return 1;
    }
    if (socketAscolto >= 0) listen(socketAscolto, SOMAXCONN);
    printf("botteghino: http://%s:%d/ (server delle prenotazioni %s:%d)\n", indirizzo, porta,
           sportello.host.c_str(), sportello.porta);
    return web.listen_after_bind() ? 0 : 1;
}
