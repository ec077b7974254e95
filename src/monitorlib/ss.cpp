// TCP connection metrics from the kernel's inet_diag socket dumps.
#include "ss.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>

#include "libnetlink.h"

extern "C" {

struct filter default_filter = {-1, 0xB37, (1 << AF_INET) | (1 << AF_INET6), nullptr};

struct scache* rlist = nullptr;

}  // extern "C"

namespace {

// ---- the query lock ----

// Service cache, its text buffer, the ephemeral range and the system's lookup
// results are shared by every query; one query runs at a time.
std::recursive_mutex& query_mutex() {
    static std::recursive_mutex m;
    return m;
}

// ---- service names ----

const char kTcpProto[] = "tcp";
// Bucket index mixer of the service cache, tied to the protocol.
constexpr int kProtoHash = 6;
constexpr unsigned kServiceBuckets = 256;

struct scache service_cache[kServiceBuckets];
char service_text[128];

bool range_read;
int ip_local_port_min;
int ip_local_port_max;

bool same_proto(const char* proto) {
    return proto == kTcpProto || (proto != nullptr && strcmp(proto, kTcpProto) == 0);
}

const char* port_text(int port) {
    snprintf(service_text, sizeof(service_text), "%u", static_cast<unsigned>(port));
    return service_text;
}

// ---- wire helpers ----

constexpr unsigned char kDiagExt = (1 << (INET_DIAG_INFO - 1)) | (1 << (INET_DIAG_VEGASINFO - 1)) |
                                   (1 << (INET_DIAG_CONG - 1));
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

// Some port may give `text` as its service name.
bool some_service_named(const char* text) {
    for (const struct scache* c = rlist; c; c = c->next)
        if (c->name && same_proto(c->proto) && strcmp(c->name, text) == 0) return true;
    return getservbyname(text, kTcpProto) != nullptr;
}

void port_match_init(port_match* pm, const char* text) {
    pm->text = text;
    pm->port = -1;
    if (text == nullptr) {
        pm->mode = port_match::ANY;
        return;
    }
    int port = canonical_port(text);
    if (port >= 0 && !some_service_named(text)) {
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
        read_payload(tb[INET_DIAG_VEGASINFO], reinterpret_cast<unsigned char*>(&vegas), sizeof(vegas));
        if (vegas.tcpv_enabled && vegas.tcpv_rtt && vegas.tcpv_rtt != 0x7FFFFFFFU) rtt = vegas.tcpv_rtt;
    }

    if (rtt > 0 && snd_mss && snd_cwnd) {
        double sndmss = static_cast<double>(snd_cwnd) * static_cast<double>(snd_mss) * 8000000.0 / rtt;
        c->out[c->count].rtt = tcpi_rtt;
        c->out[c->count].bw = clamp_bw(sndmss);
        if (++c->count >= SS_MAX_SOCKETS) return 1;
    }
    return 0;
}

// The older request reports every socket again: start counting afresh.
void count_restart(void* arg) { static_cast<count_ctx*>(arg)->count = 0; }

// ---- filter bytecode ----

// A program travels in an attribute whose 16-bit length counts 4 header
// bytes, and is made of whole 4-byte operations.
constexpr int kMaxProgram = 65528;
constexpr int kMaxDepth = 256;

void put_op(char* p, int code, int yes, int no) {
    struct inet_diag_bc_op op;
    op.code = static_cast<unsigned char>(code);
    op.yes = static_cast<unsigned char>(yes);
    op.no = static_cast<unsigned short>(no);
    memcpy(p, &op, sizeof(op));
}

int addr_len_of(int family) { return family == AF_INET6 ? 16 : 4; }

// Prefix bits the kernel accepts for a condition of `family`.
int full_bits_of(int family) {
    switch (family) {
    case AF_INET: return 32;
    case AF_INET6: return 128;
    default: return 0;
    }
}

int compile(const struct ssfilter* f, char** out, int depth);

int compile_hostcond_list(const struct aafilter* list, int code, char** out) {
    if (list == nullptr) return -1;
    int total = 0;
    for (const struct aafilter* a = list; a; a = a->next) {
        total += 4 + static_cast<int>(sizeof(struct inet_diag_hostcond)) + addr_len_of(a->addr.family);
        if (a->next) total += 4;
        if (total > kMaxProgram) return -1;  // also ends a list that loops
    }
    char* buf = static_cast<char*>(calloc(1, static_cast<size_t>(total)));
    if (buf == nullptr) return -1;
    int pos = 0;
    for (const struct aafilter* a = list; a; a = a->next) {
        int alen = addr_len_of(a->addr.family);
        int oplen = 4 + static_cast<int>(sizeof(struct inet_diag_hostcond)) + alen;
        int bits = a->addr.bitlen < 0 ? full_bits_of(a->addr.family) : a->addr.bitlen;
        // The kernel takes at most the family's address bits (0 for a
        // condition on the port alone).
        if (bits > full_bits_of(a->addr.family)) {
            free(buf);
            return -1;
        }
        put_op(buf + pos, code, oplen, oplen + 4);
        struct inet_diag_hostcond cond;
        memset(&cond, 0, sizeof(cond));
        cond.family = a->addr.family;
        cond.prefix_len = static_cast<__u8>(bits);
        cond.port = a->port;
        memcpy(buf + pos + 4, &cond, sizeof(cond));
        memcpy(buf + pos + 4 + sizeof(cond), a->addr.data, static_cast<size_t>(alen));
        pos += oplen;
        if (a->next) {
            put_op(buf + pos, INET_DIAG_BC_JMP, 4, total - pos);
            pos += 4;
        }
    }
    *out = buf;
    return total;
}

int compile_port_bound(const struct ssfilter* f, int code, char** out) {
    const struct aafilter* a = static_cast<const struct aafilter*>(f->pred);
    if (a == nullptr || a->port < 0 || a->port > 0xFFFF) return -1;
    char* buf = static_cast<char*>(malloc(8));
    if (buf == nullptr) return -1;
    put_op(buf, code, 8, 12);
    put_op(buf + 4, 0, 0, a->port);
    *out = buf;
    return 8;
}

// Compiles both operands of a binary node; on success the caller owns both.
bool compile_pair(const struct ssfilter* f, char** a1, int* l1, char** a2, int* l2, int depth) {
    *l1 = compile(static_cast<const struct ssfilter*>(f->pred), a1, depth + 1);
    if (*l1 < 0) return false;
    *l2 = compile(f->post, a2, depth + 1);
    if (*l2 < 0) {
        free(*a1);
        return false;
    }
    return true;
}

int compile(const struct ssfilter* f, char** out, int depth) {
    *out = nullptr;
    if (f == nullptr || depth > kMaxDepth) return -1;

    switch (f->type) {
    case SSF_S_AUTO: {
        char* buf = static_cast<char*>(malloc(4));
        if (buf == nullptr) return -1;
        put_op(buf, INET_DIAG_BC_AUTO, 4, 8);
        *out = buf;
        return 4;
    }
    case SSF_DCOND:
    case SSF_SCOND:
        return compile_hostcond_list(static_cast<const struct aafilter*>(f->pred),
                                     f->type == SSF_DCOND ? INET_DIAG_BC_D_COND : INET_DIAG_BC_S_COND, out);
    case SSF_D_GE: return compile_port_bound(f, INET_DIAG_BC_D_GE, out);
    case SSF_D_LE: return compile_port_bound(f, INET_DIAG_BC_D_LE, out);
    case SSF_S_GE: return compile_port_bound(f, INET_DIAG_BC_S_GE, out);
    case SSF_S_LE: return compile_port_bound(f, INET_DIAG_BC_S_LE, out);
    case SSF_OR: {
        char *a1, *a2;
        int l1, l2;
        if (!compile_pair(f, &a1, &l1, &a2, &l2, depth)) return -1;
        int total = l1 + l2 + 4;
        char* buf = total <= kMaxProgram ? static_cast<char*>(malloc(static_cast<size_t>(total))) : nullptr;
        if (buf) {
            memcpy(buf, a1, static_cast<size_t>(l1));
            put_op(buf + l1, INET_DIAG_BC_JMP, 4, l2 + 4);
            memcpy(buf + l1 + 4, a2, static_cast<size_t>(l2));
        }
        free(a1);
        free(a2);
        if (buf == nullptr) return -1;
        *out = buf;
        return total;
    }
    case SSF_AND: {
        char *a1, *a2;
        int l1, l2;
        if (!compile_pair(f, &a1, &l1, &a2, &l2, depth)) return -1;
        int total = l1 + l2;
        char* buf = nullptr;
        if (total <= kMaxProgram && ssfilter_patch(a1, l1, l2) == 0)
            buf = static_cast<char*>(malloc(static_cast<size_t>(total)));
        if (buf) {
            memcpy(buf, a1, static_cast<size_t>(l1));
            memcpy(buf + l1, a2, static_cast<size_t>(l2));
        }
        free(a1);
        free(a2);
        if (buf == nullptr) return -1;
        *out = buf;
        return total;
    }
    case SSF_NOT: {
        char* a1;
        int l1 = compile(static_cast<const struct ssfilter*>(f->pred), &a1, depth + 1);
        if (l1 < 0) return -1;
        int total = l1 + 4;
        char* buf = total <= kMaxProgram ? static_cast<char*>(malloc(static_cast<size_t>(total))) : nullptr;
        if (buf) {
            memcpy(buf, a1, static_cast<size_t>(l1));
            put_op(buf + l1, INET_DIAG_BC_JMP, 4, 8);
        }
        free(a1);
        if (buf == nullptr) return -1;
        *out = buf;
        return total;
    }
    default:
        return -1;
    }
}

}  // namespace

// ---- filter bytecode ----

int ssfilter_bytecompile(struct ssfilter* f, char** bytecode) {
    int len = compile(f, bytecode, 0);
    if (len < 0) *bytecode = nullptr;
    return len;
}

int ssfilter_patch(char* a, int len, int reloc) {
    while (len > 0) {
        struct inet_diag_bc_op op;
        memcpy(&op, a, sizeof(op));
        if (op.yes == 0) return -1;  // an operation of no length never ends the walk
        if (op.no == len + 4) {
            int no = op.no + reloc;
            if (no > 0xFFFF) return -1;
            op.no = static_cast<unsigned short>(no);
            memcpy(a, &op, sizeof(op));
        }
        len -= op.yes;
        a += op.yes;
    }
    return len < 0 ? -1 : 0;
}

// ---- service names and the ephemeral range ----

FILE* generic_proc_open(const char* env, const char* name) {
    char store[128];
    const char* path = env ? getenv(env) : nullptr;
    if (path == nullptr) {
        const char* root = getenv("PROC_ROOT");
        if (root == nullptr) root = "/proc";
        // A path that does not fit is not opened at all: a cut path would
        // name another file.
        int n = snprintf(store, 127, "%s/%s", root, name);
        if (n < 0 || n >= 127) return nullptr;
        path = store;
    }
    return fopen(path, "re");
}

FILE* ephemeral_ports_open(void) {
    return generic_proc_open("PROC_IP_LOCAL_PORT_RANGE", "sys/net/ipv4/ip_local_port_range");
}

int is_ephemeral(int port) {
    // The range is read once; a missing or unreadable file gives the defaults.
    if (!range_read) {
        range_read = true;
        int lo = 0;
        int hi = 0;
        bool have = false;
        FILE* f = ephemeral_ports_open();
        if (f) {
            have = fscanf(f, "%d %d", &lo, &hi) == 2;
            fclose(f);
        }
        if (!have) {
            lo = 1024;
            hi = 4999;
        }
        ip_local_port_min = lo;
        ip_local_port_max = hi;
    }
    return port >= ip_local_port_min && port <= ip_local_port_max;
}

const char* __resolve_service(int port) {
    for (const struct scache* c = rlist; c; c = c->next)
        if (c->port == port && same_proto(c->proto)) return c->name;

    if (is_ephemeral(port)) return nullptr;

    // The services database is opened for each lookup and not kept open, so
    // a query leaves the process's descriptors as it found them (named ports
    // are cached above, ephemeral ones never looked up).
    struct servent* se = getservbyport(htons(static_cast<uint16_t>(port)), kTcpProto);
    return se ? se->s_name : nullptr;
}

const char* resolve_service(int port) {
    if (port == 0) {
        snprintf(service_text, sizeof(service_text), "*");
        return service_text;
    }

    struct scache* head = &service_cache[static_cast<unsigned>(port ^ kProtoHash) & (kServiceBuckets - 1)];
    for (struct scache* c = head; c; c = c->next) {
        if (c->port == port && c->proto == kTcpProto) return c->name ? c->name : port_text(port);
    }

    const char* res = __resolve_service(port);
    if (res) {
        struct scache* c = static_cast<struct scache*>(malloc(sizeof(struct scache)));
        char* name = c ? strdup(res) : nullptr;
        if (name == nullptr) {
            free(c);
            return port_text(port);
        }
        c->port = port;
        c->name = name;
        c->proto = kTcpProto;
        c->next = head->next;
        head->next = c;
        return c->name;
    }

    // The head remembers the last unnamed port of its bucket. Ports of the
    // ephemeral range need no lookup to be answered, so they do not take the
    // place of a port whose answer cost one.
    if (!is_ephemeral(port)) {
        free(head->name);
        head->port = port;
        head->name = nullptr;
        head->proto = kTcpProto;
    }
    return port_text(port);
}

// ---- requests ----

namespace {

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
        // The older request, always for AF_INET.
        if (protocol == IPPROTO_UDP) {
            close(fd);
            return -1;
        }
        struct {
            struct nlmsghdr nlh;
            struct inet_diag_req r;
        } req;
        static_assert(sizeof(req) == 76, "older request is 76 bytes");
        memset(&req, 0, sizeof(req));
        dump_header(&req.nlh, sizeof(req), protocol == IPPROTO_TCP ? TCPDIAG_GETSOCK : DCCPDIAG_GETSOCK);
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

int tcpdiag_send(int fd, int protocol, struct filter* f) { return ss_send_request(nullptr, 0, fd, protocol, f); }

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
                const struct inet_diag_msg* r = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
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
                    parse_rtattr(tb, SS_ATTR_MAX,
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
        case SS_STEP_NEXT:
            break;
        case SS_STEP_STOP:
            close(fd);
            return 0;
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

int ss_count_query(int fd, const struct ss_io* io, const char* ip, const char* sport,
                   struct structss* ptrss, struct filter* current_filter) {
    // The address prefix: the wanted IPv4 address without its last part.
    char ip2[250];
    memset(ip2, 0, sizeof(ip2));
    const char* prefix = nullptr;
    if (ip) {
        // No IPv4 prefix can be had from an empty or an IPv6 text, nor from a
        // name without an address: such a query matches nothing.
        bool usable = ip[0] != '\0' && strchr(ip, ':') == nullptr;
        if (usable) {
            if (isDNSHostName(const_cast<char*>(ip)) == 0) {
                snprintf(ip2, sizeof(ip2), "%s", ip);
            } else if (hostname_to_ip(const_cast<char*>(ip), ip2) != 0) {
                usable = false;
            }
        }
        if (usable) {
            ignorelastdigit(ip2);
            usable = ip2[0] != '\0';
        }
        if (!usable) {
            close(fd);
            return 0;
        }
        prefix = ip2;
    }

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

    int numconn = ss_count_query(fd, io, ip, sport, entries, &current);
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
    if (current_filter->dbs == 0 || current_filter->families == 0 || current_filter->states == 0) return 0;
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
    while ((rc = gethostbyname_r(hostname, &he, work, size, &res, &herr)) == ERANGE && size < 1024 * 1024) {
        // C linkage: no allocation failure may leave as an exception.
        size *= 4;
        char* grown = static_cast<char*>(realloc(big, size));
        if (grown == nullptr) break;
        big = grown;
        work = big;
    }
    char text[INET_ADDRSTRLEN];
    bool found = rc == 0 && res != nullptr && res->h_addrtype == AF_INET && res->h_addr_list != nullptr &&
                 res->h_addr_list[0] != nullptr &&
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

int get_tcp_data(char* ip, char* sport, struct structss* ptrss, struct filter* current_filter) {
    if (ptrss == nullptr || current_filter == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> lock(query_mutex());
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_INET_DIAG);
    if (fd < 0) return 0;
    return ss_count_query(fd, nullptr, ip, sport, ptrss, current_filter);
}

int gettcpdata(char* ip, int iport, char* outbuf) {
    std::lock_guard<std::recursive_mutex> lock(query_mutex());
    // Ports are 16-bit: a larger number names no connection.
    if (iport > 0xFFFF) return 0;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_INET_DIAG);
    if (fd < 0) return 0;
    return ss_metrics_query(fd, nullptr, ip, iport, outbuf);
}

}  // extern "C"
