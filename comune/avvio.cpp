/*
 * Prepares the process's descriptors: fills in closed standard ones and lifts the soft limit on
 * how many may be open.
 */
#include "comune/avvio.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

void apriDescrittoriStandard() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        // The lowest free descriptor is fd itself, since those below it are open.
        int nulla = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (nulla >= 0 && nulla != fd) {
            dup2(nulla, fd);
            close(nulla);
        }
    }
}

long alzaLimiteDescrittori() {
    rlimit limite;
    if (getrlimit(RLIMIT_NOFILE, &limite) != 0) return -1;
    if (limite.rlim_cur < limite.rlim_max) {
        limite.rlim_cur = limite.rlim_max;
        // When the raise is refused, reading the limits again makes the result the figure in
        // force, not the one asked for.
        if (setrlimit(RLIMIT_NOFILE, &limite) != 0) getrlimit(RLIMIT_NOFILE, &limite);
    }
    return static_cast<long>(limite.rlim_cur);
}
