// Netlink routing-socket routines: open, wildcard dump, filtered walk of the
// replies, close.
#ifndef TRESSEL_MONITORLIB_LIBNETLINK_H
#define TRESSEL_MONITORLIB_LIBNETLINK_H

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdint.h>

extern "C" {

// One netlink socket. `fd` is -1 when closed; `seq` is the last sequence
// number used and `dump` the sequence number of the dump in progress.
struct rtnl_handle {
    int fd;
    struct sockaddr_nl local;
    struct sockaddr_nl peer;
    uint32_t seq;
    uint32_t dump;
};

typedef int (*rtnl_filter_t)(const struct sockaddr_nl* who, struct nlmsghdr* n, void* arg);

// A filter list ends with an entry whose `filter` is null.
struct rtnl_dump_filter_arg {
    rtnl_filter_t filter;
    void* arg1;
};

// Receive buffer size set on every socket opened here.
extern int rcvbuf;

int rtnl_open_byproto(struct rtnl_handle* rth, unsigned subscriptions, int protocol);
int rtnl_open(struct rtnl_handle* rth, unsigned subscriptions);
void rtnl_close(struct rtnl_handle* rth);
int rtnl_wilddump_req_filter(struct rtnl_handle* rth, int family, int type, uint32_t filt_mask);
int rtnl_wilddump_request(struct rtnl_handle* rth, int family, int type);
int rtnl_dump_filter_l(struct rtnl_handle* rth, const struct rtnl_dump_filter_arg* arg);
int rtnl_dump_filter(struct rtnl_handle* rth, rtnl_filter_t filter, void* arg1);

}  // extern "C"

// Internal: the message walk of rtnl_dump_filter_l over one received
// datagram. Returns 1 when the dump is done, 0 to receive the next datagram,
// or the negative result that ends the dump. `from` is the sender address.
int rtnl_walk_datagram(struct rtnl_handle* rth, const struct rtnl_dump_filter_arg* arg,
                       const struct sockaddr_nl* from, char* buf, int len, int msg_flags);

#endif
