/*
 * Reports, at every interval, whether a listening TCP socket exists for each configured -p entry,
 * or which ports have listened since start-up. run reads the options, init_mon opens the IPv4 and
 * IPv6 tables and the optional debug log, and set_ip_port turns the -p text into data_arr records
 * holding hex texts in the tables' own notation. Each interval, run_interval reads the IPv4 table,
 * collects in data_idx the entries still unmarked, reads the IPv6 table for those alone, and
 * show_data prints one line per record and clears its mark. All state lives in namespace-level
 * variables that reset_state puts back between tests.
 */
#include "portpresence_core.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace portpresence {

using moncommon::kCritical;
using moncommon::side_texts;

namespace {

// The usage text, which ends with its own line end, is followed by one more.
constexpr const char* kUsageText =
    "Usage: ./portpresence { -p \"ip_1:port_1:instance_1,ip_2:port_2:instance_2,ip3:port_3..\" } OR {-p any}  "
    "AND optional arguements {-i interval}  {-d (for debug)}\n-p is mandatory arguements\n"
    "\n";
// A local address text of eight zeros is the table's notation for a socket bound to every IPv4
// address; entry_listens lets such a socket satisfy an entry by its port alone.
constexpr const char* kWildcardIp = "00000000";

// Owned copy of the last -p value; set_ip_port splits it in place, and the records keep no
// pointers into it because each instance name is duplicated.
char* g_ip_port = nullptr;  // the stored -p text
// Number of records data_arr holds; get_data, check_count_for_tcp6 and show_data never index past
// it, and release_data sets it back to 0.
int g_data_count = 0;       // records in data_arr
char g_qrv_mon_home[kHomeRoom];

}  // namespace

// -1 stands for no -i value, which resolve_interval replaces at start-up.
int interval = -1;
// Nonzero only after -d; init_mon sets it back to 0 when no debug log can be opened, and every
// debug_log call here is guarded by it.
int debug_level = 0;
FILE* debug_fptr = nullptr;
char debug_file[kDebugFileRoom];
// Next id handed to a port in any mode; ids start at 1 so that 0 can mean a port never seen
// listening.
int port_index = 1;
// In list mode one record per -p entry, in any mode one per port number from 0 to 65535.
DATA* data_arr = nullptr;
// Indexes into data_arr of the list entries the IPv4 pass left unmarked, filled by
// check_count_for_tcp6 and read by the IPv6 pass; its size covers the largest record count.
int data_idx[kAnyModeRecords];
FILE* ipv4_fptr = nullptr;
FILE* ipv6_fptr = nullptr;

// ---------------------------------------------------------------- debug log

void format_debug_date_dmy(const struct tm* tm, char* buf, size_t size) {
    // Day first, then month, then the year modulo 2000, so years 2000 to 2099 give their last two
    // digits.
    snprintf(buf, size, "%02d/%02d/%02d %02d:%02d:%02d", tm->tm_mday, tm->tm_mon + 1,
             (tm->tm_year + 1900) % 2000, tm->tm_hour, tm->tm_min, tm->tm_sec);
}

// Returns a static buffer, so each call overwrites the text the previous call returned; 'Error' is
// written instead when the clock or the local-time conversion fails.
const char* get_absolute_time() {
    static char text[100];
    time_t now = time(nullptr);
    struct tm tm;
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &tm) != nullptr) {
        format_debug_date_dmy(&tm, text, sizeof text);
    } else {
        moncommon::copy_bounded(text, sizeof text, "Error");
    }
    return text;
}

// Writes nothing unless a level is given and a log is open; a message longer than
// kDebugMessageRoom-1 characters is cut, and the record is not flushed here.
void debug_log(int level, const char* fmt, ...) {
    if (level == 0 || debug_fptr == nullptr) return;
    char message[kDebugMessageRoom];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    fprintf(debug_fptr, "%s|%s\n", get_absolute_time(), message);
}

// ---------------------------------------------------------------- endings

void usage(const char* error) { moncommon::end_with_usage(error, kUsageText); }

// Hands over the addresses of the three file pointers so the shared ending routine can close each
// open one; it never returns.
void close_mon(int exit_value) {
    moncommon::close_and_exit(&ipv4_fptr, &ipv6_fptr, &debug_fptr, exit_value);
}

// ---------------------------------------------------------------- entries

int get_tokens(char* text, char** fields, const char* delims, int max_flds) {
    // Example with the delimiter ',': the text ',a,,b' gives the fields 'a' and 'b' and returns 2.
    // The count includes fields past max_flds, which is how set_ip_port detects more than
    // kMaxEntries entries.
    if (debug_level != 0) {
        debug_log(
            debug_level,
            "get_tokens() function called. read_buf = %s, token = %s, max_flds = %d, debug_level = %d",
            text, delims, max_flds, debug_level);
    }
    // Runs of delimiters separate fields; empty fields do not count. All fields
    // are counted, at most max_flds are stored.
    int n = 0;
    char* p = text;
    for (;;) {
        p += strspn(p, delims);
        if (*p == '\0') break;
        char* end = p + strcspn(p, delims);
        if (n < max_flds) fields[n] = p;
        ++n;
        // The last field ends at the text's own terminator, so the loop stops before stepping past
        // it.
        if (*end == '\0') break;
        *end = '\0';
        p = end + 1;
    }
    return n;
}

// free accepts the null instance of records that never got one, and resetting the count keeps
// every later loop away from the freed array.
void release_data() {
    if (data_arr != nullptr) {
        for (int k = 0; k < g_data_count; ++k) free(data_arr[k].instance);
        free(data_arr);
    }
    data_arr = nullptr;
    g_data_count = 0;
}

namespace {

// Replaces data_arr by `count` zero-filled records; ends the program without memory.
void allocate_records(int count) {
    // Old records and their instance names go first; at least one record is allocated so calloc
    // never gets a zero count, while g_data_count keeps the count asked for.
    release_data();
    data_arr = static_cast<DATA*>(calloc(static_cast<size_t>(std::max(count, 1)), sizeof(DATA)));
    if (data_arr == nullptr) {
        moncommon::wy_log_event(kCritical, "Error: Can not malloc memory for data_arr");
        close_mon(-1);
    }
    g_data_count = count;
}

}  // namespace

// Each entry is ip:port:instance with a dotted IPv4 address, or ANY. Record k is built from entry
// k, so an entry that fails keeps its zero-filled record with a null instance, show_data gives it
// no line, and the other entries keep their numbers.
int set_ip_port(char* ip_port, int* count) {
    if (debug_level != 0) {
        debug_log(debug_level, "set_ip_port() function called. ip_port = %s, debug_level = %d",
                  ip_port, debug_level);
    }
    char* entries[kMaxEntries];
    int entry_count;
    // A text without a comma is taken whole as the single entry.
    if (strchr(ip_port, ',') != nullptr) {
        entry_count = get_tokens(ip_port, entries, ",", kMaxEntries);
    } else {
        entries[0] = ip_port;
        entry_count = 1;
    }
    // More than kMaxEntries entries ends the program with status 0, after an error line on the
    // data stream.
    if (entry_count > kMaxEntries) {
        fprintf(
            moncommon::out(),
            "Error: Given comma separated values %d which is greater than maximum comma separated values 100.\n",
            entry_count);
        close_mon(0);
    }
    // Records are allocated before any entry is read, one per entry, so a later ANY entry replaces
    // them.
    allocate_records(entry_count);
    *count = entry_count;

    for (int k = 0; k < entry_count; ++k) {
        char* entry = entries[k];
        DATA& rec = data_arr[k];
        if (strchr(entry, ':') != nullptr) {
            char* parts[kMaxFields];
            if (get_tokens(entry, parts, ":", kMaxFields) != 3) {
                moncommon::wy_log_event(kCritical, "Error: Wrong Input format of IP:PORT:INSTANCE");
                continue;
            }
            rec.instance = strdup(parts[2]);
            if (rec.instance == nullptr) {
                moncommon::wy_log_event(kCritical,
                                        "Error: Can not malloc memory for storing instance");
                close_mon(-1);
            }
            char* address = parts[0];
            // Read like atoi, so '80' gives 80 and a text without digits gives 0, which leaves the
            // port text empty.
            const int port_value = moncommon::decimal_value(parts[1]);
            const bool has_dot = strchr(address, '.') != nullptr;
            char address_hex[100] = "";
            char port_hex[10] = "";
            if (has_dot) {
                char* octet_texts[kMaxFields];
                if (get_tokens(address, octet_texts, ".", kMaxFields) != 4) {
                    moncommon::wy_log_event(kCritical, "Error: Wrong Input format of server ip");
                    continue;
                }
                int octets[4];
                for (int i = 0; i < 4; ++i) octets[i] = moncommon::decimal_value(octet_texts[i]);
                moncommon::ipv4_hex_text(octets, address_hex, sizeof address_hex);
            }
            // Port 80 becomes '0050'; port 0 leaves the text empty.
            if (port_value != 0) moncommon::port_hex_text(port_value, port_hex, sizeof port_hex);
            // An address without a dot ends the whole program with status 0 rather than skipping
            // the entry.
            if (!has_dot) {
                fputs("Error: Invalid format.\n", moncommon::err());
                close_mon(0);
            }
            snprintf(rec.ip_port_in_hex, sizeof rec.ip_port_in_hex, "%s:%s", address_hex, port_hex);
            moncommon::copy_bounded(rec.ip, sizeof rec.ip, address_hex);
            moncommon::copy_bounded(rec.port, sizeof rec.port, port_hex);
            if (debug_level != 0) {
                debug_log(
                    debug_level,
                    "set_ip_port() data_arr[k].ip_port_in_hex[%d] = %s, ip_in_hex[%d] = %s, port_in_hex[%d] = %s",
                    k, rec.ip_port_in_hex, k, rec.ip, k, rec.port);
            }
        } else if (strcasecmp(entry, "ANY") == 0) {
            // ANY discards the records of any earlier entries and returns at once, so later
            // entries are never read; from then on the port number is the record index.
            allocate_records(kAnyModeRecords);
            *count = kAnyModeRecords;
            return 1;
        } else {
            fprintf(moncommon::out(),
                    "Error: Invalid format input passed in -p option. Arguement passed is %s\n",
                    entry);
            // A bad entry among several is only reported and its record stays empty; as the only
            // entry it ends the program with the usage text and status 1.
            if (entry_count == 1) usage("Error: Invalid arguement passed");
        }
    }
    return 0;
}

// ---------------------------------------------------------------- start-up

void init_mon() {
    // Either table may be missing; only when neither opens does the program end, with status 255.
    ipv4_fptr = fopen(moncommon::ipv4_file_name, "r");
    if (ipv4_fptr == nullptr) {
        moncommon::wy_log_event(
            kCritical, "Error in opening /proc/net/tcp file. Monitor data will not be available");
    }
    ipv6_fptr = fopen(moncommon::ipv6_file_name, "r");
    if (ipv6_fptr == nullptr) {
        moncommon::wy_log_event(
            kCritical, "Error in opening /proc/net/tcp6 file. Monitor data will not be available");
    }
    if (ipv4_fptr == nullptr && ipv6_fptr == nullptr) close_mon(-1);

    // Only a nonempty QRV_MON_HOME whose path fits its room gives a debug log at
    // <home>/logs/portpresence_debug.log; otherwise debugging is turned off, with an event line
    // unless the home is missing.
    if (debug_level != 0) {
        const char* home = getenv("QRV_MON_HOME");
        if (home == nullptr || home[0] == '\0') {
            debug_level = 0;  // no home, no debug log
        } else if (strlen(home) >= kHomeRoom ||
                   snprintf(debug_file, sizeof debug_file, "%s/logs/portpresence_debug.log",
                            home) >= static_cast<int>(sizeof debug_file)) {
            // A home that does not fit its room can't give the debug path.
            debug_file[0] = '\0';
            moncommon::wy_log_event(kCritical,
                                    "Error in opening debug file debug. Continuing without debug.");
            debug_level = 0;
        } else {
            moncommon::copy_bounded(g_qrv_mon_home, sizeof g_qrv_mon_home, home);
            debug_fptr = moncommon::open_debug_file(debug_file, true);
            if (debug_fptr == nullptr) {
                moncommon::wy_log_event(
                    kCritical, "Error in opening debug file debug. Continuing without debug.");
                debug_level = 0;
            }
        }
    }
    // Settled last, from the -i value, MON_FREQUENCY in milliseconds and the default of 10
    // seconds, as resolve_interval decides.
    interval = moncommon::resolve_interval(interval, getenv("MON_FREQUENCY"), kDefaultInterval);
}

// ---------------------------------------------------------------- the pass

void save_ip_port(const char* data, side_texts* texts) {
    if (debug_level != 0) {
        debug_log(debug_level, "save_ip_port() function called. data = %s, debug_level = %d", data,
                  debug_level);
    }
    moncommon::copy_side_texts(data, texts);
    if (debug_level != 0) {
        debug_log(debug_level,
                  "save_ip_port() function end. ip_port = %s, ip = %s, port = %s, debug_level = %d",
                  texts->ip_port, texts->ip, texts->port, debug_level);
    }
}

// A character that is not a hex digit counts as 0 rather than stopping the conversion.
int convert_port_to_int(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// At most four digits are read, so the result stays within 0 to 65535 and can index data_arr in
// any mode; '0050' gives 5*16 = 80.
int convert_port_to_dec(const char* port) {
    // The digits from the last to the first, weighted 1, 16, 256 and 4096.
    const size_t len = strnlen(port, moncommon::kPortTextLen);
    int value = 0;
    int weight = 1;
    for (size_t i = len; i > 0; --i) {
        value += convert_port_to_int(port[i - 1]) * weight;
        weight *= 16;
    }
    return value;
}

namespace {

// Example: the entry '0100000A:0050' matches a local side '0100000A:0050', and also
// '00000000:0050', a socket listening on every IPv4 address at the same port.
bool entry_listens(const DATA& rec, const side_texts& local) {
    return strcmp(local.ip_port, rec.ip_port_in_hex) == 0 ||
           (strcmp(local.port, rec.port) == 0 && strcmp(local.ip, kWildcardIp) == 0);
}

}  // namespace

// Rewinds and rereads one table per call, since the streams stay open across intervals, and skips
// the header line. Only lines whose state is '0A', LISTEN, mark records; remote_ip_port_offset
// only appears in the debug record. Returns -1 when the rewind fails, else 0.
int get_data(FILE* fptr, int num_fields, int state_offset, int local_ip_port_offset,
             int remote_ip_port_offset, int is_ip_addr_any) {
    if (debug_level != 0) {
        debug_log(
            debug_level,
            "get_data() function called. debug_level = %d, state_offset = %d, local_ip_port_offset = %d, "
            "remote_ip_port_offset = %d",
            debug_level, state_offset, local_ip_port_offset, remote_ip_port_offset);
    }
    if (!moncommon::rewind_table(fptr)) {
        moncommon::wy_log_event(
            kCritical, "Error in seeking /proc/net/tcp file. Monitor data will not be available");
        return -1;
    }
    char data_buf[kLineRoom];
    if (!moncommon::read_table_line(fptr, data_buf, sizeof data_buf)) return 0;  // the header

    // The state position tells the table; the local side is read at that table's position.
    const bool ipv4 = state_offset == moncommon::kIpv4Positions.state;
    const int local_offset =
        ipv4 ? moncommon::kIpv4Positions.local : moncommon::kIpv6Positions.local;
    // IPv4 gives max(2+12, 30+1) = 31 and IPv6 max(26+12, 78+1) = 79; a line must reach that
    // position past its ':' or it is skipped, so no read runs past the text.
    const int last_position =
        std::max(local_offset + moncommon::kIpPortTextLen - 1, state_offset + 1);
    // Never look past the records there are.
    const int fields = std::min(num_fields, g_data_count);

    while (moncommon::read_table_line(fptr, data_buf, sizeof data_buf)) {
        if (debug_level != 0) debug_log(debug_level, "data_buf = [%s]", data_buf);
        const char* data = strchr(data_buf, ':');
        if (data == nullptr) {
            if (debug_level != 0)
                debug_log(debug_level, "Obtained data [%s] without colon. Hence continue...",
                          data_buf);
            continue;
        }
        if (!moncommon::line_holds_position(data, last_position)) {
            if (debug_level != 0) {
                debug_log(debug_level,
                          "Obtained data [%s] shorter than a table line. Hence continue...",
                          data_buf);
            }
            continue;
        }
        side_texts local;
        save_ip_port(data + local_offset, &local);
        if (debug_level != 0) {
            debug_log(debug_level, "ip_port = [%s], ip = [%s], port = [%s]", local.ip_port,
                      local.ip, local.port);
        }
        if (data[state_offset] != '0' || data[state_offset + 1] != 'A') continue;  // not LISTEN

        if (is_ip_addr_any) {
            // Any mode indexes by port number and so needs all 65536 records.
            if (g_data_count < kAnyModeRecords) continue;
            DATA& rec = data_arr[convert_port_to_dec(local.port)];
            // An id is given the first time a port is seen listening and is never cleared, so the
            // port keeps its line, with 0, after it stops listening.
            if (rec.id == 0) rec.id = port_index++;
            rec.data = 1;
        } else if (ipv4) {
            // Every matching entry is marked, so two entries for the same port both get 1.
            for (int k = 0; k < fields; ++k) {
                if (entry_listens(data_arr[k], local)) data_arr[k].data = 1;
            }
        } else {
            // Only the entries the IPv4 pass missed are tried, and a line marks at most the first
            // of them that matches.
            for (int i = 0; i < fields; ++i) {
                const int k = data_idx[i];
                // k is checked against the record count before it is used.
                if (k >= 0 && k < g_data_count && entry_listens(data_arr[k], local)) {
                    data_arr[k].data = 1;
                    break;
                }
            }
        }
    }
    return 0;
}

// Example: with three entries of which only entry 1 was found, data_idx becomes {0, 2} and 2 is
// returned. It must run after the IPv4 pass and before show_data clears the marks.
int check_count_for_tcp6(int count) {
    const int fields = std::min(count, g_data_count);
    int missing = 0;
    for (int k = 0; k < fields; ++k) {
        if (data_arr[k].data == 0) data_idx[missing++] = k;
    }
    return missing;
}

// List mode prints 'k:instance|mark', any mode 'id:port|mark' for every port given an id; each
// printed mark is cleared so the next interval starts unmarked.
void show_data(int num_fields, int is_ip_addr_any) {
    FILE* o = moncommon::out();
    const int fields = std::min(num_fields, g_data_count);
    if (is_ip_addr_any) {
        for (int port = 0; port < fields; ++port) {
            DATA& rec = data_arr[port];
            if (rec.id == 0) continue;
            fprintf(o, "%d:%d|%d\n", rec.id, port, rec.data);
            rec.data = 0;
        }
    } else {
        for (int k = 0; k < fields; ++k) {
            DATA& rec = data_arr[k];
            // An entry that failed to parse has no instance and gives no line, while the others
            // keep their indexes.
            if (rec.instance == nullptr) continue;
            fprintf(o, "%d:%s|%d\n", k, rec.instance, rec.data);
            rec.data = 0;
        }
    }
    // Flushed so each interval's lines leave at once instead of waiting for the buffer to fill.
    fflush(o);
}

// The order is required: in list mode the IPv6 pass reads only what the IPv4 pass left unmarked,
// and show_data, which clears the marks, comes last. With no IPv4 table every entry counts as
// missing.
void run_interval(int count, int is_ip_addr_any) {
    const moncommon::table_positions& v4 = moncommon::kIpv4Positions;
    const moncommon::table_positions& v6 = moncommon::kIpv6Positions;
    if (ipv4_fptr != nullptr)
        get_data(ipv4_fptr, count, v4.state, v4.local, v4.remote, is_ip_addr_any);
    if (ipv6_fptr != nullptr) {
        if (is_ip_addr_any) {
            get_data(ipv6_fptr, count, v6.state, v6.local, v6.remote, is_ip_addr_any);
        } else {
            // The IPv6 table is read only for the entries the IPv4 pass did not find.
            const int missing = check_count_for_tcp6(count);
            if (missing > 0)
                get_data(ipv6_fptr, missing, v6.state, v6.local, v6.remote, is_ip_addr_any);
        }
    }
    show_data(count, is_ip_addr_any);
}

// ---------------------------------------------------------------- main

int run(int argc, char** argv) {
    bool pflag = false;
    int option;
    // A -p given more than once keeps the last text; -d takes no value and sets level 1.
    while ((option = getopt(argc, argv, "i:dp:")) != -1) {
        switch (option) {
            case 'i': interval = moncommon::decimal_value(optarg); break;
            case 'd': debug_level = 1; break;
            case 'p':
                free(g_ip_port);
                g_ip_port = strdup(optarg);
                if (g_ip_port == nullptr) {
                    moncommon::wy_log_event(kCritical,
                                            "Can not malloc memory to store ip and port");
                    close_mon(-1);
                }
                pflag = true;
                break;
            default: usage("Invalid argument.");
        }
    }
    // Without -p the program ends with the usage text and status 1.
    if (argc < 2 || !pflag) usage("-p is mandatory arguement.");

    // init_mon comes first so the debug log is open for set_ip_port's records and the tables are
    // open when an error ending closes them.
    init_mon();
    if (debug_level != 0) debug_log(debug_level, "TCP States count started for Linux 64 bit.");
    int count = 0;
    const int is_any = set_ip_port(g_ip_port, &count);
    if (is_any) count = kAnyModeRecords;

    for (;;) {
        run_interval(count, is_any);
        // The full interval is slept after each pass, so the pass's own time adds to the period.
        moncommon::wait_seconds(interval);
    }
}

// Closes whatever is open and puts the process-wide settings back to their start-up values.
void reset_state() {
    release_data();
    if (debug_fptr != nullptr) fclose(debug_fptr);
    debug_fptr = nullptr;
    if (ipv4_fptr != nullptr) fclose(ipv4_fptr);
    if (ipv6_fptr != nullptr) fclose(ipv6_fptr);
    ipv4_fptr = nullptr;
    ipv6_fptr = nullptr;
    interval = -1;
    debug_level = 0;
    debug_file[0] = '\0';
    port_index = 1;
    memset(data_idx, 0, sizeof data_idx);
}

}  // namespace portpresence
