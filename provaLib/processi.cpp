#include "provaLib/processi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using Orologio = std::chrono::steady_clock;

std::vector<char *> comeArgv(const std::vector<std::string> &argv) {
    std::vector<char *> v;
    for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

int statoDa(int grezzo) {
    if (WIFEXITED(grezzo)) return WEXITSTATUS(grezzo);
    if (WIFSIGNALED(grezzo)) return 128 + WTERMSIG(grezzo);
    return -1;
}

int millisecondiFino(Orologio::time_point limite) {
    auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Orologio::now()).count();
    return resto < 0 ? 0 : static_cast<int>(resto);
}

}  // namespace

std::string programma(const std::string &nome) {
    return std::string(CARTELLA_PROGRAMMI) + "/" + nome;
}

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
        close_range(3, ~0U, 0);  // only the three standard streams, whatever the test runner left open
        if (!cartella.empty() && chdir(cartella.c_str()) != 0) _exit(126);
        for (const std::string &a : ambiente) putenv(const_cast<char *>(a.c_str()));
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);

    EsitoProcesso esito{"", "", -1, false};
    size_t scritti = 0;
    if (ingresso.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    auto limite = Orologio::now() + std::chrono::seconds(secondi);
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
        if (r < 0) continue;
        for (int i = 0; i < n; i++) {
            if (fds[i].revents == 0) continue;
            int fd = *quale[i];
            if (fd == in[1]) {
                ssize_t w = write(fd, ingresso.data() + scritti, ingresso.size() - scritti);
                if (w > 0) scritti += static_cast<size_t>(w);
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

void ProcessoInProva::avvia(const std::vector<std::string> &argv, void (*prepara)(),
                            const std::string &fileUscita) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    int file = -1;
    if (!fileUscita.empty()) file = open(fileUscita.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto args = comeArgv(argv);
    pid = fork();
    if (pid == 0) {
        int nulla = open("/dev/null", O_RDONLY);
        dup2(nulla, 0);
        dup2(file >= 0 ? file : out[1], 1);
        dup2(out[1], 2);
        close_range(3, ~0U, 0);
        if (prepara) prepara();
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    if (file >= 0) close(file);
    uscita = out[0];
    lettore = std::thread([this] {
        char buf[16384];
        for (;;) {
            ssize_t n = read(uscita, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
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

int ProcessoInProva::ferma(int segnale) {
    if (pid > 0) {
        int grezzo = 0;
        if (waitpid(pid, &grezzo, WNOHANG) == 0) {
            kill(pid, segnale);
            waitpid(pid, &grezzo, 0);
        }
        stato = statoDa(grezzo);
        pid = -1;
    }
    if (lettore.joinable()) lettore.join();
    if (uscita >= 0) close(uscita);
    uscita = -1;
    return stato;
}

int portaPronta(const std::string &testo) {
    const std::string pronto = "pronto sulla porta ";
    size_t p = testo.find(pronto);
    if (p == std::string::npos || testo.find('\n', p) == std::string::npos) return 0;
    return atoi(testo.c_str() + p + pronto.size());
}

void ServerInProva::avvia(void (*prepara)()) {
    processo.avvia({programma("server"), "0"}, prepara);
    if (!processo.attendi(": pronto sulla porta ")) return;
    for (int i = 0; i < 3000 && porta == 0; i++) {
        porta = portaPronta(processo.log());
        if (porta == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ServerInProva::avviaConLog(const std::string &log, void (*prepara)(), const std::string &percorso) {
    processo.avvia({percorso, "0"}, prepara, log);
    for (int i = 0; i < 3000 && porta == 0; i++) {
        porta = portaPronta(leggiFile(log));
        if (porta == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string leggiFile(const std::string &percorso) {
    std::ifstream f(percorso);
    std::stringstream testo;
    testo << f.rdbuf();
    return testo.str();
}

std::string attendiNelFile(const std::string &percorso, const std::string &frammento, int volte,
                           int secondi) {
    std::string t;
    for (int i = 0; i < secondi * 10; i++) {
        t = leggiFile(percorso);
        if (conta(t, frammento) >= volte) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return t;
}

int conta(const std::string &testo, const std::string &frammento) {
    int n = 0;
    for (size_t p = testo.find(frammento); p != std::string::npos;
         p = testo.find(frammento, p + frammento.size()))
        n++;
    return n;
}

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
