// Preloaded into the server under test: on the first send of two buffers (a reply and the listing
// after it) only the first INVIO_TRONCATO bytes go out, and the next send on that socket fails
// with EPIPE, as when the peer goes away in the middle of a send. Every other send is untouched.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<bool> tagliato{false};
std::atomic<int> daFallire{-1};

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr *messaggio, int opzioni) {
    using Sendmsg = ssize_t (*)(int, const msghdr *, int);
    static Sendmsg vera = reinterpret_cast<Sendmsg>(dlsym(RTLD_NEXT, "sendmsg"));
    int atteso = fd;
    if (daFallire.compare_exchange_strong(atteso, -1)) {
        errno = EPIPE;
        return -1;
    }
    const char *taglio = getenv("INVIO_TRONCATO");
    if (taglio == nullptr || messaggio->msg_iovlen != 2 || tagliato.exchange(true)) {
        return vera(fd, messaggio, opzioni);
    }
    size_t resto = strtoul(taglio, nullptr, 10);
    iovec parti[2];
    size_t quante = 0;
    for (size_t i = 0; i < 2 && resto > 0; i++, quante++) {
        parti[i] = messaggio->msg_iov[i];
        parti[i].iov_len = std::min(parti[i].iov_len, resto);
        resto -= parti[i].iov_len;
    }
    msghdr corto = *messaggio;
    corto.msg_iov = parti;
    corto.msg_iovlen = quante;
    const ssize_t s = vera(fd, &corto, opzioni);
    daFallire.store(fd);
    return s;
}
