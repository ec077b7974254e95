// DECnet node address from its "area.node" text.
#include <errno.h>
#include <string.h>

#include "utils.h"

namespace {

// Reads a run of decimal digits into *out; false without a digit or when the
// value passes `max` (the run is not allowed to wrap around).
bool read_part(const char** p, unsigned max, unsigned* out) {
    const char* s = *p;
    unsigned value = 0;
    int digits = 0;
    while (*s >= '0' && *s <= '9') {
        value = value * 10 + static_cast<unsigned>(*s - '0');
        if (value > max) return false;
        ++digits;
        ++s;
    }
    if (digits == 0) return false;
    *out = value;
    *p = s;
    return true;
}

}  // namespace

extern "C" int dnet_pton(int af, const char* src, void* addr) {
    if (af != AF_DECnet) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    errno = 0;
    if (src == nullptr) return 0;

    const char* p = src;
    unsigned area = 0;
    unsigned node = 0;
    if (!read_part(&p, 63, &area) || *p != '.') return 0;
    ++p;
    if (!read_part(&p, 1023, &node)) return 0;
    // Anything behind the node's digits is ignored.

    struct dn_naddr* dna = static_cast<struct dn_naddr*>(addr);
    unsigned value = (area << 10) | node;
    dna->a_len = 2;
    dna->a_addr[0] = static_cast<unsigned char>(value & 0xFF);
    dna->a_addr[1] = static_cast<unsigned char>(value >> 8);
    return 1;
}
