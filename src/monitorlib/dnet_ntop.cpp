// Text form of a DECnet node address: "area.node".
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "utils.h"

extern "C" const char* dnet_ntop(int af, const void* addr, char* str, size_t len) {
    if (af != AF_DECnet) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    errno = 0;
    const struct dn_naddr* dna = static_cast<const struct dn_naddr*>(addr);
    if (dna->a_len != 2) return nullptr;

    unsigned value =
        static_cast<unsigned>(dna->a_addr[0]) | (static_cast<unsigned>(dna->a_addr[1]) << 8);
    unsigned area = value >> 10;
    unsigned node = value & 0x3FF;

    // At most "63.1023" and its terminating zero.
    char text[16];
    int n = snprintf(text, sizeof(text), "%u.%u", area, node);
    // A text that does not fit whole is not written: the caller gets null and
    // ENOSPC (and an empty text when the buffer has room for one byte).
    if (n < 0 || static_cast<size_t>(n) + 1 > len) {
        if (len > 0) str[0] = '\0';
        errno = ENOSPC;
        return nullptr;
    }
    memcpy(str, text, static_cast<size_t>(n) + 1);
    return str;
}
