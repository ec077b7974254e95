// Netlink routing-socket routines: open, wildcard dump, filtered walk, close.
#include "libnetlink.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

extern "C" {

// This is the receive buffer size requested for each socket that rtnl_open_byproto opens; changing
// it affects only later opens.
int rcvbuf = 1024 * 1024;

// Setting fd to -1 makes a second call do nothing.
void rtnl_close(struct rtnl_handle* rth) {
    if (rth->fd >= 0) {
        close(rth->fd);
        rth->fd = -1;
    }
}

int rtnl_open_byproto(struct rtnl_handle* rth, unsigned subscriptions, int protocol) {
    // Zeroing leaves nl_pid at 0, so bind lets the kernel pick the port id, which getsockname then
    // reads back.
    memset(rth, 0, sizeof(*rth));
    rth->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (rth->fd < 0) return -1;

    // Every failure after the socket exists closes it again, so a caller that
    // only checks the result leaks nothing (rtnl_close is then a no-op).
    int sndbuf = 32768;
    if (setsockopt(rth->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)) < 0 ||
        setsockopt(rth->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) < 0) {
        rtnl_close(rth);
        return -1;
    }

    rth->local.nl_family = AF_NETLINK;
    rth->local.nl_groups = subscriptions;
    if (bind(rth->fd, reinterpret_cast<struct sockaddr*>(&rth->local), sizeof(rth->local)) < 0) {
        rtnl_close(rth);
        return -1;
    }
    socklen_t addr_len = sizeof(rth->local);
    // rtnl_walk_datagram accepts only messages addressed to this nl_pid, so the bound address must
    // be read back whole.
    if (getsockname(rth->fd, reinterpret_cast<struct sockaddr*>(&rth->local), &addr_len) < 0 ||
        addr_len != sizeof(rth->local) || rth->local.nl_family != AF_NETLINK) {
        rtnl_close(rth);
        return -1;
    }
    // Each dump request increments seq before use, and the time-based start makes numbers differ
    // between runs.
    rth->seq = static_cast<uint32_t>(time(nullptr));
    return 0;
}

int rtnl_open(struct rtnl_handle* rth, unsigned subscriptions) {
    return rtnl_open_byproto(rth, subscriptions, NETLINK_ROUTE);
}

int rtnl_wilddump_req_filter(struct rtnl_handle* rth, int family, int type, uint32_t filt_mask) {
    struct {
        struct nlmsghdr nlh;
        struct rtgenmsg g;
        unsigned char pad[3];
        struct rtattr ext_req;
        uint32_t ext_filter_mask;
    } req;
    // The layout is a 16-byte header, 1 family byte, 3 bytes of padding that align the attribute
    // to 4, a 4-byte rtattr and a 4-byte mask.
    static_assert(sizeof(req) == 28, "wildcard dump request is 28 bytes");

    memset(&req, 0, sizeof(req));
    req.nlh.nlmsg_len = sizeof(req);
    req.nlh.nlmsg_type = static_cast<uint16_t>(type);
    req.nlh.nlmsg_flags = NLM_F_DUMP | NLM_F_REQUEST;
    req.nlh.nlmsg_pid = 0;
    // The sequence number is kept in dump so that the walk discards replies to any other request.
    req.nlh.nlmsg_seq = rth->dump = ++rth->seq;
    req.g.rtgen_family = static_cast<unsigned char>(family);
    req.ext_req.rta_type = IFLA_EXT_MASK;
    req.ext_req.rta_len = RTA_LENGTH(sizeof(uint32_t));
    req.ext_filter_mask = filt_mask;

    return static_cast<int>(send(rth->fd, &req, sizeof(req), 0));
}

int rtnl_wilddump_request(struct rtnl_handle* rth, int family, int type) {
    return rtnl_wilddump_req_filter(rth, family, type, RTEXT_FILTER_VF);
}

// Datagrams are received until the walk reports the end of the dump (1) or an error. EINTR and
// EAGAIN retry, and an orderly zero-length read counts as failure.
int rtnl_dump_filter_l(struct rtnl_handle* rth, const struct rtnl_dump_filter_arg* arg) {
    // A larger datagram is cut to this size, and recvmsg flags it with MSG_TRUNC.
    alignas(struct nlmsghdr) char buf[16384];
    struct sockaddr_nl nladdr;
    struct iovec iov;
    struct msghdr msg;

    for (;;) {
        memset(&nladdr, 0, sizeof(nladdr));
        iov.iov_base = buf;
        iov.iov_len = sizeof(buf);
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = &nladdr;
        msg.msg_namelen = sizeof(nladdr);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;

        ssize_t status = recvmsg(rth->fd, &msg, 0);
        if (status < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (status == 0) return -1;

        int r = rtnl_walk_datagram(rth, arg, &nladdr, buf, static_cast<int>(status), msg.msg_flags);
        if (r < 0) return r;
        if (r == 1) return 0;
    }
}

int rtnl_dump_filter(struct rtnl_handle* rth, rtnl_filter_t filter, void* arg1) {
    // The list ends at the first entry whose filter is null.
    const struct rtnl_dump_filter_arg a[2] = {{filter, arg1}, {nullptr, nullptr}};
    return rtnl_dump_filter_l(rth, a);
}

}  // extern "C"

// The function returns 1 when NLMSG_DONE is found, 0 when the caller should read another datagram,
// and a negative value on error. Only kernel-sent messages (from nl_pid 0) addressed to this
// socket with the dump's sequence number are considered.
int rtnl_walk_datagram(struct rtnl_handle* rth, const struct rtnl_dump_filter_arg* arg,
                       const struct sockaddr_nl* from, char* buf, int len, int msg_flags) {
    bool done = false;
    int msglen = len;
    // Each list entry walks the whole datagram; an empty list still walks it
    // once, so the end of the dump is seen.
    const struct rtnl_dump_filter_arg* a = arg;
    do {
        struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(buf);
        msglen = len;
        while (NLMSG_OK(h, msglen)) {
            if (from->nl_pid != 0 || h->nlmsg_pid != rth->local.nl_pid ||
                h->nlmsg_seq != rth->dump) {
                h = NLMSG_NEXT(h, msglen);
                continue;
            }
            // This break leaves only the message loop, so any remaining filter entries still walk
            // the datagram.
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                // If the error message is too short to hold an nlmsgerr, errno is left as it was.
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
                    const struct nlmsgerr* err = static_cast<const struct nlmsgerr*>(NLMSG_DATA(h));
                    errno = -err->error;
                }
                return -1;
            }
            if (a->filter) {
                int err = a->filter(from, h, a->arg1);
                if (err < 0) return err;
            }
            h = NLMSG_NEXT(h, msglen);
        }
        if (a->filter) a++;
    } while (a->filter);
    if (done) return 1;
    // A truncated datagram's unread remainder is dropped, and reading continues with the next
    // datagram.
    if (msg_flags & MSG_TRUNC) return 0;
    // Bytes that do not form a whole message: the dump cannot be followed
    // any further; report it instead of ending the process.
    if (msglen > 0) {
        errno = EBADMSG;
        return -1;
    }
    return 0;
}
