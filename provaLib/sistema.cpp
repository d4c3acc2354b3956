#include "provaLib/sistema.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

long memoriaResidenteKiB(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return -1;
    char riga[256];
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
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}
