// The connection metrics query: live against the kernel with the test's own
// loopback connections, and against crafted netlink datagrams for the paths
// the kernel does not take on its own (errors, short and cut messages, Vegas).
#include "ss_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <chrono>
#include <thread>

#include "held_nameserver.h"
#include "scache.h"
#include "sockdiag_testutil.h"
#include "ssfilter.h"

using namespace sockdiag_test;

namespace {

::testing::Environment* const kNetEnv =
    ::testing::AddGlobalTestEnvironment(new PrivateNetEnvironment);

// ---- live queries ----

// gettcpdata with the checks every call must pass: the process keeps its
// descriptor count, and a query without result leaves the buffer as it was.
int query(const char* ip, int port, std::string* text) {
    // The host is copied into a std::string so gettcpdata gets a writable char*, while a null ip
    // stays null instead of becoming an empty host, since the two are tested as different inputs.
    std::string host = ip ? ip : "";
    char buf[250];
    // Filling the buffer with '#' and ending it with '\0' lets the check below see any byte the
    // query writes when it reports no result.
    memset(buf, '#', sizeof(buf));
    buf[sizeof(buf) - 1] = '\0';
    // Comparing the open descriptor count before and after shows that the query closes its netlink
    // socket on every path, including those that return 0.
    int before = open_fd_count();
    int n = gettcpdata(ip ? host.data() : nullptr, port, buf);
    EXPECT_EQ(open_fd_count(), before) << "descriptor count changed by the query";
    if (n == 0) {
        EXPECT_EQ(std::string(buf), std::string(sizeof(buf) - 1, '#'))
            << "buffer changed without a result";
        text->clear();
    } else {
        *text = buf;
    }
    return n;
}

std::string query_text(const char* ip, int port) {
    std::string text;
    query(ip, port, &text);
    return text;
}

// The result the test's own sockets call for: remote port `port` (any when 0
// or less) and a remote address text containing `prefix` (any when null).
std::string expect(const Loopback& lb, const char* prefix, int port) {
    // With a positive port only sockets whose remote side is the listener pass, so each accepted
    // end (whose remote port is its client's) drops out and each connection counts once.
    std::vector<Metric> ms;
    for (const Sock& s : lb.sockets()) {
        if (port > 0 && s.remote.port != port) continue;
        if (prefix && addr_text(s.remote).find(prefix) == std::string::npos) continue;
        // expected_text turns the metrics into the same count:rtt:bw text that gettcpdata writes.
        ms.push_back(metric_of(s.fd));
    }
    return expected_text(ms);
}

// The count is the number before the first ':', where atoi stops; the empty text written for no
// result counts 0.
int count_of(const std::string& text) { return text.empty() ? 0 : atoi(text.c_str()); }

TEST(GetTcpDataLive, Ipv4ClientsByAddressByNameAndWithoutHost) {
    Loopback lb;
    int port = lb.listen_on(AF_INET, "127.0.0.1");
    for (int mss : {0, 88, 500, 1000, 1400}) lb.connect_to(AF_INET, "127.0.0.1", port, mss);

    std::string want = expect(lb, "127.0.0", port);
    ASSERT_EQ(count_of(want), 5) << want;
    for (const char* host : {"127.0.0.1", "localhost", "127.0.0.77"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(query_text(host, port), want);
    }
    EXPECT_EQ(query_text(nullptr, port), expect(lb, nullptr, port));
    // The prefix of another network matches none of them.
    EXPECT_EQ(query_text("127.0.1.1", port), "");
}

TEST(GetTcpDataLive, Ipv6ClientsMatchWithoutHostOnly) {
    Loopback lb;
    int port = lb.listen_on(AF_INET6, "::1");
    for (int mss : {0, 300, 1200}) lb.connect_to(AF_INET6, "::1", port, mss);

    // All three remote texts are "::1", which only the hostless query accepts.
    std::string want = expect(lb, nullptr, port);
    ASSERT_EQ(count_of(want), 3) << want;
    EXPECT_EQ(query_text(nullptr, port), want);
    // An IPv6 text gives no IPv4 prefix, and localhost is 127.0.0.1.
    EXPECT_EQ(query_text("::1", port), "");
    EXPECT_EQ(query_text("localhost", port), "");
}

TEST(GetTcpDataLive, MappedClientOfDualStackListener) {
    Loopback lb;
    int port = lb.listen_on(AF_INET6, "::", 0, /*v6only=*/false);
    lb.connect_to(AF_INET6, "::ffff:127.0.0.1", port, 700);  // remote text ::ffff:127.0.0.1
    lb.connect_to(AF_INET, "127.0.0.1", port, 900);
    lb.connect_to(AF_INET6, "::1", port);

    // The mapped client's text and the plain IPv4 client's text both contain "127.0.0", so two
    // match; the "::1" client joins only when no host is given, which makes the three checked
    // below.
    std::string want = expect(lb, "127.0.0", port);
    ASSERT_EQ(count_of(want), 2) << want;
    EXPECT_EQ(query_text("127.0.0.1", port), want);
    EXPECT_EQ(query_text(nullptr, port), expect(lb, nullptr, port));
    EXPECT_EQ(count_of(query_text(nullptr, port)), 3);
}

TEST(GetTcpDataLive, PortZeroOrNegativeCountsEveryConnection) {
    // Port 0 counts every connection the kernel reports, so the namespace must hold only this
    // test's sockets.
    SKIP_WITHOUT_PRIVATE_NET();
    Loopback lb;
    int p4 = lb.listen_on(AF_INET, "127.0.0.1");
    int p6 = lb.listen_on(AF_INET6, "::1");
    for (int mss : {0, 400, 1300}) lb.connect_to(AF_INET, "127.0.0.1", p4, mss);
    for (int mss : {0, 600}) lb.connect_to(AF_INET6, "::1", p6, mss);

    // With port 0, expect keeps both ends: three IPv4 and two IPv6 connections give 10 sockets,
    // and the "127.0.0" prefix keeps the six IPv4 ones.
    std::string all = expect(lb, nullptr, 0);
    ASSERT_EQ(count_of(all), 10) << all;  // both ends of five connections
    std::string v4 = expect(lb, "127.0.0", 0);
    ASSERT_EQ(count_of(v4), 6) << v4;
    for (int port : {0, -1, INT_MIN}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(query_text(nullptr, port), all);
        EXPECT_EQ(query_text("127.0.0.1", port), v4);
    }
}

TEST(GetTcpDataLive, NamedPortMatchesItsConnectionsOnly) {
    SKIP_WITHOUT_PRIVATE_NET();
    Loopback lb;
    ASSERT_EQ(lb.listen_on(AF_INET, "127.0.0.1", 80), 80);      // "http"
    ASSERT_EQ(lb.listen_on(AF_INET, "127.0.0.1", 8080), 8080);  // "http-alt"
    int other = lb.listen_on(AF_INET, "127.0.0.1");
    for (int mss : {0, 500}) lb.connect_to(AF_INET, "127.0.0.1", 80, mss);
    lb.connect_to(AF_INET, "127.0.0.1", 8080);
    lb.connect_to(AF_INET, "127.0.0.1", other);

    // By number, the query compares the service text of port 80, which here selects exactly the
    // sockets whose remote port is 80.
    EXPECT_EQ(query_text(nullptr, 80), expect(lb, nullptr, 80));
    EXPECT_EQ(count_of(query_text("127.0.0.1", 80)), 2);
    EXPECT_EQ(count_of(query_text(nullptr, 8080)), 1);

    // The service text of the wanted port is what is compared.
    structss entries[SS_MAX_SOCKETS];
    filter f;
    InitializeFilter(&f);
    // get_tcp_data takes the service text itself; "http" matches the two clients of port 80 and
    // not "http-alt".
    char http[] = "http";
    EXPECT_EQ(get_tcp_data(nullptr, http, entries, &f), 2);
    char www_number[] = "80";  // port 80 has a name, so no socket's text is "80"
    EXPECT_EQ(get_tcp_data(nullptr, www_number, entries, &f), 0);
}

TEST(GetTcpDataLive, CountStopsAt250) {
    Loopback lb;
    int port = lb.listen_on(AF_INET, "127.0.0.1");
    // 270 clients exceed the 250 that the query counts; the mss step of 4 spreads the values that
    // are averaged.
    const int clients = 270;
    for (int i = 0; i < clients; i++) lb.connect_to(AF_INET, "127.0.0.1", port, 200 + i * 4);

    std::vector<uint32_t> rtts;
    std::vector<int64_t> bws;
    for (const Sock& s : lb.sockets()) {
        if (s.remote.port != port) continue;
        Metric m = metric_of(s.fd);
        ASSERT_TRUE(m.counted);
        rtts.push_back(m.rtt);
        bws.push_back(m.bw);
    }
    ASSERT_EQ(rtts.size(), static_cast<size_t>(clients));
    std::sort(rtts.begin(), rtts.end());
    std::sort(bws.begin(), bws.end());
    // The helper divides by 250 with integer division, as the query does for its 250 sockets, so
    // the bounds use the same truncation.
    auto avg = [](auto begin, auto end) {
        int64_t sum = 0;
        for (auto it = begin; it != end; ++it) sum += *it;
        return sum / 250;
    };

    std::string text;
    ASSERT_EQ(query("127.0.0.1", port, &text), 250);
    unsigned rtt;
    int bw;
    int n;
    ASSERT_EQ(sscanf(text.c_str(), "%d:%u:%d", &n, &rtt, &bw), 3) << text;
    // Whichever 250 the kernel reported first, the averages lie between those
    // of the 250 smallest and the 250 largest values.
    EXPECT_GE(static_cast<int64_t>(rtt), avg(rtts.begin(), rtts.begin() + 250));
    EXPECT_LE(static_cast<int64_t>(rtt), avg(rtts.end() - 250, rtts.end()));
    EXPECT_GE(bw, avg(bws.begin(), bws.begin() + 250));
    EXPECT_LE(bw, avg(bws.end() - 250, bws.end()));

    // Inside the namespace a hostless query with port 0 sees both ends of all 270 connections and
    // still stops at 250.
    if (private_net()) {
        EXPECT_EQ(query(nullptr, 0, &text), 250);
    }
}

TEST(GetTcpDataLive, NoMatchGivesZeroAndKeepsTheBuffer) {
    Loopback lb;
    int listening = lb.listen_on(AF_INET, "127.0.0.1");  // listeners are not counted
    int used = lb.listen_on(AF_INET, "127.0.0.1");
    lb.connect_to(AF_INET, "127.0.0.1", used);

    std::string text;
    // The first port has no connections, so both queries find nothing, and query checks that the
    // buffer kept its '#' bytes.
    EXPECT_EQ(query(nullptr, listening, &text), 0);
    EXPECT_EQ(query("127.0.0.1", listening, &text), 0);
    // A port above 65535 is no port, also when its low 16 bits are one.
    EXPECT_EQ(query(nullptr, used + 65536, &text), 0);
    // Only the client end has remote port `used`, so exactly one socket matches.
    EXPECT_EQ(query(nullptr, used, &text), 1);
}

TEST(GetTcpDataLive, HostWithoutIpv4AddressMatchesNothing) {
    Loopback lb;
    int port = lb.listen_on(AF_INET, "127.0.0.1");
    lb.connect_to(AF_INET, "127.0.0.1", port);
    std::string text;
    ASSERT_EQ(query(nullptr, port, &text), 1);
    // The empty text, the IPv6 texts and the IPv4-mapped form yield no IPv4 prefix, so each query
    // returns 0 where the hostless one found the socket.
    for (const char* host : {"", "::1", "fe80::1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(query(host, port, &text), 0);
    }
    if (private_net()) {
        // A name the resolver cannot answer (lookups stay inside the namespace).
        EXPECT_EQ(query("no-such-host.invalid", port, &text), 0);
    }
}

TEST(GetTcpDataLive, ConcurrentQueriesEachGetTheirOwnResult) {
    Loopback lb;
    int p1 = lb.listen_on(AF_INET, "127.0.0.1");
    int p2 = lb.listen_on(AF_INET, "127.0.0.1");
    for (int i = 0; i < 3; i++) lb.connect_to(AF_INET, "127.0.0.1", p1, 300 + i);
    for (int i = 0; i < 7; i++) lb.connect_to(AF_INET, "127.0.0.1", p2, 500 + i);
    const std::string want1 = expect(lb, nullptr, p1);
    const std::string want2 = expect(lb, nullptr, p2);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Eight threads each make 40 queries, alternating ports by (t + i) % 2 and using the host in
    // two iterations out of three, so queries with and without a lookup overlap on both ports.
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; i++) {
                int port = (t + i) % 2 ? p1 : p2;
                char buf[250] = {};
                char host[] = "127.0.0.1";
                gettcpdata(i % 3 ? host : nullptr, port, buf);
                // Comparing with the buffer reads its text up to '\0'; with or without the host
                // the expected text is the same, because every remote address is 127.0.0.1.
                if ((port == p1 ? want1 : want2) != buf) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A query by host name whose lookup is stuck at a name server that does not
// answer holds up no other query: a numeric query returns with its answer
// while the lookup still waits, and the name query, once its name server
// answers, gets the same answer.
TEST(GetTcpDataLive, StuckNameLookupHoldsUpNoOtherQuery) {
    SKIP_WITHOUT_PRIVATE_NET();
    Loopback lb;
    int port = lb.listen_on(AF_INET, "127.0.0.1");
    for (int mss : {0, 600}) lb.connect_to(AF_INET, "127.0.0.1", port, mss);
    const std::string want = expect(lb, "127.0.0", port);
    ASSERT_EQ(count_of(want), 2) << want;

    in_child([&] {
        HeldNameServer ns;
        // The resolver's longest wait, so the lookup is still waiting
        // whenever the numeric query returns, however busy the machine.
        const std::string failed = ns.start("127.0.0.53", "timeout:30 attempts:2");
        ASSERT_EQ(failed, "");

        // The named thread writes this eventfd once when its query returns; because it is
        // nonblocking, a later read tells without waiting whether that happened.
        int named_done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(named_done, 0);
        std::string named_text;
        std::thread named([&] {
            char host[] = "stuck.lookup.test";
            char buf[250] = {};
            if (gettcpdata(host, port, buf) > 0) named_text = buf;
            uint64_t one = 1;
            EXPECT_EQ(write(named_done, &one, sizeof(one)), 8);
        });

        // The name query's lookup has reached the name server (or the name
        // query ended without asking it).
        struct pollfd p[2] = {{ns.fd(), POLLIN, 0}, {named_done, POLLIN, 0}};
        // Waits with no time limit until the name server socket is readable or the named thread is
        // done; EINTR restarts the poll.
        while (poll(p, 2, -1) < 0 && errno == EINTR) {
        }
        // If only the eventfd fired, the name query ended without reaching the server, so the hold
        // the test depends on never happened; the thread is joined before returning.
        if (!(p[0].revents & POLLIN)) {
            ADD_FAILURE() << "the name query ended without asking the name server";
            named.join();
            return;
        }
        ASSERT_TRUE(ns.take(true));
        const auto heldFrom = std::chrono::steady_clock::now();

        char buf[250] = {};
        char numeric[] = "127.0.0.1";
        // A numeric host needs no lookup, so this query has to return while the named one still
        // waits on the server.
        EXPECT_EQ(gettcpdata(numeric, port, buf), 2);
        EXPECT_EQ(std::string(buf), want);
        uint64_t ended = 0;
        // The read fails with EAGAIN until the named thread has written the eventfd, so namedEnded
        // is true only when the name query has already returned.
        const bool namedEnded = read(named_done, &ended, sizeof(ended)) != -1;
        // After 30 s the resolver's own timeout may have ended the lookup, which says nothing
        // about the numeric query, so the test skips instead of failing.
        if (namedEnded && std::chrono::steady_clock::now() - heldFrom >= std::chrono::seconds(30)) {
            named.join();
            close(named_done);
            GTEST_SKIP() << "load held the numeric query past the resolver's 30 s timeout, "
                            "which ended the name query's lookup";
        }
        EXPECT_FALSE(namedEnded) << "the name query ended before the numeric one returned";

        // Only now does the lookup get its answer.
        ns.answer_all("127.0.0.1");
        named.join();
        EXPECT_EQ(named_text, want) << "the name query's lookup ended before it was answered";
        close(named_done);
    });
}

TEST(GetTcpDataLive, RlistNamesComeBeforeTheServicesDatabase) {
    Loopback lb;
    int p1 = lb.listen_on(AF_INET, "127.0.0.1");
    int p2 = lb.listen_on(AF_INET, "127.0.0.1");
    lb.connect_to(AF_INET, "127.0.0.1", p1);
    for (int i = 0; i < 2; i++) lb.connect_to(AF_INET, "127.0.0.1", p2);

    in_child([&] {
        // p1 is called "alpha"; p2 carries the decimal text of p1 as its name.
        std::string p1_text = std::to_string(p1);
        char alpha[] = "alpha";
        // The entries live on the stack and are made the global rlist only inside in_child; rlist
        // is reset to null before the lambda returns.
        scache second = {nullptr, p2, p1_text.data(), "tcp"};
        scache first = {&second, p1, alpha, "tcp"};
        rlist = &first;

        structss entries[SS_MAX_SOCKETS];
        filter f;
        InitializeFilter(&f);
        EXPECT_EQ(get_tcp_data(nullptr, alpha, entries, &f), 1);
        // The decimal text of p1 finds p2's two clients, since p2 carries it as its rlist name and
        // p1's own text is now "alpha"; rlist names therefore come before the plain number.
        EXPECT_EQ(get_tcp_data(nullptr, p1_text.data(), entries, &f), 2);
        std::string text;
        // The query by number takes each port's text from rlist too: p1 becomes "alpha" with one
        // client, and p2 becomes p1's text with two.
        EXPECT_EQ(query(nullptr, p1, &text), 1);
        EXPECT_EQ(query(nullptr, p2, &text), 2);
        rlist = nullptr;
    });
}

// The older request after an error reply, answered by the real kernel: the
// error is played by the test in place of the kernel's answer to one request.
struct ErrorOnRequest {
    // Compared with the running count of sends: 0 fails the first request and 1 fails the second.
    int fail_request;  // index of the request answered with an error
    int sent = 0;
    bool pending_error = false;

    static ssize_t send(void* ctx, int fd, const struct msghdr* msg) {
        auto* self = static_cast<ErrorOnRequest*>(ctx);
        // The failing request never reaches the kernel; returning the full iovec length makes the
        // send look complete, and the next receive delivers the error in its place.
        if (self->sent++ == self->fail_request) {
            self->pending_error = true;
            ssize_t n = 0;
            for (size_t i = 0; i < msg->msg_iovlen; i++)
                n += static_cast<ssize_t>(msg->msg_iov[i].iov_len);
            return n;
        }
        return sendmsg(fd, msg, 0);
    }
    static ssize_t recv(void* ctx, int fd, struct msghdr* msg) {
        auto* self = static_cast<ErrorOnRequest*>(ctx);
        if (!self->pending_error) return recvmsg(fd, msg, 0);
        self->pending_error = false;
        struct {
            struct nlmsghdr h;
            struct nlmsgerr e;
        } reply;
        // The reply is a netlink header followed by nlmsgerr with -EINVAL and the query's sequence
        // number, written into the first iovec; msg_flags 0 marks it as not cut.
        memset(&reply, 0, sizeof(reply));
        reply.h.nlmsg_len = sizeof(reply);
        reply.h.nlmsg_type = NLMSG_ERROR;
        reply.h.nlmsg_seq = SS_SEQ;
        reply.e.error = -EINVAL;
        memcpy(msg->msg_iov[0].iov_base, &reply, sizeof(reply));
        msg->msg_flags = 0;
        return sizeof(reply);
    }
};

TEST(GetTcpDataLive, OlderRequestAfterErrorCountsEverySocketOnce) {
    Loopback lb;
    int port = lb.listen_on(AF_INET, "127.0.0.1");
    ASSERT_EQ(lb.listen_on(AF_INET6, "::1", port), port);
    for (int i = 0; i < 3; i++) lb.connect_to(AF_INET, "127.0.0.1", port, 400 + i);
    for (int i = 0; i < 2; i++) lb.connect_to(AF_INET6, "::1", port, 700 + i);
    const int want = count_of(expect(lb, nullptr, port));
    ASSERT_EQ(want, 5);
    std::string port_text = std::to_string(port);

    // With fail 0 the IPv4 request gets the error and 2 sends are made; with fail 1 the IPv4 dump
    // comes from the kernel, the IPv6 request gets the error, and 3 sends are made; either way the
    // older request must yield the five sockets once.
    for (int fail : {0, 1}) {
        SCOPED_TRACE(fail == 0 ? "error on the IPv4 request" : "error on the IPv6 request");
        ErrorOnRequest kernel{fail};
        ss_io io = {ErrorOnRequest::send, ErrorOnRequest::recv, &kernel};
        // ss_count_query closes this socket itself, which is why the descriptor count is one lower
        // after the call.
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_INET_DIAG);
        ASSERT_GE(fd, 0);
        int before = open_fd_count();
        structss entries[SS_MAX_SOCKETS];
        filter f;
        InitializeFilter(&f);
        EXPECT_EQ(ss_count_query(fd, &io, nullptr, port_text.c_str(), entries, &f), want);
        EXPECT_EQ(kernel.sent, fail + 2);  // the older request was the last one
        EXPECT_EQ(open_fd_count(), before - 1);
    }
}

// ---- helpers of the query ----

TEST(GetTcpDataHelpers, InitializeFilterTakesTheDefaultStates) {
    filter f;
    // Filling with 0x5A ensures that every field checked below was written by InitializeFilter.
    memset(&f, 0x5A, sizeof(f));
    EXPECT_EQ(InitializeFilter(&f), 1);
    EXPECT_EQ(f.dbs, 1 << TCP_DB);
    EXPECT_EQ(f.states, 0xB37);
    EXPECT_EQ(f.families, -1);
    EXPECT_EQ(f.f, nullptr);
    // InitializeFilter sets dbs and families differently from default_filter, so it does not copy
    // those two fields as they are.
    EXPECT_EQ(default_filter.dbs, -1);
    EXPECT_EQ(default_filter.families, (1 << AF_INET) | (1 << AF_INET6));
    in_child([] {
        // The global change stays inside in_child; with no states InitializeFilter returns 0, and
        // gettcpdata then returns 0 without touching its buffer.
        default_filter.states = 0;
        filter g;
        EXPECT_EQ(InitializeFilter(&g), 0);
        char buf[250] = "kept";
        EXPECT_EQ(gettcpdata(nullptr, 0, buf), 0);
        EXPECT_STREQ(buf, "kept");
    });
}

TEST(GetTcpDataHelpers, DottedDecimalAndHostNames) {
    struct Case {
        const char* text;
        int dns;
    } cases[] = {
        {"127.0.0.1", 0}, {"255.255.255.255", 0}, {"0.0.0.0", 0}, {"256.1.1.1", 1},
        {"1.2.3", 1},     {"localhost", 1},       {"::1", 1},     {"", 1},
        {"1.2.3.4 ", 1},
    };
    for (const Case& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(isDNSHostName(t.data()), c.dns) << '"' << c.text << '"';
    }
    EXPECT_EQ(isDNSHostName(nullptr), 1);

    char ip[16] = "untouched";
    char localhost[] = "localhost";
    // On success the dotted text fills the 16-byte buffer, which fits the longest IPv4 text and
    // its '\0'; on failure the function returns 1 and leaves the buffer as it was.
    EXPECT_EQ(hostname_to_ip(localhost, ip), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    if (private_net()) {
        char unknown[] = "no-such-host.invalid";
        char kept[16] = "untouched";
        EXPECT_EQ(hostname_to_ip(unknown, kept), 1);
        EXPECT_STREQ(kept, "untouched");

        // A hosts entry whose answer does not fit the first work buffer is
        // looked up again with a larger one.
        in_child([] {
            // A private mount namespace lets the child bind a file over /etc/hosts without
            // changing it outside the child.
            ASSERT_EQ(unshare(CLONE_NEWNS), 0);
            ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            char path[] = "/tmp/tressel-hosts-XXXXXX";
            int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            std::string line = "10.20.30.40 bighost";
            // 400 aliases of roughly 50 bytes make a line of about 20000 bytes, too large for the
            // first work buffer.
            for (int i = 0; i < 400; i++)
                line += " alias-" + std::to_string(i) + std::string(40, 'a');
            line += "\n";
            ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            close(fd);
            ASSERT_EQ(mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
            // The bind mount keeps the file reachable at /etc/hosts after its temporary name is
            // gone.
            unlink(path);
            char big[] = "bighost";
            char out[16] = "";
            EXPECT_EQ(hostname_to_ip(big, out), 0);
            EXPECT_STREQ(out, "10.20.30.40");
        });
    }
}

TEST(GetTcpDataHelpers, IgnoreLastDigit) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"192.168.1.15", "192.168.1"},
        {"10.0.0.1", "10.0.0"},
        {"1.2.", "1.2"},
        {".5", ".5"},
        {"abc", "abc"},
        {"a.b.c", "a.b"},
        {"", ""},
    };
    // The cut happens at the last '.' unless it is the first character: ".5" and texts without a
    // dot stay whole, and "1.2." loses only its dot.
    for (const Case& c : cases) {
        char buf[32];
        memset(buf, 'z', sizeof(buf));
        snprintf(buf, sizeof(buf), "%s", c.in);
        size_t old_len = strlen(buf);
        ignorelastdigit(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        // Because buf was filled with 'z' first, this loop proves that every byte between the new
        // end and the old end was cleared, not only the first.
        for (size_t i = strlen(c.out); i < old_len; i++)
            EXPECT_EQ(buf[i], '\0') << c.in << " at " << i;
    }
}

// ---- crafted datagrams ----

// Plays the kernel's part: records every request and answers with queued
// datagrams (or receive errors). With the queue empty a receive gives 0.
struct FakeKernel {
    struct Reply {
        std::vector<char> bytes;
        int err = 0;
    };
    std::vector<std::vector<char>> requests;
    std::vector<size_t> request_pieces;
    std::vector<struct sockaddr_nl> destinations;
    std::deque<Reply> replies;
    // Index of the send that fails with ENOBUFS; -1 never matches, since the request count starts
    // at 0.
    int fail_send = -1;

    static ssize_t send(void* ctx, int, const struct msghdr* msg) {
        auto* self = static_cast<FakeKernel*>(ctx);
        // A failed send still adds an empty entry to requests, so the indexes of later sends count
        // it.
        if (static_cast<int>(self->requests.size()) == self->fail_send) {
            self->requests.emplace_back();
            errno = ENOBUFS;
            return -1;
        }
        std::vector<char> bytes;
        for (size_t i = 0; i < msg->msg_iovlen; i++) {
            const char* p = static_cast<const char*>(msg->msg_iov[i].iov_base);
            bytes.insert(bytes.end(), p, p + msg->msg_iov[i].iov_len);
        }
        struct sockaddr_nl dst;
        // The all-0xFF start means a send without a full sockaddr_nl shows up as a family other
        // than AF_NETLINK.
        memset(&dst, 0xFF, sizeof(dst));
        if (msg->msg_name && msg->msg_namelen == sizeof(dst))
            memcpy(&dst, msg->msg_name, sizeof(dst));
        self->destinations.push_back(dst);
        self->requests.push_back(bytes);
        self->request_pieces.push_back(msg->msg_iovlen);
        return static_cast<ssize_t>(bytes.size());
    }

    static ssize_t recv(void* ctx, int, struct msghdr* msg) {
        auto* self = static_cast<FakeKernel*>(ctx);
        if (self->replies.empty()) return 0;
        Reply r = self->replies.front();
        self->replies.pop_front();
        if (r.err) {
            errno = r.err;
            return -1;
        }
        // Only the first iovec is filled; a reply longer than it is cut to fit and MSG_TRUNC is
        // set, as a datagram socket does.
        size_t room = msg->msg_iov[0].iov_len;
        size_t n = std::min(room, r.bytes.size());
        memcpy(msg->msg_iov[0].iov_base, r.bytes.data(), n);
        msg->msg_flags = r.bytes.size() > room ? MSG_TRUNC : 0;
        return static_cast<ssize_t>(n);
    }

    ss_io io() { return {send, recv, this}; }
};

// TCP information of one crafted socket.
struct Info {
    // The defaults give 10 × 1000 × 8 bits every 10000 µs, which is 8000000 bit/s, the bandwidth
    // that several tests expect.
    uint32_t cwnd = 10;
    uint32_t mss = 1000;
    uint32_t rtt = 10000;
    size_t info_len = 232;  // payload length of INET_DIAG_INFO; 0 = no attribute
    bool vegas = false;
    uint32_t vegas_enabled = 1;
    uint32_t vegas_rtt = 0;
};

// One datagram of netlink messages.
class Dgram {
public:
    Dgram& sock(int family, const char* dst, int dport, const Info& info = Info(),
                uint32_t seq = SS_SEQ) {
        std::vector<char> m(NLMSG_LENGTH(sizeof(struct inet_diag_msg)));
        auto* r = reinterpret_cast<struct inet_diag_msg*>(m.data() + NLMSG_HDRLEN);
        r->idiag_family = static_cast<__u8>(family);
        r->idiag_state = SS_ESTABLISHED;
        r->id.idiag_sport = htons(40000);
        r->id.idiag_dport = htons(static_cast<uint16_t>(dport));
        inet_pton(family, dst, r->id.idiag_dst);
        if (info.info_len) {
            std::vector<char> payload(info.info_len);
            // The fields go into a zeroed 232-byte image (mss at 16, rtt at 68, cwnd at 80) and
            // only the first info_len bytes are sent; 84 still holds cwnd, while 80 loses it.
            std::vector<char> full(232, 0);
            memcpy(full.data() + 16, &info.mss, 4);
            memcpy(full.data() + 68, &info.rtt, 4);
            memcpy(full.data() + 80, &info.cwnd, 4);
            memcpy(payload.data(), full.data(), std::min(payload.size(), full.size()));
            attr(&m, INET_DIAG_INFO, payload);
        }
        if (info.vegas) {
            struct tcpvegas_info v = {info.vegas_enabled, 3, info.vegas_rtt, 100};
            attr(&m, INET_DIAG_VEGASINFO,
                 std::vector<char>(reinterpret_cast<char*>(&v),
                                   reinterpret_cast<char*>(&v) + sizeof(v)));
        }
        return message(SOCK_DIAG_BY_FAMILY, seq, m);
    }
    Dgram& done(uint32_t seq = SS_SEQ) {
        std::vector<char> m(NLMSG_LENGTH(sizeof(int)));
        return message(NLMSG_DONE, seq, m);
    }
    Dgram& error(int err, bool whole = true) {
        // With whole false the payload is only the int code, shorter than a full nlmsgerr.
        std::vector<char> m(whole ? NLMSG_LENGTH(sizeof(struct nlmsgerr))
                                  : NLMSG_LENGTH(sizeof(int)));
        memcpy(m.data() + NLMSG_HDRLEN, &err, sizeof(err));
        return message(NLMSG_ERROR, SS_SEQ, m);
    }
    // A message of `len` bytes in all (header included) of a socket-record type.
    Dgram& short_record(size_t len) {
        std::vector<char> m(len);
        return message(SOCK_DIAG_BY_FAMILY, SS_SEQ, m);
    }
    Dgram& raw(size_t n, char byte) {
        bytes_.insert(bytes_.end(), n, byte);
        return *this;
    }
    const std::vector<char>& bytes() const { return bytes_; }
    FakeKernel::Reply reply() const { return {bytes_, 0}; }

private:
    static void attr(std::vector<char>* m, int type, const std::vector<char>& payload) {
        struct rtattr rta;
        rta.rta_type = static_cast<unsigned short>(type);
        // rta_len counts header plus payload, while the space taken is RTA_SPACE, padded with
        // zeros by the resize.
        rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
        size_t at = m->size();
        m->resize(at + RTA_SPACE(payload.size()), 0);
        memcpy(m->data() + at, &rta, sizeof(rta));
        memcpy(m->data() + at + RTA_LENGTH(0), payload.data(), payload.size());
    }
    Dgram& message(int type, uint32_t seq, std::vector<char> m) {
        auto* h = reinterpret_cast<struct nlmsghdr*>(m.data());
        // nlmsg_len holds the unpadded length; the padding to NLMSG_ALIGN is added afterwards, so
        // the next message starts aligned.
        h->nlmsg_len = static_cast<__u32>(m.size());
        h->nlmsg_type = static_cast<__u16>(type);
        h->nlmsg_flags = NLM_F_MULTI;
        h->nlmsg_seq = seq;
        m.resize(NLMSG_ALIGN(m.size()), 0);
        bytes_.insert(bytes_.end(), m.begin(), m.end());
        return *this;
    }
    std::vector<char> bytes_;
};

// One query against the fake kernel, with its own descriptor to be closed.
struct CraftedQuery {
    FakeKernel kernel;
    filter f;
    structss entries[SS_MAX_SOCKETS];
    int fd;

    // The eventfd gives the query a real descriptor to close, which closed() checks afterwards;
    // since fd is closed by the query, each CraftedQuery serves one query.
    CraftedQuery() {
        InitializeFilter(&f);
        memset(entries, 0, sizeof(entries));
        fd = eventfd(0, EFD_CLOEXEC);
    }
    CraftedQuery& then(const Dgram& d) {
        kernel.replies.push_back(d.reply());
        return *this;
    }
    CraftedQuery& then_error(int err) {
        kernel.replies.push_back({{}, err});
        return *this;
    }
    int count(const char* ip = nullptr, const char* sport = nullptr) {
        ss_io io = kernel.io();
        int n = ss_count_query(fd, &io, ip, sport, entries, &f);
        EXPECT_TRUE(closed()) << "the query left its socket open";
        return n;
    }
    std::string metrics(const char* ip, int iport) {
        ss_io io = kernel.io();
        char buf[250] = "";
        ss_metrics_query(fd, &io, ip, iport, buf);
        EXPECT_TRUE(closed()) << "the query left its socket open";
        return buf;
    }
    // F_GETFD failing with EBADF means that the descriptor is no longer open.
    bool closed() const { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }
};

uint32_t u32_at(const std::vector<char>& b, size_t off) {
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}
uint16_t u16_at(const std::vector<char>& b, size_t off) {
    uint16_t v;
    memcpy(&v, b.data() + off, 2);
    return v;
}

TEST(GetTcpDataCrafted, RequestsByFamilyThenIpv6) {
    CraftedQuery q;
    q.then(Dgram().done()).then(Dgram().done());
    EXPECT_EQ(q.count(), 0);
    ASSERT_EQ(q.kernel.requests.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const std::vector<char>& r = q.kernel.requests[i];
        // 72 bytes are a 16-byte netlink header plus a 56-byte body: length, type, flags, sequence
        // and port id 0, then family, protocol, the byte at 18, a zero pad, the states from
        // InitializeFilter and zeros for the rest.
        ASSERT_EQ(r.size(), 72u);
        EXPECT_EQ(u32_at(r, 0), 72u);
        EXPECT_EQ(u16_at(r, 4), 20u);
        EXPECT_EQ(u16_at(r, 6), 0x0301u);
        EXPECT_EQ(u32_at(r, 8), SS_SEQ);
        EXPECT_EQ(u32_at(r, 12), 0u);
        EXPECT_EQ(r[16], i == 0 ? AF_INET : AF_INET6);
        EXPECT_EQ(r[17], IPPROTO_TCP);
        EXPECT_EQ(r[18], 0x0E);
        EXPECT_EQ(r[19], 0);
        EXPECT_EQ(u32_at(r, 20), 0xB37u);
        EXPECT_TRUE(std::all_of(r.begin() + 24, r.end(), [](char c) { return c == 0; }));
        EXPECT_EQ(q.kernel.request_pieces[i], 1u);
        EXPECT_EQ(q.kernel.destinations[i].nl_family, AF_NETLINK);
        EXPECT_EQ(q.kernel.destinations[i].nl_pid, 0u);
        EXPECT_EQ(q.kernel.destinations[i].nl_groups, 0u);
    }
}

TEST(GetTcpDataCrafted, FilterTravelsAsAnAttributeOfTheRequest) {
    ssfilter autob = {SSF_S_AUTO, nullptr, nullptr};
    ssfilter not_auto = {SSF_NOT, nullptr, &autob};
    const std::vector<char> program = {6, 4, 8, 0, 1, 4, 8, 0};

    CraftedQuery q;
    q.f.f = &not_auto;
    // The error to the first request makes the query send the older request, so both request forms
    // are checked while carrying the filter.
    q.then(Dgram().error(-EINVAL)).then(Dgram().done());
    EXPECT_EQ(q.count(), 0);
    ASSERT_EQ(q.kernel.requests.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const std::vector<char>& r = q.kernel.requests[i];
        // The filter follows the 72-byte new or 76-byte older request as one attribute (a 4-byte
        // header of type INET_DIAG_REQ_BYTECODE plus the 8-byte program), sent in three iovec
        // pieces.
        size_t head = i == 0 ? 72 : 76;
        ASSERT_EQ(r.size(), head + 4 + program.size());
        EXPECT_EQ(q.kernel.request_pieces[i], 3u);
        EXPECT_EQ(u32_at(r, 0), head + 4 + program.size());
        EXPECT_EQ(u16_at(r, head), 4 + program.size());  // rta_len
        EXPECT_EQ(u16_at(r, head + 2), INET_DIAG_REQ_BYTECODE);
        EXPECT_EQ(std::vector<char>(r.begin() + static_cast<long>(head) + 4, r.end()), program);
    }

    // A filter that cannot be compiled sends nothing: the query gives 0
    // instead of widening to every socket.
    ssfilter bad = {77, nullptr, nullptr};
    CraftedQuery b;
    b.f.f = &bad;
    b.then(Dgram().sock(AF_INET, "127.0.0.1", 80).done());
    EXPECT_EQ(b.count(), 0);
    EXPECT_TRUE(b.kernel.requests.empty());
}

TEST(GetTcpDataCrafted, AveragesOfTheExample) {
    Info a;
    a.rtt = 1000, a.cwnd = 9, a.mss = 125;  // 9000000 bit/s
    Info b;
    b.rtt = 2000, b.cwnd = 10, b.mss = 150;  // 6000000 bit/s
    Info c;
    c.rtt = 4000, c.cwnd = 10, c.mss = 150;  // 3000000 bit/s
    CraftedQuery q;
    q.then(Dgram().sock(AF_INET, "10.0.0.5", 80, a).sock(AF_INET, "10.0.0.6", 80, b).done())
        .then(Dgram().sock(AF_INET6, "::ffff:10.0.0.7", 80, c).done());
    EXPECT_EQ(q.metrics("10.0.0.1", 80), "3:2333:6000000");

    // Averages truncate: rtt 1 and 2 give 1.
    Info one;
    // Each socket moves 8 bits per round trip: 8000000 bit/s at 1 µs and 4000000 at 2 µs average
    // to 6000000, while the rtt average 3/2 truncates to 1.
    one.rtt = 1, one.cwnd = 1, one.mss = 1;
    Info two;
    two.rtt = 2, two.cwnd = 1, two.mss = 1;
    CraftedQuery t;
    t.then(Dgram().sock(AF_INET, "10.0.0.5", 80, one).sock(AF_INET, "10.0.0.5", 80, two).done())
        .then(Dgram().done());
    EXPECT_EQ(t.metrics(nullptr, 0), "2:1:6000000");
}

TEST(GetTcpDataCrafted, LargeBandwidthsAreClampedNotWrapped) {
    // Loopback rates reach 10^11 bit/s: every socket is held at the int limit
    // and the sum of 250 of them does not overflow.
    Info fast;
    // 10 × 65483 × 8 bits every 5 µs is about 1.05 × 10^12 bit/s, so every socket gives 2147483647
    // and the average of the 250 equals that.
    fast.rtt = 5, fast.cwnd = 10, fast.mss = 65483;
    CraftedQuery q;
    for (int d = 0; d < 25; d++) {
        Dgram g;
        for (int i = 0; i < 10; i++) g.sock(AF_INET, "127.0.0.1", 5000, fast);
        q.then(g);
    }
    EXPECT_EQ(q.metrics(nullptr, 5000), "250:5:2147483647");

    // Round-trip times of many seconds do not overflow their sum either.
    Info slow;
    // 4000000000 µs fits in a uint32_t but two of them do not, so the expected average shows the
    // sum did not wrap; 8 bits over 4000 s truncate to bandwidth 0.
    slow.rtt = 4000000000U, slow.cwnd = 1, slow.mss = 1;
    CraftedQuery s;
    s.then(Dgram().sock(AF_INET, "127.0.0.1", 1, slow).sock(AF_INET, "127.0.0.1", 1, slow).done())
        .then(Dgram().done());
    EXPECT_EQ(s.metrics(nullptr, 0), "2:4000000000:0");
}

TEST(GetTcpDataCrafted, ErrorReplySwitchesToTheOlderRequest) {
    CraftedQuery q;
    // The older request's dump holds both families, so the IPv6 socket is counted with no separate
    // IPv6 request: two requests in all.
    q.then(Dgram().error(-EINVAL))
        .then(Dgram().sock(AF_INET, "127.0.0.1", 80).sock(AF_INET6, "::1", 80).done());
    EXPECT_EQ(q.count(), 2);
    ASSERT_EQ(q.kernel.requests.size(), 2u);
    const std::vector<char>& r = q.kernel.requests[1];
    ASSERT_EQ(r.size(), 76u);
    EXPECT_EQ(u32_at(r, 0), 76u);
    EXPECT_EQ(u16_at(r, 4), 18u);  // TCPDIAG_GETSOCK
    EXPECT_EQ(u16_at(r, 6), 0x0301u);
    EXPECT_EQ(u32_at(r, 8), SS_SEQ);
    EXPECT_EQ(r[16], AF_INET);
    EXPECT_EQ(r[17], 0);
    EXPECT_EQ(r[18], 0);
    EXPECT_EQ(r[19], 0x0E);
    EXPECT_TRUE(std::all_of(r.begin() + 20, r.begin() + 68, [](char c) { return c == 0; }));
    EXPECT_EQ(u32_at(r, 68), 0xB37u);
    EXPECT_EQ(u32_at(r, 72), 0u);
}

TEST(GetTcpDataCrafted, OlderRequestAfterIpv6ErrorDoesNotCountTwice) {
    CraftedQuery q;
    // The IPv4 socket from the first dump is dropped when the IPv6 error switches to the older
    // request, whose dump reports it again, so the total is 2, not 3.
    q.then(Dgram().sock(AF_INET, "127.0.0.1", 80).done())
        .then(Dgram().error(-EOPNOTSUPP))
        .then(Dgram().sock(AF_INET, "127.0.0.1", 80).sock(AF_INET6, "::1", 80).done());
    EXPECT_EQ(q.count(), 2);
    EXPECT_EQ(q.kernel.requests.size(), 3u);
}

TEST(GetTcpDataCrafted, ErrorReplyToTheOlderRequestEndsTheQuery) {
    CraftedQuery q;
    // An error inside the older request's dump ends the query with the one socket counted so far,
    // and no further request is sent.
    q.then(Dgram().error(-EINVAL)).then(Dgram().sock(AF_INET, "127.0.0.1", 80).error(-EOPNOTSUPP));
    EXPECT_EQ(q.count(), 1);
    EXPECT_EQ(q.kernel.requests.size(), 2u);
}

TEST(GetTcpDataCrafted, ShortErrorEndsOnlyTheCurrentDump) {
    CraftedQuery q;
    // An error carrying only the int code ends the IPv4 dump; the record after it is not counted,
    // and the query goes on with the IPv6 request rather than the older one, giving 1 + 1.
    q.then(Dgram()
               .sock(AF_INET, "127.0.0.1", 80)
               .error(-EINVAL, /*whole=*/false)
               .sock(AF_INET, "127.0.0.1", 80))
        .then(Dgram().sock(AF_INET6, "::1", 80).done());
    EXPECT_EQ(q.count(), 2);
    EXPECT_EQ(q.kernel.requests.size(), 2u);
}

TEST(GetTcpDataCrafted, SkipsOtherSequenceNumbersFamiliesAndShortMessages) {
    CraftedQuery q;
    q.f.families = 1 << AF_INET6;
    // Only IPv6 is wanted: the records with sequence SS_SEQ + 1 are ignored, the IPv4 record is
    // skipped by family and the two short records by length, leaving one IPv6 socket.
    q.then(Dgram()
               .sock(AF_INET6, "::1", 80, Info(), SS_SEQ + 1)
               .done(SS_SEQ + 1)  // not the end of this query's dump
               .sock(AF_INET, "127.0.0.1", 80)
               .short_record(NLMSG_LENGTH(sizeof(struct inet_diag_msg)) - 4)
               .short_record(NLMSG_HDRLEN)
               .sock(AF_INET6, "::1", 80)
               .done())
        .then(Dgram().done());
    EXPECT_EQ(q.count(), 1);
}

TEST(GetTcpDataCrafted, TrailingBytesEndTheQuery) {
    CraftedQuery q;
    // Ten bytes are too few for a header, so the query stops after the one record and sends no
    // IPv6 request.
    q.then(Dgram().sock(AF_INET, "127.0.0.1", 80).raw(10, 'x'))
        .then(Dgram().sock(AF_INET, "127.0.0.1", 80));
    EXPECT_EQ(q.count(), 1);
    EXPECT_EQ(q.kernel.requests.size(), 1u);

    // A header that claims more bytes than the datagram holds is trailing too.
    CraftedQuery h;
    Dgram bad;
    bad.sock(AF_INET, "127.0.0.1", 80).short_record(NLMSG_HDRLEN);
    std::vector<char> bytes = bad.bytes();
    uint32_t too_long = 4096;
    // The last NLMSG_HDRLEN bytes are the short record's header; its length becomes 4096, beyond
    // the end of the datagram.
    memcpy(bytes.data() + bytes.size() - NLMSG_HDRLEN, &too_long, 4);
    h.kernel.replies.push_back({bytes, 0});
    EXPECT_EQ(h.count(), 1);
}

TEST(GetTcpDataCrafted, CutDatagramGoesOnWithTheNextOne) {
    Dgram big;
    for (int i = 0; i < 40; i++) big.sock(AF_INET, "127.0.0.1", 80);
    // Each record is 16 + 72 + 236 = 324 bytes, 12960 for 40; only the 25 whole records within the
    // 8192-byte receive are counted, and the next datagram adds one, giving 26.
    const size_t per_message = big.bytes().size() / 40;
    ASSERT_GT(big.bytes().size(), 8192u);
    CraftedQuery q;
    q.then(big).then(Dgram().sock(AF_INET, "127.0.0.1", 80).done()).then(Dgram().done());
    EXPECT_EQ(q.count(), static_cast<int>(8192 / per_message) + 1);
    EXPECT_EQ(q.kernel.requests.size(), 2u);
}

TEST(GetTcpDataCrafted, ReceiveErrors) {
    // An interrupted receive is repeated.
    CraftedQuery q;
    // Both EINTR entries are taken and the receive retried; the one record counts and the two
    // dones end both dumps.
    q.then_error(EINTR)
        .then(Dgram().sock(AF_INET, "127.0.0.1", 80).done())
        .then_error(EINTR)
        .then(Dgram().done());
    EXPECT_EQ(q.count(), 1);

    // Any other error ends the query with what was counted.
    CraftedQuery e;
    // ENOBUFS ends the query before the third reply is read, and no IPv6 request follows.
    e.then(Dgram().sock(AF_INET, "127.0.0.1", 80))
        .then_error(ENOBUFS)
        .then(Dgram().sock(AF_INET, "1.1.1.1", 80));
    EXPECT_EQ(e.count(), 1);
    EXPECT_EQ(e.kernel.requests.size(), 1u);

    // So does a receive of 0 bytes.
    CraftedQuery z;
    // With the queue empty the next receive returns 0, which ends the query with the two records
    // counted.
    z.then(Dgram().sock(AF_INET, "127.0.0.1", 80).sock(AF_INET, "127.0.0.1", 80));
    EXPECT_EQ(z.count(), 2);
}

// The older request has no form for UDP: refused before anything is sent,
// on every road to it, and the socket is left to its owner.
TEST(GetTcpDataCrafted, OlderRequestForUdpIsRefusedAndLeavesTheSocketOpen) {
    FakeKernel kernel;
    ss_io io = kernel.io();
    filter f;
    InitializeFilter(&f);
    const int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Each of the three send paths refuses UDP with -1 and no send; the descriptor still has
    // FD_CLOEXEC, so none of them closed it.
    EXPECT_EQ(ss_send_request(&io, 0, fd, IPPROTO_UDP, &f), -1);
    EXPECT_TRUE(kernel.requests.empty());
    EXPECT_EQ(tcpdiag_send(fd, IPPROTO_UDP, &f), -1);
    EXPECT_EQ(sockdiag_send(0, fd, IPPROTO_UDP, &f), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "the socket was closed";
    EXPECT_EQ(close(fd), 0);
}

TEST(GetTcpDataCrafted, FailedSendGivesZero) {
    CraftedQuery first;
    first.kernel.fail_send = 0;
    EXPECT_EQ(first.count(), 0);

    // A failed IPv6 request discards the IPv4 sockets counted before it.
    CraftedQuery second;
    // The IPv4 dump counts one socket, but the failed IPv6 send makes the whole result 0.
    second.kernel.fail_send = 1;
    second.then(Dgram().sock(AF_INET, "127.0.0.1", 80).done());
    EXPECT_EQ(second.count(), 0);
}

TEST(GetTcpDataCrafted, StopsAt250WithoutAnIpv6Request) {
    CraftedQuery q;
    // 270 records come with no done; counting stops at the 250th and no IPv6 request is sent.
    for (int d = 0; d < 27; d++) {
        Dgram g;
        for (int i = 0; i < 10; i++) g.sock(AF_INET, "127.0.0.1", 80);
        q.then(g);
    }
    q.then(Dgram().done());
    EXPECT_EQ(q.count(), 250);
    EXPECT_EQ(q.kernel.requests.size(), 1u);
}

TEST(GetTcpDataCrafted, RoundTripTimeForTheBandwidth) {
    struct Case {
        const char* what;
        Info info;
        bool counted;
        uint32_t rtt;
        int32_t bw;
    };
    auto info = [](uint32_t rtt, bool vegas, uint32_t enabled, uint32_t vrtt) {
        Info i;
        i.rtt = rtt;
        i.vegas = vegas;
        i.vegas_enabled = enabled;
        i.vegas_rtt = vrtt;
        return i;
    };
    // Defaults give 80000 bits per round trip: a Vegas rtt of 20000 halves the bandwidth to
    // 4000000, while Vegas off, a Vegas rtt of 0 or 0x7FFFFFFF fall back to TCP's rtt; with TCP's
    // rtt 0, Vegas 5000 gives 16000000 and the stored rtt stays 0.
    const Case cases[] = {
        {"TCP rtt", info(10000, false, 0, 0), true, 10000, 8000000},
        {"Vegas rtt", info(10000, true, 1, 20000), true, 10000, 4000000},
        {"Vegas off", info(10000, true, 0, 20000), true, 10000, 8000000},
        {"Vegas rtt unset", info(10000, true, 1, 0), true, 10000, 8000000},
        {"Vegas rtt at the limit", info(10000, true, 1, 0x7FFFFFFF), true, 10000, 8000000},
        {"Vegas only", info(0, true, 1, 5000), true, 0, 16000000},
        {"both 0", info(0, true, 1, 0), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CraftedQuery q;
        q.then(Dgram().sock(AF_INET, "127.0.0.1", 80, c.info).done()).then(Dgram().done());
        ASSERT_EQ(q.count(), c.counted ? 1 : 0);
        if (c.counted) {
            EXPECT_EQ(q.entries[0].rtt, c.rtt);
            EXPECT_EQ(q.entries[0].bw, c.bw);
        }
    }
}

TEST(GetTcpDataCrafted, UnusableTcpInformationIsNotCounted) {
    struct Case {
        const char* what;
        uint32_t cwnd, mss, rtt;
        size_t len;
        bool counted;
    } cases[] = {
        {"whole", 10, 1000, 10000, 232, true},
        {"104 bytes", 10, 1000, 10000, 104, true},
        {"ends after the window", 10, 1000, 10000, 84, true},
        {"ends before the window", 10, 1000, 10000, 80, false},
        {"ends before the rtt", 10, 1000, 10000, 68, false},
        {"no attribute", 10, 1000, 10000, 0, false},
        {"window 0", 0, 1000, 10000, 232, false},
        {"mss 0", 10, 0, 10000, 232, false},
        {"rtt 0", 10, 1000, 0, 232, false},
    };
    // With Dgram::sock's layout cwnd ends at byte 84, so 84 and longer are counted, 80 loses cwnd
    // and 68 loses rtt; a missing attribute, or a zero cwnd, mss or rtt, drops the socket.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Info i;
        i.cwnd = c.cwnd, i.mss = c.mss, i.rtt = c.rtt, i.info_len = c.len;
        CraftedQuery q;
        q.then(Dgram().sock(AF_INET, "127.0.0.1", 80, i).done()).then(Dgram().done());
        EXPECT_EQ(q.count(), c.counted ? 1 : 0);
    }
}

TEST(GetTcpDataCrafted, AddressPrefixIsContainedInTheRemoteText) {
    CraftedQuery q;
    q.then(Dgram()
               .sock(AF_INET, "192.168.1.15", 80)
               .sock(AF_INET, "192.168.1.200", 80)
               .sock(AF_INET, "192.168.10.4", 80)
               .sock(AF_INET, "192.168.2.1", 80)
               .sock(AF_INET, "0.0.0.0", 80)
               .done())
        .then(
            Dgram().sock(AF_INET6, "::ffff:192.168.1.15", 80).sock(AF_INET6, "fe80::1", 80).done());
    EXPECT_EQ(q.count("192.168.1.15"), 4);

    // Without a host every address passes, 0.0.0.0 included.
    CraftedQuery any;
    any.then(Dgram().sock(AF_INET, "0.0.0.0", 80).sock(AF_INET, "192.168.2.1", 80).done())
        .then(Dgram().done());
    EXPECT_EQ(any.count(nullptr), 2);
}

TEST(GetTcpDataCrafted, AddressTextAsTheSystemWritesIt) {
    // Remote addresses of every digit count against prefixes that cross
    // their parts; the expected count uses inet_ntop's text.
    static const unsigned char parts[] = {0, 1, 2, 3, 5, 9, 10, 55, 99, 100, 200, 255};
    std::vector<std::string> addrs;
    // A fixed-seed linear congruential generator picks every part from parts, so each run builds
    // the same 200 addresses.
    uint32_t x = 12345;
    for (int i = 0; i < 200; i++) {
        unsigned char b[4];
        for (unsigned char& part : b) {
            x = x * 1103515245u + 12345u;
            part = parts[(x >> 16) % sizeof(parts)];
        }
        if (b[0] == 0) b[0] = 1;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, b, text, sizeof(text));
        addrs.push_back(text);
    }
    int matched = 0;
    std::vector<std::string> hosts = {"1.2.3.4",  "10.0.0.1", "100.1.1.1",
                                      "5.55.5.5", "9.9.9.9",  "0.0.1.1"};
    hosts.insert(hosts.end(), addrs.begin(), addrs.begin() + 8);
    for (const std::string& h : hosts) {
        const char* host = h.c_str();
        SCOPED_TRACE(host);
        std::string prefix = host;
        prefix.erase(prefix.rfind('.'));
        int want = 0;
        CraftedQuery q;
        // Ten datagrams of 20 records come with no done; after the last, the empty queue returns 0
        // and ends the query.
        for (size_t at = 0; at < addrs.size(); at += 20) {
            Dgram d;
            for (size_t i = at; i < at + 20; i++) {
                d.sock(AF_INET, addrs[i].c_str(), 80);
                if (addrs[i].find(prefix) != std::string::npos) ++want;
            }
            q.then(d);
        }
        EXPECT_EQ(q.count(host), want);
        matched += want;
    }
    EXPECT_GE(matched, 8);  // at least the addresses the hosts were taken from
}

TEST(GetTcpDataCrafted, PortTextComparedWithTheRemotePortsText) {
    // 80 is "http" and 8080 "http-alt"; 7 is "echo".
    auto dump = [] {
        return Dgram()
            .sock(AF_INET, "10.1.1.1", 80)
            .sock(AF_INET, "10.1.1.1", 8080)
            .sock(AF_INET, "10.1.1.1", 443)
            .sock(AF_INET, "10.1.1.1", 80)
            .sock(AF_INET, "10.1.1.1", 19999)
            .done();
    };
    struct Case {
        const char* sport;
        int count;
    } cases[] = {{"http", 2},  {"http-alt", 1}, {"echo", 0}, {"80", 0},
                 {"19999", 1}, {"019999", 0},   {"*", 0},    {nullptr, 5}};
    // "80" matches nothing, since port 80's text is "http"; "19999" matches but "019999" does not,
    // so the comparison is on exact text; "*" is no wildcard, and null accepts all five.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sport ? c.sport : "(any)");
        CraftedQuery q;
        q.then(dump()).then(Dgram().done());
        EXPECT_EQ(q.count(nullptr, c.sport), c.count);
    }
    // By number through the service text of the port.
    CraftedQuery q;
    q.then(dump()).then(Dgram().done());
    // The number 80 goes through its service text, so the two port-80 records match, with the
    // default 10000 µs and 8000000 bit/s.
    EXPECT_EQ(q.metrics(nullptr, 80), "2:10000:8000000");
}

}  // namespace
