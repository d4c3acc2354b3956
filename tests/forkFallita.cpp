// Preloaded into a program under test: fork succeeds FORK_RIUSCITE times, then fails with EAGAIN.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" pid_t fork() {
    static int chiamate = 0;
    const char *riuscite = getenv("FORK_RIUSCITE");
    if (riuscite != nullptr && chiamate++ >= atoi(riuscite)) {
        errno = EAGAIN;
        return -1;
    }
    using Fork = pid_t (*)();
    static Fork vera = reinterpret_cast<Fork>(dlsym(RTLD_NEXT, "fork"));
    return vera();
}
