// Number, address and prefix parsers and the text forms of addresses.
#include "utils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "sockdiag_testutil.h"

using sockdiag_test::in_child;

namespace {

// Reverse lookups stay inside the test: /etc/hosts, then a resolver on the
// private namespace's loopback that refuses at once.
::testing::Environment* const kNetEnv =
    ::testing::AddGlobalTestEnvironment(new sockdiag_test::PrivateNetEnvironment);

// Every destination is preset to this value, so a case expecting kUntouched checks that a failed
// parse writes nothing. It fits in 16 bits, so it reads back unchanged after the cast to uint16_t
// in the get_u16 cases.
constexpr long kUntouched = 0x5A5A;

// One input and its outcome: the text and base passed to the parser, the return code expected (0
// or -1), and the value expected in the destination afterwards.
struct NumberCase {
    const char* text;
    int base;
    int result;
    long long value;  // kUntouched: the destination is left alone
};

// Runs one number parser over a table of cases.
template <typename T, size_t N>
void check_parser(int (*fn)(T*, const char*, int), const char* name, const NumberCase (&cases)[N]) {
    // The value is widened to long long for the comparison. That lets one table of expectations
    // serve 16-bit, 32-bit, unsigned and signed parsers alike.
    for (const NumberCase& c : cases) {
        T v = static_cast<T>(kUntouched);
        EXPECT_EQ(fn(&v, c.text, c.base), c.result) << name << " \"" << c.text << '"';
        EXPECT_EQ(static_cast<long long>(v), c.value) << name << " \"" << c.text << '"';
    }
    T v;
    // A null text must give -1 for every parser. The destination is not inspected here.
    EXPECT_EQ(fn(&v, nullptr, 0), -1) << name;
}

// Base 0 follows the usual C prefixes: "0x" means hexadecimal and a leading 0 means octal. So
// "017" is 15, while in base 10 it is 17. 65536 is one past the 16-bit range. Empty text, trailing
// junk, a minus sign and a lone "x" all fail.
TEST(NumberParsers, GetU16) {
    const NumberCase cases[] = {
        {"65535", 0, 0, 65535},
        {"0xffff", 0, 0, 65535},
        {"0", 0, 0, 0},
        {"017", 0, 0, 15},
        {"017", 10, 0, 17},
        {"ff", 16, 0, 255},
        {"65536", 0, -1, kUntouched},
        {"", 0, -1, kUntouched},
        {"12a", 0, -1, kUntouched},
        {"-1", 0, -1, kUntouched},
        {"x", 0, -1, kUntouched},
    };
    check_parser(get_u16, "get_u16", cases);
}

// Both parsers run over one table, so they must agree. 4294967295 is the 32-bit maximum and
// 4294967296 fails. A trailing space, as in "1 ", counts as junk.
TEST(NumberParsers, GetUnsignedAndU32) {
    const NumberCase cases[] = {
        {"4294967295", 0, 0, 4294967295LL},
        {"0xFFFFFFFF", 0, 0, 4294967295LL},
        {"7", 10, 0, 7},
        {"4294967296", 0, -1, kUntouched},
        {"-1", 0, -1, kUntouched},
        {"99999999999999999999", 0, -1, kUntouched},
        {"1 ", 0, -1, kUntouched},
        {"", 10, -1, kUntouched},
    };
    check_parser(get_unsigned, "get_unsigned", cases);
    check_parser(get_u32, "get_u32", cases);
}

// A sign may precede a base prefix, so "-0x10" is -16. Values that fit in 64 bits but not in 32,
// such as 9223372036854775807, must be refused, as must a bare "-".
TEST(NumberParsers, GetIntegerAndS32) {
    const NumberCase cases[] = {
        {"2147483647", 0, 0, 2147483647LL},
        {"-2147483648", 0, 0, -2147483648LL},
        {"-0x10", 0, 0, -16},
        {"010", 0, 0, 8},
        {"2147483648", 0, -1, kUntouched},
        {"-2147483649", 0, -1, kUntouched},
        {"9223372036854775807", 0, -1, kUntouched},
        {"99999999999999999999", 0, -1, kUntouched},
        {"5x", 0, -1, kUntouched},
        {"", 0, -1, kUntouched},
        {"-", 0, -1, kUntouched},
    };
    check_parser(get_integer, "get_integer", cases);
    check_parser(get_s32, "get_s32", cases);
    // get_s32 clears the error number before it converts.
    errno = ERANGE;
    int32_t v;
    // With errno left at ERANGE by earlier code, a valid "12" must still convert and return 0
    // rather than be taken for an overflow.
    EXPECT_EQ(get_s32(&v, "12", 0), 0);
    EXPECT_EQ(v, 12);
}

TEST(AddressParsers, Mask2Bits) {
    struct Case {
        const char* mask;
        int bits;
    } cases[] = {{"255.255.255.0", 24},  {"0.0.0.0", 0},      {"255.255.255.255", 32},
                 {"255.128.0.0", 9},     {"255.0.255.0", -1}, {"0.0.0.255", -1},
                 {"255.255.255.254", 31}};
    for (const Case& c : cases) {
        in_addr a;
        // Asserted so that an unparsable mask text stops the test instead of passing an
        // uninitialised address.
        ASSERT_EQ(inet_pton(AF_INET, c.mask, &a), 1);
        EXPECT_EQ(mask2bits(a.s_addr), c.bits) << c.mask;
    }
}

// Gives the numeric text of a prefix for comparison. Families other than IPv4 and IPv6 give "",
// which is what the AF_UNSPEC results for "all" and "default" are compared with.
std::string text_of(const inet_prefix& p) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (p.family == AF_INET || p.family == AF_INET6) inet_ntop(p.family, p.data, buf, sizeof(buf));
    return buf;
}

TEST(AddressParsers, GetAddr1) {
    struct Case {
        const char* text;
        int family;
        int result;
        int want_family;
        int bytelen;
        const char* addr;
    } cases[] = {
        {"10.8", AF_UNSPEC, 0, AF_INET, 4, "10.8.0.0"},
        {"192.168.1.7", AF_INET, 0, AF_INET, 4, "192.168.1.7"},
        {"0x7f.1", AF_UNSPEC, 0, AF_INET, 4, "127.1.0.0"},
        {"010.0.0.1", AF_UNSPEC, 0, AF_INET, 4, "8.0.0.1"},
        {"::1", AF_UNSPEC, 0, AF_INET6, 16, "::1"},
        {"fe80::1:2", AF_INET6, 0, AF_INET6, 16, "fe80::1:2"},
        {"default", AF_INET6, 0, AF_INET6, 16, "::"},
        {"any", AF_INET, 0, AF_INET, 4, "0.0.0.0"},
        {"all", AF_UNSPEC, 0, AF_UNSPEC, 4, ""},
        {"::1", AF_INET, -1, 0, 0, nullptr},
        {"10.0.0.1", AF_INET6, -1, 0, 0, nullptr},
        {"256.0.0.1", AF_UNSPEC, -1, 0, 0, nullptr},
        {"1.2.3.4.5", AF_UNSPEC, -1, 0, 0, nullptr},
        {"1.2.3.", AF_UNSPEC, -1, 0, 0, nullptr},
        {"1,2", AF_UNSPEC, -1, 0, 0, nullptr},
        {"", AF_UNSPEC, -1, 0, 0, nullptr},
        {"any", AF_DECnet, -1, 0, 0, nullptr},
        {"::zz", AF_UNSPEC, -1, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        inet_prefix p;
        // Filling the record with 0x77 first ensures that family, bytelen, bitlen and flags are
        // the values get_addr_1 set, not leftovers. A bitlen of -1 marks an address without a
        // prefix length.
        memset(&p, 0x77, sizeof(p));
        ASSERT_EQ(get_addr_1(&p, c.text, c.family), c.result);
        if (c.result != 0) continue;
        EXPECT_EQ(p.family, c.want_family);
        EXPECT_EQ(p.bytelen, c.bytelen);
        EXPECT_EQ(p.bitlen, -1);
        EXPECT_EQ(p.flags, 0u);
        EXPECT_EQ(text_of(p), c.addr);
    }

    // DECnet addresses go through dnet_pton.
    inet_prefix d;
    // For DECnet, "area.node" packs as area << 10 | node into two bytes, stored low byte first. So
    // "1.2" reads back as 1026. Area 64 does not fit in the six bits above the ten node bits, so
    // "64.1" fails.
    ASSERT_EQ(get_addr_1(&d, "1.2", AF_DECnet), 0);
    EXPECT_EQ(d.family, AF_DECnet);
    EXPECT_EQ(d.bytelen, 2);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(d.data);
    EXPECT_EQ(b[0] | (b[1] << 8), (1 << 10) | 2);
    EXPECT_EQ(get_addr_1(&d, "64.1", AF_DECnet), -1);
}

// After "/" comes either a bit count (decimal, or hex as in "0x10" = 16) or a dotted netmask,
// which must be contiguous. Without "/", bitlen is the full width (32 or 128) and
// PREFIXLEN_SPECIFIED stays clear. Lengths beyond the width, an empty or junk-ended length, and a
// bad address all fail.
TEST(AddressParsers, GetPrefix1) {
    struct Case {
        const char* text;
        int family;
        int result;
        int want_family;
        int bitlen;
        bool stated;
        const char* addr;
    } cases[] = {
        {"10.0.0.0/8", AF_UNSPEC, 0, AF_INET, 8, true, "10.0.0.0"},
        {"10.0.0.0/255.255.0.0", AF_UNSPEC, 0, AF_INET, 16, true, "10.0.0.0"},
        {"10.1.2.3", AF_UNSPEC, 0, AF_INET, 32, false, "10.1.2.3"},
        {"10.0.0.0/0", AF_INET, 0, AF_INET, 0, true, "10.0.0.0"},
        {"10.0.0.0/0x10", AF_INET, 0, AF_INET, 16, true, "10.0.0.0"},
        {"fe80::/10", AF_UNSPEC, 0, AF_INET6, 10, true, "fe80::"},
        {"::1", AF_INET6, 0, AF_INET6, 128, false, "::1"},
        {"any", AF_INET, 0, AF_INET, 0, false, "0.0.0.0"},
        {"default", AF_UNSPEC, 0, AF_UNSPEC, 0, false, ""},
        {"10.0.0.0/33", AF_UNSPEC, -1, 0, 0, false, nullptr},
        {"::/129", AF_UNSPEC, -1, 0, 0, false, nullptr},
        {"10.0.0.0/255.0.255.0", AF_UNSPEC, -1, 0, 0, false, nullptr},
        {"10.0.0.0/", AF_UNSPEC, -1, 0, 0, false, nullptr},
        {"10.0.0.0/8x", AF_UNSPEC, -1, 0, 0, false, nullptr},
        {"bad/8", AF_UNSPEC, -1, 0, 0, false, nullptr},
        {"all", AF_DECnet, -1, 0, 0, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // get_prefix_1 takes a writable buffer, so the text is copied into a string. The check
        // after the call requires that buffer to hold the original text again.
        std::string text = c.text;
        inet_prefix p;
        ASSERT_EQ(get_prefix_1(&p, text.data(), c.family), c.result);
        EXPECT_EQ(text, c.text) << "the text must be given back as it was";
        if (c.result != 0) continue;
        EXPECT_EQ(p.family, c.want_family);
        EXPECT_EQ(p.bitlen, c.bitlen);
        EXPECT_EQ((p.flags & PREFIXLEN_SPECIFIED) != 0, c.stated);
        EXPECT_EQ(text_of(p), c.addr);
    }
    // The DECnet prefix length is bounded by the 16-bit address width, so /16 is accepted and /17
    // fails.
    std::string dn = "1.5/16";
    inet_prefix p;
    ASSERT_EQ(get_prefix_1(&p, dn.data(), AF_DECnet), 0);
    EXPECT_EQ(p.bitlen, 16);
    dn = "1.5/17";
    EXPECT_EQ(get_prefix_1(&p, dn.data(), AF_DECnet), -1);
}

// A result of 0 means the first `bits` bits agree, and nonzero means a difference lies inside that
// count. Here the third bytes are 2 (00000010) and 9 (00001001); they first differ at bit 21
// overall. So a count of 20 matches and 21 does not, and a count of 0 compares nothing.
TEST(AddressParsers, InetAddrMatch) {
    auto prefix = [](const char* text) {
        inet_prefix p;
        EXPECT_EQ(get_addr_1(&p, text, AF_UNSPEC), 0) << text;
        return p;
    };
    inet_prefix a = prefix("10.1.2.3");
    inet_prefix b = prefix("10.1.9.9");
    EXPECT_EQ(inet_addr_match(&a, &b, 16), 0);
    EXPECT_EQ(inet_addr_match(&a, &b, 20), 0);
    EXPECT_EQ(inet_addr_match(&a, &b, 21), 1);
    EXPECT_EQ(inet_addr_match(&a, &b, 24), 1);
    EXPECT_EQ(inet_addr_match(&a, &b, 32), -1);
    EXPECT_EQ(inet_addr_match(&a, &b, 0), 0);

    // The fifth group, 0x8000, sets bit 65 of the second address, so the two match for 64 bits but
    // not for 65.
    inet_prefix x = prefix("2001:db8::1");
    inet_prefix y = prefix("2001:db8:0:0:8000::1");
    EXPECT_EQ(inet_addr_match(&x, &y, 64), 0);
    EXPECT_EQ(inet_addr_match(&x, &y, 65), 1);
    EXPECT_EQ(inet_addr_match(&x, &y, 96), -1);
    // Counts outside the record are held at its bounds, never read past it.
    EXPECT_EQ(inet_addr_match(&x, &x, 100000), 0);
    EXPECT_EQ(inet_addr_match(&x, &y, -5), 0);
}

// __get_user_hz must equal the kernel clock tick rate. incomplete_command must exit with status
// 255, and the death test's "^$" requires its standard error to be empty.
TEST(AddressParsers, GetUserHzAndIncompleteCommand) {
    EXPECT_EQ(__get_user_hz(), sysconf(_SC_CLK_TCK));
    EXPECT_EXIT(incomplete_command(), ::testing::ExitedWithCode(255), "^$");
}

TEST(AddressText, NumericForms) {
    char buf[64];
    unsigned char v4[4] = {10, 1, 2, 3};
    EXPECT_STREQ(format_host(AF_INET, 4, v4, buf, sizeof(buf), 0), "10.1.2.3");
    unsigned char v6[16] = {};
    v6[15] = 1;
    EXPECT_STREQ(format_host(AF_INET6, 16, v6, buf, sizeof(buf), 0), "::1");
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 15};
    EXPECT_STREQ(format_host(AF_INET6, 16, mapped, buf, sizeof(buf), 0), "::ffff:192.168.1.15");
    EXPECT_STREQ(rt_addr_n2a(AF_UNIX, 4, v4, buf, sizeof(buf)), "???");
    EXPECT_STREQ(rt_addr_n2a(AF_APPLETALK, 4, v4, buf, sizeof(buf)), "???");
    // DECnet and IPX through their converters.
    unsigned char dn[2] = {0xFF, 0x07};  // area 1, node 1023
    EXPECT_STREQ(rt_addr_n2a(AF_DECnet, 2, dn, buf, sizeof(buf)), "1.1023");
    unsigned char ipx[10] = {0, 0, 0xAB, 0xCD, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_STREQ(rt_addr_n2a(AF_IPX, 10, ipx, buf, sizeof(buf)), "0000ABCD.001122334455");
    // A buffer too small for the text gives null.
    EXPECT_EQ(format_host(AF_INET, 4, v4, buf, 4, 0), nullptr);
    EXPECT_EQ(rt_addr_n2a(AF_INET, 4, v4, buf, -1), nullptr);
}

// With a last argument of 1, format_host looks up a name and returns a pointer to cached text
// rather than writing into buf. That is why the later checks compare pointers with EXPECT_EQ.
TEST(AddressText, ReverseLookupWithItsCache) {
    in_child([] {
        char buf[64] = "";
        unsigned char lo[4] = {127, 0, 0, 1};
        const char* name = format_host(AF_INET, 4, lo, buf, sizeof(buf), 1);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, "localhost");
        EXPECT_STREQ(buf, "");  // no numeric text in this mode
        // The cache answers again with the same text; the length comes from
        // the family when none is given.
        EXPECT_EQ(format_host(AF_INET, 0, lo, buf, sizeof(buf), 1), name);
        // An IPv4-mapped address is looked up as its IPv4 address.
        unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
        EXPECT_EQ(format_host(AF_INET6, 16, mapped, buf, sizeof(buf), 1), name);

        // Families without reverse lookup give null, every time (looked up
        // only where no query can leave the private namespace).
        if (sockdiag_test::private_net()) {
            // Both with the length taken from the family (0) and with an explicit 2, DECnet must
            // give null.
            unsigned char dn[2] = {1, 4};
            EXPECT_EQ(format_host(AF_DECnet, 0, dn, buf, sizeof(buf), 1), nullptr);
            EXPECT_EQ(format_host(AF_DECnet, 2, dn, buf, sizeof(buf), 1), nullptr);
        }
        EXPECT_EQ(format_host(AF_UNIX, 0, lo, buf, sizeof(buf), 1), nullptr);

        // A length larger than the address record is refused.
        unsigned char big[64] = {};
        // Unlike format_host, resolve_address takes no length from the family. A length of 0 is
        // refused, as are 33 bytes for IPv6 and a null address.
        EXPECT_EQ(resolve_address(big, 33, AF_INET6), nullptr);
        EXPECT_EQ(resolve_address(big, 0, AF_INET), nullptr);
        EXPECT_EQ(resolve_address(nullptr, 4, AF_INET), nullptr);
    });
}

}  // namespace
