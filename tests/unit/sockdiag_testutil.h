// Shared pieces of the socket statistics tests: a private network namespace
// for the whole test program, child processes for cases that depend on the
// library's per-process caches, loopback TCP connections and their TCP_INFO.
#ifndef TRESSEL_TESTS_SOCKDIAG_TESTUTIL_H
#define TRESSEL_TESTS_SOCKDIAG_TESTUTIL_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "held_nameserver.h"

namespace sockdiag_test {

// True once the program runs in its own network namespace with lo up: only
// the test's own sockets exist there, so counts are exact.
inline bool& private_net() {
    static bool value = false;
    return value;
}

// Brings the loopback interface of the current namespace up.
inline bool loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    return ok;
}

// Name lookups that reach past /etc/hosts go to a resolver on loopback, which
// in the private namespace refuses at once: no query leaves the test.
inline void local_resolver_only() {
    use_resolv_conf("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
}

// Moves the whole test program into a private network namespace when it runs
// as root. Registered as a global environment by the test files that need it.
class PrivateNetEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (geteuid() != 0) return;
        if (unshare(CLONE_NEWNET) != 0) return;
        private_net() = loopback_up();
        if (private_net()) local_resolver_only();
    }
};

#define SKIP_WITHOUT_PRIVATE_NET()                                                               \
    do {                                                                                         \
        if (!::sockdiag_test::private_net())                                                     \
            GTEST_SKIP() << "needs root for a private network namespace (unshare -n); not root"; \
    } while (0)

// Runs `body` in a forked child and checks it passed there. Used for cases
// that depend on the library's per-process caches, which a child starts
// with as the parent left them.
inline void in_child(const std::function<void()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // A child that skipped says so by its exit code, and the test skips.
    const int skipped = 77;
    if (pid == 0) {
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : ::testing::Test::IsSkipped() ? skipped : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
    if (WEXITSTATUS(status) == skipped) GTEST_SKIP() << "skipped in the child (see above)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks in the child failed (see above)";
}

// Number of open descriptors of this process.
inline int open_fd_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

// ---- loopback connections ----

struct Endpoint {
    int family = AF_INET;
    unsigned char addr[16] = {};
    int port = 0;
};

inline Endpoint endpoint_of(const struct sockaddr_storage& ss) {
    Endpoint e;
    e.family = ss.ss_family;
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const struct sockaddr_in*>(&ss);
        memcpy(e.addr, &a->sin_addr, 4);
        e.port = ntohs(a->sin_port);
    } else {
        const auto* a = reinterpret_cast<const struct sockaddr_in6*>(&ss);
        memcpy(e.addr, &a->sin6_addr, 16);
        e.port = ntohs(a->sin6_port);
    }
    return e;
}

inline socklen_t make_addr(int family, const char* text, int port, struct sockaddr_storage* ss) {
    memset(ss, 0, sizeof(*ss));
    if (family == AF_INET) {
        auto* a = reinterpret_cast<struct sockaddr_in*>(ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, text, &a->sin_addr) != 1) return 0;
        return sizeof(*a);
    }
    auto* a = reinterpret_cast<struct sockaddr_in6*>(ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, text, &a->sin6_addr) != 1) return 0;
    return sizeof(*a);
}

// One socket of the test with what the kernel will report about it.
struct Sock {
    int fd = -1;
    Endpoint local;
    Endpoint remote;
    bool autobound = true;  // local port chosen by the kernel
};

inline void fill_names(Sock* s) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    getsockname(s->fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
    s->local = endpoint_of(ss);
    len = sizeof(ss);
    getpeername(s->fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
    s->remote = endpoint_of(ss);
}

// A set of listeners and connections, closed at the end of the test.
class Loopback {
public:
    ~Loopback() {
        for (int fd : fds_) close(fd);
    }

    // Listens on `addr`:`port` (0 = kernel's choice); returns the port.
    int listen_on(int family, const char* addr, int port = 0, bool v6only = true) {
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (family == AF_INET6) {
            int v = v6only ? 1 : 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof(v));
        }
        struct sockaddr_storage ss;
        socklen_t len = make_addr(family, addr, port, &ss);
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len), 0) << strerror(errno);
        EXPECT_EQ(listen(fd, 1024), 0);
        fds_.push_back(fd);
        len = sizeof(ss);
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
        int bound = endpoint_of(ss).port;
        listeners_.push_back(fd);
        return bound;
    }

    // Connects a client to `addr`:`port`, optionally from `bind_addr`:`bind_port`
    // and with a send MSS limit, and accepts it on `listener_port`'s socket.
    // Both ends are recorded in sockets().
    void connect_to(int family, const char* addr, int port, int mss = 0,
                    const char* bind_addr = nullptr, int bind_port = 0) {
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds_.push_back(fd);
        if (mss > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
        Sock client;
        client.fd = fd;
        if (bind_addr) {
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            struct sockaddr_storage b;
            socklen_t blen = make_addr(family, bind_addr, bind_port, &b);
            ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&b), blen), 0) << strerror(errno);
            client.autobound = bind_port == 0;
        }
        struct sockaddr_storage ss;
        socklen_t len = make_addr(family, addr, port, &ss);
        ASSERT_GT(len, 0u);
        ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&ss), len), 0) << strerror(errno);
        fill_names(&client);
        socks_.push_back(client);
        accept_one(client);
    }

    const std::vector<Sock>& sockets() const { return socks_; }

private:
    // Accepts the client's connection on whichever listener has it, waiting
    // for it to reach an accept queue.
    void accept_one(const Sock& client) {
        std::vector<int> candidates;
        for (int lfd : listeners_) {
            struct sockaddr_storage ss;
            socklen_t len = sizeof(ss);
            if (getsockname(lfd, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0 &&
                endpoint_of(ss).port == client.remote.port)
                candidates.push_back(lfd);
        }
        for (int round = 0; round < 100; ++round) {
            std::vector<struct pollfd> pfds;
            for (int lfd : candidates) pfds.push_back({lfd, POLLIN, 0});
            if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
            for (const struct pollfd& p : pfds) {
                if (!(p.revents & POLLIN)) continue;
                int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) continue;
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                Sock server;
                server.fd = fd;
                fill_names(&server);
                // An accepted socket does not carry its listener's port lock.
                server.autobound = true;
                fds_.push_back(fd);
                socks_.push_back(server);
                return;
            }
        }
        ADD_FAILURE() << "no listener accepted the connection to port " << client.remote.port;
    }

    std::vector<int> fds_;
    std::vector<Sock> socks_;
    std::vector<int> listeners_;
};

// What the kernel's TCP information says about one socket, reduced as the
// library reduces it.
struct Metric {
    bool counted = false;
    uint32_t rtt = 0;
    int32_t bw = 0;
};

inline Metric metric_of(int fd) {
    struct tcp_info ti;
    memset(&ti, 0, sizeof(ti));
    socklen_t len = sizeof(ti);
    Metric m;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return m;
    m.rtt = ti.tcpi_rtt;
    if (ti.tcpi_rtt == 0 || ti.tcpi_snd_mss == 0 || ti.tcpi_snd_cwnd == 0) return m;
    double bps = static_cast<double>(ti.tcpi_snd_cwnd) * static_cast<double>(ti.tcpi_snd_mss) *
                 8000000.0 / static_cast<double>(ti.tcpi_rtt);
    m.bw = bps >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(bps);
    m.counted = true;
    return m;
}

// The result text the library must give for these sockets ("" for none).
inline std::string expected_text(const std::vector<Metric>& ms) {
    uint64_t rtt = 0;
    int64_t bw = 0;
    int n = 0;
    for (const Metric& m : ms) {
        if (!m.counted) continue;
        rtt += m.rtt;
        bw += m.bw;
        ++n;
    }
    if (n == 0) return "";
    char buf[64];
    snprintf(buf, sizeof(buf), "%d:%u:%d", n, static_cast<unsigned>(rtt / static_cast<uint64_t>(n)),
             static_cast<int>(bw / n));
    return buf;
}

inline std::string addr_text(const Endpoint& e) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(e.family, e.addr, buf, sizeof(buf));
    return buf;
}

}  // namespace sockdiag_test

#endif
