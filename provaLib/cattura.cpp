/*
 * Points a descriptor at a pipe and collects what arrives in memory through a thread, so that a
 * writer is not stuck once the pipe is full. `salvato` is 0 or more only while a catch is running,
 * which makes a second fine(), or the destructor after it, do nothing. `testo` belongs to the
 * thread until the join.
 */
#include "provaLib/cattura.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

CatturaUscita::CatturaUscita(int d, Dove dove) : descrittore(d) {
    // Text buffered earlier must still reach the old destination.
    fflush(nullptr);
    int tubo[2];
    if (pipe2(tubo, O_CLOEXEC) != 0) {
        segnalaGuasto(dove, conErrore("CatturaUscita: pipe2", errno));
        return;
    }
    salvato = fcntl(descrittore, F_DUPFD_CLOEXEC, 3);
    if (salvato < 0 || dup2(tubo[1], descrittore) < 0) {
        segnalaGuasto(
            dove, conErrore("CatturaUscita: copia del descrittore " + std::to_string(descrittore), errno));
        if (salvato >= 0) close(salvato);
        salvato = -1;
        close(tubo[0]);
        close(tubo[1]);
        return;
    }
    // Left open, this copy would keep the reader from ever meeting the pipe's end.
    close(tubo[1]);
    lettura = tubo[0];
    lettore = std::thread([this] {
        char buf[16384];
        for (;;) {
            ssize_t n = read(lettura, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            testo.append(buf, static_cast<size_t>(n));
        }
    });
}

CatturaUscita::~CatturaUscita() {
    fine();
}

std::string CatturaUscita::fine() {
    if (salvato < 0) return "";
    fflush(nullptr);
    dup2(salvato, descrittore);  // the pipe's last writing end goes: the reader meets its end
    close(salvato);
    salvato = -1;
    lettore.join();
    close(lettura);
    lettura = -1;
    return std::move(testo);
}
