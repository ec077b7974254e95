// TCP connection metrics from the kernel's socket diagnostics: the query
// entry `gettcpdata`, the netlink inet_diag dump behind it, the socket filter
// bytecode compiler, and the service-name and ephemeral-port helpers.
#ifndef TRESSEL_MONITORLIB_SS_H
#define TRESSEL_MONITORLIB_SS_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "utils.h"

struct rtattr;
struct msghdr;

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
    int dbs;       // bit set of socket tables (TCP_DB)
    int states;    // bit set of TCP states, sent to the kernel as the state mask
    int families;  // bit set of address families (bit n = family n)
    struct ssfilter* f;  // filter expression compiled into the request, or null
};

extern struct filter default_filter;

// One counted socket.
struct structss {
    uint32_t rtt;  // smoothed round-trip time, microseconds
    int32_t bw;    // sending bandwidth, bits per second
};

// One cached service name.
struct scache {
    struct scache* next;
    int port;
    char* name;
    const char* proto;
};

// Names consulted before the services database (empty unless a caller fills it).
extern struct scache* rlist;

// Count of this host's TCP connections to `ip` (dotted IPv4 or host name; null
// = any) and `iport` (0 or less = any). When the count is not 0, writes
// "count:avg_rtt:avg_bw" into `outbuf` (250 bytes). Queries are serialised.
int gettcpdata(char* ip, int iport, char* outbuf);
// The dump and selection behind gettcpdata: `sport` is the service text of the
// wanted remote port (null = any); fills up to 250 entries of `ptrss`.
int get_tcp_data(char* ip, char* sport, struct structss* ptrss, struct filter* current_filter);
int InitializeFilter(struct filter* current_filter);
int isDNSHostName(char* ipAddress);
int hostname_to_ip(char* hostname, char* ip);
void ignorelastdigit(char* ip);

}  // extern "C"

// ---- internal to the library (reachable by the unit tests) ----

// Most sockets one query counts.
constexpr int SS_MAX_SOCKETS = 250;
// Sequence number of every request; replies with another one are skipped.
constexpr uint32_t SS_SEQ = 0x7E55E1;
// Highest attribute type read from a socket record.
constexpr int SS_ATTR_MAX = 8;

// The socket record being read.
struct tcpstat {
    inet_prefix local;
    inet_prefix remote;
    int lport;
    int rport;
    int state;
};

// Filter expression node types.
enum {
    SSF_DCOND = 0,   // remote host condition list (pred: aafilter list)
    SSF_SCOND = 1,   // local host condition list (pred: aafilter list)
    SSF_OR = 2,
    SSF_AND = 3,
    SSF_NOT = 4,
    SSF_D_GE = 5,    // remote port at least (pred: aafilter with the bound)
    SSF_D_LE = 6,
    SSF_S_GE = 7,
    SSF_S_LE = 8,
    SSF_S_AUTO = 9,  // local port bound automatically
};

struct ssfilter {
    int type;
    struct ssfilter* post;
    void* pred;  // first operand node, or the aafilter of a leaf
};

// One host condition; `port` -1 means any port.
struct aafilter {
    inet_prefix addr;
    int port;
    struct aafilter* next;
};

// Compiles `f` into inet_diag bytecode in a new buffer (*bytecode, caller
// frees) and returns its length; -1 (and *bytecode null) for a malformed
// tree or a program that does not fit the bytecode's fields.
int ssfilter_bytecompile(struct ssfilter* f, char** bytecode);
// Moves the reject jumps of a compiled part `reloc` bytes further; -1 when
// the part is malformed or a jump would not fit.
int ssfilter_patch(char* a, int len, int reloc);

const char* resolve_service(int port);
const char* __resolve_service(int port);
int is_ephemeral(int port);
FILE* ephemeral_ports_open(void);
FILE* generic_proc_open(const char* env, const char* name);

// Send one dump request on `fd`: by family (AF_INET or AF_INET6), or the
// older request when `family` is 0. 0 sent; -1 failed, `fd` closed.
int sockdiag_send(int family, int fd, int protocol, struct filter* f);
int tcpdiag_send(int fd, int protocol, struct filter* f);

// How a query reaches the kernel: null for the real socket calls. Tests
// put their own functions here to play the kernel's part.
struct ss_io {
    ssize_t (*send)(void* ctx, int fd, const struct msghdr* msg);
    ssize_t (*recv)(void* ctx, int fd, struct msghdr* msg);
    void* ctx;
};

// Where the sockets of a dump go. `visit` returns nonzero to end the query;
// `restart` is called when the older request starts the dump over.
struct ss_sink {
    int (*visit)(void* arg, const struct tcpstat* s, struct rtattr* const tb[SS_ATTR_MAX + 1]);
    void (*restart)(void* arg);
    void* arg;
};

enum ss_step {
    SS_STEP_NEXT,       // receive the next datagram
    SS_STEP_DUMP_DONE,  // the current dump is over
    SS_STEP_FALLBACK,   // error reply: switch to the older request
    SS_STEP_STOP,       // the query is over
};

// Walks one received datagram of the dump requested for `family` (0: the
// older request).
ss_step ss_walk_datagram(int family, const struct filter* f, const struct ss_sink* sink, char* buf,
                         int len, int msg_flags);
int ss_send_request(const struct ss_io* io, int family, int fd, int protocol, struct filter* f);
// Runs the IPv4 and IPv6 dumps on `fd` (or the older request after an error
// reply) and closes `fd` exactly once. 0 when the dump ended, -1 when a
// request could not be sent.
int ss_run_dump(int fd, const struct ss_io* io, struct filter* f, const struct ss_sink* sink);
// get_tcp_data on an already open socket `fd` (closed on every path).
int ss_count_query(int fd, const struct ss_io* io, const char* ip, const char* sport,
                   struct structss* ptrss, struct filter* current_filter);
// gettcpdata on an already open socket `fd` (closed on every path).
int ss_metrics_query(int fd, const struct ss_io* io, const char* ip, int iport, char* outbuf);

#endif
