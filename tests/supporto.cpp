/*
 * Runs programs in child processes and speaks the stadium's binary protocol to them over loopback
 * sockets, so that tests can compare what comes back with text built here. A program is either run
 * to its end, with all its output collected, or kept in the background while a thread gathers its
 * log, which is then polled for fragments. Replies and listings have fixed sizes, and the socket
 * readers rely on them to find where one message stops and the next begins. Reads and waits for
 * log text carry a time limit, and they report a timeout through a short or negative result.
 */
#include "supporto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using Orologio = std::chrono::steady_clock;

// The pointers refer to the strings of argv, which must outlive the vector; the closing null is
// the terminator execv needs. Callers build it before fork, so the child has nothing to allocate
// for it.
std::vector<char *> comeArgv(const std::vector<std::string> &argv) {
    std::vector<char *> v;
    for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Folds a wait status into one number as shells do: an exit code stays as it is, and a death by
// SIGKILL (9) gives 137.
int statoDa(int grezzo) {
    if (WIFEXITED(grezzo)) return WEXITSTATUS(grezzo);
    if (WIFSIGNALED(grezzo)) return 128 + WTERMSIG(grezzo);
    return -1;
}

// A limit already past gives 0, so poll returns at once; a negative number would make it wait
// forever.
int millisecondiFino(Orologio::time_point limite) {
    auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Orologio::now()).count();
    return resto < 0 ? 0 : static_cast<int>(resto);
}

}  // namespace

std::string programma(const std::string &nome) {
    return std::string(CARTELLA_PROGRAMMI) + "/" + nome;
}

// The limit covers the whole run, not each read. On expiry the child is killed and scaduto is set,
// with the output read so far kept.
EsitoProcesso esegui(const std::vector<std::string> &argv, const std::string &ingresso,
                     const std::string &cartella, int secondi, const std::vector<std::string> &ambiente) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        return {"", "pipe", -1, false};
    auto args = comeArgv(argv);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Must follow the dup2 calls, since it closes the pipe ends they copy.
        close_range(3, ~0U, 0);  // only the three standard streams, whatever the test runner left open
        if (!cartella.empty() && chdir(cartella.c_str()) != 0) _exit(126);
        // putenv keeps the pointer itself, which is fine here because the strings last until
        // execv; being in the child, it leaves the test's own environment alone.
        for (const std::string &a : ambiente) putenv(const_cast<char *>(a.c_str()));
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: with out[1] or err[1] still open here,
    // the reads below would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child may exit without reading its input; the write then fails with EPIPE instead of
    // killing the test runner. The setting stays in force for the whole process.
    signal(SIGPIPE, SIG_IGN);

    EsitoProcesso esito{"", "", -1, false};
    size_t scritti = 0;
    // With nothing to send, closing at once gives the child end of file on its standard input.
    if (ingresso.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    auto limite = Orologio::now() + std::chrono::seconds(secondi);
    // Ends when both outputs have reached end of file, even if some input was never taken. quale
    // remembers which variable each poll entry came from, so that closing a descriptor also sets
    // its owner to -1 and drops it from the next round.
    while (out[0] >= 0 || err[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        int *quale[3];
        if (out[0] >= 0) fds[n] = {out[0], POLLIN, 0}, quale[n++] = &out[0];
        if (err[0] >= 0) fds[n] = {err[0], POLLIN, 0}, quale[n++] = &err[0];
        if (in[1] >= 0) fds[n] = {in[1], POLLOUT, 0}, quale[n++] = &in[1];
        int r = poll(fds, static_cast<nfds_t>(n), millisecondiFino(limite));
        if (r == 0) {
            kill(pid, SIGKILL);
            esito.scaduto = true;
            break;
        }
        // An interrupted poll is simply repeated; limite is a fixed instant, so retries do not
        // extend the run.
        if (r < 0) continue;
        for (int i = 0; i < n; i++) {
            if (fds[i].revents == 0) continue;
            int fd = *quale[i];
            if (fd == in[1]) {
                ssize_t w = write(fd, ingresso.data() + scritti, ingresso.size() - scritti);
                if (w > 0) scritti += static_cast<size_t>(w);
                // A failed write counts as the end of the input, not as an error of the run.
                if (w < 0 || scritti == ingresso.size()) {
                    close(fd);
                    *quale[i] = -1;
                }
                continue;
            }
            char buf[8192];
            ssize_t letti = read(fd, buf, sizeof buf);
            if (letti <= 0) {
                close(fd);
                *quale[i] = -1;
            } else {
                (fd == out[0] ? esito.uscita : esito.errori).append(buf, static_cast<size_t>(letti));
            }
        }
    }
    for (int fd : {in[1], out[0], err[0]})
        if (fd >= 0) close(fd);
    int grezzo = 0;
    waitpid(pid, &grezzo, 0);
    esito.stato = statoDa(grezzo);
    return esito;
}

ProcessoInProva::~ProcessoInProva() {
    ferma();
}

// Output and errors share one pipe, so the log keeps them in the order they were written. prepara
// runs in the child after the descriptors are closed, so what it opens or limits carries over into
// the program.
void ProcessoInProva::avvia(const std::vector<std::string> &argv, void (*prepara)()) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    auto args = comeArgv(argv);
    pid = fork();
    if (pid == 0) {
        int nulla = open("/dev/null", O_RDONLY);
        dup2(nulla, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close_range(3, ~0U, 0);
        if (prepara) prepara();
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    uscita = out[0];
    lettore = std::thread([this] {
        char buf[16384];
        for (;;) {
            ssize_t n = read(uscita, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Taken only after read returns, so log and attendi are not held up while the program
            // is silent.
            std::lock_guard<std::mutex> g(guardia);
            if (n <= 0) {
                finito = true;
                cambiato.notify_all();
                return;
            }
            testo.append(buf, static_cast<size_t>(n));
            cambiato.notify_all();
        }
    });
}

// Also wakes when the output ends, so a program that dies early fails the test at once instead of
// using up the time. The count is checked again because finito alone is no success: one occurrence
// out of volte = 2 gives false.
bool ProcessoInProva::attendi(const std::string &frammento, int volte, int secondi) {
    std::unique_lock<std::mutex> g(guardia);
    return cambiato.wait_for(g, std::chrono::seconds(secondi), [&] {
        return conta(testo, frammento) >= volte || finito;
    }) && conta(testo, frammento) >= volte;
}

std::string ProcessoInProva::log() {
    std::lock_guard<std::mutex> g(guardia);
    return testo;
}

int ProcessoInProva::ferma() {
    if (pid > 0) {
        int grezzo = 0;
        // A result of 0 means still running. A program that had already ended keeps its own exit
        // status; one killed here gives 137.
        if (waitpid(pid, &grezzo, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &grezzo, 0);
        }
        stato = statoDa(grezzo);
        // Makes a second call, such as the destructor's, skip the wait and return the saved stato.
        pid = -1;
    }
    // The thread must be done before uscita is closed, since it reads from that descriptor.
    if (lettore.joinable()) lettore.join();
    if (uscita >= 0) close(uscita);
    uscita = -1;
    return stato;
}

// The server is given port 0, and the real one is read from its ready line. If that line never
// comes, porta keeps its earlier value.
void ServerInProva::avvia(void (*prepara)()) {
    processo.avvia({programma("server"), "0"}, prepara);
    const std::string pronto = ": pronto sulla porta ";
    if (!processo.attendi(pronto)) return;
    std::string log = processo.log();
    porta = atoi(log.c_str() + log.find(pronto) + pronto.size());
}

// Occurrences do not overlap: "aa" is found once in "aaa".
int conta(const std::string &testo, const std::string &frammento) {
    int n = 0;
    for (size_t p = testo.find(frammento); p != std::string::npos;
         p = testo.find(frammento, p + frammento.size()))
        n++;
    return n;
}

int connetti(int porta) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Never takes more than n bytes, so whatever follows stays in the socket for the next call. A
// string shorter than n means timeout, close or error.
std::string riceviN(int socket, size_t n, int secondi) {
    std::string dati;
    auto limite = Orologio::now() + std::chrono::seconds(secondi);
    while (dati.size() < n) {
        pollfd p = {socket, POLLIN, 0};
        if (poll(&p, 1, millisecondiFino(limite)) <= 0) break;
        char buf[4096];
        size_t voluti = n - dati.size() < sizeof buf ? n - dati.size() : sizeof buf;
        ssize_t r = recv(socket, buf, voluti, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        dati.append(buf, static_cast<size_t>(r));
    }
    return dati;
}

void inviaRichiesta(int socket, int32_t settore, int32_t numPosti) {
    Prenotazione r = {settore, numPosti};
    send(socket, &r, sizeof r, MSG_NOSIGNAL);
}

// Unread data counts as not closed: one byte of it is consumed and the result is false, so replies
// should be read first.
bool chiusoDalPeer(int socket, int secondi) {
    pollfd p = {socket, POLLIN, 0};
    if (poll(&p, 1, secondi * 1000) <= 0) return false;
    char c;
    ssize_t r = recv(socket, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

// Each sector fills 256 bytes, so index 2 is searched from 512 to 767. A key found past that range
// belongs to a later sector and gives -1.
int liberiNellElenco(const std::string &elenco, int indice) {
    const std::string chiave = "posti liberi: ";
    size_t inizio = static_cast<size_t>(indice) * 256;
    if (elenco.size() < inizio + 256) return -1;
    size_t p = elenco.find(chiave, inizio);
    if (p == std::string::npos || p >= inizio + 256) return -1;
    return atoi(elenco.c_str() + p + chiave.size());
}

std::string rigaAttesa(int indice, int liberi) {
    static const int prezzi[] = {20, 28, 28, 55, 90, 200, 20, 28, 28};
    static const int postiFila[] = {30, 30, 30, 40, 35, 20, 30, 30, 30};
    char riga[256];
    snprintf(riga, sizeof riga, "Codice: %d, %s, posti liberi: %d, prezzo: %d, posti fila: %d\n", indice + 1,
             nomiSettori[indice], liberi, prezzi[indice], postiFila[indice]);
    return riga;
}

// The system picks the port at bind, and getsockname reveals it. The socket is closed before
// returning, so the port is free but not reserved.
int portaLibera() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

void resetta(int socket) {
    // Lingering for zero seconds makes close send a reset and discard unsent data, instead of the
    // normal shutdown.
    linger l = {1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(socket);
}

Giro leggiGiro(int socket, int secondi) {
    Giro g;
    // 75 bytes is the shortest reply, so this read cannot reach into the listing. The opening
    // words then tell the full length: "*** PRENOTATI" means 256, so 181 more are read.
    g.risposta = riceviN(socket, 75, secondi);
    const std::pair<const char *, size_t> tipi[] = {
        {"Hai specificato", 75}, {"*** IL SETTORE", 101}, {"*** PRENOTATI", 256}, {"Posti non", 112}};
    for (int t = 0; t < 4; t++) {
        if (g.risposta.rfind(tipi[t].first, 0) == 0) {
            g.risposta += riceviN(socket, tipi[t].second - g.risposta.size(), secondi);
            if (g.risposta.size() == tipi[t].second) g.tipo = t;
            break;
        }
    }
    if (g.tipo >= 0) g.elenco = riceviN(socket, 2304, secondi);
    // tipo is left valid only when both the reply and the listing of 9 sectors by 256 bytes
    // arrived whole.
    if (g.elenco.size() != 2304) g.tipo = -1;
    return g;
}

Giro richiedi(int socket, int32_t settore, int32_t numPosti) {
    inviaRichiesta(socket, settore, numPosti);
    return leggiGiro(socket);
}

std::string rispostaAttesa(int tipo, int n, const char *nome) {
    switch (tipo) {
        case 0:
            // The explicit length takes in the literal's closing null: 74 characters plus one, as
            // the server's fixed-size reply is compared byte for byte.
            return std::string("Hai specificato un settore inesistente. Devi scegliere un settore diverso\n",
                               75);
        case 1:
            return std::string(
                "*** IL SETTORE SCELTO NON HA tutti questi posti disponibili. Indicare meno posti o cambiare "
                "settore\n",
                101);
        case 2: {
            // The text is shorter than the 256 bytes, and the rest must be zeros for the
            // comparison to hold.
            std::string r(256, '\0');
            snprintf(
                r.data(), 256,
                "*** PRENOTATI %d posti nel settore %s.\nPremere 0 o un carattere alfanumerico per uscire.\n"
                "Altrimenti effettua una nuova scelta.\n",
                n, nome);
            return r;
        }
        default:
            return std::string(
                "Posti non disponibili. Premere 0 o un carattere alfanumerico per uscire.\nAltrimenti "
                "effettua una "
                "nuova scelta.\n",
                112);
    }
}

std::string elencoNuovo() {
    static const int liberi[] = {1050, 900, 900, 2000, 1750, 400, 1050, 900, 900};
    std::string e(2304, '\0');
    for (int i = 0; i < 9; i++) {
        std::string riga = rigaAttesa(i, liberi[i]);
        // Replaces as many bytes as the line has, so the size stays 2304 and each record keeps its
        // zero padding.
        e.replace(static_cast<size_t>(i) * 256, riga.size(), riga);
    }
    return e;
}

// The caller owns both results: it must close *ingresso, which gives the client end of file, and
// wait for the pid. Close-on-exec keeps other programs started meanwhile from holding that end
// open.
pid_t avviaClient(int porta, const char *tipo, int *ingresso) {
    int tubo[2];
    if (pipe2(tubo, O_CLOEXEC) != 0) return -1;
    const std::string percorso = programma("client"), p = std::to_string(porta);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(tubo[0], 0);
        int nulla = open("/dev/null", O_WRONLY);
        dup2(nulla, 1);
        execl(percorso.c_str(), "client", "127.0.0.1", p.c_str(), tipo, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(tubo[0]);
    *ingresso = tubo[1];
    return pid;
}

long memoriaResidenteKiB(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return -1;
    char riga[256];
    long kib = -1;
    while (fgets(riga, sizeof riga, f) != nullptr) {
        // atol skips the blanks after the label and stops at the unit. Without such a line the
        // result stays -1.
        if (strncmp(riga, "VmRSS:", 6) == 0) kib = atol(riga + 6);
    }
    fclose(f);
    return kib;
}
