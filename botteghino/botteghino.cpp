// botteghino HOST PORTA [PORTA_WEB]: the box office in the browser. Serves one web page, a JSON API
// and a stream of the sectors on 127.0.0.1:PORTA_WEB (8080; 0 lets the system choose), each booking
// a real dialogue with the booking server at HOST:PORTA over its wire protocol.
//
// HTTP is GNU libmicrohttpd with epoll and a small pool of threads: a connection is a record in the
// engine, not a thread. Nothing on the engine's threads waits on the booking server: a booking on
// an idle pooled connection is sent from there (a few bytes that leave at once) and the connection
// suspended; one receiver thread waits on all such dialogues with epoll and resumes each with its
// outcome. What has to wait (a new connection, the listing's refresh) goes to the box office's
// workers, and the connection waits suspended too. So the page and the static files never wait on
// the server. Event streams are suspended between events and cost no thread either.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "botteghino/api.h"
#include "comune/avvio.h"
#include "comune/numeri.h"

namespace {

constexpr unsigned int THREAD_HTTP = 4;                   // the engine's threads
constexpr int LAVORATORI = 16;                            // dialogues with the booking server at once
constexpr unsigned int INATTIVITA_MASSIMA = 10;           // s: idle, slow header, slow body
constexpr auto CORPO_MASSIMO = std::chrono::seconds(10);  // the whole body, from the end of the header
constexpr auto BATTITO = std::chrono::seconds(5);  // a comment on quiet streams, so that closed ones end
constexpr int RISERVA_DESCRITTORI = 64;
// Each connection's buffers (the request's header and body, the answer's header): a browser's
// header is well under 8 KiB, and a stream's memory is mostly this.
constexpr size_t MEMORIA_CONNESSIONE = 16 * 1024;  // kept for the server pool and the process

Botteghino botteghino;

// ---- requests that need the booking server, done by the workers ----

struct Contesto {
    MHD_Connection *connessione = nullptr;
    RichiestaHttp richiesta;
    Orologio::time_point inizio;         // when the header was in
    Orologio::time_point affidataIl;     // when the request was whole and handed to the workers
    std::optional<RispostaHttp> pronta;  // set by a worker before it resumes the connection
    bool affidata = false;
    std::optional<RichiestaWeb> prenotazione;  // a booking's checked fields
    // A booking's dialogue on an idle pooled connection, watched by the receiver (below), and its
    // outcome, turned into the answer on the engine's thread once resumed.
    std::unique_ptr<DialogoPrenotazione> dialogo;
    std::optional<Prenotata> prenotata;
};

std::mutex guardiaLavori;
std::condition_variable lavoroArrivato;
std::deque<Contesto *> lavori;  // guarded by guardiaLavori

void lavoratore() {
    for (;;) {
        Contesto *x;
        {
            std::unique_lock<std::mutex> g(guardiaLavori);
            lavoroArrivato.wait(g, [] { return !lavori.empty(); });
            x = lavori.front();
            lavori.pop_front();
        }
        // The time limit counts from the whole request's arrival, its wait in this queue included.
        const Orologio::time_point scadenza = x->affidataIl + botteghino.sportello.limite;
        x->pronta = x->prenotazione ? prenotazioneEntro(&botteghino, *x->prenotazione, scadenza)
                                    : rispondiEntro(&botteghino, x->richiesta, scadenza);
        MHD_resume_connection(x->connessione);
    }
}

void affida(Contesto *x) {
    x->affidata = true;
    x->affidataIl = Orologio::now();
    MHD_suspend_connection(x->connessione);
    {
        std::lock_guard<std::mutex> g(guardiaLavori);
        lavori.push_back(x);
    }
    lavoroArrivato.notify_one();
}

// ---- bookings whose request is out on a pooled connection ----

// The engine's thread sends the request itself (a few bytes on an idle connection, never a wait)
// and suspends the connection; one thread waits on every such dialogue with epoll and resumes each
// with its outcome, at its deadline at the latest. No thread is held per booking.
int epollDialoghi = -1;
struct DialogoInCorso {
    Orologio::time_point scadenza;
    Contesto *x;
};
std::mutex guardiaDialoghi;
std::vector<DialogoInCorso> inCorso;  // guarded by guardiaDialoghi

// Arms `fd`, the connection of x's dialogue, for one input event. False when epoll refuses it: the
// dialogue then ends at its deadline.
bool osserva(int fd, Contesto *x) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    e.data.ptr = x;
    if (epoll_ctl(epollDialoghi, EPOLL_CTL_MOD, fd, &e) == 0) return true;
    return errno == ENOENT && epoll_ctl(epollDialoghi, EPOLL_CTL_ADD, fd, &e) == 0;
}

void concludiDialogo(Contesto *x, Prenotata p) {
    {
        std::lock_guard<std::mutex> g(guardiaDialoghi);
        inCorso.erase(
            std::find_if(inCorso.begin(), inCorso.end(), [x](const DialogoInCorso &d) { return d.x == x; }));
    }
    x->prenotata = std::move(p);
    MHD_resume_connection(x->connessione);
}

void ricevitore() {
    std::vector<epoll_event> eventi(64);
    std::vector<Contesto *> scaduti;
    for (;;) {
        int attesa = 1000;
        {
            const Orologio::time_point ora = Orologio::now();
            std::lock_guard<std::mutex> g(guardiaDialoghi);
            for (const DialogoInCorso &d : inCorso) {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d.scadenza - ora).count();
                attesa = std::clamp(static_cast<int>(std::min<long>(ms, attesa)), 0, attesa);
            }
        }
        const int n = epoll_wait(epollDialoghi, eventi.data(), static_cast<int>(eventi.size()), attesa);
        for (int i = 0; i < n; i++) {
            Contesto *x = static_cast<Contesto *>(eventi[i].data.ptr);
            // Listed and armed under this lock (avviaDialogo): taking it orders the engine's thread's
            // work on x before this one's (epoll orders it in the kernel, unseen by the memory model).
            { std::lock_guard<std::mutex> g(guardiaDialoghi); }
            Prenotata p;
            if (continuaPrenotazione(&botteghino.sportello, x->dialogo.get(), &p))
                concludiDialogo(x, std::move(p));
            else
                osserva(x->dialogo->fd, x);  // the rest of the reply is still to come
        }
        const Orologio::time_point ora = Orologio::now();
        scaduti.clear();
        {
            std::lock_guard<std::mutex> g(guardiaDialoghi);
            for (const DialogoInCorso &d : inCorso)
                if (d.scadenza <= ora) scaduti.push_back(d.x);
        }
        for (Contesto *x : scaduti) concludiDialogo(x, scadutaPrenotazione(x->dialogo.get()));
    }
}

// Starts the booking of `x` on an idle pooled connection. inCorso: the connection is suspended,
// and x is the receiver's until it resumes it. concluso: the outcome is already in x->prenotata.
// nonAvviato: no idle connection works, nothing was sent, and a worker does the booking.
AvvioDialogo avviaDialogo(Contesto *x) {
    x->affidata = true;
    x->affidataIl = Orologio::now();
    x->dialogo.reset(new DialogoPrenotazione);  // its buffer left unset: only received bytes are read
    Prenotata p;
    const AvvioDialogo a =
        avviaPrenotazione(&botteghino.sportello, x->prenotazione->settore, x->prenotazione->posti,
                          x->affidataIl + botteghino.sportello.limite, x->dialogo.get(), &p);
    if (a == AvvioDialogo::nonAvviato) x->affidata = false;
    if (a == AvvioDialogo::concluso) x->prenotata = std::move(p);
    if (a != AvvioDialogo::inCorso) return a;
    MHD_suspend_connection(x->connessione);
    // Listed and armed under the lock that the receiver takes for each event and for each deadline:
    // all that this thread does with x and its connection comes before the receiver's work on them
    // (and a deadline cannot close the connection before it is armed).
    std::lock_guard<std::mutex> g(guardiaDialoghi);
    inCorso.push_back({x->dialogo->scadenza, x});
    osserva(x->dialogo->fd, x);
    return a;
}

// ---- event streams ----

// One open stream. Between events it is suspended and listed in `dormienti`.
struct Flusso {
    MHD_Connection *connessione = nullptr;
    uint64_t numero = 0;   // the last event it took (0: none yet)
    uint64_t battito = 0;  // the last comment it took
    std::shared_ptr<const std::string> testo;
    size_t inviati = 0;
    int socket = -1;      // the connection's, to see a hang-up while it sleeps
    bool chiuso = false;  // guarded by guardiaFlussi: the peer hung up, end the answer
};

std::mutex guardiaFlussi;
std::condition_variable flussoAperto;
// Guarded by guardiaFlussi:
std::vector<Flusso *> dormienti;
std::shared_ptr<const std::string> evento;  // the latest event, whole
uint64_t numeroEvento = 0;                  // its number, from 1
uint64_t versionePubblicata = 0;            // the sectors' version it shows, when it is not an error
bool inErrore = false;
uint64_t battito = 0;
// Streams whose answer exists; changed under guardiaFlussi when one opens (the refresher waits for
// it), without it when one is freed: MHD frees an answer from its own cleanup, where no lock of
// ours is taken.
std::atomic<size_t> flussiAperti{0};

const auto COMMENTO = std::make_shared<const std::string>(":\n\n");

// REQUIRES: guardiaFlussi held. Every sleeping stream, taken off `dormienti`: risveglia, called
// without the lock, sends them back to the engine to take what is new. Until then they stay
// suspended, so the engine frees none of them.
std::vector<Flusso *> prendiDormienti() {
    std::vector<Flusso *> v;
    v.swap(dormienti);
    return v;
}

// Resuming is a call into the engine for each stream (a lock and a wake-up of its thread): done
// without guardiaFlussi, so that the engine's threads take the new event and send it meanwhile.
void risveglia(const std::vector<Flusso *> &flussi) {
    for (Flusso *f : flussi) MHD_resume_connection(f->connessione);
}

// The kept sectors as the next event, when they are not the one already out.
void pubblica() {
    uint64_t versione = 0;
    const std::shared_ptr<const std::string> json = jsonSettori(&botteghino, &versione);
    if (versione == 0) return;  // no listing yet
    auto nuovo = std::make_shared<const std::string>("data: " + *json + "\n\n");
    std::vector<Flusso *> svegli;
    {
        std::lock_guard<std::mutex> g(guardiaFlussi);
        if (versione <= versionePubblicata && !inErrore) return;
        evento = std::move(nuovo);
        numeroEvento++;
        versionePubblicata = versione;
        inErrore = false;
        svegli = prendiDormienti();
    }
    risveglia(svegli);
}

// Tells the streams that the server cannot be reached: an event of its own kind, once.
void pubblicaErrore(const std::string &motivo) {
    std::vector<Flusso *> svegli;
    {
        std::lock_guard<std::mutex> g(guardiaFlussi);
        if (inErrore) return;
        evento = std::make_shared<const std::string>("event: errore\ndata: " + jsonIrraggiungibile(motivo) +
                                                     "\n\n");
        numeroEvento++;
        inErrore = true;
        svegli = prendiDormienti();
    }
    risveglia(svegli);
}

ssize_t leggiFlusso(void *cls, uint64_t, char *buffer, size_t massimo) {
    Flusso *f = static_cast<Flusso *>(cls);
    if (!f->testo || f->inviati == f->testo->size()) {
        std::lock_guard<std::mutex> g(guardiaFlussi);
        if (f->chiuso) return MHD_CONTENT_READER_END_OF_STREAM;  // the peer is gone: nothing failed
        if (numeroEvento > f->numero) {
            f->testo = evento;
            f->numero = numeroEvento;
        } else if (battito != f->battito) {
            f->testo = COMMENTO;
            f->battito = battito;
        } else {
            // Nothing new: out of the engine until the next event. MHD asks again on resume.
            dormienti.push_back(f);
            MHD_suspend_connection(f->connessione);
            return 0;
        }
        f->inviati = 0;
    }
    const size_t n = std::min(massimo, f->testo->size() - f->inviati);
    memcpy(buffer, f->testo->data() + f->inviati, n);
    f->inviati += n;
    return static_cast<ssize_t>(n);
}

// A stream in `dormienti` is suspended, and MHD frees no suspended connection's answer: this one
// is not listed.
void liberaFlusso(void *cls) {
    flussiAperti--;
    delete static_cast<Flusso *>(cls);
}

// MHD does not watch a suspended connection: the streams whose peer has gone are found here, with
// one poll() over the sleeping ones, and resumed to end.
void chiudiAbbandonati() {
    std::vector<std::pair<Flusso *, int>> visti;
    {
        std::lock_guard<std::mutex> g(guardiaFlussi);
        for (Flusso *f : dormienti) visti.push_back({f, f->socket});
    }
    std::vector<pollfd> p;
    for (const auto &[f, fd] : visti) p.push_back({fd, POLLRDHUP, 0});
    if (p.empty() || poll(p.data(), p.size(), 0) <= 0) return;
    std::lock_guard<std::mutex> g(guardiaFlussi);
    for (size_t i = 0; i < p.size(); i++) {
        if ((p[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        // Still asleep on the same socket: a stream that woke meanwhile is MHD's to watch again.
        const auto d = std::find(dormienti.begin(), dormienti.end(), visti[i].first);
        if (d == dormienti.end() || (*d)->socket != visti[i].second) continue;
        (*d)->chiuso = true;
        MHD_resume_connection((*d)->connessione);
        dormienti.erase(d);
    }
}

// While a stream is open: the listing refreshed at most four times a second (one dialogue for
// every stream and page), each change an event; none while no stream is open.
void aggiornatore() {
    Orologio::time_point ultimoBattito = Orologio::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(guardiaFlussi);
            flussoAperto.wait(g, [] { return flussiAperti > 0; });
        }
        std::string motivo;
        if (settoriVisti(&botteghino.sportello, Orologio::now() + botteghino.sportello.limite, &motivo)
                .empty())
            pubblicaErrore(motivo);
        else
            pubblica();
        if (Orologio::now() - ultimoBattito >= BATTITO) {
            ultimoBattito = Orologio::now();
            std::vector<Flusso *> svegli;
            {
                std::lock_guard<std::mutex> g(guardiaFlussi);
                battito++;
                svegli = prendiDormienti();
            }
            risveglia(svegli);
        }
        chiudiAbbandonati();
        std::this_thread::sleep_for(ETA_MASSIMA_ELENCO);
    }
}

// ---- the engine ----

std::string intestazione(MHD_Connection *c, const char *nome) {
    const char *v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, nome);
    return v ? v : "";
}

MHD_Result invia(MHD_Connection *c, const RispostaHttp &r) {
    MHD_Response *m = MHD_create_response_from_buffer(r.corpo.size(), const_cast<char *>(r.corpo.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (m == nullptr) return MHD_NO;
    MHD_add_response_header(m, MHD_HTTP_HEADER_CONTENT_TYPE, r.tipo.c_str());
    for (const auto &[nome, valore] : r.intestazioni)
        MHD_add_response_header(m, nome.c_str(), valore.c_str());
    const MHD_Result esito = MHD_queue_response(c, static_cast<unsigned int>(r.stato), m);
    MHD_destroy_response(m);
    return esito;
}

// The answer to a booking whose dialogue ended.
MHD_Result inviaPrenotata(MHD_Connection *c, const Contesto *x) {
    return invia(c, rispostaAllaPrenotazione(&botteghino, *x->prenotazione, *x->prenotata));
}

MHD_Result apriFlusso(MHD_Connection *c) {
    Flusso *f = new Flusso;
    f->connessione = c;
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    f->socket = info ? info->connect_fd : -1;
    MHD_Response *m =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4 * 1024, leggiFlusso, f, liberaFlusso);
    if (m == nullptr) {
        delete f;
        return MHD_NO;
    }
    {
        std::lock_guard<std::mutex> g(guardiaFlussi);
        flussiAperti++;
    }
    flussoAperto.notify_one();
    MHD_add_response_header(m, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    for (const auto &[nome, valore] : intestazioniComuni())
        MHD_add_response_header(m, nome.c_str(), valore.c_str());
    const MHD_Result esito = MHD_queue_response(c, MHD_HTTP_OK, m);
    MHD_destroy_response(m);
    // The kept listing goes out at once; a fresher one follows as soon as the refresh brings it.
    pubblica();
    return esito;
}

MHD_Result gestisci(void *, MHD_Connection *c, const char *url, const char *metodo, const char *,
                    const char *dati, size_t *dimensioneDati, void **stato) {
    Contesto *x = static_cast<Contesto *>(*stato);
    if (x == nullptr) {
        x = new Contesto;
        *stato = x;
        x->connessione = c;
        x->inizio = Orologio::now();
        x->richiesta = {
            metodo, url, intestazione(c, "Host"), intestazione(c, "Origin"), intestazione(c, "Content-Type"),
            ""};
        // A POST's refusal by its header alone goes out before any body is read. Other requests
        // carry no body: MHD calls again at once.
        if (x->richiesta.metodo != "POST") return MHD_YES;
        std::optional<RispostaHttp> rifiuto = rispostaDallaTestata(&botteghino, x->richiesta);
        // (An answer queued now makes the engine close the connection after it, as the body may
        // be unread: only refusals go out this early.)
        if (rifiuto && rifiuto->stato > 400) return invia(c, *rifiuto);
        const char *lunghezza =
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (lunghezza && strtoull(lunghezza, nullptr, 10) > DIM_MASSIMA_CORPO) {
            x->richiesta.corpo.assign(DIM_MASSIMA_CORPO + 1, ' ');
            return invia(c, *rispostaImmediata(&botteghino, x->richiesta));
        }
        return MHD_YES;
    }
    if (*dimensioneDati > 0) {
        if (Orologio::now() - x->inizio > CORPO_MASSIMO) return MHD_NO;  // a body sent too slowly
        // One byte beyond the limit is enough to refuse the body; the rest is read and dropped.
        std::string &corpo = x->richiesta.corpo;
        if (corpo.size() <= DIM_MASSIMA_CORPO)
            corpo.append(dati, std::min(*dimensioneDati, DIM_MASSIMA_CORPO + 1 - corpo.size()));
        *dimensioneDati = 0;
        return MHD_YES;
    }
    if (x->prenotata) return inviaPrenotata(c, x);
    if (x->pronta) return invia(c, *x->pronta);
    if (x->affidata) return MHD_YES;
    if (x->richiesta.percorso == "/api/eventi" && x->richiesta.metodo == "GET") return apriFlusso(c);
    RichiestaWeb web;
    if (std::optional<RispostaHttp> subito = rispostaImmediata(&botteghino, x->richiesta, &web))
        return invia(c, *subito);
    if (x->richiesta.metodo == "POST") {
        x->prenotazione = std::move(web);
        const AvvioDialogo a = avviaDialogo(x);
        if (a == AvvioDialogo::inCorso) return MHD_YES;  // x is not this thread's until resumed
        if (a == AvvioDialogo::concluso) return inviaPrenotata(c, x);
    }
    affida(x);
    return MHD_YES;
}

void finito(void *, MHD_Connection *, void **stato, MHD_RequestTerminationCode) {
    delete static_cast<Contesto *>(*stato);
    *stato = nullptr;
}

// The engine's own messages. A peer that goes away in the middle of its request is a browser
// closing a tab or a slow client given up, one line a connection that says nothing failed here:
// left out.
void registroMhd(void *, const char *formato, va_list argomenti) {
    char riga[512];
    vsnprintf(riga, sizeof riga, formato, argomenti);
    if (strstr(riga, "closed by remote side") != nullptr) return;
    printf("botteghino: motore HTTP: %s%s", riga, strchr(riga, '\n') ? "" : "\n");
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
    std::string errore;
    if (!preparaSportello(&botteghino.sportello, argv[1], convertiPorta(argv[2]), &errore)) {
        printf("botteghino: %s\n", errore.c_str());
        return 1;
    }
    botteghino.sportello.alCambio = pubblica;
    // The operator's terminal hears of a server gone and back, once each time.
    botteghino.sportello.allaRaggiungibilita = [](bool raggiungibile, const std::string &motivo) {
        if (raggiungibile) {
            printf("botteghino: server delle prenotazioni di nuovo raggiungibile\n");
        } else {
            printf("botteghino: server delle prenotazioni non raggiungibile: %s\n", motivo.c_str());
        }
    };
    const int portaWeb = argc == 4 ? convertiPorta(argv[3]) : 8080;
    const long descrittori = alzaLimiteDescrittori();
    const unsigned int connessioni =
        static_cast<unsigned int>(std::max(256L, descrittori - RISERVA_DESCRITTORI));

    epollDialoghi = epoll_create1(EPOLL_CLOEXEC);
    if (epollDialoghi < 0) {
        printf("botteghino: epoll per i dialoghi con il server: %s\n", strerror(errno));
        return 1;
    }
    // The loopback address only: the box office is not for other machines.
    sockaddr_in indirizzo{};
    indirizzo.sin_family = AF_INET;
    indirizzo.sin_port = htons(static_cast<uint16_t>(portaWeb));
    indirizzo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon *d = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        gestisci, nullptr, MHD_OPTION_EXTERNAL_LOGGER, registroMhd, nullptr, MHD_OPTION_SOCK_ADDR, &indirizzo,
        MHD_OPTION_THREAD_POOL_SIZE, THREAD_HTTP, MHD_OPTION_CONNECTION_LIMIT, connessioni,
        // Every peer of a loopback listener has the same address: a limit per address lower than
        // the whole would turn away the page's own users.
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, connessioni, MHD_OPTION_CONNECTION_TIMEOUT, INATTIVITA_MASSIMA,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, MEMORIA_CONNESSIONE, MHD_OPTION_LISTEN_BACKLOG_SIZE,
        static_cast<unsigned int>(SOMAXCONN), MHD_OPTION_LISTENING_ADDRESS_REUSE, 1,
        MHD_OPTION_NOTIFY_COMPLETED, finito, nullptr, MHD_OPTION_END);
    if (d == nullptr) {
        printf("botteghino: impossibile ascoltare su 127.0.0.1:%d: %s\n", portaWeb, strerror(errno));
        return 1;
    }
    // The threads only once the engine listens: a start that fails returns with no thread waiting
    // on the globals that exit destroys (a condition variable with waiters would hang the exit).
    // Requests that come meanwhile wait in the queue for the workers.
    for (int i = 0; i < LAVORATORI; i++) std::thread(lavoratore).detach();
    std::thread(ricevitore).detach();
    std::thread(aggiornatore).detach();
    const MHD_DaemonInfo *info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
    botteghino.portaWeb = info ? info->port : portaWeb;
    printf("botteghino: http://127.0.0.1:%d/ (server delle prenotazioni %s:%s)\n", botteghino.portaWeb.load(),
           argv[1], argv[2]);
    // The engine's threads do the work; this one only waits for the end.
    for (;;) pause();
}
