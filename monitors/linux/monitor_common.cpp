/*
 * Shared helpers of the Linux monitors: writing event lines and the usage text, reading lines of a
 * table file, cutting fixed-width address texts, resolving the polling interval, and closing the
 * table and debug files before exiting. Output goes to out() and err(), which use the override
 * streams when they are set and the standard streams otherwise. Each event line is flushed as soon
 * as it is written.
 */
#include "monitor_common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace moncommon {

FILE* out_override = nullptr;
FILE* err_override = nullptr;

FILE* out() { return out_override ? out_override : stdout; }
FILE* err() { return err_override ? err_override : stderr; }

void wy_log_event(const char* severity, const char* message) {
    FILE* o = out();
    fprintf(o, "Event:1.0:%s|%s\n", severity, message);
    fflush(o);
}

// A line longer than size - 1 characters is cut, and the rest of it is skipped. Returns true for
// an empty line too; false only at end of file with nothing read.
bool read_table_line(FILE* fp, char* buf, size_t size) {
    size_t n = 0;
    bool got = false;
    int c;
    while ((c = getc_unlocked(fp)) != EOF) {
        got = true;
        if (c == '\n') break;
        if (n + 1 < size) buf[n++] = static_cast<char>(c);
    }
    if (size > 0) buf[n] = '\0';
    return got;
}

// strnlen reads at most position + 1 bytes. Example: "abc" holds position 2 (3 > 2) but not
// position 3.
bool line_holds_position(const char* from_colon, int position) {
    if (position < 0) return true;
    return strnlen(from_colon, static_cast<size_t>(position) + 1) > static_cast<size_t>(position);
}

// The side text must have at least as many bytes as each copy reads.
void copy_side_texts(const char* side, side_texts* texts) {
    memcpy(texts->ip_port, side, kIpPortTextLen);
    texts->ip_port[kIpPortTextLen] = '\0';
    memcpy(texts->ip, side, kIpTextLen);
    texts->ip[kIpTextLen] = '\0';
    memcpy(texts->port, side + kPortTextOffset, kPortTextLen);
    texts->port[kPortTextLen] = '\0';
}

int decimal_value(const char* text) {
    // atoi is strtol narrowed to int; narrowing keeps the low 32 bits.
    return static_cast<int>(strtol(text, nullptr, 10));
}

long decimal_long(const char* text) { return strtol(text, nullptr, 10); }

// Writes the parts in reverse order: {10,0,0,1} gives "0100000A".
void ipv4_hex_text(const int parts[4], char* out, size_t size) {
    snprintf(out, size, "%02X%02X%02X%02X", static_cast<unsigned>(parts[3]),
             static_cast<unsigned>(parts[2]), static_cast<unsigned>(parts[1]),
             static_cast<unsigned>(parts[0]));
}

// Port 0 gives an empty text; 8080 gives "1F90".
void port_hex_text(int port, char* out, size_t size) {
    if (port == 0) {
        if (size > 0) out[0] = '\0';
        return;
    }
    snprintf(out, size, "%04X", static_cast<unsigned>(port));
}

int resolve_interval(int given, const char* mon_frequency, int default_seconds) {
    // A value given with -i is kept as it is (0 and negative ones too); only
    // "not given" (-1) falls back to MON_FREQUENCY and then to the default.
    if (given != -1) return given;
    // MON_FREQUENCY is in milliseconds: "2500" gives 2 s, while "500" rounds to 0 and falls back
    // to the default.
    int interval = -1;
    if (mon_frequency != nullptr) {
        int millis = decimal_value(mon_frequency);
        if (millis > 0) interval = millis / 1000;
    }
    if (interval <= 0) interval = default_seconds;
    return interval;
}

void wait_seconds(int seconds) {
    if (seconds <= 0) return;
    // sleep returns the seconds left when a signal wakes it, so the wait resumes.
    unsigned left = static_cast<unsigned>(seconds);
    while (left > 0) left = sleep(left);
}

bool rewind_table(FILE* fp) {
    // Clears the end-of-file flag so the next pass can read again.
    if (fseek(fp, 0L, SEEK_SET) != 0) return false;
    clearerr(fp);
    return true;
}

void end_with_usage(const char* error, const char* usage_text) {
    wy_log_event(kCritical, error);
    fputs(usage_text, out());
    fflush(out());
    exit(1);
}

namespace {

void close_one(FILE** fp, const char* close_error) {
    if (fp == nullptr || *fp == nullptr) return;
    if (fclose(*fp) != 0) wy_log_event(kCritical, close_error);
    *fp = nullptr;
}

}  // namespace

void close_and_exit(FILE** ipv4, FILE** ipv6, FILE** debug, int exit_value) {
    close_one(ipv4, "Error in closing /proc/net/tcp file.");
    close_one(ipv6, "Error in closing /proc/net/tcp6 file.");
    close_one(debug, "Error in closing debug file.");
    fflush(out());
    exit(exit_value);
}

FILE* open_debug_file(const char* path, bool readable) {
    const int access_mode = readable ? O_RDWR : O_WRONLY;
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    int fd = open(path, access_mode | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, readable ? "a+" : "a");
    if (fp == nullptr) {
        // Keeps fdopen's error for the caller rather than close's.
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return fp;
}

void copy_bounded(char* dst, size_t size, const char* src) {
    if (size == 0) return;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace moncommon
