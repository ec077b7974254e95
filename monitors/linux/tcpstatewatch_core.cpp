/*
 * Counts, at every interval, the sockets of both kernel TCP tables by state and sums their send
 * and receive queues, once for every line under 'Overall' and for each named instance by the rules
 * of its local, foreign and exclude lists. run reads the options and opens the debug log;
 * parse_and_fill_structure splits the -c text into records in g_records, with convtohex turning
 * each list entry into the tables' hex notation and entry_side_field tagging which side text it
 * compares against. init_mon opens the tables and builds the running-test marker path. Each
 * interval get_and_show_data counts each table's lines into the records, through the entry index
 * or by walking every instance's lists, and show_data prints one line per instance and zeroes its
 * counters. The loop ends when isTestOver finds the marker file gone.
 */
#include "tcpstatewatch_core.h"
#include "tcpstatewatch_index.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace tcpstatewatch {

using moncommon::kCritical;
using moncommon::side_texts;

namespace {

// Written as the file field of every debug record.
constexpr const char* kSourceName = "monitors/linux/tcpstatewatch";
constexpr const char* kUsageText =
    "Usage: ./tcpstatewatch { -l | -f comma separated include list } {-e comma separated exclude "
    "list } {-i interval#} {-t testrun#} {-p qrvmon home path#} {-d debug#}";

// Instance records live here for the whole run; the loop allocates nothing.
vector_list g_records[kMaxInstances + 1];
// Rebuilt whole by parse_and_fill_structure; vectors[0] always points at the 'Overall' record.
tcpstates_data_config g_config;
// The -c text; instance names and entry texts point into it after the split.
char g_c_text[kTextRoom];
// convtohex splits its entry in place; it works on this copy so that the
// entry's configured text stays whole in the record.
char g_entry_scratch[kTextRoom];
// One table line.
char g_data_buf[kTextRoom];
// Stream buffers handed to setvbuf in init_mon; each must outlive the stream that uses it.
char* g_ipv4_buf = nullptr;
char* g_ipv6_buf = nullptr;

}  // namespace

// Each record carries the calling line and function.
#define DLOG(mask, ...) debug_log((mask), kSourceName, __LINE__, __func__, __VA_ARGS__)
// For helpers: records carry the name of the operation they serve.
#define DLOG_AS(operation, mask, ...) \
    debug_log((mask), kSourceName, __LINE__, (operation), __VA_ARGS__)

// -1 stands for no -i value, replaced at start-up by resolve_interval.
int interval = -1;
// 0 means no running test, and isTestOver then never reports the end.
int test_run = 0;
// Above 0 it is appended as '_<n>' to the marker file name.
long partition_idx = 0;
char qrv_mon_home[kTextRoom];
// Size of each table's stream buffer; init_mon puts back the default for 0 or less.
int buffer_size = kDefaultBufferSize;
// A bit mask set by set_debug; a record is written when its mask shares a bit with it.
int debug_level = 0;
FILE* dlog_fp = nullptr;
// Room beyond the home's for the '/logs/running_tests/' part and the two numbers.
char running_test_file[kTextRoom + 64];
FILE* ipv4_fptr = nullptr;
FILE* ipv6_fptr = nullptr;
// When true every line goes through the per-instance walk even where the entry index could serve.
bool walk_every_list = false;

// ---------------------------------------------------------------- debug log

void format_debug_date_mdy(const struct tm* tm, char* buf, size_t size) {
    // Month first, then day, then the year modulo 2000.
    snprintf(buf, size, "%02d/%02d/%02d %02d:%02d:%02d", tm->tm_mon + 1, tm->tm_mday,
             (tm->tm_year + 1900) % 2000, tm->tm_hour, tm->tm_min, tm->tm_sec);
}

// With need_to_block_signal 1 all signals are held off while the time is read and formatted, and
// the earlier mask is put back only when blocking succeeded. buf must have room for 100 bytes;
// 'Error|Error' is written when the time can't be had.
char* wylb_get_cur_date_time(char* buf, int need_to_block_signal) {
    sigset_t all;
    sigset_t previous;
    bool blocked = false;
    if (need_to_block_signal == 1) {
        sigfillset(&all);
        blocked = sigprocmask(SIG_BLOCK, &all, &previous) == 0;
    }
    time_t now = time(nullptr);
    struct tm tm;
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &tm) != nullptr) {
        format_debug_date_mdy(&tm, buf, 100);
    } else {
        moncommon::copy_bounded(buf, 100, "Error|Error");
    }
    // Give back the mask the process had, so signals it came with blocked stay blocked.
    if (blocked) sigprocmask(SIG_SETMASK, &previous, nullptr);
    return buf;
}

// Builds a line end followed by date|file|line|func|message in at most min(room-1,
// kDebugRecordMax) characters; the leading line end starts each record on its own line. The
// message is added only when the head leaves room, and the returned length is what rec really
// holds. Example: room 10 keeps the first 9 characters of the head and no message.
size_t format_debug_record(char* rec, size_t room, const char* date, const char* file, int line,
                           const char* func, const char* fmt, va_list ap) {
    if (room == 0) return 0;
    size_t limit = std::min(room - 1, kDebugRecordMax);
    int n = snprintf(rec, limit + 1, "\n%s|%s|%d|%s|", date, file, line, func);
    if (n < 0) {
        rec[0] = '\0';
        return 0;
    }
    // snprintf returns the length it wanted, which can exceed what fit, so it is capped at limit.
    size_t used = std::min(static_cast<size_t>(n), limit);
    if (used < limit) vsnprintf(rec + used, limit + 1 - used, fmt, ap);
    return strnlen(rec, limit);
}

// Writes nothing when debugging is off, the mask shares no bit with debug_level or no log is open;
// each record is flushed at once.
void debug_log(int level_mask, const char* file, int line, const char* func, const char* fmt, ...) {
    if (debug_level == 0 || (debug_level & level_mask) == 0 || dlog_fp == nullptr) return;
    char date[100];
    wylb_get_cur_date_time(date, 1);
    char rec[kDebugRecordMax + 1];
    va_list ap;
    va_start(ap, fmt);
    size_t len = format_debug_record(rec, sizeof rec, date, file, line, func, fmt, ap);
    va_end(ap);
    fwrite(rec, 1, len, dlog_fp);
    fflush(dlog_fp);
}

// Opens <home>/logs/tcpstatewatch.logs for appending and returns 1, or returns -1 with the reason
// in error: no home, a path too long for its room (the message shows the cut path), or the errno
// of the failed open, where ENOENT gets a shorter text.
int open_debug_log(char* error, size_t error_size) {
    if (qrv_mon_home[0] == '\0') {
        snprintf(error, error_size, "error: unable to open debug log file, no monitor home is set");
        return -1;
    }
    char path[kDebugPathRoom];
    int n = snprintf(path, sizeof path, "%s/logs/tcpstatewatch.logs", qrv_mon_home);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        snprintf(error, error_size,
                 "error: unable to open debug log file '%s', [system exception-(%d)] = %s", path,
                 ENAMETOOLONG, strerror(ENAMETOOLONG));
        return -1;
    }
    FILE* fp = moncommon::open_debug_file(path, false);
    if (fp == nullptr) {
        int saved = errno;
        if (saved == ENOENT) {
            snprintf(error, error_size, "Error:'%s', [System Exception] = %s", path,
                     strerror(saved));
        } else {
            snprintf(error, error_size,
                     "error: unable to open debug log file '%s', [system exception-(%d)] = %s",
                     path, saved, strerror(saved));
        }
        return -1;
    }
    dlog_fp = fp;
    return 1;
}

// Level 1 turns on the low 4 mask bits and each further level 4 more, up to 16 at level 4; any
// other number, 0 included, turns debugging off. Each level therefore writes every record a lower
// level does.
void set_debug(int level) {
    switch (level) {
        case 1: debug_level = 0xF; break;
        case 2: debug_level = 0xFF; break;
        case 3: debug_level = 0xFFF; break;
        case 4: debug_level = 0xFFFF; break;
        default: debug_level = 0; break;
    }
}

// ---------------------------------------------------------------- endings

void usage(const char* error) { moncommon::end_with_usage(error, kUsageText); }

// The debug log is not one of the files closed here: every record is flushed.
void close_mon(int exit_value) {
    // Ends the process: both open tables are closed, with an event line for each close that fails,
    // and the exit value -1 gives status 255.
    moncommon::close_and_exit(&ipv4_fptr, &ipv6_fptr, nullptr, exit_value);
}

// ---------------------------------------------------------------- instances

int get_tokens(char* text, char** fields, const char* delims, int max_flds) {
    // Example: 'a##b' split on '#' gives 'a', '' and 'b' and returns 3, and an empty text gives
    // one empty field. Fields point into text, whose delimiters are overwritten with terminators.
    DLOG(DBG_MID,
         "get_tokens() function called. read_buf = %s, token = %s, max_flds = %d, debug_level = %d",
         text, delims, max_flds, debug_level);
    // With no room nothing is stored, not even the first field.
    if (max_flds <= 0) return 0;
    // Every delimiter ends a field, so empty fields count; past max_flds the rest is dropped.
    int n = 0;
    char* p = text;
    for (;;) {
        char* end = p + strcspn(p, delims);
        fields[n++] = p;
        bool last = *end == '\0';
        *end = '\0';
        if (last || n == max_flds) break;
        p = end + 1;
    }
    return n;
}

void convtohex(char* entry, char* result) {
    memset(result, 0, kHexRoom);
    FILE* err = moncommon::err();
    char* colon_fields[kMaxFields];
    int colon_count = 0;
    char* address = nullptr;
    const char* port = nullptr;
    if (strchr(entry, ':') != nullptr) {
        colon_count = get_tokens(entry, colon_fields, ":", kMaxFields);
        address = colon_fields[0];
        port = colon_fields[1];
    } else if (strchr(entry, '.') != nullptr) {
        address = entry;
    } else {
        port = entry;
    }

    int dot_count = 0;
    char address_hex[kHexRoom] = "";
    if (address != nullptr && strchr(address, '.') != nullptr) {
        char* parts[kMaxFields];
        dot_count = get_tokens(address, parts, ".", kMaxFields);
        // A dotted address without exactly four parts writes an error text and leaves result
        // empty.
        if (dot_count != 4) {
            fputs("Invalid given IP Format", err);
            return;
        }
        int octets[4];
        for (int i = 0; i < 4; ++i) octets[i] = moncommon::decimal_value(parts[i]);
        moncommon::ipv4_hex_text(octets, address_hex, sizeof address_hex);
    }
    char port_hex[kHexRoom] = "";
    int port_value = port != nullptr ? moncommon::decimal_value(port) : 0;
    if (port_value != 0) moncommon::port_hex_text(port_value, port_hex, sizeof port_hex);

    switch (colon_count + dot_count) {
        case 6: snprintf(result, kHexRoom, "%s:%s", address_hex, port_hex); break;
        case 4: moncommon::copy_bounded(result, kHexRoom, address_hex); break;
        case 0: moncommon::copy_bounded(result, kHexRoom, port_hex); break;
        default: fputs("Error: Invalid format.\n", err); return;
    }
    DLOG(DBG_HIGH, "convtohex(),Method Called.tmp_buf_hexa_dec = [%s]\n", result);
}

side_field entry_side_field(const char* configured, const char* hex) {
    const size_t len = strlen(hex);
    if (strchr(configured, ':') != nullptr)
        return len == moncommon::kIpPortTextLen ? FIELD_IP_PORT : FIELD_NONE;
    if (strchr(configured, '.') != nullptr)
        return len == moncommon::kIpTextLen ? FIELD_IP : FIELD_NONE;
    // A port text of five or more digits stays as it is and never matches; one
    // of eight digits must not be taken for an address.
    return len == moncommon::kPortTextLen ? FIELD_PORT : FIELD_NONE;
}

namespace {

// The values follow the order of the lists after the name in a definition:
// name#local#foreign#exclude.
enum list_kind { LOCAL_LIST = 1, FOREIGN_LIST = 2, EXCLUDE_LIST = 3 };

// Reads one list field of a definition into the record at `index`.
void fill_list(vector_list* vec, int index, list_kind kind, char* field) {
    // An empty field or ANY leaves that list off entirely, with no enable bit and a count of 0, so
    // the instance's rule ignores that side.
    if (field[0] == '\0' || strcasecmp(field, "ANY") == 0) return;
    const char** texts = nullptr;
    char(*hex)[kHexRoom] = nullptr;
    unsigned char* fields = nullptr;
    int* token = nullptr;
    char bit = 0;
    switch (kind) {
        case LOCAL_LIST:
            texts = vec->local_ip;
            hex = vec->local_hex;
            fields = vec->local_field;
            token = &vec->local_ip_token;
            bit = LOCAL_IP_ENABLE;
            break;
        case FOREIGN_LIST:
            texts = vec->foreign_ip;
            hex = vec->foreign_hex;
            fields = vec->foreign_field;
            token = &vec->foreign_ip_token;
            bit = FOREIGN_IP_ENABLE;
            break;
        case EXCLUDE_LIST:
            texts = vec->exclude_ip;
            hex = vec->exclude_hex;
            fields = vec->exclude_field;
            token = &vec->exclude_ip_token;
            bit = EXCLUDE_IP_ENABLE;
            break;
    }
    // Empty entries count here, as in 'a,,b'; they convert to an empty hex text with FIELD_NONE
    // and so match nothing.
    char* entries[kMaxFields];
    int count = get_tokens(field, entries, ",", kMaxFields);
    *token = count;
    char result[kHexRoom];
    for (int k = 0; k < count; ++k) {
        texts[k] = entries[k];
        // The bit is set for every entry, even one whose conversion failed, so a list of only bad
        // entries still selects its rule and then matches nothing.
        vec->ipvalues = static_cast<char>(vec->ipvalues | bit);
        moncommon::copy_bounded(g_entry_scratch, sizeof g_entry_scratch, entries[k]);
        convtohex(g_entry_scratch, result);
        moncommon::copy_bounded(hex[k], kHexRoom, result);
        // The configured text, whole, decides the side field; convtohex cut only the scratch copy
        // apart.
        fields[k] = entry_side_field(entries[k], hex[k]);
        switch (kind) {
            case LOCAL_LIST:
                DLOG_AS(
                    "parse_and_fill_structure", DBG_MID,
                    "LOCAL_IP,j = 1,local_hex_buffer tcp_data_arr->vectors[%d]->local_hex[%d] = [%s]\n",
                    index, k, hex[k]);
                break;
            case FOREIGN_LIST:
                DLOG_AS(
                    "parse_and_fill_structure", DBG_MID,
                    "FOREIGN_IP,j = 2,foreign_hex_buffer tcp_data_arr->vectors[%d]->foreign_hex[%d] = [%s]\n",
                    index, k, hex[k]);
                break;
            case EXCLUDE_LIST:
                DLOG_AS(
                    "parse_and_fill_structure", DBG_MID,
                    "EXLCUDE_IP,j = 3,exclude_hex_buffer tcp_data_arr->vectors[%d]->exclude_hex[%d] = [%s]\n",
                    index, k, hex[k]);
                break;
        }
    }
}

}  // namespace

void parse_and_fill_structure(char* text, tcpstates_data_config* config, int cflag) {
    char* definitions[kMaxInstances];
    int definition_count = 0;
    // A text without '!' is one definition; up to kMaxInstances definitions are kept.
    if (cflag == 1 && text != nullptr) {
        if (strchr(text, '!') != nullptr) {
            definition_count = get_tokens(text, definitions, "!", kMaxInstances);
        } else {
            definitions[0] = text;
            definition_count = 1;
        }
    }
    DLOG(
        DBG_LOW,
        "Parse_and_fill_structure,Method Called.Input Buffer given with with cflag = [%d] and buff = [%s]",
        cflag, text != nullptr ? text : "");

    // Everything from an earlier call is cleared, so each call replaces the configuration whole.
    memset(config, 0, sizeof *config);
    memset(&g_records[0], 0, sizeof g_records[0]);
    // Record 0 is always 'Overall', which get_and_show_data counts for every line.
    g_records[0].instance_name = "Overall";
    config->vectors[0] = &g_records[0];
    int next = 1;
    // next advances only for kept definitions, so the printed indexes stay dense: with '!!web',
    // 'web' becomes instance 1.
    for (int d = 0; d < definition_count; ++d) {
        char* fields[kMaxFields];
        int field_count = get_tokens(definitions[d], fields, "#", kMaxFields);
        const char* name = fields[0];
        if (name[0] == '\0') {
            // A definition without a name (an empty -c text, "!!", a trailing "!")
            // could not be told apart in the data lines; it is left out.
            fprintf(moncommon::err(), "Error: instance definition %d has no name and is ignored.\n",
                    d + 1);
            continue;
        }
        // Any case of 'Overall', the name of record 0, ends the program with status 255.
        if (strcasecmp(name, "Overall") == 0) {
            fputs("Overall can't give as instance name.Hence,exiting\n", moncommon::err());
            close_mon(-1);
        }
        vector_list* vec = &g_records[next];
        memset(vec, 0, sizeof *vec);
        vec->instance_name = name;
        config->vectors[next] = vec;
        if (field_count > 1) fill_list(vec, next, LOCAL_LIST, fields[1]);
        if (field_count > 2) fill_list(vec, next, FOREIGN_LIST, fields[2]);
        if (field_count > 3) fill_list(vec, next, EXCLUDE_LIST, fields[3]);
        ++next;
    }
    // Set before build_entry_index, which is handed the finished configuration.
    config->num_vectors = next;
    build_entry_index(config);
}

// ---------------------------------------------------------------- start-up

void init_mon() {
    // Opens both tables with their own full buffers, then settles the interval, the test run and
    // the home, and builds the marker path.
    if (buffer_size <= 0) buffer_size = kDefaultBufferSize;
    free(g_ipv4_buf);
    free(g_ipv6_buf);
    g_ipv4_buf = static_cast<char*>(malloc(static_cast<size_t>(buffer_size)));
    g_ipv6_buf = static_cast<char*>(malloc(static_cast<size_t>(buffer_size)));

    // setvbuf must come before any other operation on a stream, so it follows these opens at once.
    ipv4_fptr = fopen(moncommon::ipv4_file_name, "r");
    ipv6_fptr = fopen(moncommon::ipv6_file_name, "r");
    // One table is enough to go on; with neither the program ends with status 255.
    if (ipv4_fptr == nullptr && ipv6_fptr == nullptr) {
        moncommon::wy_log_event(
            kCritical,
            "Error in opening /proc/net/tcp and /proc/net/tcp6 files. Monitor data will not be available");
        close_mon(-1);
    }
    // Without its buffer a table keeps the stream's own buffering.
    if (ipv4_fptr != nullptr && g_ipv4_buf != nullptr)
        setvbuf(ipv4_fptr, g_ipv4_buf, _IOFBF, static_cast<size_t>(buffer_size));
    if (ipv6_fptr != nullptr && g_ipv6_buf != nullptr)
        setvbuf(ipv6_fptr, g_ipv6_buf, _IOFBF, static_cast<size_t>(buffer_size));

    interval = moncommon::resolve_interval(interval, getenv("MON_FREQUENCY"), kDefaultInterval);
    // -t takes precedence; MON_TEST_RUN is read only when -t gave 0 or was not given.
    if (test_run == 0) {
        const char* run_number = getenv("MON_TEST_RUN");
        if (run_number != nullptr) test_run = moncommon::decimal_value(run_number);
    }
    // -p takes precedence over QRV_MON_HOME.
    if (qrv_mon_home[0] == '\0') {
        const char* home = getenv("QRV_MON_HOME");
        if (home != nullptr) moncommon::copy_bounded(qrv_mon_home, sizeof qrv_mon_home, home);
    }
    // Example: test run 7 with partition 2 gives '<home>/logs/running_tests/7_2', and without a
    // partition '<home>/logs/running_tests/7'.
    if (partition_idx > 0) {
        snprintf(running_test_file, sizeof running_test_file, "%s/logs/running_tests/%d_%ld",
                 qrv_mon_home, test_run, partition_idx);
    } else {
        snprintf(running_test_file, sizeof running_test_file, "%s/logs/running_tests/%d",
                 qrv_mon_home, test_run);
    }
    DLOG(DBG_HIGH,
         "interval = [%d], test_run = [%d], qrv_mon_home = [%s], running_test_file = [%s]",
         interval, test_run, qrv_mon_home, running_test_file);
}

int isTestOver(int test_run_number) {
    // Returns 1 once the marker file can no longer be read, whether it is gone or unreadable; run
    // number 0 never ends.
    DLOG(DBG_MID,
         "isTestOver() function called. test_run = %d, running_test_file = %s, debug_level = %d",
         test_run_number, running_test_file, debug_level);
    if (test_run_number == 0) {
        DLOG(DBG_MID, "Test is not over.");
        return 0;
    }
    if (access(running_test_file, R_OK) != 0) {
        DLOG(DBG_MID, "Test is over.");
        return 1;
    }
    DLOG(DBG_MID, "Test is not over.");
    return 0;
}

// Whole seconds, used to subtract a pass's own time from the wait.
long gettimestamp() { return static_cast<long>(time(nullptr)); }

// ---------------------------------------------------------------- the pass

void save_ip_port(const char* data, side_texts* texts) {
    DLOG(DBG_HIGH, "save_ip_port() function called. data = %s, debug_level = %d", data,
         debug_level);
    moncommon::copy_side_texts(data, texts);
    DLOG(DBG_HIGH,
         "save_ip_port() function end. ip_port = %s, ip = %s, port = %s, debug_level = %d",
         texts->ip_port, texts->ip, texts->port, debug_level);
}

// Copies the two 8-digit queue texts and terminates them; the caller has checked that the line
// reaches both.
void extract_send_receive_queue(const char* data, char* send_q, char* receive_q, int snd_q_offset,
                                int rcv_q_offset) {
    memcpy(send_q, data + snd_q_offset, moncommon::kQueueTextLen);
    send_q[moncommon::kQueueTextLen] = '\0';
    memcpy(receive_q, data + rcv_q_offset, moncommon::kQueueTextLen);
    receive_q[moncommon::kQueueTextLen] = '\0';
}

uint64_t hex_text_value(const char* hex, int* invalid) {
    // Horner's form gives every digit the weight 16^(length-position-1).
    uint64_t value = 0;
    // Example: '0000001A' gives 1*16 + 10 = 26. A character that is not a hex digit counts as 0
    // and adds one to *invalid; an 8-digit text stays below 2^32, far from overflowing.
    for (const char* p = hex; *p != '\0'; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9') {
            digit = static_cast<unsigned>(*p - '0');
        } else if (*p >= 'A' && *p <= 'F') {
            digit = static_cast<unsigned>(*p - 'A' + 10);
        } else if (*p >= 'a' && *p <= 'f') {
            digit = static_cast<unsigned>(*p - 'a' + 10);
        } else {
            ++*invalid;
            digit = 0;
        }
        value = value * 16 + digit;
    }
    return value;
}

// One line per bad digit, written to the data stream among the data lines.
void report_invalid_hex(long times) {
    for (long i = 0; i < times; ++i) fputs(" Invalid Hexadecimal Number \n", moncommon::out());
}

// So '0000G000' adds one invalid-digit line and is read as 0.
uint64_t convtodecnum(const char* hex) {
    int invalid = 0;
    uint64_t value = hex_text_value(hex, &invalid);
    report_invalid_hex(invalid);
    return value;
}

// The sums grow across both tables of an interval until show_data zeroes them.
void cal_receive_queue(const char* receive_q, vector_list* vec) {
    vec->recv_que_sum += convtodecnum(receive_q);
}

void cal_send_queue(const char* send_q, vector_list* vec) {
    vec->send_que_sum += convtodecnum(send_q);
}

// Any field code other than the three, FIELD_NONE included, gives null, which side_matches treats
// as no match.
const char* side_text(const side_texts& side, unsigned char field) {
    switch (field) {
        case FIELD_IP_PORT: return side.ip_port;
        case FIELD_IP: return side.ip;
        case FIELD_PORT: return side.port;
        default: return nullptr;
    }
}

namespace {

bool side_matches(const char* hex, unsigned char field, const side_texts& side) {
    const char* text = side_text(side, field);
    return text != nullptr && strcmp(hex, text) == 0;
}

// An empty list, count 0, matches nothing.
bool side_in_list(const char (*hex)[kHexRoom], const unsigned char* fields, int count,
                  const side_texts& side) {
    for (int i = 0; i < count; ++i) {
        if (side_matches(hex[i], fields[i], side)) return true;
    }
    return false;
}

// Counts one matched line into a record: its state counter and both queue
// sums. The caller has written the rule's first debug record; this writes the
// second, whose text begins with the rule's own words.
void count_line(vector_list* vec, char state, const char* send_q, const char* receive_q,
                const char* rule_text) {
    // The state is one character, the second digit of the table's state, used as its own index:
    // '01' counts at con_count_arr['1'], '0A' at con_count_arr['A']. Codes of 127 and up are left
    // uncounted; show_data prints the entries for '1' to '9', 'A' and 'B'.
    const unsigned char code = static_cast<unsigned char>(state);
    if (code < 127) vec->con_count_arr[code]++;
    cal_receive_queue(receive_q, vec);
    cal_send_queue(send_q, vec);
    if (rule_text != nullptr) {
        DLOG_AS("get_and_show_data", DBG_HIGH, "%s receive_q = [%s], send_q = [%s]\n", rule_text,
                receive_q, send_q);
    }
}

// Each text opens the second debug record of its rule, written by count_line.
constexpr const char* kRuleLocal =
    "Method Called,cal_receive_queue(),send_q() port if only ENABLE_LOCAL_IP";
constexpr const char* kRuleForeign =
    "Method called,cal_receive_queue(),send_q() port if only ENABLE_FOREIGN_IP";
constexpr const char* kRuleLocalPair =
    "Method called,cal_receive_queue(),send_q() port if LOCAL with ENABLE_FOREIGN_IP";
constexpr const char* kRuleForeignExclude =
    "Method called,cal_receive_queue(),send_q() port if EXCLUDE with ENABLE_FOREIGN_IP";
constexpr const char* kRuleAll = "Method called,cal_receive_queue(),send_q() port if all ips given";

// Counts the line once for every local entry that the local side matches,
// under one of the rules that count per local entry (`rule` is its bits).
void count_per_local_entry(vector_list* vec, int rule, char state, const side_texts& local,
                           const side_texts& foreign, const char* send_q, const char* receive_q) {
    for (int i = 0; i < vec->local_ip_token; ++i) {
        const char* entry = vec->local_hex[i];
        if (!side_matches(entry, vec->local_field[i], local)) continue;
        switch (rule) {
            case LOCAL_IP_ENABLE:
                DLOG_AS(
                    "get_and_show_data", DBG_HIGH,
                    "port if only ENABLE_LOCAL_IP tcp_data_arr->vectors[k]->local_hex[idx] = [%s], local_ip_port = [%s], "
                    "local_ip_buff = [%s] local_port = [%s]\n",
                    entry, local.ip_port, local.ip, local.port);
                count_line(vec, state, send_q, receive_q, kRuleLocal);
                break;
            // Its debug record shows the foreign entry at the local entry's index only when that
            // index exists.
            case LOCAL_IP_ENABLE | EXCLUDE_IP_ENABLE:
                DLOG_AS(
                    "get_and_show_data", DBG_HIGH,
                    "port if LOCAL with ENABLE_FOREIGN_IP foreign is not found in exclude array, "
                    "tcp_data_arr->vectors[k]->local_hex[idx] = [%s], local_ip_port = [%s], local_ip_buff = [%s], "
                    "local_port = [%s],tcp_data_arr->vectors[k]->foreign_hex[idx] = [%s],foreign_ip_port = "
                    "[%s],foreign_ip_buff = [%s],foreign_port = [%s]\n",
                    entry, local.ip_port, local.ip, local.port,
                    i < vec->foreign_ip_token ? vec->foreign_hex[i] : "", foreign.ip_port,
                    foreign.ip, foreign.port);
                count_line(vec, state, send_q, receive_q, kRuleLocalPair);
                break;
            default:  // local, foreign and exclude lists
                DLOG_AS(
                    "get_and_show_data", DBG_HIGH,
                    "port if all ips given tcp_data_arr->vectors[k]->local_hex[idx] = [%s],local_ip_port = "
                    "[%s],local_ip_buff = [%s],local_port = [%s]\n",
                    entry, local.ip_port, local.ip, local.port);
                count_line(vec, state, send_q, receive_q, kRuleAll);
                break;
        }
    }
}

// Counts one table line into an instance record by the rule of its lists.
// Entries are tried in list order and every match counts.
void count_by_lists(vector_list* vec, char state, const side_texts& local,
                    const side_texts& foreign, const char* send_q, const char* receive_q) {
    const int locals = vec->local_ip_token;
    const int foreigns = vec->foreign_ip_token;
    const int excludes = vec->exclude_ip_token;
    // The three enable bits pick the rule; each of the seven nonzero combinations has its own
    // case.
    const int rule = vec->ipvalues & (LOCAL_IP_ENABLE | FOREIGN_IP_ENABLE | EXCLUDE_IP_ENABLE);
    switch (rule) {
        case LOCAL_IP_ENABLE:
            count_per_local_entry(vec, rule, state, local, foreign, send_q, receive_q);
            break;
        case LOCAL_IP_ENABLE | EXCLUDE_IP_ENABLE:
            // A local side that matches an exclude entry counts nowhere.
            if (side_in_list(vec->exclude_hex, vec->exclude_field, excludes, local)) break;
            count_per_local_entry(vec, rule, state, local, foreign, send_q, receive_q);
            break;
        case LOCAL_IP_ENABLE | FOREIGN_IP_ENABLE | EXCLUDE_IP_ENABLE:
            // The local side must match a local entry and no exclude entry, and the
            // foreign side must match a foreign entry; once per matching local entry.
            if (side_in_list(vec->exclude_hex, vec->exclude_field, excludes, local)) break;
            // The foreign side is tested once against the whole foreign list, so the count grows
            // with local matches alone.
            if (!side_in_list(vec->foreign_hex, vec->foreign_field, foreigns, foreign)) break;
            count_per_local_entry(vec, rule, state, local, foreign, send_q, receive_q);
            break;
        case FOREIGN_IP_ENABLE:
        case FOREIGN_IP_ENABLE | EXCLUDE_IP_ENABLE:
            // With an exclude list, a foreign side that matches an exclude entry counts nowhere.
            if (rule & EXCLUDE_IP_ENABLE &&
                side_in_list(vec->exclude_hex, vec->exclude_field, excludes, foreign))
                break;
            // Once per matching foreign entry, as local entries count in the local-only rule.
            for (int i = 0; i < foreigns; ++i) {
                if (!side_matches(vec->foreign_hex[i], vec->foreign_field[i], foreign)) continue;
                if (rule & EXCLUDE_IP_ENABLE) {
                    DLOG_AS(
                        "get_and_show_data", DBG_HIGH,
                        "port if EXCLUDE with ENABLE_FOREIGN_IP tcp_data_arr->vectors[k]->foreign_hex[idx] = "
                        "[%s],foreign_ip_port = [%s],foreign_ip_buff = [%s],foreign_port = [%s]\n",
                        vec->foreign_hex[i], foreign.ip_port, foreign.ip, foreign.port);
                } else {
                    DLOG_AS(
                        "get_and_show_data", DBG_HIGH,
                        "port if only ENABLE_FOREIGN_IP tcp_data_arr->vectors[k]->foreign_hex[idx] = [%s], "
                        "foreign_ip_port = [%s], foreign_ip_buff = [%s], foreign_port = [%s]\n",
                        vec->foreign_hex[i], foreign.ip_port, foreign.ip, foreign.port);
                }
                count_line(vec, state, send_q, receive_q,
                           rule & EXCLUDE_IP_ENABLE ? kRuleForeignExclude : kRuleForeign);
            }
            break;
        case LOCAL_IP_ENABLE | FOREIGN_IP_ENABLE:
            // Once for every pair of a matching local and a matching foreign entry.
            for (int i = 0; i < locals; ++i) {
                // Example: two local entries and one foreign entry that match the line count it
                // twice.
                if (!side_matches(vec->local_hex[i], vec->local_field[i], local)) continue;
                for (int j = 0; j < foreigns; ++j) {
                    if (!side_matches(vec->foreign_hex[j], vec->foreign_field[j], foreign))
                        continue;
                    DLOG_AS(
                        "get_and_show_data", DBG_HIGH,
                        "port if LOCAL with ENABLE_FOREIGN_IP tcp_data_arr->vectors[k]->local_hex[idx] = "
                        "[%s],local_ip_port = [%s],local_ip_buff = [%s],local_port = [%s]\n",
                        vec->local_hex[i], local.ip_port, local.ip, local.port);
                    count_line(vec, state, send_q, receive_q, kRuleLocalPair);
                }
            }
            break;
        case EXCLUDE_IP_ENABLE:
            // Once, when neither side matches any exclude entry.
            if (side_in_list(vec->exclude_hex, vec->exclude_field, excludes, local) ||
                side_in_list(vec->exclude_hex, vec->exclude_field, excludes, foreign)) {
                break;
            }
            // This loop writes only debug records, one per exclude entry; the line is counted once
            // below.
            for (int i = 0; i < excludes; ++i) {
                DLOG_AS(
                    "get_and_show_data", DBG_HIGH,
                    "port if all exclude ip given tcp_data_arr->vectors[k]->exclude_hex[indx] = [%s],local_ip_port = "
                    "[%s],local_ip_buff = [%s],local_port = [%s],foreign_ip_buff = [%s],foreign_port = [%s], "
                    "foreign_ip_port = [%s]\n",
                    vec->exclude_hex[i], local.ip_port, local.ip, local.port, foreign.ip,
                    foreign.port, foreign.ip_port);
            }
            count_line(vec, state, send_q, receive_q, kRuleAll);
            break;
        default: break;  // no list given: the instance counts nothing
    }
}

// Fills the local side's texts and writes their debug record at `mask`.
void fill_local_side(const char* side, side_texts* local, int mask) {
    // mask is DBG_MID when the instance has a local list and DBG_HIGH when an exclude list alone
    // needs the local side.
    save_ip_port(side, local);
    DLOG_AS(
        "get_and_show_data", mask,
        "save_ip_port() function called LOCAL_IP_ENABLE, local_ip_port = [%s], local_ip_buff = [%s], "
        "local_port = [%s],  test_run = %d, running_test_file = %s, debug_level = %d",
        local->ip_port, local->ip, local->port, test_run, running_test_file, debug_level);
}

// Fills the foreign side's texts and writes their debug record (mask 0xF00).
void fill_foreign_side(const char* side, side_texts* foreign) {
    save_ip_port(side, foreign);
    DLOG_AS(
        "get_and_show_data", DBG_HIGH,
        "save_ip_port() function called FOREIGN_IP_ENABLE, foreign_ip_port = [%s], foreign_ip_buff = [%s], "
        "foreign_port = [%s],  test_run = %d, running_test_file = %s, debug_level = %d",
        foreign->ip_port, foreign->ip, foreign->port, test_run, running_test_file, debug_level);
}

}  // namespace

void get_and_show_data(FILE* fptr, tcpstates_data_config* tcp_data_arr, int state_offset,
                       int local_ip_port_offset, int remote_ip_port_offset,
                       int receive_queue_offset, int send_queue_offset) {
    // Rewinds and reads one table, skipping its header, and only counts: nothing is printed until
    // show_data. state_offset is the state's second digit, as run_interval passes it.
    DLOG(
        DBG_MID,
        "get_and_show_data() function called. debug_level = %d, state_offset = %d, local_ip_port_offset = %d, "
        "remote_ip_port_offset = %d",
        debug_level, state_offset, local_ip_port_offset, remote_ip_port_offset);
    // A failed rewind leaves this table out of the interval; the records keep what the other table
    // counted.
    if (!moncommon::rewind_table(fptr)) {
        moncommon::wy_log_event(
            kCritical,
            "Error in seeking /proc/net/tcp or tpc6 file. Monitor data will not be available");
        return;
    }
    if (!moncommon::read_table_line(fptr, g_data_buf, sizeof g_data_buf)) return;  // the header

    // The index serves unless the per-entry debug records are wanted.
    const bool indexed = !walk_every_list && entry_index_serves(tcp_data_arr) &&
                         (debug_level & (DBG_MID | DBG_HIGH)) == 0;

    // The last position a line is read at; shorter lines are left out whole.
    const int last_position =
        std::max({state_offset, local_ip_port_offset + moncommon::kIpPortTextLen - 1,
                  remote_ip_port_offset + moncommon::kIpPortTextLen - 1,
                  receive_queue_offset + moncommon::kQueueTextLen - 1,
                  send_queue_offset + moncommon::kQueueTextLen - 1});

    // For IPv4 the last position is max(31, 2+12, 16+12, 42+7, 33+7) = 49, so a line must hold 50
    // characters from its ':' to be counted.
    while (moncommon::read_table_line(fptr, g_data_buf, sizeof g_data_buf)) {
        DLOG(DBG_HIGH, "data_buf = [%s]", g_data_buf);
        const char* data = strchr(g_data_buf, ':');
        if (data == nullptr) {
            DLOG(DBG_LOW, "Obtained data [%s] without colon. Hence continue...", g_data_buf);
            continue;
        }
        if (!moncommon::line_holds_position(data, last_position)) {
            DLOG(DBG_LOW, "Obtained data [%s] shorter than a table line. Hence continue...",
                 g_data_buf);
            continue;
        }
        char send_q[moncommon::kQueueTextLen + 1];
        char receive_q[moncommon::kQueueTextLen + 1];
        extract_send_receive_queue(data, send_q, receive_q, send_queue_offset,
                                   receive_queue_offset);
        const char state = data[state_offset];
        // The indexed path handles the whole line and skips the walk below.
        if (indexed) {
            count_line_indexed(tcp_data_arr, data, state, send_q, receive_q, local_ip_port_offset,
                               remote_ip_port_offset);
            continue;
        }

        // In the walk each instance fills only the side texts its lists use; the other stays empty
        // from its initializer and is never consulted by the instance's rule.
        for (int k = 0; k < tcp_data_arr->num_vectors; ++k) {
            vector_list* vec = tcp_data_arr->vectors[k];
            if (k == 0) {
                count_line(vec, state, send_q, receive_q, nullptr);  // "Overall" counts every line
                continue;
            }
            side_texts local{};
            side_texts foreign{};
            const char bits = vec->ipvalues;
            if (bits & LOCAL_IP_ENABLE)
                fill_local_side(data + local_ip_port_offset, &local, DBG_MID);
            if (bits & FOREIGN_IP_ENABLE) fill_foreign_side(data + remote_ip_port_offset, &foreign);
            if ((bits & EXCLUDE_IP_ENABLE) && !(bits & (LOCAL_IP_ENABLE | FOREIGN_IP_ENABLE))) {
                // An exclude list alone looks at both sides.
                fill_local_side(data + local_ip_port_offset, &local, DBG_HIGH);
                fill_foreign_side(data + remote_ip_port_offset, &foreign);
            }
            count_by_lists(vec, state, local, foreign, send_q, receive_q);
        }
    }
}

void show_data(tcpstates_data_config* tcp_data_arr) {
    // Each line reads 'k:name|', then the counts for states '1' to '9', 'A' and 'B', the send sum
    // and the receive sum, each followed by a space; counters and sums are zeroed after printing,
    // so each line covers one interval across both tables.
    FILE* o = moncommon::out();
    for (int k = 0; k < tcp_data_arr->num_vectors; ++k) {
        vector_list* vec = tcp_data_arr->vectors[k];
        int* c = vec->con_count_arr;
        DLOG(
            DBG_LOW,
            "Method Called. VECTOR_IDX = %d, INSTANCE NAME = %s, ESTABLISHED_IDX = %d, SYNSENT_IDX = %d, SYNRCVD_IDX "
            "= %d,FINWAIT1_IDX = %d, FINWAIT2_IDX = %d,TIMEWAIT_IDX = %d, CLOSED_IDX = %d, CLOSEWAIT_IDX = %d, "
            "LASTACK_IDX = %d, LISTEN_IDX = %d,CLOSING_IDX = %d\n, SEND_QUEUE = %lu,RECV_QUE = %lu",
            k, vec->instance_name, c['1'], c['2'], c['3'], c['4'], c['5'], c['6'], c['7'], c['8'],
            c['9'], c['A'], c['B'], static_cast<unsigned long>(vec->send_que_sum),
            static_cast<unsigned long>(vec->recv_que_sum));
        fprintf(o, "%d:%s|%d %d %d %d %d %d %d %d %d %d %d %lu %lu \n", k, vec->instance_name,
                c['1'], c['2'], c['3'], c['4'], c['5'], c['6'], c['7'], c['8'], c['9'], c['A'],
                c['B'], static_cast<unsigned long>(vec->send_que_sum),
                static_cast<unsigned long>(vec->recv_que_sum));
        for (char state : {'1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B'})
            c[static_cast<unsigned char>(state)] = 0;
        vec->send_que_sum = 0;
        vec->recv_que_sum = 0;
    }
    // Flushed so the interval's lines leave at once.
    fflush(o);
}

void run_interval(tcpstates_data_config* tcp_data_arr) {
    // Both tables are counted into the same records before show_data, so each instance's line sums
    // its IPv4 and IPv6 sockets; a table that failed to open is left out.
    const moncommon::table_positions& v4 = moncommon::kIpv4Positions;
    const moncommon::table_positions& v6 = moncommon::kIpv6Positions;
    // The state position handed to the pass is that of the state's second digit.
    if (ipv4_fptr != nullptr)
        get_and_show_data(ipv4_fptr, tcp_data_arr, v4.state + 1, v4.local, v4.remote,
                          v4.receive_queue, v4.send_queue);
    if (ipv6_fptr != nullptr)
        get_and_show_data(ipv6_fptr, tcp_data_arr, v6.state + 1, v6.local, v6.remote,
                          v6.receive_queue, v6.send_queue);
    show_data(tcp_data_arr);
}

// ---------------------------------------------------------------- main

int run(int argc, char** argv) {
    // -c may appear once (a second ends with status 1), -d takes a level for set_debug, -s the
    // table buffer size and -P the partition number for the marker name.
    int cflag = 0;
    int option;
    while ((option = getopt(argc, argv, "i:t:p:P:d:c:s:")) != -1) {
        switch (option) {
            case 'i': interval = moncommon::decimal_value(optarg); break;
            case 't': test_run = moncommon::decimal_value(optarg); break;
            case 'p': moncommon::copy_bounded(qrv_mon_home, sizeof qrv_mon_home, optarg); break;
            case 'P': partition_idx = moncommon::decimal_long(optarg); break;
            case 'd': set_debug(moncommon::decimal_value(optarg)); break;
            case 'c':
                if (cflag > 0) {
                    fputs("Error: cflag occur more than once\n", moncommon::err());
                    exit(1);
                }
                cflag = 1;
                moncommon::copy_bounded(g_c_text, sizeof g_c_text, optarg);
                break;
            case 's': buffer_size = moncommon::decimal_value(optarg); break;
            default: usage("Invalid argument.");
        }
    }

    if (debug_level > 0) {
        // The debug log lives under the monitor home, from -p or else QRV_MON_HOME;
        // with no home at all there is no debug log.
        if (qrv_mon_home[0] == '\0') {
            const char* home = getenv("QRV_MON_HOME");
            if (home != nullptr) moncommon::copy_bounded(qrv_mon_home, sizeof qrv_mon_home, home);
        }
        // A debug log that won't open is reported on the error stream and the run goes on without
        // one, as dlog_fp stays null.
        char error[kDebugPathRoom + 256];
        if (open_debug_log(error, sizeof error) != 1) fprintf(moncommon::err(), "%s\n", error);
    }

    // Parsed after the debug log opens, so the parsing writes its records; the g_c_text copy is
    // split in place and its pieces become the instance names.
    parse_and_fill_structure(g_c_text, &g_config, cflag);
    DLOG_AS("main", DBG_LOW, "TCP States count started for Linux 64 bit.");
    init_mon();

    for (;;) {
        long start = gettimestamp();
        // The marker is checked before each pass, so a test that ended during the wait gives no
        // further data lines.
        if (isTestOver(test_run) == 1) {
            DLOG_AS("main", DBG_LOW, "Test is over. TCP States count stopped for Linux 64 bit.");
            close_mon(0);
        }
        run_interval(&g_config);
        long end = gettimestamp();
        // Example: interval 10 and a pass of 3 seconds waits 7; a pass as long as the interval or
        // longer gives no wait.
        long wait = static_cast<long>(interval) - (end - start);
        moncommon::wait_seconds(wait > 0 ? static_cast<int>(wait) : 0);
    }
}

// Closes the debug log and the tables and puts the settings back to their start-up values;
// g_config is rebuilt by the next parse_and_fill_structure call.
void reset_state() {
    if (dlog_fp != nullptr) fclose(dlog_fp);
    dlog_fp = nullptr;
    if (ipv4_fptr != nullptr) fclose(ipv4_fptr);
    if (ipv6_fptr != nullptr) fclose(ipv6_fptr);
    ipv4_fptr = nullptr;
    ipv6_fptr = nullptr;
    interval = -1;
    test_run = 0;
    partition_idx = 0;
    qrv_mon_home[0] = '\0';
    buffer_size = kDefaultBufferSize;
    debug_level = 0;
    running_test_file[0] = '\0';
    walk_every_list = false;
}

}  // namespace tcpstatewatch
