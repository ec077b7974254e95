// Netlink routing-socket routines against the real kernel (in a private
// network namespace the links and addresses are known), their message walk
// over crafted datagrams, and the attribute-chain parser.
#include "libnetlink.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "sockdiag_testutil.h"
#include "ss.h"

using namespace sockdiag_test;

namespace {

::testing::Environment* const kNetEnv =
    ::testing::AddGlobalTestEnvironment(new PrivateNetEnvironment);

struct Link {
    int index;
    std::string name;
    unsigned flags;
};

int collect_link(const struct sockaddr_nl* who, struct nlmsghdr* n, void* arg) {
    EXPECT_EQ(who->nl_pid, 0u);
    if (n->nlmsg_type != RTM_NEWLINK) return 0;
    auto* ifi = static_cast<struct ifinfomsg*>(NLMSG_DATA(n));
    struct rtattr* tb[IFLA_MAX + 1];
    // The attribute chain starts after the ifinfomsg header, so its length is the message length
    // less NLMSG_LENGTH of that header; parse_rtattr takes the length as an int.
    parse_rtattr(tb, IFLA_MAX, IFLA_RTA(ifi),
                 static_cast<int>(n->nlmsg_len - NLMSG_LENGTH(sizeof(*ifi))));
    Link l{ifi->ifi_index,
           tb[IFLA_IFNAME] ? static_cast<const char*>(RTA_DATA(tb[IFLA_IFNAME])) : "",
           ifi->ifi_flags};
    static_cast<std::vector<Link>*>(arg)->push_back(l);
    return 0;
}

struct Addr {
    int family;
    int index;
    int prefix;
    std::string text;
    bool operator<(const Addr& o) const { return text < o.text; }
};

// Dump filter that appends every RTM_NEWADDR message to the std::vector<Addr> behind arg and
// returns 0 for every message so the dump goes on.
int collect_addr(const struct sockaddr_nl*, struct nlmsghdr* n, void* arg) {
    if (n->nlmsg_type != RTM_NEWADDR) return 0;
    auto* ifa = static_cast<struct ifaddrmsg*>(NLMSG_DATA(n));
    struct rtattr* tb[IFA_MAX + 1];
    parse_rtattr(tb, IFA_MAX, IFA_RTA(ifa),
                 static_cast<int>(n->nlmsg_len - NLMSG_LENGTH(sizeof(*ifa))));
    // IFA_LOCAL is preferred, with IFA_ADDRESS as the fallback; with neither, the text stays
    // empty.
    struct rtattr* a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
    char buf[INET6_ADDRSTRLEN] = "";
    if (a) inet_ntop(ifa->ifa_family, RTA_DATA(a), buf, sizeof(buf));
    static_cast<std::vector<Addr>*>(arg)->push_back(
        {ifa->ifa_family, static_cast<int>(ifa->ifa_index), ifa->ifa_prefixlen, buf});
    return 0;
}

// Counts every message handed to it, of any type, into the int behind arg.
int count_messages(const struct sockaddr_nl*, struct nlmsghdr*, void* arg) {
    ++*static_cast<int*>(arg);
    return 0;
}

// Counts the call and returns -7; a negative filter result ends the dump and comes back as the
// dump's own result.
int refuse(const struct sockaddr_nl*, struct nlmsghdr*, void* arg) {
    ++*static_cast<int*>(arg);
    return -7;
}

TEST(RoutingSocket, OpenDumpLinksAndClose) {
    int fds_before = open_fd_count();
    rtnl_handle rth;
    // The sequence numbers start at the clock's seconds when the handle opens.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    // Opened with no multicast groups.
    ASSERT_EQ(rtnl_open(&rth, 0), 0);
    const uint32_t after = static_cast<uint32_t>(time(nullptr));
    EXPECT_GE(rth.fd, 0);
    EXPECT_EQ(rth.local.nl_family, AF_NETLINK);
    // The bound socket is given a nonzero port id, unlike the kernel's 0.
    EXPECT_NE(rth.local.nl_pid, 0u);
    EXPECT_GE(rth.seq, before);
    EXPECT_LE(rth.seq, after);

    // 28 bytes are sent: a 16-byte header, a 1-byte family with 3 bytes of padding, and an 8-byte
    // extension-mask attribute.
    ASSERT_EQ(rtnl_wilddump_request(&rth, AF_UNSPEC, RTM_GETLINK), 28);
    // The dump field records the request's sequence number, so the walk can match the kernel's
    // replies to it.
    EXPECT_EQ(rth.dump, rth.seq);
    std::vector<Link> links;
    ASSERT_EQ(rtnl_dump_filter(&rth, collect_link, &links), 0);
    // In the private namespace only the loopback link exists, at index 1.
    if (private_net()) {
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(links[0].index, 1);
        EXPECT_EQ(links[0].name, "lo");
        EXPECT_TRUE(links[0].flags & IFF_UP);
        EXPECT_TRUE(links[0].flags & IFF_LOOPBACK);
    } else {
        bool lo = false;
        for (const Link& l : links) lo = lo || l.name == "lo";
        EXPECT_TRUE(lo);
    }

    rtnl_close(&rth);
    EXPECT_EQ(rth.fd, -1);
    rtnl_close(&rth);  // closing again does nothing
    // The descriptor count shows that rtnl_close released the socket.
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(RoutingSocket, AddressDumpThroughAFilterList) {
    SKIP_WITHOUT_PRIVATE_NET();
    rtnl_handle rth;
    ASSERT_EQ(rtnl_open(&rth, 0), 0);
    ASSERT_EQ(rtnl_wilddump_request(&rth, AF_UNSPEC, RTM_GETADDR), 28);
    std::vector<Addr> addrs;
    int seen = 0;
    const rtnl_dump_filter_arg list[] = {
        {collect_addr, &addrs}, {count_messages, &seen}, {nullptr, nullptr}};
    ASSERT_EQ(rtnl_dump_filter_l(&rth, list), 0);

    // Every entry of the list walks every message.
    EXPECT_EQ(seen, static_cast<int>(addrs.size()));
    std::set<Addr> got(addrs.begin(), addrs.end());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.begin()->text, "127.0.0.1");
    EXPECT_EQ(got.begin()->family, AF_INET);
    EXPECT_EQ(got.begin()->prefix, 8);
    EXPECT_EQ(got.begin()->index, 1);
    EXPECT_EQ(got.rbegin()->text, "::1");
    EXPECT_EQ(got.rbegin()->family, AF_INET6);
    EXPECT_EQ(got.rbegin()->prefix, 128);

    // A second dump on the same handle: a filter's negative result ends it.
    ASSERT_EQ(rtnl_wilddump_request(&rth, AF_INET, RTM_GETADDR), 28);
    int calls = 0;
    // refuse ends the dump at its first message, so it is called once.
    EXPECT_EQ(rtnl_dump_filter(&rth, refuse, &calls), -7);
    EXPECT_EQ(calls, 1);
    rtnl_close(&rth);
}

TEST(RoutingSocket, OpenFailureLeavesNothingOpen) {
    int fds_before = open_fd_count();
    rtnl_handle rth;
    EXPECT_EQ(rtnl_open_byproto(&rth, 0, 31), -1);  // no such netlink protocol
    EXPECT_EQ(rth.fd, -1);
    EXPECT_EQ(open_fd_count(), fds_before);
    // The library's rcvbuf setting stays at 1048576 after the failed open.
    EXPECT_EQ(rcvbuf, 1048576);
}

// A handle on one end of a datagram socket pair; the test plays the kernel
// at the other end.
struct PairedHandle {
    int sv[2] = {-1, -1};
    rtnl_handle rth;
    // rth is zeroed, so seq, dump and the local address are all 0 and only fd is set.
    PairedHandle() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        memset(&rth, 0, sizeof(rth));
        rth.fd = sv[0];
    }
    // rth.fd is sv[0], so these handles are closed here and not also through rtnl_close.
    ~PairedHandle() {
        close(sv[0]);
        close(sv[1]);
    }
    int kernel() const { return sv[1]; }
};

// The request takes the next sequence number: seq 41 becomes 42, which is also stored as the dump
// number.
TEST(RoutingSocket, WildcardDumpRequestBytes) {
    PairedHandle h;
    rtnl_handle& rth = h.rth;
    rth.seq = 41;
    ASSERT_EQ(rtnl_wilddump_req_filter(&rth, AF_INET6, RTM_GETADDR, 0xABCD), 28);
    EXPECT_EQ(rth.seq, 42u);
    EXPECT_EQ(rth.dump, 42u);
    unsigned char got[64];
    ASSERT_EQ(recv(h.kernel(), got, sizeof(got), 0), 28);
    // Flags 0x0301 are NLM_F_REQUEST (0x1) together with NLM_F_DUMP (0x300). Pid 0 addresses the
    // kernel, and rta_len 8 is the 4-byte attribute header plus the 4-byte mask.
    struct {
        uint32_t len;
        uint16_t type, flags;
        uint32_t seq, pid;
        uint8_t family, pad[3];
        uint16_t rta_len, rta_type;
        uint32_t mask;
    } want = {28, RTM_GETADDR, 0x0301, 42, 0, AF_INET6, {0, 0, 0}, 8, IFLA_EXT_MASK, 0xABCD};
    // The struct has no padding, so memcmp compares exactly the bytes on the wire.
    static_assert(sizeof(want) == 28, "layout of the expected request");
    EXPECT_EQ(memcmp(got, &want, 28), 0);

    EXPECT_EQ(rtnl_wilddump_request(&rth, AF_PACKET, RTM_GETLINK), 28);
    ASSERT_EQ(recv(h.kernel(), got, sizeof(got), 0), 28);
    uint32_t mask;
    // The mask is the last 4 bytes: 16 of header, 4 of family and padding, then 4 of attribute
    // header.
    memcpy(&mask, got + 24, 4);
    EXPECT_EQ(mask, static_cast<uint32_t>(RTEXT_FILTER_VF));
}

// ---- the walk over crafted datagrams ----

class Datagram {
public:
    // Appends one message padded to NLMSG_SPACE(payload) with a zeroed payload, while nlmsg_len is
    // the unpadded NLMSG_LENGTH; a payload of 40 gives 56 bytes.
    Datagram& msg(int type, uint32_t seq, uint32_t pid, size_t payload = 4) {
        std::vector<char> m(NLMSG_SPACE(payload), 0);
        auto* h = reinterpret_cast<struct nlmsghdr*>(m.data());
        h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload));
        h->nlmsg_type = static_cast<uint16_t>(type);
        h->nlmsg_seq = seq;
        h->nlmsg_pid = pid;
        bytes.insert(bytes.end(), m.begin(), m.end());
        return *this;
    }
    // The error code goes into the first int of the payload. With whole false the payload is only
    // that int, shorter than a struct nlmsgerr.
    Datagram& error(int err, uint32_t seq, uint32_t pid, bool whole) {
        size_t at = bytes.size();
        msg(NLMSG_ERROR, seq, pid, whole ? sizeof(struct nlmsgerr) : sizeof(int));
        memcpy(bytes.data() + at + NLMSG_HDRLEN, &err, sizeof(err));
        return *this;
    }
    std::vector<char> bytes;
};

// The handle's port is 4242 and the dump number is 9, so a message counts only with sequence 9 and
// pid 4242.
struct Walk {
    rtnl_handle rth;
    int seen = 0;
    Walk() {
        memset(&rth, 0, sizeof(rth));
        rth.local.nl_pid = 4242;
        rth.dump = 9;
    }
    // The sender becomes the source address's port id. The flags are passed as receive flags such
    // as MSG_TRUNC.
    int run(Datagram d, uint32_t sender = 0, int flags = 0) {
        const rtnl_dump_filter_arg list[] = {{count_messages, &seen}, {nullptr, nullptr}};
        struct sockaddr_nl from;
        memset(&from, 0, sizeof(from));
        from.nl_pid = sender;
        return rtnl_walk_datagram(&rth, list, &from, d.bytes.data(),
                                  static_cast<int>(d.bytes.size()), flags);
    }
};

TEST(RoutingSocketWalk, SkipsWhatIsNotTheKernelsAnswer) {
    Walk w;
    EXPECT_EQ(
        w.run(
            Datagram().msg(RTM_NEWLINK, 9, 4242).msg(RTM_NEWLINK, 8, 4242).msg(RTM_NEWLINK, 9, 1)),
        0);
    EXPECT_EQ(w.seen, 1);
    Walk other;
    EXPECT_EQ(
        other.run(Datagram().msg(RTM_NEWLINK, 9, 4242).msg(NLMSG_DONE, 9, 4242), /*sender=*/77), 0);
    EXPECT_EQ(other.seen, 0);
}

TEST(RoutingSocketWalk, EndsAtDoneAndError) {
    Walk done;
    // NLMSG_DONE makes the walk return 1, and the message after it is not handed on.
    EXPECT_EQ(done.run(Datagram()
                           .msg(RTM_NEWLINK, 9, 4242)
                           .msg(NLMSG_DONE, 9, 4242)
                           .msg(RTM_NEWLINK, 9, 4242)),
              1);
    EXPECT_EQ(done.seen, 1);

    Walk err;
    errno = 0;
    EXPECT_EQ(err.run(Datagram().error(-EPERM, 9, 4242, true)), -1);
    EXPECT_EQ(errno, EPERM);
    Walk short_err;
    errno = 0;
    // An error message too short for a struct nlmsgerr still gives -1, but errno is left
    // untouched.
    EXPECT_EQ(short_err.run(Datagram().error(-EPERM, 9, 4242, false)), -1);
    EXPECT_EQ(errno, 0);
}

TEST(RoutingSocketWalk, TrailingBytesAndCutDatagrams) {
    Walk trailing;
    Datagram d = Datagram().msg(RTM_NEWLINK, 9, 4242);
    // Six leftover bytes are fewer than a message header; they are reported only after the
    // complete message before them has been counted.
    d.bytes.resize(d.bytes.size() + 6, 'x');
    EXPECT_EQ(trailing.run(d), -1);  // reported, the process lives on
    EXPECT_EQ(trailing.seen, 1);
    EXPECT_EQ(errno, EBADMSG);

    Walk cut;
    // When the datagram was received cut, the same leftover bytes give 0.
    EXPECT_EQ(cut.run(d, 0, MSG_TRUNC), 0);
}

TEST(RoutingSocketWalk, DumpFilterOverADatagramSocket) {
    // The kernel's part is played over a datagram socket pair: a cut
    // datagram is followed by the next one, and bytes that do not form a
    // message end the dump with -1.
    PairedHandle h;
    rtnl_handle& rth = h.rth;
    int kernel = h.kernel();
    rth.dump = 9;

    Datagram big;
    // Each message takes NLMSG_SPACE(40) = 56 bytes, so 500 of them make 28000 bytes.
    for (int i = 0; i < 500; i++) big.msg(RTM_NEWLINK, 9, 0, 40);
    ASSERT_GT(big.bytes.size(), 16384u);
    Datagram end = Datagram().msg(RTM_NEWLINK, 9, 0).msg(NLMSG_DONE, 9, 0);
    ASSERT_EQ(send(kernel, big.bytes.data(), big.bytes.size(), 0),
              static_cast<ssize_t>(big.bytes.size()));
    ASSERT_EQ(send(kernel, end.bytes.data(), end.bytes.size(), 0),
              static_cast<ssize_t>(end.bytes.size()));
    int seen = 0;
    EXPECT_EQ(rtnl_dump_filter(&rth, count_messages, &seen), 0);
    // Only the whole messages within the first 16384 bytes count: 16384 / 56 = 292. The next
    // datagram adds 1 before its NLMSG_DONE, giving 293.
    EXPECT_EQ(seen, static_cast<int>(16384 / NLMSG_SPACE(40)) + 1);

    Datagram bad = Datagram().msg(RTM_NEWLINK, 9, 0);
    bad.bytes.resize(bad.bytes.size() + 3, 'x');
    ASSERT_EQ(send(kernel, bad.bytes.data(), bad.bytes.size(), 0),
              static_cast<ssize_t>(bad.bytes.size()));
    EXPECT_EQ(rtnl_dump_filter(&rth, count_messages, &seen), -1);

    // A datagram of no bytes ends the dump too.
    ASSERT_EQ(send(kernel, "", 0, 0), 0);
    EXPECT_EQ(rtnl_dump_filter(&rth, count_messages, &seen), -1);
}

// ---- attribute chains ----

class Chain {
public:
    // Appends an attribute padded to RTA_SPACE(payload) and records its offset. A nonzero
    // len_override replaces rta_len so that malformed chains can be built, for example a length of
    // 3, which is below the 4-byte header.
    Chain& attr(unsigned short type, size_t payload, unsigned short len_override = 0) {
        size_t at = bytes.size();
        bytes.resize(at + RTA_SPACE(payload), 0);
        struct rtattr rta;
        rta.rta_type = type;
        rta.rta_len =
            len_override ? len_override : static_cast<unsigned short>(RTA_LENGTH(payload));
        memcpy(bytes.data() + at, &rta, sizeof(rta));
        offsets.push_back(at);
        return *this;
    }
    struct rtattr* at(size_t i) {
        return reinterpret_cast<struct rtattr*>(bytes.data() + offsets[i]);
    }
    struct rtattr* head() {
        return reinterpret_cast<struct rtattr*>(bytes.data());
    }
    int len() const { return static_cast<int>(bytes.size()); }
    std::vector<char> bytes;
    std::vector<size_t> offsets;
};

TEST(ParseRtattr, FirstOfEachTypeWithinMax) {
    Chain c;
    // The attributes' types are 2, 5, 2, 9 and 0. Type 9 is above the maximum of 5 and is dropped;
    // type 0 lands in slot 0.
    c.attr(2, 4).attr(5, 3).attr(2, 8).attr(9, 4).attr(0, 0);
    struct rtattr* tb[6];
    // Every slot is prefilled with a non-null value to show that all slots from 0 to max are
    // cleared before the walk.
    for (auto& p : tb) p = reinterpret_cast<struct rtattr*>(0x1);
    EXPECT_EQ(parse_rtattr(tb, 5, c.head(), c.len()), 0);
    EXPECT_EQ(tb[0], c.at(4));
    EXPECT_EQ(tb[1], nullptr);
    EXPECT_EQ(tb[2], c.at(0));  // the first attribute of a type wins
    EXPECT_EQ(tb[3], nullptr);
    EXPECT_EQ(tb[4], nullptr);
    EXPECT_EQ(tb[5], c.at(1));
}

TEST(ParseRtattr, FlagsAreClearedFromTheType) {
    Chain c;
    c.attr(NLA_F_NESTED | 3, 4).attr(3, 4);
    struct rtattr* tb[4];
    // With NLA_F_NESTED masked off, the first attribute counts as type 3. Without the mask its
    // type is 0x8003, above the maximum, so the second attribute fills slot 3.
    parse_rtattr_flags(tb, 3, c.head(), c.len(), NLA_F_NESTED);
    EXPECT_EQ(tb[3], c.at(0));
    parse_rtattr(tb, 3, c.head(), c.len());
    EXPECT_EQ(tb[3], c.at(1));
}

TEST(ParseRtattr, StopsAtAMalformedAttribute) {
    struct Case {
        const char* what;
        Chain chain;
        int len_cut;  // bytes taken off the chain's length
        bool second_seen;
    };
    Chain too_long;
    too_long.attr(1, 4).attr(2, 4, 200);
    Chain too_short;
    too_short.attr(1, 4).attr(2, 4, 3);
    Chain cut;
    cut.attr(1, 4).attr(2, 4);
    Chain tail;
    tail.attr(1, 4).attr(2, 4);
    tail.bytes.resize(tail.bytes.size() + 3, 'x');
    // In every case the first attribute is recorded and 0 is returned. The cut case leaves 6 of
    // the second attribute's 8 bytes, while three leftover bytes after two whole attributes still
    // let the second one count.
    Case cases[] = {{"length past the end", too_long, 0, false},
                    {"length below a header", too_short, 0, false},
                    {"chain cut inside the second", cut, 2, false},
                    {"leftover bytes", tail, 0, true}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct rtattr* tb[3];
        EXPECT_EQ(parse_rtattr(tb, 2, c.chain.head(), c.chain.len() - c.len_cut), 0);
        EXPECT_EQ(tb[1], c.chain.at(0));
        EXPECT_EQ(tb[2] != nullptr, c.second_seen);
    }
}

}  // namespace
