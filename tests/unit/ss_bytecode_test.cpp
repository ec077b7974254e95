// The socket filter compiler: fixed programs byte for byte, the programs it
// refuses, and a table of filters run by the kernel on a real dump whose
// selection must equal the same predicate evaluated here.
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <algorithm>
#include <deque>
#include <set>

#include "sockdiag_testutil.h"
#include "ss_internal.h"
#include "ssfilter.h"

using namespace sockdiag_test;

namespace {

::testing::Environment* const kNetEnv =
    ::testing::AddGlobalTestEnvironment(new PrivateNetEnvironment);

// Builds filter trees whose nodes live as long as the builder.
class Tree {
public:
    // Stores the node by value and returns its address. The operand goes to pred and, for OR and
    // AND, the second operand goes to post, which is the order holds() reads them in.
    ssfilter* node(int type, void* pred = nullptr, ssfilter* post = nullptr) {
        nodes_.push_back(ssfilter{type, post, pred});
        return &nodes_.back();
    }
    // Parses `prefix` into a zeroed condition, so next starts null and the condition is a
    // one-element list. The text is copied so the parser gets a writable buffer. A port of -1
    // matches every port, as cond_holds reads it.
    aafilter* cond(const char* prefix, int port = -1) {
        aafilter a;
        memset(&a, 0, sizeof(a));
        std::string text = prefix;
        EXPECT_EQ(get_prefix_1(&a.addr, text.data(), AF_UNSPEC), 0) << prefix;
        a.port = port;
        conds_.push_back(a);
        return &conds_.back();
    }
    // A full address without prefix length (bitlen -1).
    aafilter* addr(const char* text, int port = -1) {
        aafilter a;
        memset(&a, 0, sizeof(a));
        EXPECT_EQ(get_addr_1(&a.addr, text, AF_UNSPEC), 0) << text;
        a.port = port;
        conds_.push_back(a);
        return &conds_.back();
    }
    // Carries only a port, with zero family and no next; the port-bound nodes take it as their
    // pred.
    aafilter* bound(int port) {
        aafilter a;
        memset(&a, 0, sizeof(a));
        a.port = port;
        conds_.push_back(a);
        return &conds_.back();
    }
    // Chains conditions into one list, in order.
    aafilter* list(std::initializer_list<aafilter*> items) {
        // Each item's next is set to the following item and the last item's next is left as it
        // was. Because conditions are shared, linking one into a second list also changes any list
        // it already ends.
        aafilter* prev = nullptr;
        for (aafilter* a : items) {
            if (prev) prev->next = a;
            prev = a;
        }
        return *items.begin();
    }

    ssfilter* autob() { return node(SSF_S_AUTO); }
    ssfilter* not_(ssfilter* a) { return node(SSF_NOT, a); }
    ssfilter* or_(ssfilter* a, ssfilter* b) { return node(SSF_OR, a, b); }
    ssfilter* and_(ssfilter* a, ssfilter* b) { return node(SSF_AND, a, b); }
    ssfilter* dst(aafilter* l) { return node(SSF_DCOND, l); }
    ssfilter* src(aafilter* l) { return node(SSF_SCOND, l); }
    ssfilter* dport_ge(int p) { return node(SSF_D_GE, bound(p)); }
    ssfilter* dport_le(int p) { return node(SSF_D_LE, bound(p)); }
    ssfilter* sport_ge(int p) { return node(SSF_S_GE, bound(p)); }
    ssfilter* sport_le(int p) { return node(SSF_S_LE, bound(p)); }

private:
    // Deques keep stored elements in place on push_back, so pointers between nodes and conditions
    // stay valid until the Tree is destroyed.
    std::deque<ssfilter> nodes_;
    std::deque<aafilter> conds_;
};

// One decoded operation: its code, the byte distance taken when it matches (yes), and the distance
// taken when it misses (no).
struct Op {
    int code, yes, no;
};

// Cuts the bytes into 4-byte pieces without telling operations from condition bytes, so an
// operation's index also counts the condition words before it. A remainder under 4 bytes is
// dropped.
std::vector<Op> ops_of(const char* p, int len) {
    std::vector<Op> out;
    for (int at = 0; at + 4 <= len; at += 4) {
        inet_diag_bc_op op;
        memcpy(&op, p + at, 4);
        out.push_back({op.code, op.yes, op.no});
    }
    return out;
}

// The compiler's buffer is released with free after copying. A refused compile fails the
// expectation and yields an empty vector, as a zero-length program does.
std::vector<unsigned char> compile_bytes(ssfilter* f) {
    char* code = nullptr;
    int len = ssfilter_bytecompile(f, &code);
    EXPECT_GE(len, 0);
    std::vector<unsigned char> out;
    if (len > 0) out.assign(code, code + len);
    free(code);
    return out;
}

// Lays each triple out through inet_diag_bc_op itself, so field order, width and byte order are
// those the compiler writes. A triple like {0, 0, 1024} builds the word after a port-bound
// operation, whose last 16 bits hold the port.
std::vector<unsigned char> bytes_of(std::initializer_list<Op> ops) {
    std::vector<unsigned char> out;
    for (const Op& o : ops) {
        inet_diag_bc_op op;
        op.code = static_cast<unsigned char>(o.code);
        op.yes = static_cast<unsigned char>(o.yes);
        op.no = static_cast<unsigned short>(o.no);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&op);
        out.insert(out.end(), p, p + 4);
    }
    return out;
}

// Builds the condition as emitted: the 8-byte inet_diag_hostcond header, then 4 address bytes, or
// 16 for AF_INET6. For AF_UNSPEC inet_pton fails and leaves the address zero, so the port-only
// case expects 4 zero bytes.
std::vector<unsigned char> hostcond_bytes(int family, int prefix, int port, const char* addr) {
    inet_diag_hostcond c;
    memset(&c, 0, sizeof(c));
    c.family = static_cast<__u8>(family);
    c.prefix_len = static_cast<__u8>(prefix);
    c.port = port;
    std::vector<unsigned char> out(reinterpret_cast<unsigned char*>(&c),
                                   reinterpret_cast<unsigned char*>(&c) + sizeof(c));
    unsigned char a[16] = {};
    inet_pton(family, addr, a);
    out.insert(out.end(), a, a + (family == AF_INET6 ? 16 : 4));
    return out;
}

std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(FilterBytecode, FixedPrograms) {
    Tree t;
    // In the negation, a match falls through to the jump at byte 4. Its 8 reaches byte 12, which
    // is 4 past the 8-byte program (reject). A miss jumps 8 to byte 8, the end (accept).
    EXPECT_EQ(compile_bytes(t.not_(t.autob())), bytes_of({{6, 4, 8}, {1, 4, 8}}));
    EXPECT_EQ(compile_bytes(t.or_(t.autob(), t.autob())),
              bytes_of({{6, 4, 8}, {1, 4, 8}, {6, 4, 8}}));
    // AND adds no bytes. A missed auto test jumps 16 to byte 16, and the port test at byte 4
    // misses by 12 to the same byte, 4 past the 12-byte end. Its yes of 8 spans the operation and
    // its bound word.
    EXPECT_EQ(compile_bytes(t.and_(t.autob(), t.dport_ge(1024))),
              bytes_of({{6, 4, 16}, {4, 8, 12}, {0, 0, 1024}}));
    EXPECT_EQ(compile_bytes(t.dport_le(80)), bytes_of({{5, 8, 12}, {0, 0, 80}}));
    EXPECT_EQ(compile_bytes(t.sport_ge(7)), bytes_of({{2, 8, 12}, {0, 0, 7}}));
    EXPECT_EQ(compile_bytes(t.sport_le(65535)), bytes_of({{3, 8, 12}, {0, 0, 65535}}));

    // Two AF_INET conditions: each carries its own family, prefix, port and address.
    ssfilter* two = t.dst(t.list({t.cond("10.0.0.0/8", 80), t.cond("192.168.1.7")}));
    // An IPv4 condition is 4 + 8 + 4 = 16 bytes. The first miss jumps 20, over itself and the
    // jump, onto the second condition. The jump at byte 16 goes 20 to byte 36, the end. The second
    // condition's miss reaches byte 40, the reject.
    EXPECT_EQ(compile_bytes(two),
              cat({bytes_of({{8, 16, 20}}), hostcond_bytes(AF_INET, 8, 80, "10.0.0.0"),
                   bytes_of({{1, 4, 20}}), bytes_of({{8, 16, 20}}),
                   hostcond_bytes(AF_INET, 32, -1, "192.168.1.7")}));

    // An AF_INET and an AF_INET6 condition: operations of 16 and 28 bytes.
    ssfilter* mixed = t.src(t.list({t.cond("127.0.0.1"), t.cond("fe80::1/64", 22)}));
    // Same shape, but the jump at byte 16 now goes 32 to byte 48, the end. The IPv6 condition at
    // byte 20 misses to 20 + 32 = 52, the reject.
    EXPECT_EQ(compile_bytes(mixed),
              cat({bytes_of({{7, 16, 20}}), hostcond_bytes(AF_INET, 32, -1, "127.0.0.1"),
                   bytes_of({{1, 4, 32}}), bytes_of({{7, 28, 32}}),
                   hostcond_bytes(AF_INET6, 64, 22, "fe80::1")}));

    // A full address without a prefix length is matched on all its bits.
    EXPECT_EQ(compile_bytes(t.dst(t.addr("::1"))),
              cat({bytes_of({{8, 28, 32}}), hostcond_bytes(AF_INET6, 128, -1, "::1")}));
    // Even with a port, the full address gets all 32 bits as its prefix length.
    EXPECT_EQ(compile_bytes(t.dst(t.addr("10.1.2.3", 9))),
              cat({bytes_of({{8, 16, 20}}), hostcond_bytes(AF_INET, 32, 9, "10.1.2.3")}));
    // A condition on the port alone.
    EXPECT_EQ(compile_bytes(t.dst(t.cond("any", 443))),
              cat({bytes_of({{8, 16, 20}}), hostcond_bytes(AF_UNSPEC, 0, 443, "0.0.0.0")}));
}

TEST(FilterBytecode, PatchMovesOnlyRejectJumps) {
    Tree t;
    char* code = nullptr;
    int len = ssfilter_bytecompile(t.dst(t.list({t.cond("10.0.0.1"), t.cond("10.0.0.2")})), &code);
    // Two IPv4 conditions and their jump: 16 + 4 + 16 = 36 bytes.
    ASSERT_EQ(len, 36);
    // Only the jump landing 4 past the part's end is moved. Jumps inside the part, and the one
    // onto its end, keep their distance.
    ASSERT_EQ(ssfilter_patch(code, len, 12), 0);
    // Because ops_of counts condition words, ops[4] and ops[5] are the operations at bytes 16 and
    // 20: the jump and the second condition.
    std::vector<Op> ops = ops_of(code, len);
    EXPECT_EQ(ops[0].no, 20);  // lands on the next element
    EXPECT_EQ(ops[4].no, 20);  // the jump to the end (accept)
    EXPECT_EQ(ops[5].no, 32);  // the reject, moved 12 further
    free(code);

    // A part whose operations do not add up to its length, or that holds an
    // operation of no length, is refused.
    auto prog = bytes_of({{6, 4, 8}, {1, 8, 8}});
    // The second operation's yes of 8 from byte 4 ends at byte 12, past the 8-byte part.
    EXPECT_EQ(ssfilter_patch(reinterpret_cast<char*>(prog.data()), 8, 4), -1);
    auto stuck = bytes_of({{6, 0, 8}, {1, 4, 8}});
    EXPECT_EQ(ssfilter_patch(reinterpret_cast<char*>(stuck.data()), 8, 4), -1);
    // A moved jump must still fit its 16-bit field.
    auto far = bytes_of({{6, 4, 8}});
    // Moving the miss distance 8 by 65532 gives 65540, over 65535.
    EXPECT_EQ(ssfilter_patch(reinterpret_cast<char*>(far.data()), 4, 65532), -1);
}

TEST(FilterBytecode, RefusesWhatCannotBeSent) {
    Tree t;
    aafilter* cyc = t.cond("10.0.0.1");
    // The condition's next points at itself, so walking next never ends.
    cyc->next = cyc;
    ssfilter* deep = t.autob();
    // 301 auto tests joined by 300 ANDs, each one level deeper.
    for (int i = 0; i < 300; i++) deep = t.and_(deep, t.autob());
    aafilter* many = t.cond("::1");
    // 3001 IPv6 conditions make 3001 × 28 + 3000 × 4 = 96028 bytes.
    for (int i = 0; i < 3000; i++) {
        aafilter* a = t.cond("::2");
        a->next = many;
        many = a;
    }
    aafilter* wide = t.cond("10.0.0.1");
    wide->addr.bitlen = 33;
    // Cut to its low 8 bits it would read 24: a narrower match the kernel takes.
    aafilter* wrapped = t.cond("10.0.0.1");
    wrapped->addr.bitlen = 280;
    aafilter* wide6 = t.cond("::1");
    wide6->addr.bitlen = 129;
    aafilter* any_with_bits = t.cond("any", 80);
    any_with_bits->addr.bitlen = 8;

    struct Case {
        const char* what;
        ssfilter* f;
    } cases[] = {
        {"unknown type", t.node(10)},
        {"negative type", t.node(-1)},
        {"no tree", nullptr},
        {"OR without second part", t.or_(t.autob(), nullptr)},
        {"AND without first part", t.and_(nullptr, t.autob())},
        {"NOT of nothing", t.not_(nullptr)},
        {"empty host list", t.dst(nullptr)},
        {"port bound without condition", t.node(SSF_D_GE)},
        {"port bound above 65535", t.dport_ge(65536)},
        {"negative port bound", t.sport_le(-1)},
        {"IPv4 prefix of 33 bits", t.dst(wide)},
        {"IPv4 prefix of 280 bits", t.dst(wrapped)},
        {"IPv6 prefix of 129 bits", t.src(wide6)},
        {"prefix on a port-only condition", t.dst(any_with_bits)},
        {"host list that loops", t.dst(cyc)},
        {"tree too deep", deep},
        {"program over 65535 bytes", t.dst(many)},
        {"bad part inside", t.or_(t.autob(), t.not_(t.node(42)))},
    };
    for (const Case& c : cases) {
        // Starts non-null so the next check shows that a refused compile writes null.
        char* code = reinterpret_cast<char*>(1);
        EXPECT_EQ(ssfilter_bytecompile(c.f, &code), -1) << c.what;
        EXPECT_EQ(code, nullptr) << c.what;
    }

    // Lengths are held in full: parts past 127 bytes combine correctly.
    aafilter* list = t.cond("::1");
    for (int i = 0; i < 9; i++) {
        aafilter* a = t.cond("::2");
        a->next = list;
        list = a;
    }
    char* code = nullptr;
    int len = ssfilter_bytecompile(t.and_(t.dst(list), t.not_(t.dst(list))), &code);
    // Each list is 10 × 28 + 9 × 4 = 316 bytes. AND adds nothing and NOT adds one 4-byte jump, so
    // 2 × 316 + 4 = 636.
    EXPECT_EQ(len, 2 * (10 * 28 + 9 * 4) + 4);
    free(code);
}

// ---- the kernel runs the programs ----

// Every operation's `yes` spans it with its condition or bound, so a walk by
// `yes` visits exactly the operations and ends at the program's end.
void expect_walkable(const std::vector<unsigned char>& prog) {
    // A zero or unaligned yes, or a code outside INET_DIAG_BC_JMP..INET_DIAG_BC_D_COND, stops the
    // walk at once, so a malformed program cannot loop here.
    size_t at = 0;
    while (at < prog.size()) {
        inet_diag_bc_op op;
        memcpy(&op, prog.data() + at, 4);
        ASSERT_GE(op.code, INET_DIAG_BC_JMP);
        ASSERT_LE(op.code, INET_DIAG_BC_D_COND);
        ASSERT_GT(op.yes, 0);
        ASSERT_EQ(op.yes % 4, 0);
        at += op.yes;
    }
    EXPECT_EQ(at, prog.size());
}

// Compares the first `bits` bits, most significant first, through the bytes of the address words.
// With bits = 8 only the first byte counts; with 0 nothing is compared and it matches.
bool bits_match(const unsigned char* a, const uint32_t* b, int bits) {
    const unsigned char* bb = reinterpret_cast<const unsigned char*>(b);
    for (int i = 0; i < bits; i++) {
        int mask = 0x80 >> (i % 8);
        if ((a[i / 8] & mask) != (bb[i / 8] & mask)) return false;
    }
    return true;
}

// Prefix length for an address given without one. AF_UNSPEC gets 0, which matches any address.
int full_bits(int family) { return family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0; }

// The kernel's reading of one host condition for one side of a socket.
bool cond_holds(const aafilter& a, const Endpoint& side) {
    // A negative bitlen, as Tree::addr produces, means the whole address.
    if (a.port != -1 && a.port != side.port) return false;
    int bits = a.addr.bitlen < 0 ? full_bits(a.addr.family) : a.addr.bitlen;
    // The families differ, so only an IPv4 condition against an IPv6 side can hold. It holds when
    // the side's first 12 bytes equal `mapped` and its last 4 bytes match. An IPv6 condition never
    // matches an IPv4 side.
    if (a.addr.family != AF_UNSPEC && a.addr.family != side.family) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return side.family == AF_INET6 && a.addr.family == AF_INET &&
               memcmp(side.addr, mapped, 12) == 0 && bits_match(side.addr + 12, a.addr.data, bits);
    }
    // A prefix of 0, as an AF_UNSPEC condition has, matches every address.
    return bits == 0 || bits_match(side.addr, a.addr.data, bits);
}

// Evaluates the tree for one recorded socket. dst uses its remote end and src its local end, port
// bounds are inclusive, and auto reads the autobound flag. Unknown types select nothing.
bool holds(const ssfilter* f, const Sock& s) {
    const aafilter* a = static_cast<const aafilter*>(f->pred);
    switch (f->type) {
        case SSF_DCOND:
        case SSF_SCOND:
            // A list holds when any one condition holds; an empty list never holds.
            for (; a; a = a->next)
                if (cond_holds(*a, f->type == SSF_DCOND ? s.remote : s.local)) return true;
            return false;
        case SSF_OR: return holds(static_cast<const ssfilter*>(f->pred), s) || holds(f->post, s);
        case SSF_AND: return holds(static_cast<const ssfilter*>(f->pred), s) && holds(f->post, s);
        case SSF_NOT: return !holds(static_cast<const ssfilter*>(f->pred), s);
        case SSF_D_GE: return s.remote.port >= a->port;
        case SSF_D_LE: return s.remote.port <= a->port;
        case SSF_S_GE: return s.local.port >= a->port;
        case SSF_S_LE: return s.local.port <= a->port;
        case SSF_S_AUTO: return s.autobound;
    }
    return false;
}

// Both addresses are printed with the local family, so the wanted and collected sets compare as
// text.
std::string key(int family, const unsigned char* laddr, int lport, const unsigned char* raddr,
                int rport) {
    char l[INET6_ADDRSTRLEN], r[INET6_ADDRSTRLEN];
    inet_ntop(family, laddr, l, sizeof(l));
    inet_ntop(family, raddr, r, sizeof(r));
    return std::string(l) + "#" + std::to_string(lport) + " -> " + r + "#" + std::to_string(rport);
}

struct Collected {
    std::set<std::string> keys;
    // Set by the restart callback of the sink.
    bool restarted = false;
};

// Records each reported socket's key and ignores its attributes.
int collect(void* arg, const tcpstat* s, rtattr* const[SS_ATTR_MAX + 1]) {
    auto* c = static_cast<Collected*>(arg);
    c->keys.insert(key(s->local.family, reinterpret_cast<const unsigned char*>(s->local.data),
                       s->lport, reinterpret_cast<const unsigned char*>(s->remote.data), s->rport));
    return 0;
}

void restarted(void* arg) { static_cast<Collected*>(arg)->restarted = true; }

TEST(FilterBytecode, KernelSelectsWhatThePredicateSelects) {
    SKIP_WITHOUT_PRIVATE_NET();
    Loopback lb;
    ASSERT_EQ(lb.listen_on(AF_INET, "127.0.0.1", 5001), 5001);
    int p2 = lb.listen_on(AF_INET, "127.0.0.2");
    ASSERT_EQ(lb.listen_on(AF_INET6, "::1", 5003), 5003);
    // With v6only off this listener also accepts IPv4 connections.
    int p4 = lb.listen_on(AF_INET6, "::", 0, /*v6only=*/false);
    // Every connection adds a client and its accepted end to sockets(). Only the clients bound to
    // ports 6001 and 6003 have autobound false, so "not auto" must select exactly those two.
    for (int i = 0; i < 3; i++) lb.connect_to(AF_INET, "127.0.0.1", 5001);
    lb.connect_to(AF_INET, "127.0.0.1", 5001, 0, "127.0.0.3", 6001);
    lb.connect_to(AF_INET, "127.0.0.2", p2, 0, "127.0.0.3");
    lb.connect_to(AF_INET, "127.0.0.2", p2);
    lb.connect_to(AF_INET6, "::1", 5003);
    lb.connect_to(AF_INET6, "::1", 5003, 0, "::1", 6003);
    // The accepted end on the dual-stack listener is an IPv6 socket with an IPv4-mapped remote
    // address, which exercises the cross-family branch of cond_holds.
    lb.connect_to(AF_INET, "127.0.0.1", p4);
    lb.connect_to(AF_INET6, "::ffff:127.0.0.1", p4);
    lb.connect_to(AF_INET6, "::1", p4);

    Tree t;
    struct Case {
        const char* what;
        ssfilter* f;
    } cases[] = {
        {"auto", t.autob()},
        {"not auto", t.not_(t.autob())},
        {"dport >= 5001", t.dport_ge(5001)},
        {"dport <= 5003", t.dport_le(5003)},
        {"sport >= 6000", t.sport_ge(6000)},
        {"sport <= 5001", t.sport_le(5001)},
        {"dst 127.0.0.1", t.dst(t.cond("127.0.0.1"))},
        {"dst 127.0.0.0/8 port 5001", t.dst(t.cond("127.0.0.0/8", 5001))},
        {"src 127.0.0.3", t.src(t.cond("127.0.0.3/32"))},
        {"dst ::1/128", t.dst(t.cond("::1/128"))},
        {"dst 127.0.0.2 or ::1 port 5003",
         t.dst(t.list({t.cond("127.0.0.2/32"), t.cond("::1", 5003)}))},
        {"dst 127.0.0.1 full address", t.dst(t.addr("127.0.0.1"))},
        {"dst any port p2", t.dst(t.cond("any", p2))},
        {"src ::/0", t.src(t.cond("::/0"))},
        {"dport >= 6000 or auto", t.or_(t.dport_ge(6000), t.autob())},
        {"dst 127/8 and not auto", t.and_(t.dst(t.cond("127.0.0.0/8")), t.not_(t.autob()))},
        {"not (dst ::1 or sport <= 5003)", t.not_(t.or_(t.dst(t.cond("::1")), t.sport_le(5003)))},
        {"(src 127.0.0.2 or src ::1) and not dport >= 32768",
         t.and_(t.or_(t.src(t.cond("127.0.0.2")), t.src(t.cond("::1"))),
                t.not_(t.dport_ge(32768)))},
        {"auto and dport >= 5000 and not dst 127.0.0.2",
         t.and_(t.and_(t.autob(), t.dport_ge(5000)), t.not_(t.dst(t.cond("127.0.0.2"))))},
        {"not not (sport >= 5001 and sport <= 5003)",
         t.not_(t.not_(t.and_(t.sport_ge(5001), t.sport_le(5003))))},
        {"or of three lists", t.or_(t.or_(t.dst(t.list({t.cond("127.0.0.9"), t.cond("::2")})),
                                          t.src(t.cond("127.0.0.3", 6001))),
                                    t.dst(t.cond("::ffff:127.0.0.1")))},
    };

    // For each case: check the compiled shape, build the wanted set from holds() over the recorded
    // sockets, then dump with the same tree as filter and compare.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_walkable(compile_bytes(c.f));

        std::set<std::string> want;
        for (const Sock& s : lb.sockets())
            if (holds(c.f, s))
                want.insert(
                    key(s.local.family, s.local.addr, s.local.port, s.remote.addr, s.remote.port));

        filter f;
        // The filter starts at its initial values, and then only the tree is set.
        InitializeFilter(&f);
        f.f = c.f;
        Collected got;
        ss_sink sink = {collect, restarted, &got};
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_INET_DIAG);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ss_run_dump(fd, nullptr, &f, &sink), 0);
        EXPECT_FALSE(got.restarted) << "the kernel refused the program";
        EXPECT_EQ(got.keys, want);
    }
}

}  // namespace
