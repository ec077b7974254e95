// TCP connection metrics from the kernel's inet_diag socket dumps: the
// requests, the walk of the replies, the selection and averages, and the
// attribute-chain parser that reads each socket record.
#include "ss_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>

#include "scache.h"
#include "ssfilter.h"

extern "C" {

struct filter default_filter = {-1, 0xB37, (1 << AF_INET) | (1 << AF_INET6), nullptr};

}  // extern "C"

namespace {

// ---- the query lock ----

// The service cache, its text buffer, the ephemeral range, the services
// database's shared results and default_filter are shared by every query; one
// query at a time uses them. Host name lookups run outside this lock.
std::recursive_mutex& query_mutex() {
    static std::recursive_mutex m;
    return m;
}

// ---- wire helpers ----

constexpr unsigned char kDiagExt =
    (1 << (INET_DIAG_INFO - 1)) | (1 << (INET_DIAG_VEGASINFO - 1)) | (1 << (INET_DIAG_CONG - 1));
constexpr size_t kTcpInfoLen = 104;  // the part of tcp_info that is read
constexpr size_t kSndMssOff = 16;
constexpr size_t kRttOff = 68;
constexpr size_t kSndCwndOff = 80;

uint32_t read_u32(const unsigned char* p, size_t off) {
    uint32_t v;
    memcpy(&v, p + off, sizeof(v));
    return v;
}

// Copies an attribute's payload into a zeroed record of `size` bytes, so that
// fields beyond a short payload read as 0.
void read_payload(const struct rtattr* rta, unsigned char* out, size_t size) {
    memset(out, 0, size);
    size_t have = RTA_PAYLOAD(rta);
    memcpy(out, RTA_DATA(rta), have < size ? have : size);
}

bool family_selected(const struct filter* f, int family) {
    if (f == nullptr || f->families == -1) return true;
    if (family < 0 || family >= 32) return false;
    return ((static_cast<unsigned>(f->families) >> family) & 1U) != 0;
}

int request_states(const struct filter* f) { return f ? f->states : default_filter.states; }

ssize_t do_send(const struct ss_io* io, int fd, const struct msghdr* msg) {
    return io ? io->send(io->ctx, fd, msg) : sendmsg(fd, msg, 0);
}

ssize_t do_recv(const struct ss_io* io, int fd, struct msghdr* msg) {
    return io ? io->recv(io->ctx, fd, msg) : recvmsg(fd, msg, 0);
}

// Sends `head` (and the compiled filter of `f`, when there is one) to the
// kernel. 0 sent; -1 failed with `fd` closed.
int send_with_filter(const struct ss_io* io, int fd, struct nlmsghdr* head, size_t head_len,
                     struct filter* f) {
    struct sockaddr_nl nladdr;
    memset(&nladdr, 0, sizeof(nladdr));
    nladdr.nl_family = AF_NETLINK;

    struct iovec iov[3];
    iov[0].iov_base = head;
    iov[0].iov_len = head_len;
    int iovlen = 1;

    char* bytecode = nullptr;
    struct rtattr rta;
    if (f && f->f) {
        int bclen = ssfilter_bytecompile(f->f, &bytecode);
        // A filter that cannot be compiled must not widen the selection:
        // nothing is sent and the query ends.
        if (bclen < 0) {
            close(fd);
            return -1;
        }
        rta.rta_type = INET_DIAG_REQ_BYTECODE;
        rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(bclen));
        head->nlmsg_len += RTA_LENGTH(bclen);
        iov[1].iov_base = &rta;
        iov[1].iov_len = sizeof(rta);
        iov[2].iov_base = bytecode;
        iov[2].iov_len = static_cast<size_t>(bclen);
        iovlen = 3;
    }

    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &nladdr;
    msg.msg_namelen = sizeof(nladdr);
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(iovlen);

    ssize_t sent = do_send(io, fd, &msg);
    free(bytecode);
    if (sent < 0) {
        close(fd);
        return -1;
    }
    return 0;
}

// ---- port selection ----

// Decides whether a remote port's service text equals the wanted text. The
// answer depends on the port alone, so it is worked out once per port and
// query; when no other port can carry the wanted text, a number comparison
// suffices.
struct port_match {
    enum { ANY, NUMBER, NONE, BY_NAME } mode;
    int port;
    const char* text;
    uint64_t decided[65536 / 64];
    uint64_t matched[65536 / 64];
};

// The text as "%u" prints a port 0..65535, or -1.
int canonical_port(const char* text) {
    if (text[0] < '0' || text[0] > '9' || (text[0] == '0' && text[1] != '\0')) return -1;
    long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
        if (value > 65535) return -1;
    }
    return static_cast<int>(value);
}

void port_match_init(port_match* pm, const char* text) {
    pm->text = text;
    pm->port = -1;
    if (text == nullptr) {
        pm->mode = port_match::ANY;
        return;
    }
    int port = canonical_port(text);
    if (port >= 0 && !is_service_name(text)) {
        // Only the port's own decimal text can equal the wanted text.
        pm->port = port;
        pm->mode = strcmp(resolve_service(port), text) == 0 ? port_match::NUMBER : port_match::NONE;
        return;
    }
    pm->mode = port_match::BY_NAME;
    memset(pm->decided, 0, sizeof(pm->decided));
    memset(pm->matched, 0, sizeof(pm->matched));
}

bool port_matches(port_match* pm, int port) {
    switch (pm->mode) {
        case port_match::ANY: return true;
        case port_match::NUMBER: return port == pm->port;
        case port_match::NONE: return false;
        case port_match::BY_NAME: break;
    }
    unsigned p = static_cast<unsigned>(port) & 0xFFFF;
    uint64_t bit = 1ULL << (p % 64);
    if (!(pm->decided[p / 64] & bit)) {
        pm->decided[p / 64] |= bit;
        if (strcmp(resolve_service(port), pm->text) == 0) pm->matched[p / 64] |= bit;
    }
    return (pm->matched[p / 64] & bit) != 0;
}

// ---- counting ----

struct count_ctx {
    const char* prefix;  // remote address text must contain it; null = any address
    port_match* ports;
    struct structss* out;
    int count;
    char text[1024];
};

// The dotted-decimal text of an IPv4 address, as inet_ntop writes it, without
// going through the formatted-output machinery (it runs once per socket).
const char* ipv4_text(const uint32_t* addr, char* out) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(addr);
    char* p = out;
    for (int i = 0; i < 4; i++) {
        unsigned v = b[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        if (i < 3) *p++ = '.';
    }
    *p = '\0';
    return out;
}

int32_t clamp_bw(double bps) {
    if (!(bps < 2147483647.0)) return INT32_MAX;
    return static_cast<int32_t>(bps);
}

int count_visit(void* arg, const struct tcpstat* s, struct rtattr* const tb[SS_ATTR_MAX + 1]) {
    count_ctx* c = static_cast<count_ctx*>(arg);

    if (!port_matches(c->ports, s->rport)) return 0;

    if (c->prefix) {
        const char* text;
        if (s->remote.family == AF_INET && s->remote.data[0] == 0)
            text = "*";
        else if (s->remote.family == AF_INET)
            text = ipv4_text(s->remote.data, c->text);
        else
            text = format_host(s->remote.family, s->remote.bytelen, s->remote.data, c->text,
                               sizeof(c->text), 0);
        if (text == nullptr || strstr(text, c->prefix) == nullptr) return 0;
    }

    if (tb[INET_DIAG_INFO] == nullptr) return 0;
    unsigned char info[kTcpInfoLen];
    read_payload(tb[INET_DIAG_INFO], info, sizeof(info));
    uint32_t snd_mss = read_u32(info, kSndMssOff);
    uint32_t tcpi_rtt = read_u32(info, kRttOff);
    uint32_t snd_cwnd = read_u32(info, kSndCwndOff);

    double rtt = tcpi_rtt;
    if (tb[INET_DIAG_VEGASINFO]) {
        struct tcpvegas_info vegas;
        read_payload(tb[INET_DIAG_VEGASINFO], reinterpret_cast<unsigned char*>(&vegas),
                     sizeof(vegas));
        if (vegas.tcpv_enabled && vegas.tcpv_rtt && vegas.tcpv_rtt != 0x7FFFFFFFU)
            rtt = vegas.tcpv_rtt;
    }

    if (rtt > 0 && snd_mss && snd_cwnd) {
        double sndmss =
            static_cast<double>(snd_cwnd) * static_cast<double>(snd_mss) * 8000000.0 / rtt;
        c->out[c->count].rtt = tcpi_rtt;
        c->out[c->count].bw = clamp_bw(sndmss);
        if (++c->count >= SS_MAX_SOCKETS) return 1;
    }
    return 0;
}

// The older request reports every socket again: start counting afresh.
void count_restart(void* arg) { static_cast<count_ctx*>(arg)->count = 0; }

// ---- requests ----

// The netlink header every dump request carries.
void dump_header(struct nlmsghdr* h, size_t len, int type) {
    h->nlmsg_len = static_cast<__u32>(len);
    h->nlmsg_type = static_cast<__u16>(type);
    h->nlmsg_flags = NLM_F_ROOT | NLM_F_MATCH | NLM_F_REQUEST;
    h->nlmsg_seq = SS_SEQ;
    h->nlmsg_pid = 0;
}

}  // namespace

int ss_send_request(const struct ss_io* io, int family, int fd, int protocol, struct filter* f) {
    if (family == 0) {
        // The older request, always for AF_INET; it has no form for UDP. The
        // socket stays its owner's to close.
        if (protocol == IPPROTO_UDP) return -1;
        struct {
            struct nlmsghdr nlh;
            struct inet_diag_req r;
        } req;
        static_assert(sizeof(req) == 76, "older request is 76 bytes");
        memset(&req, 0, sizeof(req));
        dump_header(&req.nlh, sizeof(req),
                    protocol == IPPROTO_TCP ? TCPDIAG_GETSOCK : DCCPDIAG_GETSOCK);
        req.r.idiag_family = AF_INET;
        req.r.idiag_ext = kDiagExt;
        req.r.idiag_states = static_cast<__u32>(request_states(f));
        return send_with_filter(io, fd, &req.nlh, sizeof(req), f);
    }

    struct {
        struct nlmsghdr nlh;
        struct inet_diag_req_v2 r;
    } req;
    static_assert(sizeof(req) == 72, "request by family is 72 bytes");
    memset(&req, 0, sizeof(req));
    dump_header(&req.nlh, sizeof(req), SOCK_DIAG_BY_FAMILY);
    req.r.sdiag_family = static_cast<__u8>(family);
    req.r.sdiag_protocol = static_cast<__u8>(protocol);
    req.r.idiag_ext = kDiagExt;
    req.r.idiag_states = static_cast<__u32>(request_states(f));
    return send_with_filter(io, fd, &req.nlh, sizeof(req), f);
}

int sockdiag_send(int family, int fd, int protocol, struct filter* f) {
    return ss_send_request(nullptr, family, fd, protocol, f);
}

int tcpdiag_send(int fd, int protocol, struct filter* f) {
    return ss_send_request(nullptr, 0, fd, protocol, f);
}

// ---- the dump ----

ss_step ss_walk_datagram(int family, const struct filter* f, const struct ss_sink* sink, char* buf,
                         int len, int msg_flags) {
    size_t remaining = len > 0 ? static_cast<size_t>(len) : 0;
    char* p = buf;
    while (remaining >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(p);
        if (h->nlmsg_len < sizeof(struct nlmsghdr) || h->nlmsg_len > remaining) break;

        if (h->nlmsg_seq == SS_SEQ) {
            if (h->nlmsg_type == NLMSG_DONE) return SS_STEP_DUMP_DONE;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) return SS_STEP_DUMP_DONE;
                return family != 0 ? SS_STEP_FALLBACK : SS_STEP_STOP;
            }
            // A message too short for a socket record is skipped.
            if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
                const struct inet_diag_msg* r =
                    static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
                if (family_selected(f, r->idiag_family)) {
                    struct tcpstat s;
                    memset(&s, 0, sizeof(s));
                    int alen = r->idiag_family == AF_INET ? 4 : 16;
                    s.local.family = s.remote.family = r->idiag_family;
                    s.local.bytelen = s.remote.bytelen = static_cast<uint8_t>(alen);
                    memcpy(s.local.data, r->id.idiag_src, static_cast<size_t>(alen));
                    memcpy(s.remote.data, r->id.idiag_dst, static_cast<size_t>(alen));
                    s.lport = ntohs(r->id.idiag_sport);
                    s.rport = ntohs(r->id.idiag_dport);
                    s.state = r->idiag_state;

                    struct rtattr* tb[SS_ATTR_MAX + 1];
                    parse_rtattr(
                        tb, SS_ATTR_MAX,
                        reinterpret_cast<struct rtattr*>(const_cast<struct inet_diag_msg*>(r + 1)),
                        static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*r))));
                    if (sink->visit(sink->arg, &s, tb)) return SS_STEP_STOP;
                }
            }
        }
        size_t advance = NLMSG_ALIGN(h->nlmsg_len);
        if (advance > remaining) advance = remaining;
        p += advance;
        remaining -= advance;
    }
    if (msg_flags & MSG_TRUNC) return SS_STEP_NEXT;
    // Bytes that do not form a whole message end the query.
    if (remaining) return SS_STEP_STOP;
    return SS_STEP_NEXT;
}

int ss_run_dump(int fd, const struct ss_io* io, struct filter* f, const struct ss_sink* sink) {
    alignas(struct nlmsghdr) char buf[8192];
    int family = AF_INET;
    const int protocol = IPPROTO_TCP;

    if (ss_send_request(io, family, fd, protocol, f) < 0) return -1;
    for (;;) {
        struct sockaddr_nl nladdr;
        memset(&nladdr, 0, sizeof(nladdr));
        struct iovec iov;
        iov.iov_base = buf;
        iov.iov_len = sizeof(buf);
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = &nladdr;
        msg.msg_namelen = sizeof(nladdr);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;

        ssize_t status = do_recv(io, fd, &msg);
        if (status < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return 0;
        }
        if (status == 0) {
            close(fd);
            return 0;
        }

        switch (ss_walk_datagram(family, f, sink, buf, static_cast<int>(status), msg.msg_flags)) {
            case SS_STEP_NEXT: break;
            case SS_STEP_STOP: close(fd); return 0;
            case SS_STEP_FALLBACK:
                family = 0;
                if (sink->restart) sink->restart(sink->arg);
                if (ss_send_request(io, family, fd, protocol, f) < 0) return -1;
                break;
            case SS_STEP_DUMP_DONE:
                if (family != AF_INET) {
                    close(fd);
                    return 0;
                }
                family = AF_INET6;
                if (ss_send_request(io, family, fd, protocol, f) < 0) return -1;
                break;
        }
    }
}

void ss_resolve_host(const char* ip, struct ss_host* host) {
    memset(host->prefix, 0, sizeof(host->prefix));
    if (ip == nullptr) {
        host->mode = ss_host::ANY;
        return;
    }
    // The address prefix: the wanted IPv4 address without its last part. No
    // IPv4 prefix can be had from an empty or an IPv6 text, nor from a name
    // without an address: such a query matches nothing.
    host->mode = ss_host::NONE;
    if (ip[0] == '\0' || strchr(ip, ':') != nullptr) return;
    if (isDNSHostName(const_cast<char*>(ip)) == 0) {
        snprintf(host->prefix, sizeof(host->prefix), "%s", ip);
    } else if (hostname_to_ip(const_cast<char*>(ip), host->prefix) != 0) {
        return;
    }
    ignorelastdigit(host->prefix);
    if (host->prefix[0] != '\0') host->mode = ss_host::PREFIX;
}

int ss_count_query(int fd, const struct ss_io* io, const char* ip, const char* sport,
                   struct structss* ptrss, struct filter* current_filter) {
    struct ss_host host;
    ss_resolve_host(ip, &host);
    return ss_count_host(fd, io, &host, sport, ptrss, current_filter);
}

int ss_count_host(int fd, const struct ss_io* io, const struct ss_host* host, const char* sport,
                  struct structss* ptrss, struct filter* current_filter) {
    if (host->mode == ss_host::NONE) {
        close(fd);
        return 0;
    }
    const char* prefix = host->mode == ss_host::PREFIX ? host->prefix : nullptr;

    port_match ports;
    port_match_init(&ports, sport);
    if (ports.mode == port_match::NONE) {
        close(fd);
        return 0;
    }

    count_ctx ctx;
    ctx.prefix = prefix;
    ctx.ports = &ports;
    ctx.out = ptrss;
    ctx.count = 0;
    struct ss_sink sink = {count_visit, count_restart, &ctx};
    if (ss_run_dump(fd, io, current_filter, &sink) < 0) return 0;
    return ctx.count;
}

int ss_metrics_query(int fd, const struct ss_io* io, const char* ip, int iport, char* outbuf) {
    struct ss_host host;
    ss_resolve_host(ip, &host);
    return ss_metrics_host(fd, io, &host, iport, outbuf);
}

int ss_metrics_host(int fd, const struct ss_io* io, const struct ss_host* host, int iport,
                    char* outbuf) {
    struct filter current;
    if (!InitializeFilter(&current) || iport > 0xFFFF) {
        close(fd);
        return 0;
    }

    struct structss entries[SS_MAX_SOCKETS];
    memset(entries, 0, sizeof(entries));

    // The service text of the port is copied: the numeric text lives in a
    // buffer that the next lookup overwrites.
    char port_copy[128];
    const char* sport = nullptr;
    if (iport > 0) {
        snprintf(port_copy, sizeof(port_copy), "%s", resolve_service(iport));
        sport = port_copy;
    }

    int numconn = ss_count_host(fd, io, host, sport, entries, &current);
    if (numconn <= 0) return 0;

    // Sums are 64-bit, so the averages of up to 250 sockets are exact.
    uint64_t rtt_sum = 0;
    int64_t bw_sum = 0;
    for (int i = 0; i < numconn; i++) {
        rtt_sum += entries[i].rtt;
        bw_sum += entries[i].bw;
    }
    unsigned avg_rtt = static_cast<unsigned>(rtt_sum / static_cast<uint64_t>(numconn));
    int avg_bw = static_cast<int>(bw_sum / numconn);
    if (outbuf) snprintf(outbuf, 250, "%d:%u:%d", numconn, avg_rtt, avg_bw);
    return numconn;
}

// ---- exported entries ----

extern "C" {

int InitializeFilter(struct filter* current_filter) {
    memset(current_filter, 0, sizeof(*current_filter));
    current_filter->states = default_filter.states;
    current_filter->dbs |= 1 << TCP_DB;
    current_filter->families = -1;
    if (current_filter->dbs == 0 || current_filter->families == 0 || current_filter->states == 0)
        return 0;
    return (current_filter->dbs & (1 << TCP_DB)) ? 1 : 0;
}

int isDNSHostName(char* ipAddress) {
    struct in_addr a;
    if (ipAddress && inet_pton(AF_INET, ipAddress, &a) == 1) return 0;
    return 1;
}

int hostname_to_ip(char* hostname, char* ip) {
    if (hostname == nullptr || ip == nullptr) return 1;
    struct hostent he;
    struct hostent* res = nullptr;
    int herr = 0;
    char small[8192];
    char* big = nullptr;  // a larger work buffer when the answer needs one
    char* work = small;
    size_t size = sizeof(small);
    int rc;
    while ((rc = gethostbyname_r(hostname, &he, work, size, &res, &herr)) == ERANGE &&
           size < 1024 * 1024) {
        // C linkage: no allocation failure may leave as an exception.
        size *= 4;
        char* grown = static_cast<char*>(realloc(big, size));
        if (grown == nullptr) break;
        big = grown;
        work = big;
    }
    char text[INET_ADDRSTRLEN];
    bool found = rc == 0 && res != nullptr && res->h_addrtype == AF_INET &&
                 res->h_addr_list != nullptr && res->h_addr_list[0] != nullptr &&
                 inet_ntop(AF_INET, res->h_addr_list[0], text, sizeof(text)) != nullptr;
    free(big);
    if (!found) return 1;
    memcpy(ip, text, strlen(text) + 1);
    return 0;
}

void ignorelastdigit(char* ip) {
    if (ip == nullptr) return;
    char* dot = strrchr(ip, '.');
    if (dot == nullptr || dot == ip) return;
    memset(dot, 0, strlen(dot));
}

// The host name is looked up before the query lock is taken: a lookup may
// wait for the resolver's whole timeout, and it uses nothing the lock guards.

int get_tcp_data(char* ip, char* sport, struct structss* ptrss, struct filter* current_filter) {
    if (ptrss == nullptr || current_filter == nullptr) return 0;
    struct ss_host host;
    ss_resolve_host(ip, &host);
    std::lock_guard<std::recursive_mutex> lock(query_mutex());
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_INET_DIAG);
    if (fd < 0) return 0;
    return ss_count_host(fd, nullptr, &host, sport, ptrss, current_filter);
}

int gettcpdata(char* ip, int iport, char* outbuf) {
    // Ports are 16-bit: a larger number names no connection.
    if (iport > 0xFFFF) return 0;
    struct ss_host host;
    ss_resolve_host(ip, &host);
    std::lock_guard<std::recursive_mutex> lock(query_mutex());
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_INET_DIAG);
    if (fd < 0) return 0;
    return ss_metrics_host(fd, nullptr, &host, iport, outbuf);
}

// ---- attribute chains ----

int parse_rtattr_flags(struct rtattr* tb[], int max, struct rtattr* rta, int len,
                       unsigned short flags) {
    if (max >= 0) memset(tb, 0, sizeof(struct rtattr*) * (static_cast<unsigned>(max) + 1));
    while (RTA_OK(rta, len)) {
        unsigned short type = rta->rta_type & static_cast<unsigned short>(~flags);
        if (type <= max && !tb[type]) tb[type] = rta;
        rta = RTA_NEXT(rta, len);
    }
    return 0;
}

int parse_rtattr(struct rtattr* tb[], int max, struct rtattr* rta, int len) {
    return parse_rtattr_flags(tb, max, rta, len, 0);
}

}  // extern "C"
