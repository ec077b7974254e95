// Socket filter expressions and their compiler into the inet_diag bytecode
// that a dump request carries, so that the kernel itself drops the sockets
// that do not match.
#ifndef TRESSEL_MONITORLIB_SSFILTER_H
#define TRESSEL_MONITORLIB_SSFILTER_H

#include "utils.h"

// Filter expression node types.
enum {
    SSF_DCOND = 0,  // remote host condition list (pred: aafilter list)
    SSF_SCOND = 1,  // local host condition list (pred: aafilter list)
    SSF_OR = 2,
    SSF_AND = 3,
    SSF_NOT = 4,
    SSF_D_GE = 5,  // remote port at least (pred: aafilter with the bound)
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

#endif
