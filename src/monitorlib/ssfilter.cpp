// Socket filter bytecode: a filter expression tree compiled into the program
// that an inet_diag dump request carries, so the kernel drops the sockets
// that do not match.
#include "ssfilter.h"

#include <linux/inet_diag.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace {

// A program travels in an attribute whose 16-bit length counts 4 header
// bytes, and is made of whole 4-byte operations.
constexpr int kMaxProgram = 65528;
// Deepest nesting compile accepts; a deeper tree, or one whose nodes lead back into each other,
// fails with -1 instead of recursing on.
constexpr int kMaxDepth = 256;

// Stores one 4-byte operation: `yes` and `no` are the byte distances from it to the operation run
// next when its test holds or fails; landing exactly on the program's end accepts the socket,
// landing 4 bytes past it rejects.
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

// Emits the conditions as alternatives, each test followed by a jump. Two IPv4 conditions (8-byte
// hostcond) make 16 + 4 + 16 = 36 bytes: the first, at 0, goes on a match to the jump at 16, which
// sends it to 36 (accept), and on a miss to the second at 20, whose own miss lands at 40 (reject).
int compile_hostcond_list(const struct aafilter* list, int code, char** out) {
    if (list == nullptr) return -1;
    int total = 0;
    for (const struct aafilter* a = list; a; a = a->next) {
        total +=
            4 + static_cast<int>(sizeof(struct inet_diag_hostcond)) + addr_len_of(a->addr.family);
        if (a->next) total += 4;
        if (total > kMaxProgram) return -1;  // also ends a list that loops
    }
    char* buf = static_cast<char*>(calloc(1, static_cast<size_t>(total)));
    if (buf == nullptr) return -1;
    int pos = 0;
    for (const struct aafilter* a = list; a; a = a->next) {
        int alen = addr_len_of(a->addr.family);
        int oplen = 4 + static_cast<int>(sizeof(struct inet_diag_hostcond)) + alen;
        // A negative bitlen means a whole address and takes the family's full width.
        int bits = a->addr.bitlen < 0 ? full_bits_of(a->addr.family) : a->addr.bitlen;
        // The kernel takes at most the family's address bits (0 for a
        // condition on the port alone).
        if (bits > full_bits_of(a->addr.family)) {
            free(buf);
            return -1;
        }
        // A miss skips the following jump to reach the next condition; for the last one, oplen + 4
        // lands 4 bytes past the list, its reject.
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
            // This jump's `no` reaches the end of the list from here, so any match accepts.
            put_op(buf + pos, INET_DIAG_BC_JMP, 4, total - pos);
            pos += 4;
        }
    }
    *out = buf;
    return total;
}

// Two words: the comparison, then an operand word whose `no` holds the port, hence the 16-bit
// range. A pass skips 8 bytes over both; a fail goes 12, to 4 past this part.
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

// Returns the program's length and hands its buffer to the caller; every failing path returns -1
// with no buffer left allocated.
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
            return compile_hostcond_list(
                static_cast<const struct aafilter*>(f->pred),
                f->type == SSF_DCOND ? INET_DIAG_BC_D_COND : INET_DIAG_BC_S_COND, out);
        case SSF_D_GE: return compile_port_bound(f, INET_DIAG_BC_D_GE, out);
        case SSF_D_LE: return compile_port_bound(f, INET_DIAG_BC_D_LE, out);
        case SSF_S_GE: return compile_port_bound(f, INET_DIAG_BC_S_GE, out);
        case SSF_S_LE: return compile_port_bound(f, INET_DIAG_BC_S_LE, out);
        // Layout a1, jump, a2. When a1 accepts, it lands on the jump at l1, which goes l2 + 4 on
        // to the end. When a1 rejects, it lands at l1 + 4, the start of a2.
        case SSF_OR: {
            char *a1, *a2;
            int l1, l2;
            if (!compile_pair(f, &a1, &l1, &a2, &l2, depth)) return -1;
            int total = l1 + l2 + 4;
            char* buf = total <= kMaxProgram
                            ? static_cast<char*>(malloc(static_cast<size_t>(total)))
                            : nullptr;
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
        // Layout a1, a2 with nothing between. When a1 accepts, it falls into a2. ssfilter_patch
        // moves a1's rejects, aimed at l1 + 4, by l2 so they land past the whole program.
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
        // Appends a jump of 8. When a1 accepts, it lands on that jump and goes 4 past the end
        // (reject); when it rejects, it already lands at l1 + 4, the end (accept).
        case SSF_NOT: {
            char* a1;
            int l1 = compile(static_cast<const struct ssfilter*>(f->pred), &a1, depth + 1);
            if (l1 < 0) return -1;
            int total = l1 + 4;
            char* buf = total <= kMaxProgram
                            ? static_cast<char*>(malloc(static_cast<size_t>(total)))
                            : nullptr;
            if (buf) {
                memcpy(buf, a1, static_cast<size_t>(l1));
                put_op(buf + l1, INET_DIAG_BC_JMP, 4, 8);
            }
            free(a1);
            if (buf == nullptr) return -1;
            *out = buf;
            return total;
        }
        default: return -1;
    }
}

}  // namespace

int ssfilter_bytecompile(struct ssfilter* f, char** bytecode) {
    int len = compile(f, bytecode, 0);
    if (len < 0) *bytecode = nullptr;
    return len;
}

// Walks the part by each operation's `yes`, with `len` the bytes left from the current operation.
// `no == len + 4` therefore marks a jump to just past the part, a reject, which is moved by
// `reloc`; jumps landing inside the part are left alone. A walk that overshoots the end fails.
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
