// DECnet and IPX address texts: dnet_ntop, dnet_pton and ipx_ntop.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "utils.h"

namespace {

// Packs area and node the way a DECnet address holds them: the node in the low 10 bits and the
// area above it, low byte first in a_addr. `len` lets a case give a length other than 2.
dn_naddr dn(unsigned area, unsigned node, unsigned short len = 2) {
    dn_naddr a;
    memset(&a, 0, sizeof(a));
    a.a_len = len;
    // For area 1 and node 1023: v = 1024 | 1023 = 0x7FF, so a_addr[0] = 0xFF and a_addr[1] = 0x07.
    unsigned v = (area << 10) | node;
    a.a_addr[0] = static_cast<unsigned char>(v & 0xFF);
    a.a_addr[1] = static_cast<unsigned char>(v >> 8);
    return a;
}

TEST(DnetNtop, AreaDotNode) {
    struct Case {
        unsigned area, node;
        const char* text;
    } cases[] = {{1, 1023, "1.1023"},
                 {0, 0, "0.0"},
                 {63, 1023, "63.1023"},
                 {5, 7, "5.7"},
                 {10, 100, "10.100"}};
    for (const Case& c : cases) {
        dn_naddr a = dn(c.area, c.node);
        char buf[16];
        // The 'z' fill keeps leftover bytes from passing as text that dnet_ntop wrote.
        memset(buf, 'z', sizeof(buf));
        // A nonzero errno beforehand shows that a success clears errno to 0 rather than leaving it
        // alone.
        errno = EINVAL;
        EXPECT_EQ(dnet_ntop(AF_DECnet, &a, buf, sizeof(buf)), buf);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(errno, 0);
        // Exactly the room for the text and its terminating zero is enough.
        char exact[16];
        EXPECT_EQ(dnet_ntop(AF_DECnet, &a, exact, strlen(c.text) + 1), exact);
        EXPECT_STREQ(exact, c.text);
    }
}

TEST(DnetNtop, RefusesWhatItCannotWrite) {
    dn_naddr a = dn(63, 1023);
    // "63.1023" needs 8 bytes with its zero, so each of these lengths is too short.
    for (size_t len : {0u, 1u, 4u, 7u}) {
        char buf[16];
        memset(buf, 'z', sizeof(buf));
        errno = 0;
        EXPECT_EQ(dnet_ntop(AF_DECnet, &a, buf, len), nullptr) << len;
        EXPECT_EQ(errno, ENOSPC) << len;
        if (len > 0) {
            EXPECT_EQ(buf[0], '\0') << "no cut text is left behind";
        }
        // With len 0 not even buf[0] may change; otherwise only buf[0] is written.
        EXPECT_EQ(buf[len > 0 ? 1 : 0], 'z');
    }
    char buf[16];
    errno = 0;
    EXPECT_EQ(dnet_ntop(AF_INET, &a, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    // A length of 4 is refused; only the null result is checked here, not errno.
    dn_naddr longer = dn(1, 1, 4);
    EXPECT_EQ(dnet_ntop(AF_DECnet, &longer, buf, sizeof(buf)), nullptr);
}

TEST(DnetPton, AreaDotNode) {
    struct Case {
        const char* text;
        int result;
        unsigned area, node;
    } cases[] = {
        {"1.2", 1, 1, 2},    {"63.1023", 1, 63, 1023}, {"63.1023xyz", 1, 63, 1023},
        {"0.0", 1, 0, 0},    {"007.0012", 1, 7, 12},   {"64.1", 0, 0, 0},
        {"1.1024", 0, 0, 0}, {".5", 0, 0, 0},          {"5", 0, 0, 0},
        {"5.x", 0, 0, 0},    {"5.", 0, 0, 0},          {"", 0, 0, 0},
        {"x.1", 0, 0, 0},    {"65537.1", 0, 0, 0},     {"1.66559", 0, 0, 0},
        {"-1.2", 0, 0, 0},
    };
    // Trailing text after the node is ignored, leading zeros are read as decimal, and an area
    // above 63 or a node above 1023 fails. 65537 and 66559 would wrap in 16 bits to 1 and 1023,
    // and must still be refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        dn_naddr a;
        // The 0x33 fill makes a_len 0x3333, so an untouched a_len proves a failed parse wrote
        // nothing.
        memset(&a, 0x33, sizeof(a));
        errno = EINVAL;
        ASSERT_EQ(dnet_pton(AF_DECnet, c.text, &a), c.result);
        EXPECT_EQ(errno, 0);
        if (c.result == 1) {
            EXPECT_EQ(a.a_len, 2);
            // "63.1023" gives (63 << 10) | 1023 = 65535, read back low byte first.
            EXPECT_EQ(a.a_addr[0] | (a.a_addr[1] << 8), static_cast<int>((c.area << 10) | c.node));
        } else {
            EXPECT_EQ(a.a_len, 0x3333) << "a malformed text leaves the address as it was";
        }
    }
    dn_naddr a;
    errno = 0;
    // A wrong family returns -1 with EAFNOSUPPORT, unlike malformed text, which returns 0.
    EXPECT_EQ(dnet_pton(AF_INET6, "1.2", &a), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(DnetPton, RoundTripWithDnetNtop) {
    // Covers the lowest and highest area and node, plus a middle value of each.
    for (unsigned area : {0u, 1u, 31u, 63u})
        for (unsigned node : {0u, 1u, 512u, 1023u}) {
            dn_naddr a = dn(area, node);
            char text[16];
            ASSERT_NE(dnet_ntop(AF_DECnet, &a, text, sizeof(text)), nullptr);
            dn_naddr back;
            memset(&back, 0, sizeof(back));
            ASSERT_EQ(dnet_pton(AF_DECnet, text, &back), 1) << text;
            EXPECT_EQ(memcmp(back.a_addr, a.a_addr, 2), 0) << text;
        }
}

TEST(IpxNtop, NetworkDotNode) {
    // Ten bytes: a 4-byte network, then a 6-byte node, written as upper-case hex around a dot.
    unsigned char addr[10] = {0x00, 0x00, 0xAB, 0xCD, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    char buf[32];
    errno = EINVAL;
    EXPECT_EQ(ipx_ntop(AF_IPX, addr, buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "0000ABCD.001122334455");
    EXPECT_EQ(errno, 0);

    unsigned char high[10] = {0xFE, 0xDC, 0xBA, 0x98, 0xFF, 0xEE, 0x0A, 0xB0, 0x01, 0x10};
    // 8 + 1 + 12 = 21 characters plus the zero fill exactly 22 bytes.
    char exact[22];
    EXPECT_EQ(ipx_ntop(AF_IPX, high, exact, sizeof(exact)), exact);
    EXPECT_STREQ(exact, "FEDCBA98.FFEE0AB00110");
}

TEST(IpxNtop, RefusesWhatItCannotWrite) {
    unsigned char addr[10] = {};
    // Every length here is below the 22 bytes the text needs.
    for (size_t len : {0u, 1u, 9u, 21u}) {
        char buf[32];
        memset(buf, 'z', sizeof(buf));
        errno = 0;
        EXPECT_EQ(ipx_ntop(AF_IPX, addr, buf, len), nullptr) << len;
        EXPECT_EQ(errno, ENOSPC) << len;
        if (len > 0) {
            EXPECT_EQ(buf[0], '\0');
        }
        EXPECT_EQ(buf[len > 0 ? 1 : 0], 'z');
    }
    char buf[32];
    errno = 0;
    EXPECT_EQ(ipx_ntop(AF_DECnet, addr, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

}  // namespace
