// Service names of TCP ports: a cache in front of the services database, and
// the local ephemeral port range, whose ports have no name.
#ifndef TRESSEL_MONITORLIB_SCACHE_H
#define TRESSEL_MONITORLIB_SCACHE_H

#include <stdio.h>

extern "C" {

// One cached service name.
struct scache {
    struct scache* next;
    int port;
    char* name;
    const char* proto;
};

// Names consulted before the services database (empty unless a caller fills it).
extern struct scache* rlist;

}  // extern "C"

// The service name of `port`, "*" for port 0, or the port's decimal text. The
// decimal text lives in one buffer that the next call overwrites.
const char* resolve_service(int port);
// The service name of `port` from rlist, else from the services database
// unless the port is ephemeral; null when there is none.
const char* __resolve_service(int port);
// True when some port may give `text` as its service name.
bool is_service_name(const char* text);
int is_ephemeral(int port);
FILE* ephemeral_ports_open(void);
FILE* generic_proc_open(const char* env, const char* name);

#endif
