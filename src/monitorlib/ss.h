// TCP connection metrics from the kernel's socket diagnostics: the query
// entry `gettcpdata`, the netlink inet_diag dump behind it and the
// attribute-chain parser that reads its socket records. This is the C surface
// the library exports; ss_internal.h holds the query's inner steps.
#ifndef TRESSEL_MONITORLIB_SS_H
#define TRESSEL_MONITORLIB_SS_H

#include <stdint.h>

struct rtattr;

extern "C" {

// Bit of filter.dbs: the TCP socket table.
enum { TCP_DB = 0 };

// TCP states, the bits of filter.states.
enum {
    SS_UNKNOWN,
    SS_ESTABLISHED,
    SS_SYN_SENT,
    SS_SYN_RECV,
    SS_FIN_WAIT1,
    SS_FIN_WAIT2,
    SS_TIME_WAIT,
    SS_CLOSE,
    SS_CLOSE_WAIT,
    SS_LAST_ACK,
    SS_LISTEN,
    SS_CLOSING,
    SS_MAX
};

struct ssfilter;

// The selection of one query.
struct filter {
    int dbs;             // bit set of socket tables (TCP_DB)
    int states;          // bit set of TCP states, sent to the kernel as the state mask
    int families;        // bit set of address families (bit n = family n)
    struct ssfilter* f;  // filter expression compiled into the request, or null
};

extern struct filter default_filter;

// One counted socket.
struct structss {
    uint32_t rtt;  // smoothed round-trip time, microseconds
    int32_t bw;    // sending bandwidth, bits per second
};

// Count of this host's TCP connections to `ip` (dotted IPv4 or host name; null
// = any) and `iport` (0 or less = any). When the count is not 0, writes
// "count:avg_rtt:avg_bw" into `outbuf` (250 bytes). Queries run one at a time,
// except for the host name lookup, which runs before the query waits its turn.
int gettcpdata(char* ip, int iport, char* outbuf);
// The dump and selection behind gettcpdata: `sport` is the service text of the
// wanted remote port (null = any); fills up to 250 entries of `ptrss`.
int get_tcp_data(char* ip, char* sport, struct structss* ptrss, struct filter* current_filter);
int InitializeFilter(struct filter* current_filter);
int isDNSHostName(char* ipAddress);
int hostname_to_ip(char* hostname, char* ip);
void ignorelastdigit(char* ip);

// Fills tb[0..max] with the first attribute of each type found in the chain
// (null where none); always 0. Bytes that do not form an attribute are ignored.
int parse_rtattr(struct rtattr* tb[], int max, struct rtattr* rta, int len);
int parse_rtattr_flags(struct rtattr* tb[], int max, struct rtattr* rta, int len,
                       unsigned short flags);

}  // extern "C"

#endif
