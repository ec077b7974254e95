// Text form of an IPX address: "NNNNNNNN.HHHHHHHHHHHH" in upper-case hexadecimal.
#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "utils.h"

#ifndef AF_IPX
#define AF_IPX 4
#endif

extern "C" const char* ipx_ntop(int af, const void* addr, char* str, size_t len) {
    if (af != AF_IPX) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    errno = 0;

    // 8 digits, ".", 12 digits and the terminating zero.
    constexpr size_t kTextSize = 22;
    if (len < kTextSize) {
        if (len > 0) str[0] = '\0';
        errno = ENOSPC;
        return nullptr;
    }

    static const char hex[] = "0123456789ABCDEF";
    // Only the 10 address bytes are read (the record's tail padding may not
    // exist in the caller's buffer).
    const unsigned char* bytes = static_cast<const unsigned char*>(addr);
    uint32_t net_be;
    unsigned char node[6];
    memcpy(&net_be, bytes + offsetof(struct ipx_addr, ipx_net), sizeof(net_be));
    memcpy(node, bytes + offsetof(struct ipx_addr, ipx_node), sizeof(node));
    uint32_t net = ntohl(net_be);

    char* p = str;
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = hex[(net >> shift) & 0xF];
    *p++ = '.';
    for (int i = 0; i < 6; i++) {
        *p++ = hex[node[i] >> 4];
        *p++ = hex[node[i] & 0xF];
    }
    *p = '\0';
    return str;
}
