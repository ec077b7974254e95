// The resolver configuration of a test process (a resolv.conf bind-mounted
// in a private mount namespace), and a name server that holds every query
// until it is told to answer, on a loopback address of a private network
// namespace. While it holds a query, the lookup that sent it is stuck in the
// resolver, as it is with a name server that never answers; the resolver's
// own timeout is the only other way out of it.
#ifndef TRESSEL_TESTS_HELD_NAMESERVER_H
#define TRESSEL_TESTS_HELD_NAMESERVER_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

// Gives this process a private mount namespace in which /etc/resolv.conf
// holds `text`. Returns "" or what failed.
inline std::string use_resolv_conf(const std::string& text) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "private mount namespace: " + std::string(strerror(errno));
    char path[] = "/tmp/tressel-resolv-XXXXXX";
    int f = mkstemp(path);
    if (f < 0) return "mkstemp: " + std::string(strerror(errno));
    bool written = write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(f);
    // A file bind-mounted there before may have been removed since, and
    // nothing can be mounted on a removed file: take such mounts away.
    while (umount2("/etc/resolv.conf", MNT_DETACH) == 0) {
    }
    bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    int err = errno;
    unlink(path);
    if (!mounted) return "bind-mount resolv.conf: " + std::string(strerror(err));
    return "";
}

class HeldNameServer {
public:
    HeldNameServer() = default;
    HeldNameServer(const HeldNameServer&) = delete;
    HeldNameServer& operator=(const HeldNameServer&) = delete;
    ~HeldNameServer() {
        if (fd_ >= 0) close(fd_);
    }

    // Listens on `addr` port 53 and points the resolver at it with the given
    // options (the resolv.conf "options" line). Call in a process of its own
    // inside a private network namespace: it enters a private mount
    // namespace. Returns "" or what failed.
    std::string start(const char* addr, const char* options) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return "socket: " + std::string(strerror(errno));
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        if (inet_pton(AF_INET, addr, &a.sin_addr) != 1) return "bad address";
        if (bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0)
            return "bind port 53: " + std::string(strerror(errno));
        return use_resolv_conf("nameserver " + std::string(addr) + "\noptions " + options + "\n");
    }

    // Readable when a query has arrived and not been taken yet.
    int fd() const { return fd_; }

    // Takes every query that has arrived, without answering; with `wait`,
    // waits for one when none is held. False on a receive error.
    bool take(bool wait) {
        for (;;) {
            struct pollfd p = {fd_, POLLIN, 0};
            int ready = poll(&p, 1, wait && queries_.empty() ? -1 : 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return ready == 0;
            Query q;
            q.from_len = sizeof(q.from);
            unsigned char buf[512];
            ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0,
                                 reinterpret_cast<struct sockaddr*>(&q.from), &q.from_len);
            if (n < 0) return false;
            q.packet.assign(buf, buf + n);
            queries_.push_back(q);
        }
    }

    size_t held() const { return queries_.size(); }

    // Answers every held query: A queries with `ipv4`, other types with no
    // record. The queries are no longer held afterwards.
    void answer_all(const char* ipv4) {
        take(false);
        for (const Query& q : queries_) {
            std::vector<unsigned char> reply = answer(q.packet, ipv4);
            if (reply.empty()) continue;
            sendto(fd_, reply.data(), reply.size(), 0,
                   reinterpret_cast<const struct sockaddr*>(&q.from), q.from_len);
        }
        queries_.clear();
    }

private:
    struct Query {
        std::vector<unsigned char> packet;
        struct sockaddr_storage from;
        socklen_t from_len;
    };

    // The reply to one query: its header and question, then one A record
    // pointing back at the question's name when it asks for type A.
    static std::vector<unsigned char> answer(const std::vector<unsigned char>& q,
                                             const char* ipv4) {
        if (q.size() < 12) return {};
        size_t end = 12;
        while (end < q.size() && q[end] != 0) end += q[end] + 1u;  // labels of the name
        end += 1 + 4;                                              // root label, type, class
        if (end > q.size()) return {};
        bool type_a = q[end - 4] == 0 && q[end - 3] == 1;
        std::vector<unsigned char> r(q.begin(), q.begin() + static_cast<long>(end));
        r[2] = static_cast<unsigned char>(0x80 | (q[2] & 0x01));  // response, recursion desired as asked
        r[3] = 0x80;                                               // recursion available, no error
        r[6] = 0;
        r[7] = type_a ? 1 : 0;                                     // answers
        r[8] = r[9] = r[10] = r[11] = 0;                           // no authority, no additional
        if (type_a) {
            const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            r.insert(r.end(), rr, rr + sizeof(rr));
            unsigned char addr[4];
            if (inet_pton(AF_INET, ipv4, addr) != 1) return {};
            r.insert(r.end(), addr, addr + 4);
        }
        return r;
    }

    int fd_ = -1;
    std::vector<Query> queries_;
};

#endif
