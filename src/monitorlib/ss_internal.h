// The inner steps of the connection metrics query, reachable by the unit
// tests and the benchmark: the request senders, the walk of one received
// datagram, the dump over both families, and the query on an open socket,
// each able to talk to a stand-in for the kernel.
#ifndef TRESSEL_MONITORLIB_SS_INTERNAL_H
#define TRESSEL_MONITORLIB_SS_INTERNAL_H

#include <stdint.h>
#include <sys/types.h>

#include "ss.h"
#include "utils.h"

struct msghdr;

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

// The remote-address selection of one query: any address, none at all (the
// host gives no IPv4 prefix), or the text a remote address must contain.
struct ss_host {
    enum { ANY, NONE, PREFIX } mode;
    char prefix[250];
};
// Works out the selection for `ip` (null: any), looking a host name up
// through the system's name service. Touches no state shared between
// queries, so it runs outside the query lock.
void ss_resolve_host(const char* ip, struct ss_host* host);

// get_tcp_data on an already open socket `fd` (closed on every path): the
// host selection, then the dump.
int ss_count_query(int fd, const struct ss_io* io, const char* ip, const char* sport,
                   struct structss* ptrss, struct filter* current_filter);
int ss_count_host(int fd, const struct ss_io* io, const struct ss_host* host, const char* sport,
                  struct structss* ptrss, struct filter* current_filter);
// gettcpdata on an already open socket `fd` (closed on every path).
int ss_metrics_query(int fd, const struct ss_io* io, const char* ip, int iport, char* outbuf);
int ss_metrics_host(int fd, const struct ss_io* io, const struct ss_host* host, int iport,
                    char* outbuf);

#endif
