// Conventions shared by the two host monitors, tcpstatewatch and portpresence:
// the event line, the kernel TCP tables and the positions of their fields, the
// hex address text of a configured address, the interval fallback and reading
// one table line safely. Each program links its own copy of this code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace moncommon {

// Where the data lines, event lines and bare texts go. Both default to the
// process's standard streams; tests point them at memory streams.
extern FILE* out_override;
extern FILE* err_override;
FILE* out();
FILE* err();

constexpr const char* kCritical = "Critical";
constexpr const char* ipv4_file_name = "/proc/net/tcp";
constexpr const char* ipv6_file_name = "/proc/net/tcp6";

// Positions of the fields of a table line, counted from the line's first ':'.
struct table_positions {
    int local;          // first character of the local address side
    int remote;         // first character of the remote address side
    int state;          // first of the two state digits
    int send_queue;     // 8 hex digits
    int receive_queue;  // 8 hex digits
};
constexpr table_positions kIpv4Positions{2, 16, 30, 33, 42};
constexpr table_positions kIpv6Positions{26, 64, 78, 81, 90};

// Lengths of the texts of one side of a socket: "XXXXXXXX:PPPP".
constexpr int kIpPortTextLen = 13;
constexpr int kIpTextLen = 8;
constexpr int kPortTextOffset = 9;
constexpr int kPortTextLen = 4;
constexpr int kQueueTextLen = 8;

// The three texts of one side of a socket, each NUL-terminated.
struct side_texts {
    char ip_port[kIpPortTextLen + 1];
    char ip[kIpTextLen + 1];
    char port[kPortTextLen + 1];
};

// Writes "Event:1.0:<severity>|<message>\n" and flushes the stream.
void wy_log_event(const char* severity, const char* message);

// Reads one line of a table into buf (at most size-1 characters, NUL-terminated,
// line end removed). The rest of a line longer than that is read and dropped so
// that it never shows up as a line of its own. Returns false at the end of the
// stream when nothing was read.
bool read_table_line(FILE* fp, char* buf, size_t size);

// True when the text that starts at a line's first ':' holds the given
// position, that is, it is at least position+1 characters long.
bool line_holds_position(const char* from_colon, int position);

// Copies the ip:port, ip and port texts of the side that begins at `side`.
// The caller has checked that the line holds side[0..12].
void copy_side_texts(const char* side, side_texts* texts);

// A decimal number read the way atoi does: leading blanks and a sign are
// accepted, reading stops at the first non-digit, no digits read as 0.
int decimal_value(const char* text);
long decimal_long(const char* text);

// Hex address text of an IPv4 address given as its four parts a.b.c.d: the
// parts in reverse order, each in upper-case hex with at least two digits
// (a negative part gives the eight digits of its 32-bit two's complement).
void ipv4_hex_text(const int parts[4], char* out, size_t size);

// Hex port text: upper-case hex filled with zeros to four digits, or an empty
// text for port 0.
void port_hex_text(int port, char* out, size_t size);

// Interval in seconds at start-up. `given` is the -i value (-1 when not given),
// `mon_frequency` the MON_FREQUENCY text (milliseconds) or null.
int resolve_interval(int given, const char* mon_frequency, int default_seconds);

// Sleeps whole seconds; nothing for 0 or less.
void wait_seconds(int seconds);

// Rewinds a table to its start; false when the stream can't be positioned.
bool rewind_table(FILE* fp);

// The ending of a usage error: an event line with the error text, the
// program's usage text, status 1.
[[noreturn]] void end_with_usage(const char* error, const char* usage_text);

// The ending routine: closes the open tables and the debug file (any may be
// null), with an event line for each close that fails, and ends the process
// with the exit value (-1 gives status 255).
[[noreturn]] void close_and_exit(FILE** ipv4, FILE** ipv6, FILE** debug, int exit_value);

// Opens a debug log for appending (and reading too when `readable`), created
// when missing with the bits 0644 under the process's file-creation mask and
// closed on exec. A symbolic link in the log's place is never followed: the
// open fails with ELOOP, so nobody who can write into the logs folder can make
// the monitor create or grow a file elsewhere. Returns null with errno set.
FILE* open_debug_file(const char* path, bool readable);

// Copies src into dst (room `size` bytes), cutting it when it is longer.
void copy_bounded(char* dst, size_t size, const char* src);

}  // namespace moncommon
