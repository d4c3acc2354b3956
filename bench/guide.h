// How the generator's epoll threads share their connections: a few threads, each with its share.
#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench/avvio.h"

// `tutte` dealt out round-robin to at most `massimo` threads (by default one per core the
// generator may use), at least one.
template <typename T>
std::vector<std::vector<T *>> spartisci(const std::vector<std::unique_ptr<T>> &tutte,
                                        int massimo = CPU_SETSIZE) {
    const int guide =
        std::max(1, std::min({static_cast<int>(tutte.size()), massimo, CPU_COUNT(&disposizione.generatore)}));
    std::vector<std::vector<T *>> parti(static_cast<size_t>(guide));
    for (size_t i = 0; i < tutte.size(); i++) parti[i % parti.size()].push_back(tutte[i].get());
    return parti;
}

// An epoll set watching each of `quali` for input, its pointer as the event's data.
template <typename T>
int osservaTutte(const std::vector<T *> &quali) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (T *q : quali) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = q;
        epoll_ctl(ep, EPOLL_CTL_ADD, q->socket, &e);
    }
    return ep;
}
