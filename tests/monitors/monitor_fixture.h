// Helpers for the monitor unit tests: capture of the monitors' output streams,
// table text held in memory streams, and table lines in the kernel's layout.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../unit/temp_dir.h"
#include "monitor_common.h"

namespace montest {

// Points the monitors' standard output and standard error at memory.
class Capture {
public:
    Capture() : previous_out_(moncommon::out_override), previous_err_(moncommon::err_override) {
        out_ = open_memstream(&out_buf_, &out_len_);
        err_ = open_memstream(&err_buf_, &err_len_);
        moncommon::out_override = out_;
        moncommon::err_override = err_;
    }
    ~Capture() {
        moncommon::out_override = previous_out_;
        moncommon::err_override = previous_err_;
        fclose(out_);
        fclose(err_);
        free(out_buf_);
        free(err_buf_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string out() {
        fflush(out_);
        return std::string(out_buf_, out_len_);
    }
    std::string err() {
        fflush(err_);
        return std::string(err_buf_, err_len_);
    }
    // The output split into lines (without their line ends).
    std::vector<std::string> out_lines() {
        std::vector<std::string> lines;
        std::string text = out();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

private:
    FILE* previous_out_;
    FILE* previous_err_;
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
    char* out_buf_ = nullptr;
    size_t out_len_ = 0;
    char* err_buf_ = nullptr;
    size_t err_len_ = 0;
};

// Read-only memory streams over table texts; the texts live as long as this.
class Tables {
public:
    FILE* open(const std::string& text) {
        texts_.push_back(text);
        std::string& kept = texts_.back();
        return fmemopen(kept.empty() ? nullptr : &kept[0], kept.size() + (kept.empty() ? 1 : 0),
                        "r");
    }

private:
    std::list<std::string> texts_;
};

inline const char* kV4Header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
inline const char* kV6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// One line of the IPv4 table; addresses as "XXXXXXXX:PPPP".
inline std::string v4_line(int slot, const char* local, const char* remote, const char* state,
                           const char* tx = "00000000", const char* rx = "00000000") {
    char line[256];
    snprintf(
        line, sizeof line,
        "%4d: %s %s %s %s:%s 00:00000000 00000000     0        0 4242 1 0000000000000000 100 0 0 10 0\n",
        slot, local, remote, state, tx, rx);
    return line;
}

// One line of the IPv6 table; addresses as 32 hex digits, ":", 4 hex digits.
inline std::string v6_line(int slot, const std::string& local, const std::string& remote,
                           const char* state, const char* tx = "00000000",
                           const char* rx = "00000000") {
    char line[320];
    snprintf(
        line, sizeof line,
        "%4d: %s %s %s %s:%s 00:00000000 00000000     0        0 4243 1 0000000000000000 100 0 0 10 0\n",
        slot, local.c_str(), remote.c_str(), state, tx, rx);
    return line;
}

// IPv6 address texts in the table's form.
inline std::string v6_any(const char* port) { return std::string(32, '0') + ":" + port; }
// ::ffff:a.b.c.d, given the IPv4 hex address text of a.b.c.d.
inline std::string v6_mapped(const char* ipv4_hex, const char* port) {
    return std::string("0000000000000000FFFF0000") + ipv4_hex + ":" + port;
}
inline std::string v6_loopback(const char* port) {
    return std::string(24, '0') + "01000000:" + port;
}

// The tests' temporary folder helper, under the name these tests use.
using TempDir = ::TempDir;

// 13 June 2026, 14:05:09 local time.
inline struct tm june_13_2026() {
    struct tm tm {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 13;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    return tm;
}

// True for a debug date text "NN/NN/NN NN:NN:NN" (N a digit).
inline bool is_date_text(const std::string& text) {
    const char* shape = "99/99/99 99:99:99";
    if (text.size() != strlen(shape)) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (shape[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    }
    return true;
}

// Splits a text at one character.
inline std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(at, start);
        parts.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

inline std::string read_file(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// The whole content of a stream from its start.
inline std::string stream_text(FILE* f) {
    fflush(f);
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

}  // namespace montest
