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
//
//     ./build/bench/ss_bench lookup     # a numeric query beside a stuck lookup
//
// With 1000 host sockets, times gettcpdata("127.0.0.1", port) alone, then
// while another thread's gettcpdata("stuck.lookup.test", port) waits in its
// name lookup on a name server that holds the query (the resolver's default
// wait, timeout:5 attempts:2; the server answers only after the runs), and
// prints the median and the slowest run of each, whether every run gave the
// answer it gave alone, and whether the lookup was still waiting after the
// last run (target: every run beside the lookup within twice the median alone
// plus 1000 ms).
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
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "held_nameserver.h"
#include "loopback_host.h"
#include "ss_internal.h"

namespace {

using benchhost::best;
using benchhost::Host;
using benchhost::now_ms;
using benchhost::private_net;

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A numeric query alone and beside a name query stuck in its lookup.
int lookup_bench() {
    Host host;
    host.grow(1000);
    HeldNameServer ns;
    std::string failed = ns.start("127.0.0.53", "timeout:5 attempts:2");
    if (!failed.empty()) {
        fprintf(stderr, "name server: %s\n", failed.c_str());
        return 1;
    }
    const int port = 20000;
    char numeric[] = "127.0.0.1";
    std::string text;
    auto timed = [&] {
        char buf[250] = {};
        double t0 = now_ms();
        gettcpdata(numeric, port, buf);
        double t = now_ms() - t0;
        text = buf;
        return t;
    };
    timed();  // warm up
    const std::string alone_text = text;
    const int runs = 21;
    std::vector<double> alone;
    for (int r = 0; r < runs; r++) alone.push_back(timed());

    std::atomic<bool> named_done{false};
    std::thread named([&] {
        char name[] = "stuck.lookup.test";
        char buf[250];
        gettcpdata(name, port, buf);
        named_done = true;
    });
    if (!ns.take(true)) {
        fprintf(stderr, "the name server got no query\n");
        return 1;
    }
    std::vector<double> beside;
    bool same = true;
    for (int r = 0; r < runs; r++) {
        beside.push_back(timed());
        same = same && text == alone_text;
    }
    bool held = !named_done;
    ns.answer_all("127.0.0.1");
    named.join();

    double limit = 2 * median(alone) + 1000;
    double slowest = *std::max_element(beside.begin(), beside.end());
    printf("numeric query (%zu host sockets, answer %s)\n", host.sockets, alone_text.c_str());
    printf("%-22s %10s %10s\n", "", "median ms", "max ms");
    printf("%-22s %10.2f %10.2f\n", "alone", median(alone),
           *std::max_element(alone.begin(), alone.end()));
    printf("%-22s %10.2f %10.2f\n", "beside stuck lookup", median(beside), slowest);
    printf("limit %.2f ms: %s; same answer: %s; lookup still waiting after the runs: %s\n", limit,
           slowest <= limit ? "met" : "NOT met", same ? "yes" : "no", held ? "yes" : "no");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0 || !private_net()) {
        fprintf(stderr, "ss_bench needs root for a private network namespace\n");
        return 1;
    }
    if (argc > 1 && strcmp(argv[1], "lookup") == 0) return lookup_bench();

    std::vector<size_t> sizes;
    for (int i = 1; i < argc; i++) sizes.push_back(static_cast<size_t>(atol(argv[i])));
    if (sizes.empty()) sizes = {1000, 10000, 50000};

    char unused_port_host[] = "10.9.9.9";
    struct Query {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Query> queries = {
        {"bare", [] { bare_dump(); }},
        {"port",
         [] {
             char buf[250];
             gettcpdata(nullptr, 19999, buf);
         }},
        {"host",
         [&] {
             char buf[250];
             gettcpdata(unused_port_host, 0, buf);
         }},
        {"named",
         [] {
             char buf[250];
             gettcpdata(nullptr, 80, buf);
         }},
    };

    printf("%8s %10s %10s %10s %10s %7s %7s %7s\n", "sockets", "bare ms", "port ms", "host ms",
           "named ms", "port/b", "host/b", "name/b");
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
        printf("%8zu %10.2f %10.2f %10.2f %10.2f %7.2f %7.2f %7.2f\n", host.sockets, m[0], m[1],
               m[2], m[3], m[1] / m[0], m[2] / m[0], m[3] / m[0]);
        fflush(stdout);
    }
    return 0;
}
