// tcpstatewatch: counts the host's TCP connections per state and sums their
// send and receive queues, once for all connections ("Overall") and once per
// configured instance, at every interval.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "monitor_common.h"

namespace tcpstatewatch {

constexpr int kMaxVectors = 1024;      // room of the record table
constexpr int kMaxInstances = 50;      // instance definitions read from -c
constexpr int kMaxFields = 50;         // fields of a definition, entries of a list
constexpr int kHexRoom = 100;          // room of one hex address text
constexpr size_t kTextRoom = 1048576;  // -c text, monitor home, one table line
constexpr int kDefaultBufferSize = 131072;
constexpr int kDefaultInterval = 1;
constexpr size_t kDebugRecordMax = 1024;
constexpr size_t kDebugPathRoom = 4096;

// Bits of vector_list::ipvalues.
constexpr char LOCAL_IP_ENABLE = 1;
constexpr char FOREIGN_IP_ENABLE = 2;
constexpr char EXCLUDE_IP_ENABLE = 4;

// Debug level masks of the call sites.
constexpr int DBG_LOW = 0xF;
constexpr int DBG_MID = 0xF0;
constexpr int DBG_HIGH = 0xF00;

// The text of one side of a socket that an entry is compared with, by the
// entry's form: address and port, address, or port. An entry whose hex text
// can't have that text's length (a failed conversion, a port of 65536 or more,
// a negative or overflowing port, an empty port part) is compared with nothing.
enum side_field : unsigned char { FIELD_NONE = 0, FIELD_IP_PORT, FIELD_IP, FIELD_PORT };
side_field entry_side_field(const char* configured, const char* hex);

// One instance record.
struct vector_list {
    uint64_t send_que_sum;
    uint64_t recv_que_sum;
    const char* instance_name;
    const char* foreign_ip[kMaxFields];
    char foreign_hex[kMaxFields][kHexRoom];
    const char* exclude_ip[kMaxFields];
    char exclude_hex[kMaxFields][kHexRoom];
    char local_hex[kMaxFields][kHexRoom];
    const char* local_ip[kMaxFields];
    char ipvalues;
    int con_count_arr[127];
    int foreign_ip_token;
    int exclude_ip_token;
    int local_ip_token;
    // The side_field of every entry of the three lists.
    unsigned char local_field[kMaxFields];
    unsigned char foreign_field[kMaxFields];
    unsigned char exclude_field[kMaxFields];
};

// The set of instance records; element 0 is "Overall".
struct tcpstates_data_config {
    int num_vectors;
    vector_list* vectors[kMaxVectors];
};

// Process-wide settings.
extern int interval;
extern int test_run;
extern long partition_idx;
extern char qrv_mon_home[kTextRoom];
extern int buffer_size;
extern int debug_level;
extern FILE* dlog_fp;
extern char running_test_file[kTextRoom + 64];
extern FILE* ipv4_fptr;
extern FILE* ipv6_fptr;

// Program entry: options, start-up and the loop. Never returns normally.
int run(int argc, char** argv);

[[noreturn]] void usage(const char* error);
[[noreturn]] void close_mon(int exit_value);
void set_debug(int level);

int get_tokens(char* text, char** fields, const char* delims, int max_flds);
void convtohex(char* entry, char* result);
// Builds "Overall" and one record per instance definition of `text` (split in
// place; the records point into it, so it must outlive them).
void parse_and_fill_structure(char* text, tcpstates_data_config* config, int cflag);

void init_mon();
int isTestOver(int test_run_number);
long gettimestamp();

// One pass over one table.
void get_and_show_data(FILE* fptr, tcpstates_data_config* tcp_data_arr, int state_offset,
                       int local_ip_port_offset, int remote_ip_port_offset,
                       int receive_queue_offset, int send_queue_offset);
void save_ip_port(const char* data, moncommon::side_texts* texts);
void extract_send_receive_queue(const char* data, char* send_q, char* receive_q, int snd_q_offset,
                                int rcv_q_offset);
uint64_t convtodecnum(const char* hex);
void cal_receive_queue(const char* receive_q, vector_list* vec);
void cal_send_queue(const char* send_q, vector_list* vec);
// Writes one data line per record and clears the counters and sums.
void show_data(tcpstates_data_config* tcp_data_arr);

// The pass over a table counts each line either through an index of the
// configured entry texts, built once by parse_and_fill_structure, or by
// walking every list of every record (the walk writes the per-entry debug
// records, so it serves whenever those are switched on). Both give the same
// output; setting this forces the walk.
extern bool walk_every_list;

// One interval's work: the pass over each open table, then the data lines.
void run_interval(tcpstates_data_config* tcp_data_arr);

// Debug log.
int open_debug_log(char* error, size_t error_size);
void debug_log(int level_mask, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
char* wylb_get_cur_date_time(char* buf, int need_to_block_signal);
// The date text of one local time: "MM/DD/YY hh:mm:ss".
void format_debug_date_mdy(const struct tm* tm, char* buf, size_t size);
// One debug record, cut at kDebugRecordMax bytes; returns its length.
size_t format_debug_record(char* rec, size_t room, const char* date, const char* file, int line,
                           const char* func, const char* fmt, va_list ap);

// Clears all process-wide state (used between unit tests).
void reset_state();

}  // namespace tcpstatewatch
