// Connection metrics query against a bare netlink dump of the same requests.
//
// Reproduce (root, for a private network namespace and enough descriptors):
//     ./build/bench/ss_bench            # 1000, 10000 and 50000 host sockets
//     ./build/bench/ss_bench 2000 8000  # other sizes
//
// For each size the program opens that many loopback TCP sockets (both ends of
// half as many connections, held by child processes) in its own network
// namespace, then times, in the
// same run and interleaved, the best of several runs (the least disturbed by
// other work on the machine) of:
//   bare    the IPv4 and IPv6 inet_diag dumps with the query's request and
//           receive buffer, reading every datagram and nothing more;
//   port    gettcpdata(null, unused port): the whole dump, port test by number;
//   host    gettcpdata("10.9.9.9", 0): the whole dump, address text of every
//           socket compared with the prefix;
//   named   gettcpdata(null, 80): the whole dump, remote ports compared with
//           the service name "http".
// and prints each time with its ratio to the bare dump (target: 1.2 or less).
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "ss_internal.h"

namespace {

double now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

bool private_net() {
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

// The two dumps of the query with its own requests, buffer and reads, and
// no look at what they hold. Returns the bytes received.
size_t bare_dump() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_INET_DIAG);
    alignas(struct nlmsghdr) char buf[8192];
    size_t total = 0;
    struct filter f;
    InitializeFilter(&f);
    for (int family : {AF_INET, AF_INET6}) {
        if (ss_send_request(nullptr, family, fd, IPPROTO_TCP, &f) != 0) return total;
        for (bool done = false; !done;) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
            // The end of the dump is the last message of its datagram.
            auto* h = reinterpret_cast<struct nlmsghdr*>(buf);
            for (int left = static_cast<int>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) done = true;
        }
    }
    close(fd);
    return total;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; i++) sizes.push_back(static_cast<size_t>(atol(argv[i])));
    if (sizes.empty()) sizes = {1000, 10000, 50000};

    if (geteuid() != 0 || !private_net()) {
        fprintf(stderr, "ss_bench needs root for a private network namespace\n");
        return 1;
    }

    char unused_port_host[] = "10.9.9.9";
    struct Query {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Query> queries = {
        {"bare", [] { bare_dump(); }},
        {"port", [] {
             char buf[250];
             gettcpdata(nullptr, 19999, buf);
         }},
        {"host", [&] {
             char buf[250];
             gettcpdata(unused_port_host, 0, buf);
         }},
        {"named", [] {
             char buf[250];
             gettcpdata(nullptr, 80, buf);
         }},
    };

    printf("%8s %10s %10s %10s %10s %7s %7s %7s\n", "sockets", "bare ms", "port ms", "host ms", "named ms",
           "port/b", "host/b", "name/b");
    Host host;
    std::sort(sizes.begin(), sizes.end());
    for (size_t size : sizes) {
        host.grow(size);
        const int runs = size >= 50000 ? 15 : 41;
        std::vector<std::vector<double>> times(queries.size());
        for (const Query& q : queries) q.run();  // warm up
        for (int r = 0; r < runs; r++)
            for (size_t i = 0; i < queries.size(); i++) {
                double t0 = now_ms();
                queries[i].run();
                times[i].push_back(now_ms() - t0);
            }
        double m[4];
        for (size_t i = 0; i < queries.size(); i++) m[i] = best(times[i]);
        printf("%8zu %10.2f %10.2f %10.2f %10.2f %7.2f %7.2f %7.2f\n", host.sockets, m[0], m[1], m[2], m[3],
               m[1] / m[0], m[2] / m[0], m[3] / m[0]);
        fflush(stdout);
    }
    return 0;
}
