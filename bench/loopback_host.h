// Loopback TCP sockets for the benchmarks: a private network namespace with
// its loopback up, listeners on 127.0.0.1 and ::1 and connections to them,
// held by child processes so that no process needs more descriptors than it
// may have. Everything ends with the benchmark's process.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace benchhost {

inline double now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

inline bool private_net() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

// Listeners on 127.0.0.1 and ::1, ports 20000 and up, and the connections to
// them. The connections are held by child processes, up to kPerHolder
// sockets each, as one process may not hold enough descriptors.
constexpr size_t kPerHolder = 16000;

struct Host {
    std::vector<int> listeners4, listeners6;
    std::vector<pid_t> holders;
    int release[2] = {-1, -1};  // holders end when its write side closes
    size_t sockets = 0;

    ~Host() {
        if (release[1] >= 0) close(release[1]);
        for (pid_t pid : holders) waitpid(pid, nullptr, 0);
    }

    static int listener(int family, int port) {
        int fd = socket(family, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_storage ss;
        socklen_t len = loopback(family, port, &ss);
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len) != 0 || listen(fd, 4096) != 0) {
            perror("listen");
            exit(1);
        }
        return fd;
    }

    static socklen_t loopback(int family, int port, struct sockaddr_storage* ss) {
        memset(ss, 0, sizeof(*ss));
        if (family == AF_INET) {
            auto* a = reinterpret_cast<struct sockaddr_in*>(ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(port));
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return sizeof(*a);
        }
        auto* a = reinterpret_cast<struct sockaddr_in6*>(ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        return sizeof(*a);
    }

    // Opens `count` sockets (both ends of count/2 connections, one in ten
    // IPv6) in this process; `first` numbers the connections.
    void connect_some(size_t first, size_t count) {
        for (size_t n = first; n < first + count / 2; n++) {
            bool v6 = n % 10 == 9;
            int family = v6 ? AF_INET6 : AF_INET;
            struct sockaddr_storage ss;
            socklen_t len = loopback(family, 20000 + static_cast<int>(n % 16), &ss);
            int c = socket(family, SOCK_STREAM, 0);
            if (c < 0 || connect(c, reinterpret_cast<struct sockaddr*>(&ss), len) != 0) {
                perror("connect");
                _exit(1);
            }
            if (accept((v6 ? listeners6 : listeners4)[n % 16], nullptr, nullptr) < 0) {
                perror("accept");
                _exit(1);
            }
        }
    }

    // Adds holders until about `target` host sockets exist.
    void grow(size_t target) {
        if (listeners4.empty()) {
            // Room for one holder's sockets and the listeners in every process.
            struct rlimit limit;
            if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kPerHolder + 256) {
                limit.rlim_cur = kPerHolder + 256;
                if (limit.rlim_max < limit.rlim_cur) limit.rlim_max = limit.rlim_cur;
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) perror("setrlimit");
            }
            for (int i = 0; i < 16; i++) {
                listeners4.push_back(listener(AF_INET, 20000 + i));
                listeners6.push_back(listener(AF_INET6, 20000 + i));
            }
            if (pipe(release) != 0) exit(1);
        }
        while (sockets < target) {
            size_t count = std::min(kPerHolder, target - sockets);
            int ready[2];
            if (pipe(ready) != 0) exit(1);
            pid_t pid = fork();
            if (pid == 0) {
                close(release[1]);
                close(ready[0]);
                connect_some(sockets / 2, count);
                char c = 1;
                if (write(ready[1], &c, 1) != 1) _exit(1);
                while (read(release[0], &c, 1) > 0) {
                }
                _exit(0);
            }
            close(ready[1]);
            char c;
            if (pid < 0 || read(ready[0], &c, 1) != 1) {
                fprintf(stderr, "a socket holder failed\n");
                exit(1);
            }
            close(ready[0]);
            holders.push_back(pid);
            sockets += count - count % 2;
        }
    }
};

inline double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace benchhost
