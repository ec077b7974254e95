// Text parsers for numbers, addresses and prefixes, and address text forms.
#include "utils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef AF_IPX
#define AF_IPX 4
#endif

namespace {

// The text holds a number and nothing after it.
bool whole_number(const char* arg, const char* end) { return end != arg && *end == '\0'; }

bool usable_text(const char* arg) { return arg != nullptr && *arg != '\0'; }

// strtoul with the checks all unsigned parsers share; false when the text is
// not one whole number or the value exceeds `max`.
bool parse_unsigned(const char* arg, int base, unsigned long max, unsigned long* out) {
    if (!usable_text(arg)) return false;
    char* end = nullptr;
    // strtoul sets errno only on failure, so it is cleared first; a stale ERANGE would otherwise
    // reject a genuine ULONG_MAX.
    errno = 0;
    unsigned long res = strtoul(arg, &end, base);
    if (!whole_number(arg, end)) return false;
    if (res == ULONG_MAX && errno == ERANGE) return false;
    // Values past `max` fail, including the large value strtoul makes of a negative text whenever
    // that exceeds `max`.
    if (res > max) return false;
    *out = res;
    return true;
}

bool is_default_word(const char* arg) {
    return strcmp(arg, "default") == 0 || strcmp(arg, "all") == 0 || strcmp(arg, "any") == 0;
}

}  // namespace

extern "C" {

// long may be wider than int, so the value is range-checked again after strtol's own overflow
// test.
int get_integer(int* val, const char* arg, int base) {
    if (!usable_text(arg)) return -1;
    char* end = nullptr;
    errno = 0;
    long res = strtol(arg, &end, base);
    if (!whole_number(arg, end)) return -1;
    if ((res == LONG_MAX || res == LONG_MIN) && errno == ERANGE) return -1;
    if (res > INT_MAX || res < INT_MIN) return -1;
    *val = static_cast<int>(res);
    return 0;
}

int get_unsigned(unsigned* val, const char* arg, int base) {
    unsigned long res;
    if (!parse_unsigned(arg, base, UINT_MAX, &res)) return -1;
    *val = static_cast<unsigned>(res);
    return 0;
}

int get_u32(uint32_t* val, const char* arg, int base) {
    unsigned long res;
    if (!parse_unsigned(arg, base, 0xFFFFFFFFUL, &res)) return -1;
    *val = static_cast<uint32_t>(res);
    return 0;
}

int get_u16(uint16_t* val, const char* arg, int base) {
    unsigned long res;
    if (!parse_unsigned(arg, base, 0xFFFFUL, &res)) return -1;
    *val = static_cast<uint16_t>(res);
    return 0;
}

int get_s32(int32_t* val, const char* arg, int base) {
    errno = 0;
    if (!usable_text(arg)) return -1;
    char* end = nullptr;
    long res = strtol(arg, &end, base);
    if (!whole_number(arg, end)) return -1;
    if ((res == LONG_MAX || res == LONG_MIN) && errno == ERANGE) return -1;
    if (res > INT32_MAX || res < INT32_MIN) return -1;
    *val = static_cast<int32_t>(res);
    return 0;
}

int mask2bits(uint32_t netmask) {
    uint32_t inverted = ~ntohl(netmask);
    if ((inverted + 1) & inverted) return -1;
    int bits = 0;
    for (uint32_t m = ~inverted; m & 0x80000000U; m <<= 1) ++bits;
    return bits;
}

// Parses one address into a zeroed record, choosing the form by the text: a default word gives an
// all-zero address of `family`, a ':' means IPv6, DECnet is used only when asked for, and anything
// else is dotted IPv4. An IPv6 or IPv4 text fails when `family` names another family.
int get_addr_1(inet_prefix* addr, const char* name, int family) {
    memset(addr, 0, sizeof(*addr));
    if (name == nullptr) return -1;

    if (is_default_word(name)) {
        if (family == AF_DECnet) return -1;
        addr->family = static_cast<uint8_t>(family);
        addr->bytelen = (family == AF_INET6) ? 16 : 4;
        addr->bitlen = -1;
        return 0;
    }

    if (strchr(name, ':') != nullptr) {
        addr->family = AF_INET6;
        if (family != AF_UNSPEC && family != AF_INET6) return -1;
        if (inet_pton(AF_INET6, name, addr->data) <= 0) return -1;
        addr->bytelen = 16;
        addr->bitlen = -1;
        return 0;
    }

    if (family == AF_DECnet) {
        struct dn_naddr dna;
        memset(&dna, 0, sizeof(dna));
        addr->family = AF_DECnet;
        if (dnet_pton(AF_DECnet, name, &dna) <= 0) return -1;
        memcpy(addr->data, dna.a_addr, 2);
        addr->bytelen = 2;
        addr->bitlen = -1;
        return 0;
    }

    addr->family = AF_INET;
    if (family != AF_UNSPEC && family != AF_INET) return -1;
    if (get_addr_ipv4(reinterpret_cast<uint8_t*>(addr->data), name) <= 0) return -1;
    addr->bytelen = 4;
    addr->bitlen = -1;
    return 0;
}

int get_prefix_1(inet_prefix* dst, char* arg, int family) {
    memset(dst, 0, sizeof(*dst));
    if (arg == nullptr) return -1;

    // A default word becomes the zero-length prefix, which inet_addr_match finds equal to every
    // address.
    if (is_default_word(arg)) {
        if (family == AF_DECnet) return -1;
        dst->family = static_cast<uint8_t>(family);
        dst->bytelen = 0;
        dst->bitlen = 0;
        return 0;
    }

    char* slash = strchr(arg, '/');
    // The slash is cut so the address part parses alone, and it is put back on every path below.
    if (slash) *slash = '\0';

    int err = get_addr_1(dst, arg, family);
    if (err == 0) {
        switch (dst->family) {
            case AF_INET6: dst->bitlen = 128; break;
            case AF_DECnet: dst->bitlen = 16; break;
            default: dst->bitlen = 32; break;
        }
        if (slash) {
            unsigned plen;
            if (get_netmask(&plen, slash + 1, 0) != 0 ||
                plen > static_cast<unsigned>(dst->bitlen)) {
                err = -1;
            } else {
                dst->flags |= PREFIXLEN_SPECIFIED;
                dst->bitlen = static_cast<int16_t>(plen);
            }
        }
    }
    if (slash) *slash = '/';
    return err;
}

// Compares the first `bits` bits: whole 32-bit words by memcmp (-1 on a difference), then the
// leftover high bits of the next word (1 on a difference); 0 means a match. For 24 bits, words is
// 0 and the mask keeps the first three bytes in network order.
int inet_addr_match(const inet_prefix* a, const inet_prefix* b, int bits) {
    // The address words hold at most 256 bits; a count outside that range is
    // taken at the nearest bound so no byte beyond the records is read.
    if (bits < 0) bits = 0;
    if (bits > 256) bits = 256;
    const uint32_t* a1 = a->data;
    const uint32_t* a2 = b->data;
    int words = bits >> 5;
    bits &= 0x1f;
    if (words && memcmp(a1, a2, static_cast<size_t>(words) * 4) != 0) return -1;
    if (bits) {
        uint32_t mask = htonl(0xFFFFFFFFU << (32 - bits));
        if ((a1[words] ^ a2[words]) & mask) return 1;
    }
    return 0;
}

void incomplete_command(void) { exit(-1); }

int __get_user_hz(void) { return static_cast<int>(sysconf(_SC_CLK_TCK)); }

// `len` is unused. A negative buflen yields null before it is turned into an unsigned size, and an
// unknown family yields a fixed text rather than `buf`.
const char* rt_addr_n2a(int af, int /*len*/, const void* addr, char* buf, int buflen) {
    switch (af) {
        case AF_INET:
        case AF_INET6:
            if (buflen < 0) return nullptr;
            return inet_ntop(af, addr, buf, static_cast<socklen_t>(buflen));
        case AF_IPX:
            if (buflen < 0) return nullptr;
            return ipx_ntop(af, addr, buf, static_cast<size_t>(buflen));
        case AF_DECnet: {
            if (buflen < 0) return nullptr;
            struct dn_naddr dna;
            memset(&dna, 0, sizeof(dna));
            dna.a_len = 2;
            memcpy(dna.a_addr, addr, 2);
            return dnet_ntop(af, &dna, buf, static_cast<size_t>(buflen));
        }
        default: return "???";
    }
}

// With lookups off, the numeric form goes into `buf`. With them on, `buf` is unused and the result
// is the cached name, or null for an unknown length or an address with no name.
const char* format_host(int af, int len, const void* addr, char* buf, int buflen,
                        int get_host_by_name) {
    if (!get_host_by_name) return rt_addr_n2a(af, len, addr, buf, buflen);
    if (len <= 0) {
        switch (af) {
            case AF_INET: len = 4; break;
            case AF_IPX: len = 10; break;
            case AF_INET6: len = 16; break;
            case AF_DECnet: len = 2; break;
            default: break;
        }
    }
    if (len > 0) return resolve_address(addr, len, af);
    return nullptr;
}

}  // extern "C"

// Takes a plain count first, then a dotted IPv4 mask turned into its count by mask2bits. A count
// is not bounded here; get_prefix_1 checks it against the width.
int get_netmask(unsigned* val, const char* arg, int base) {
    if (get_unsigned(val, arg, base) == 0) return 0;
    inet_prefix addr;
    if (get_addr_1(&addr, arg, AF_INET) != 0) return -1;
    int bits = mask2bits(addr.data[0]);
    if (bits < 0) return -1;
    *val = static_cast<unsigned>(bits);
    return 0;
}

// Reads up to four parts with strtoul base 0, so "010" is 8 and "0x0a" is 10, and "10.1" sets only
// the first two bytes. A fifth part, a part over 255 or a dot with no number after it fails with
// -1.
int get_addr_ipv4(uint8_t* ap, const char* cp) {
    for (int i = 0; i < 4; i++) {
        char* endp = nullptr;
        unsigned long n = strtoul(cp, &endp, 0);
        if (endp == cp || n > 255) return -1;
        ap[i] = static_cast<uint8_t>(n);
        if (*endp == '\0') break;
        if (i == 3 || *endp != '.') return -1;
        cp = endp + 1;
    }
    return 1;
}

// ---- reverse lookup cache ----

namespace {

// One cache entry, chained within its bucket. Entries are never removed, so a returned name stays
// valid.
struct namerec {
    namerec* next;
    const char* name;  // private copy, or null for a remembered failed lookup
    inet_prefix addr;
};

constexpr unsigned NHASH = 257;
namerec* nht[NHASH];

}  // namespace

const char* resolve_address(const void* addr, int len, int af) {
    // The record keeps at most sizeof(inet_prefix::data) address bytes.
    if (addr == nullptr || len <= 0 || static_cast<size_t>(len) > sizeof(inet_prefix::data))
        return nullptr;

    const unsigned char* bytes = static_cast<const unsigned char*>(addr);
    // An IPv4-mapped IPv6 address is looked up and cached as its IPv4 form, so both forms share
    // one entry.
    if (af == AF_INET6 && len == 16) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (memcmp(bytes, mapped, sizeof(mapped)) == 0) {
            af = AF_INET;
            bytes += 12;
            len = 4;
        }
    }

    // The bucket is the last 32-bit word of the address; a shorter address is
    // taken zero-padded.
    uint32_t last = 0;
    if (len >= 4)
        memcpy(&last, bytes + len - 4, 4);
    else
        memcpy(&last, bytes, static_cast<size_t>(len));
    unsigned hash = last % NHASH;

    // A hit returns the remembered answer, null included, without a new lookup.
    for (namerec* n = nht[hash]; n; n = n->next) {
        if (n->addr.family == af && n->addr.bytelen == len &&
            memcmp(n->addr.data, bytes, static_cast<size_t>(len)) == 0)
            return n->name;
    }

    // The entry is linked in before the lookup with a null name from calloc, so a failed lookup
    // stays remembered. When the allocation fails, nothing is cached and null is returned.
    namerec* n = static_cast<namerec*>(calloc(1, sizeof(namerec)));
    if (n == nullptr) return nullptr;
    n->addr.family = static_cast<uint8_t>(af);
    n->addr.bytelen = static_cast<uint8_t>(len);
    memcpy(n->addr.data, bytes, static_cast<size_t>(len));
    n->next = nht[hash];
    nht[hash] = n;

    // The hosts database is not kept open between lookups (the cache above
    // remembers every answer), so no descriptor outlives the call.
    fflush(stdout);

    struct hostent* h = gethostbyaddr(bytes, static_cast<socklen_t>(len), af);
    // gethostbyaddr returns storage it reuses, so the name is copied with strdup.
    if (h != nullptr && h->h_name != nullptr) n->name = strdup(h->h_name);
    return n->name;
}
