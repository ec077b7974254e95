// portpresence: at every interval, whether a TCP socket listens for each
// configured ip:port:instance entry (list mode), or which local ports have had
// a listening socket since start-up (any mode).
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "monitor_common.h"

namespace portpresence {

constexpr int kMaxEntries = 100;        // entries of the -p list
constexpr int kAnyModeRecords = 65536;  // one record per port number
constexpr int kMaxFields = 50;          // parts of one entry or address
constexpr int kDefaultInterval = 10;
constexpr size_t kLineRoom = 1024;  // one table line, 1023 characters
constexpr size_t kHomeRoom = 100;   // QRV_MON_HOME, 99 characters
constexpr size_t kDebugFileRoom = 1024;
constexpr size_t kDebugMessageRoom = 1024;

// One -p entry (list mode) or one port number (any mode).
struct DATA {
    char* instance;
    int data;
    int id;
    char ip_port_in_hex[100];
    char ip[50];
    char port[10];
};

// Process-wide settings.
extern int interval;
extern int debug_level;
extern FILE* debug_fptr;
extern char debug_file[kDebugFileRoom];
extern int port_index;
extern DATA* data_arr;
extern int data_idx[kAnyModeRecords];
extern FILE* ipv4_fptr;
extern FILE* ipv6_fptr;

// Program entry: options, start-up and the loop. Never returns.
int run(int argc, char** argv);

[[noreturn]] void usage(const char* error);
[[noreturn]] void close_mon(int exit_value);

int get_tokens(char* text, char** fields, const char* delims, int max_flds);
void save_ip_port(const char* data, moncommon::side_texts* texts);
// Builds data_arr from the -p text (split in place). Returns 1 for any mode,
// 0 for list mode with the number of list entries in *count.
int set_ip_port(char* ip_port, int* count);
void init_mon();
int get_data(FILE* fptr, int num_fields, int state_offset, int local_ip_port_offset,
             int remote_ip_port_offset, int is_ip_addr_any);
int check_count_for_tcp6(int count);
int convert_port_to_dec(const char* port);
int convert_port_to_int(char c);
void show_data(int num_fields, int is_ip_addr_any);

// One interval's work: the passes over the open tables, then the data lines.
void run_interval(int count, int is_ip_addr_any);

void debug_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* get_absolute_time();
// The date text of one local time: "DD/MM/YY hh:mm:ss".
void format_debug_date_dmy(const struct tm* tm, char* buf, size_t size);

// Frees data_arr and its instance names.
void release_data();
// Clears all process-wide state (used between unit tests).
void reset_state();

}  // namespace portpresence
