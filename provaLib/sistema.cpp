/*
 * Turns Linux's /proc entries for a process or thread into numbers, reopening them on each call
 * and keeping no state between calls, with -1 when an entry cannot be opened.
 */
#include "provaLib/sistema.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

long memoriaResidenteKiB(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return -1;
    char riga[256];
    // Stays -1 when the file has no VmRSS line, as for a kernel thread.
    long kib = -1;
    while (fgets(riga, sizeof riga, f) != nullptr) {
        if (strncmp(riga, "VmRSS:", 6) == 0) kib = atol(riga + 6);
    }
    fclose(f);
    return kib;
}

int descrittoriAperti(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    // When `pid` is the caller itself, the descriptor opendir holds is counted too.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

long long tempoCpuMicrosecondi(pid_t pid, pid_t tid) {
    const std::string percorso =
        "/proc/" + std::to_string(pid) + (tid > 0 ? "/task/" + std::to_string(tid) : "") + "/stat";
    FILE *f = fopen(percorso.c_str(), "r");
    if (f == nullptr) return -1;
    char riga[1024];
    const bool letta = fgets(riga, sizeof riga, f) != nullptr;
    fclose(f);
    if (!letta) return -1;
    // The command name may hold spaces: the fields start after its closing parenthesis.
    const char *p = strrchr(riga, ')');
    if (p == nullptr) return -1;
    unsigned long long utente = 0, sistema = 0;
    // p + 2 skips ") "; the eleven starred fields do not count in sscanf's result, hence 2.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utente, &sistema) != 2)
        return -1;
    const long tick = sysconf(_SC_CLK_TCK);
    // Multiplying first keeps fractions of a second: at 100 ticks per second, 250 ticks give
    // 2500000.
    return static_cast<long long>((utente + sistema) * 1000000ULL / static_cast<unsigned long long>(tick));
}
