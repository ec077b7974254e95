// Service names of TCP ports, with their cache, and the local ephemeral port
// range whose ports have no name.
#include "scache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

struct scache* rlist = nullptr;

}  // extern "C"

namespace {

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

}  // namespace

bool is_service_name(const char* text) {
    for (const struct scache* c = rlist; c; c = c->next)
        if (c->name && same_proto(c->proto) && strcmp(c->name, text) == 0) return true;
    return getservbyname(text, kTcpProto) != nullptr;
}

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

    struct scache* head =
        &service_cache[static_cast<unsigned>(port ^ kProtoHash) & (kServiceBuckets - 1)];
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
