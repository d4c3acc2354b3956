#include "bench/http.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/avvio.h"
#include "bench/guide.h"
#include "comune/numeri.h"
#include "comune/rete.h"
#include "provaLib/pari.h"

namespace {

bool iniziaCon(std::string_view riga, std::string_view nome) {
    if (riga.size() < nome.size()) return false;
    for (size_t i = 0; i < nome.size(); i++)
        if (std::tolower(static_cast<unsigned char>(riga[i])) != nome[i]) return false;
    return true;
}

std::string_view valore(std::string_view riga, std::string_view nome) {
    riga.remove_prefix(nome.size());
    while (!riga.empty() && riga.front() == ' ') riga.remove_prefix(1);
    return riga;
}

// The end of a chunked body starting at `p`, 0 while incomplete, SIZE_MAX if malformed.
size_t finePezzi(std::string_view dati, size_t p) {
    for (;;) {
        const size_t a = dati.find("\r\n", p);
        if (a == std::string_view::npos) return 0;
        char *fine = nullptr;
        const std::string riga(dati.substr(p, a - p));
        const long n = strtol(riga.c_str(), &fine, 16);
        if (fine == riga.c_str() || n < 0) return SIZE_MAX;
        p = a + 2 + static_cast<size_t>(n);
        if (dati.size() < p + 2) return 0;
        if (dati.substr(p, 2) != "\r\n") return SIZE_MAX;
        p += 2;
        if (n == 0) return p;
    }
}

struct ConnessioneHttp {
    int socket = -1;
    std::string dati;
    int64_t inviato = 0;
    long risposte = 0;
    bool attesa = false;  // a request is out and its answer not yet in
};

struct RaccoltaHttp {
    Latenze latenze;
    long errori = 0, riconnessioni = 0, altriStati = 0, inAttesa = 0;
};

void guidaConnessioni(int porta, std::vector<ConnessioneHttp *> conn, const std::string *richiesta,
                      int statoAtteso, const std::atomic<bool> *via, const std::atomic<bool> *stop,
                      RaccoltaHttp *r) {
    const int ep = osservaTutte(conn);
    auto aggiungi = [&](ConnessioneHttp *c) {  // a connection opened again
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c->socket, &e);
    };
    auto invia = [&](ConnessioneHttp *c) {
        c->dati.clear();
        c->inviato = adessoNs();
        c->attesa = true;
        return inviaCompleto(c->socket, richiesta->data(), richiesta->size()) == 0;
    };
    while (!via->load(std::memory_order_acquire)) std::this_thread::yield();
    size_t attive = 0;
    for (ConnessioneHttp *c : conn) {
        if (invia(c))
            attive++;
        else
            r->errori++;
    }
    auto lascia = [&](ConnessioneHttp *c) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c->socket, nullptr);
        c->attesa = false;
        attive--;
    };
    std::vector<epoll_event> eventi(std::max<size_t>(conn.size(), 1));
    char b[65536];
    while (attive > 0) {
        const int n = epoll_wait(ep, eventi.data(), static_cast<int>(eventi.size()), 1000);
        if (n <= 0) {
            if (n == 0 && stop->load()) break;
            continue;
        }
        for (int i = 0; i < n; i++) {
            ConnessioneHttp *c = static_cast<ConnessioneHttp *>(eventi[i].data.ptr);
            const ssize_t letti = recv(c->socket, b, sizeof b, MSG_DONTWAIT);
            if (letti < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (letti > 0) c->dati.append(b, static_cast<size_t>(letti));
            const size_t lunghezza = lunghezzaRisposta(c->dati);
            Testata t;
            if (lunghezza == 0 && letti > 0) continue;
            if (lunghezza == 0 || lunghezza == SIZE_MAX || !leggiTestata(c->dati, &t)) {
                // Closed without an answer, or a malformed one.
                r->errori++;
                lascia(c);
                continue;
            }
            r->latenze.push_back(nanosecondiDa(c->inviato));
            c->attesa = false;
            c->risposte++;
            if (t.stato != statoAtteso) r->altriStati++;
            if (stop->load(std::memory_order_relaxed)) {
                lascia(c);
                continue;
            }
            if (t.chiude) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c->socket, nullptr);
                close(c->socket);
                c->socket = connetti(porta);
                r->riconnessioni++;
                if (c->socket < 0) {
                    r->errori++;
                    c->attesa = false;
                    attive--;
                    continue;
                }
                aggiungi(c);
            }
            if (!invia(c)) {
                r->errori++;
                lascia(c);
            }
        }
    }
    // Requests still unanswered a second after the end count with the time they have waited.
    for (ConnessioneHttp *c : conn) {
        if (c->socket < 0 || !c->attesa) continue;
        r->latenze.push_back(nanosecondiDa(c->inviato));
        r->inAttesa++;
    }
    close(ep);
}

// Sends `richiesta` on `s` and reads one whole answer into *risposta; false on failure.
bool scambia(int s, const std::string &richiesta, std::string *risposta) {
    if (inviaCompleto(s, richiesta.data(), richiesta.size()) != 0) return false;
    risposta->clear();
    char b[65536];
    for (;;) {
        const size_t n = lunghezzaRisposta(*risposta);
        if (n == SIZE_MAX) return false;
        if (n > 0) return true;
        const ssize_t letti = recv(s, b, sizeof b, 0);
        if (letti < 0 && errno == EINTR) continue;
        if (letti <= 0) return false;
        risposta->append(b, static_cast<size_t>(letti));
    }
}

}  // namespace

std::string richiestaHttp(const char *metodo, const std::string &percorso, int porta,
                          const std::string &corpo) {
    const std::string ospite = "127.0.0.1:" + std::to_string(porta);
    std::string r = std::string(metodo) + " " + percorso + " HTTP/1.1\r\nHost: " + ospite + "\r\n";
    if (!corpo.empty()) {
        r += "Origin: http://" + ospite +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(corpo.size()) + "\r\n";
    }
    return r + "\r\n" + corpo;
}

bool leggiTestata(std::string_view dati, Testata *t) {
    const size_t fine = dati.find("\r\n\r\n");
    if (fine == std::string_view::npos) return false;
    *t = Testata{};
    t->inizioCorpo = fine + 4;
    if (!dati.starts_with("HTTP/1.")) return true;  // stato 0: not HTTP
    t->stato = convertiIntero(std::string(dati.substr(9, 3)).c_str());
    t->chiude = dati.starts_with("HTTP/1.0");
    for (size_t p = dati.find("\r\n") + 2; p < fine;) {
        const size_t a = dati.find("\r\n", p);
        const std::string_view riga = dati.substr(p, a - p);
        if (iniziaCon(riga, "content-length:"))
            t->lunghezza = convertiIntero(std::string(valore(riga, "content-length:")).c_str());
        if (iniziaCon(riga, "transfer-encoding:") &&
            valore(riga, "transfer-encoding:").starts_with("chunked"))
            t->aPezzi = true;
        if (iniziaCon(riga, "connection:")) {
            const std::string_view v = valore(riga, "connection:");
            t->chiude = iniziaCon(v, "close") || (t->chiude && !iniziaCon(v, "keep-alive"));
        }
        p = a + 2;
    }
    return true;
}

size_t lunghezzaRisposta(std::string_view dati) {
    Testata t;
    if (!leggiTestata(dati, &t)) return 0;
    if (t.stato == 0) return SIZE_MAX;
    if (t.aPezzi) return finePezzi(dati, t.inizioCorpo);
    const size_t corpo = t.lunghezza < 0 ? 0 : static_cast<size_t>(t.lunghezza);
    return dati.size() >= t.inizioCorpo + corpo ? t.inizioCorpo + corpo : 0;
}

FigureHttp guidaHttp(int porta, int connessioni, const std::string &richiesta, int statoAtteso,
                     double secondi) {
    FigureHttp h;
    std::vector<std::unique_ptr<ConnessioneHttp>> conn;
    for (int i = 0; i < connessioni; i++) {
        auto c = std::make_unique<ConnessioneHttp>();
        c->socket = connetti(porta);
        if (c->socket < 0) {
            h.f.errori++;
            continue;
        }
        conn.push_back(std::move(c));
    }
    const auto parti = spartisci(conn);
    std::atomic<bool> via{false}, stop{false};
    std::vector<RaccoltaHttp> raccolte(parti.size());
    std::vector<std::thread> thread;
    for (size_t t = 0; t < parti.size(); t++)
        thread.emplace_back(guidaConnessioni, porta, parti[t], &richiesta, statoAtteso, &via, &stop,
                            &raccolte[t]);
    const int64_t t0 = adessoNs();
    via = true;
    pausa(secondi);
    stop = true;
    for (auto &t : thread) t.join();
    const double durata = static_cast<double>(adessoNs() - t0) / 1e9;
    Latenze tutte;
    for (RaccoltaHttp &r : raccolte) {
        tutte.insert(tutte.end(), r.latenze.begin(), r.latenze.end());
        h.f.errori += r.errori;
        h.riconnessioni += r.riconnessioni;
        h.altriStati += r.altriStati;
        h.inAttesa += r.inAttesa;
    }
    for (auto &c : conn) {
        if (c->risposte > 0) h.serviti++;
        if (c->socket >= 0) close(c->socket);
    }
    h.f.conteggio = static_cast<long>(tutte.size()) - h.inAttesa;
    h.f.alSecondo = static_cast<double>(h.f.conteggio) / durata;
    riempiLatenze(tutte, &h.f);
    return h;
}

double caricaPagina(int porta) {
    const int64_t t0 = adessoNs();
    int s = -1;
    bool ok = true;
    std::string risposta;
    for (const char *percorso : {"/", "/pagina.js", "/pagina.css", "/api/settori"}) {
        if (s < 0) s = connetti(porta);  // as a browser does when the server closed the last one
        Testata t;
        ok = ok && s >= 0 && scambia(s, richiestaHttp("GET", percorso, porta), &risposta) &&
             leggiTestata(risposta, &t) && t.stato == 200;
        if (ok && t.chiude) {
            close(s);
            s = -1;
        }
    }
    if (s >= 0) close(s);
    return ok ? static_cast<double>(adessoNs() - t0) / 1e6 : -1;
}

std::string prendi(int porta, const std::string &percorso, int *stato) {
    *stato = 0;
    const int s = connetti(porta);
    if (s < 0) return "";
    std::string risposta;
    Testata t;
    std::string corpo;
    if (scambia(s, richiestaHttp("GET", percorso, porta), &risposta) && leggiTestata(risposta, &t)) {
        *stato = t.stato;
        if (!t.aPezzi) {
            corpo = risposta.substr(t.inizioCorpo);
        } else {
            FlussoEventi f;
            f.grezzo = risposta;
            std::vector<std::string> nessuno;
            decodificaEventi(&f, &nessuno);
            corpo = f.corpo;
        }
    }
    close(s);
    return corpo;
}

bool decodificaEventi(FlussoEventi *f, std::vector<std::string> *eventi) {
    if (!f->testata) {
        Testata t;
        if (!leggiTestata(f->grezzo, &t)) return f->grezzo.size() < 65536;
        f->testata = true;
        f->aPezzi = t.aPezzi;
        f->stato = t.stato;
        f->grezzo.erase(0, t.inizioCorpo);
    }
    size_t p = 0;
    while (p < f->grezzo.size()) {
        if (!f->aPezzi) {
            f->corpo.append(f->grezzo, p);
            p = f->grezzo.size();
        } else if (f->attendeCrlf) {
            if (f->grezzo.size() < p + 2) break;
            p += 2;
            f->attendeCrlf = false;
        } else if (f->restoPezzo < 0) {
            const size_t a = f->grezzo.find("\r\n", p);
            if (a == std::string::npos) break;
            char *fine = nullptr;
            f->restoPezzo = strtol(f->grezzo.c_str() + p, &fine, 16);
            if (fine == f->grezzo.c_str() + p || f->restoPezzo < 0) return false;
            p = a + 2;
            if (f->restoPezzo == 0) {  // the stream's end
                p = f->grezzo.size();
                f->restoPezzo = -1;
            }
        } else {
            const size_t presi = std::min(static_cast<size_t>(f->restoPezzo), f->grezzo.size() - p);
            f->corpo.append(f->grezzo, p, presi);
            p += presi;
            f->restoPezzo -= static_cast<long>(presi);
            if (f->restoPezzo == 0) {
                f->restoPezzo = -1;
                f->attendeCrlf = true;
            }
        }
    }
    f->grezzo.erase(0, p);
    std::erase(f->corpo, '\r');
    for (size_t fine; (fine = f->corpo.find("\n\n")) != std::string::npos;) {
        std::string evento = f->corpo.substr(0, fine);
        f->corpo.erase(0, fine + 2);
        std::string dati;
        for (size_t p = 0; p < evento.size();) {
            size_t a = evento.find('\n', p);
            if (a == std::string::npos) a = evento.size();
            const std::string_view riga(evento.data() + p, a - p);
            if (riga.starts_with("data:")) {
                std::string_view v = riga.substr(5);
                if (v.starts_with(' ')) v.remove_prefix(1);
                if (!dati.empty()) dati += '\n';
                dati += v;
            }
            p = a + 1;
        }
        if (!dati.empty()) eventi->push_back(std::move(dati));
    }
    return true;
}
