// Address records, text parsers for numbers, addresses and prefixes, and the
// text form of network addresses (numeric, or by reverse name lookup).
#ifndef TRESSEL_MONITORLIB_UTILS_H
#define TRESSEL_MONITORLIB_UTILS_H

#include <stddef.h>
#include <stdint.h>

#ifndef AF_DECnet
#define AF_DECnet 12
#endif

extern "C" {

// One address, or an address prefix. `data` holds the address bytes in
// network order; `bitlen` -1 means a full address without a prefix length.
typedef struct {
    uint8_t family;
    uint8_t bytelen;
    int16_t bitlen;
    uint32_t flags;
    uint32_t data[8];
} inet_prefix;

// Bit of inet_prefix.flags: a prefix length was stated in the text.
#define PREFIXLEN_SPECIFIED 1

// A DECnet address: a_addr[0..1] hold area (top 6 bits) and node (low 10
// bits) as a little-endian 16-bit value.
struct dn_naddr {
    unsigned short a_len;
    unsigned char a_addr[20];
};

// An IPX address: network number in network order and the node bytes.
struct ipx_addr {
    uint32_t ipx_net;
    uint8_t ipx_node[6];
};

// Number parsers: 0 and the value stored on success, -1 and the destination
// untouched otherwise. `base` as for strtol (0: by prefix).
int get_integer(int* val, const char* arg, int base);
int get_unsigned(unsigned* val, const char* arg, int base);
int get_u32(uint32_t* val, const char* arg, int base);
int get_u16(uint16_t* val, const char* arg, int base);
int get_s32(int32_t* val, const char* arg, int base);

// Leading one bits of a netmask in network order; -1 when not contiguous.
int mask2bits(uint32_t netmask);
int get_addr_1(inet_prefix* dst, const char* arg, int family);
// `arg` is changed during the call ("/" replaced) and restored before return.
int get_prefix_1(inet_prefix* dst, char* arg, int family);
int inet_addr_match(const inet_prefix* a, const inet_prefix* b, int bits);
// Ends the process with exit status -1; prints nothing.
void incomplete_command(void) __attribute__((noreturn));
int __get_user_hz(void);

const char* format_host(int af, int len, const void* addr, char* buf, int buflen,
                        int get_host_by_name);
const char* rt_addr_n2a(int af, int len, const void* addr, char* buf, int buflen);

const char* dnet_ntop(int af, const void* addr, char* str, size_t len);
int dnet_pton(int af, const char* src, void* addr);
const char* ipx_ntop(int af, const void* addr, char* str, size_t len);

}  // extern "C"

// Internal to the library.
int get_netmask(unsigned* val, const char* arg, int base);
int get_addr_ipv4(uint8_t* ap, const char* cp);
// Cached reverse lookup; null when the address has no name (remembered).
const char* resolve_address(const void* addr, int len, int af);

#endif
