// portpresence: tokenising, the -p list, the passes in list and any mode over
// fixture tables, the port conversions and the debug log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "monitor_fixture.h"
#include "portpresence_core.h"

namespace pp = portpresence;
using montest::v4_line;
using montest::v6_line;

namespace {

// Tests share the portpresence globals (data_arr, ipv4_fptr, ipv6_fptr, interval, debug_level,
// debug_fptr), so each test calls pp::reset_state() on entry and again on exit.
class PortPresence : public ::testing::Test {
protected:
    void SetUp() override { pp::reset_state(); }
    void TearDown() override { pp::reset_state(); }

    // Reads a -p text; returns the mode (1 any, 0 list) and keeps the count.
    int configure(const char* list) {
        // set_ip_port takes a writable char*, so the list is copied with its terminating NUL into
        // text_, which lives as long as the test and so outlasts the call.
        text_.assign(list, list + strlen(list) + 1);
        // The mode and the record count are kept in the fixture because interval() passes them on
        // to run_interval.
        is_any_ = pp::set_ip_port(text_.data(), &count_);
        return is_any_;
    }

    // One interval over the given table texts (empty: that table is not open).
    std::vector<std::string> interval(const std::string& v4, const std::string& v6) {
        // Streams left open by an earlier interval() call are closed first. The texts behind them
        // stay in tables_.
        close_tables();
        pp::ipv4_fptr = v4.empty() ? nullptr : tables_.open(v4);
        pp::ipv6_fptr = v6.empty() ? nullptr : tables_.open(v6);
        // The capture starts only after the tables are set up, and its lines are read before it
        // goes out of scope at the return.
        montest::Capture capture;
        pp::run_interval(count_, is_any_);
        return capture.out_lines();
    }

    // Each pointer is set to null after fclose, so a later call or a test that installs its own
    // stream never closes the same FILE twice.
    static void close_tables() {
        if (pp::ipv4_fptr != nullptr) fclose(pp::ipv4_fptr);
        if (pp::ipv6_fptr != nullptr) fclose(pp::ipv6_fptr);
        pp::ipv4_fptr = nullptr;
        pp::ipv6_fptr = nullptr;
    }

    // Owns the text behind every memory stream opened in the test, so the streams stay valid until
    // the fixture is destroyed.
    montest::Tables tables_;
    std::vector<char> text_;
    int count_ = 0;
    int is_any_ = 0;
};

// Header line first, as in the kernel file. Each line from v4_line already ends in a newline, so
// the lines are joined as they are.
std::string v4_table(const std::vector<std::string>& lines) {
    std::string text = montest::kV4Header;
    for (const auto& l : lines) text += l;
    return text;
}

std::string v6_table(const std::vector<std::string>& lines) {
    std::string text = montest::kV6Header;
    for (const auto& l : lines) text += l;
    return text;
}

// ------------------------------------------------------------ tokenising

TEST_F(PortPresence, GetTokensDropsEmptyFieldsAndCountsAll) {
    struct Case {
        const char* text;
        int max;
        int count;
        std::vector<std::string> stored;
    };
    // For example, ",,a,,b,," gives 2 tokens with the empty fields dropped, and "a,b,c,d" with max
    // 2 returns 4 but stores only "a" and "b".
    const Case cases[] = {
        {",,a,,b,,", 50, 2, {"a", "b"}},
        {"", 50, 0, {}},
        {",,,", 50, 0, {}},
        {"a", 50, 1, {"a"}},
        {"1.2.3.4::80:x", 50, 3, {"1.2.3.4", "80", "x"}},
        {"a,b,c,d", 2, 4, {"a", "b"}},  // all are counted, at most max stored
    };
    for (const Case& c : cases) {
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        char* fields[50];
        const char* delims = strchr(c.text, ':') ? ":" : ",";
        int n = pp::get_tokens(text.data(), fields, delims, c.max);
        EXPECT_EQ(n, c.count) << c.text;
        // Only the first min(n, max) slots of fields are read, because get_tokens counts past max
        // but stores no more than max.
        std::vector<std::string> stored(fields, fields + std::min(n, c.max));
        EXPECT_EQ(stored, c.stored) << c.text;
    }
}

// ------------------------------------------------------------ the -p list

TEST_F(PortPresence, ListEntries) {
    struct Entry {
        const char* instance;  // null: no data line
        const char* ip_port;
        const char* ip;
        const char* port;
    };
    struct Case {
        const char* list;
        std::vector<Entry> entries;
        std::string out;  // event lines and texts on standard output
    };
    const Case cases[] = {
        {"127.0.0.1:8080:web", {{"web", "0100007F:1F90", "0100007F", "1F90"}}, ""},
        {"1.2.3.4::80:x", {{"x", "04030201:0050", "04030201", "0050"}}, ""},
        {"1.2.3.4:0:x", {{"x", "04030201:", "04030201", ""}}, ""},
        {"127.0.0.1:80",
         {{nullptr, "", "", ""}},
         "Event:1.0:Critical|Error: Wrong Input format of IP:PORT:INSTANCE\n"},
        {"1.2.3:80:x",
         {{"x", "", "", ""}},
         "Event:1.0:Critical|Error: Wrong Input format of server ip\n"},
        {"web,127.0.0.1:80:x",
         {{nullptr, "", "", ""}, {"x", "0100007F:0050", "0100007F", "0050"}},
         "Error: Invalid format input passed in -p option. Arguement passed is web\n"},
        {",,127.0.0.1:22:a,,10.0.0.1:80:b,",
         {{"a", "0100007F:0016", "0100007F", "0016"}, {"b", "0100000A:0050", "0100000A", "0050"}},
         ""},
        {",,,", {}, ""},
    };
    for (const Case& c : cases) {
        montest::Capture capture;
        // No case contains the word any, so every list is read in list mode (0).
        EXPECT_EQ(configure(c.list), 0) << c.list;
        // ASSERT rather than EXPECT, because the loop below indexes data_arr up to the expected
        // entry count.
        ASSERT_EQ(count_, static_cast<int>(c.entries.size())) << c.list;
        for (size_t k = 0; k < c.entries.size(); ++k) {
            const pp::DATA& rec = pp::data_arr[k];
            const Entry& e = c.entries[k];
            if (e.instance == nullptr) {
                EXPECT_EQ(rec.instance, nullptr) << c.list;
            } else {
                ASSERT_NE(rec.instance, nullptr) << c.list;
                EXPECT_STREQ(rec.instance, e.instance) << c.list;
            }
            EXPECT_STREQ(rec.ip_port_in_hex, e.ip_port) << c.list;
            EXPECT_STREQ(rec.ip, e.ip) << c.list;
            EXPECT_STREQ(rec.port, e.port) << c.list;
        }
        EXPECT_EQ(capture.out(), c.out) << c.list;
    }
}

TEST_F(PortPresence, AnyWordAnywhereInTheListSelectsAnyMode) {
    // The word is matched in any letter case and at any position, and then it decides the mode
    // whatever other entries the list holds.
    for (const char* list : {"any", "ANY", "any,127.0.0.1:80:web", "127.0.0.1:80:web,AnY"}) {
        EXPECT_EQ(configure(list), 1) << list;
        EXPECT_EQ(count_, pp::kAnyModeRecords) << list;
    }
}

TEST_F(PortPresence, HundredEntriesAreAccepted) {
    std::string list;
    for (int i = 0; i < 100; ++i)
        list += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(1000 + i) + ":i" +
                std::to_string(i);
    EXPECT_EQ(configure(list.c_str()), 0);
    EXPECT_EQ(count_, 100);
    EXPECT_STREQ(pp::data_arr[99].instance, "i99");
}

// ------------------------------------------------------------ list mode passes

TEST_F(PortPresence, ListModeListenersOnTheAddressOrTheWildcard) {
    configure("127.0.0.1:8080:web");
    struct Case {
        std::string v4;
        std::string v6;
        const char* line;
    };
    const Case cases[] = {
        {v4_table({v4_line(0, "00000000:1F90", "00000000:0000", "0A")}), "", "0:web|1"},
        {v4_table({v4_line(0, "0100007F:1F90", "00000000:0000", "0A")}), "", "0:web|1"},
        {v4_table({v4_line(0, "0600000A:1F90", "00000000:0000", "0A")}), "", "0:web|0"},
        {v4_table({v4_line(0, "0100007F:1F90", "0100007F:9C40", "01")}), "",
         "0:web|0"},  // connected, not listening
        {v4_table({v4_line(0, "00000000:1F91", "00000000:0000", "0A")}), "", "0:web|0"},
        {v4_table({}),
         v6_table(
             {v6_line(0, montest::v6_mapped("0100007F", "1F90"), montest::v6_any("0000"), "0A")}),
         "0:web|1"},
        {v4_table({}),
         v6_table({v6_line(0, montest::v6_any("1F90"), montest::v6_any("0000"), "0A")}), "0:web|1"},
        {"", v6_table({v6_line(0, montest::v6_loopback("1F90"), montest::v6_any("0000"), "0A")}),
         "0:web|0"},
    };
    for (const Case& c : cases) {
        // Each output line reads "index:instance|found", and the table texts are printed when a
        // case fails.
        EXPECT_EQ(interval(c.v4, c.v6), std::vector<std::string>{c.line}) << c.v4 << c.v6;
    }
}

TEST_F(PortPresence, Ipv6PassMarksOnlyTheFirstMatchingEntryOfALine) {
    // Both entries use port 8080 on different addresses, so only a wildcard line can match both.
    configure("1.2.3.4:8080:a,5.6.7.8:8080:b");
    const std::string v6_wildcard =
        v6_table({v6_line(0, montest::v6_any("1F90"), montest::v6_any("0000"), "0A")});
    // One IPv6 wildcard line marks a, the first matching entry, and leaves b at 0.
    EXPECT_EQ(interval(v4_table({}), v6_wildcard), (std::vector<std::string>{"0:a|1", "1:b|0"}));
    const std::string v4_wildcard = v4_table({v4_line(0, "00000000:1F90", "00000000:0000", "0A")});
    // An IPv4 wildcard line marks both entries in the IPv4 pass.
    EXPECT_EQ(interval(v4_wildcard, v6_wildcard), (std::vector<std::string>{"0:a|1", "1:b|1"}));
    // Found by the IPv4 pass: the IPv6 pass looks only for b.
    const std::string v4_a = v4_table({v4_line(0, "04030201:1F90", "00000000:0000", "0A")});
    EXPECT_EQ(interval(v4_a, v6_wildcard), (std::vector<std::string>{"0:a|1", "1:b|1"}));
}

TEST_F(PortPresence, ListModeSkippedEntriesKeepTheirIndex) {
    // Entries 0 ("web") and 3 (two fields) have no instance and print nothing. Entries 1 and 2
    // keep their indices, and y has no address texts, so it never matches.
    configure("web,127.0.0.1:80:x,1.2.3:80:y,127.0.0.1:22");
    const std::string v4 = v4_table({v4_line(0, "00000000:0050", "00000000:0000", "0A")});
    EXPECT_EQ(interval(v4, ""), (std::vector<std::string>{"1:x|1", "2:y|0"}));
}

TEST_F(PortPresence, ShortAndOddLinesAreSkipped) {
    configure("127.0.0.1:80:web");
    const std::string full = v4_line(0, "00000000:0050", "00000000:0000", "0A");
    std::string v4 = montest::kV4Header;
    v4 += "no colon\n";
    v4 += full.substr(0, full.find(':') + 31) + "\n";  // ends inside the state
    v4 += std::string(pp::kLineRoom - 1, ' ') + full;  // over-long: the rest is dropped
    // None of the three lines counts: one has no colon, one is too short, and the over-long line
    // loses its real fields beyond the first kLineRoom - 1 characters.
    EXPECT_EQ(interval(v4, ""), std::vector<std::string>{"0:web|0"});
    // A complete line after the dropped rest is read normally, which shows that reading picks up
    // again at the next line end.
    v4 += full;
    EXPECT_EQ(interval(v4, ""), std::vector<std::string>{"0:web|1"});
}

TEST_F(PortPresence, FailedRewindLeavesTheTableOut) {
    configure("127.0.0.1:80:web");
    close_tables();
    // A pipe cannot be rewound. Its write end is closed first, so a read sees end of file instead
    // of blocking.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    pp::ipv4_fptr = fdopen(fds[0], "r");
    montest::Capture capture;
    pp::run_interval(count_, is_any_);
    const std::vector<std::string> expected = {
        "Event:1.0:Critical|Error in seeking /proc/net/tcp file. Monitor data will not be available",
        "0:web|0"};
    EXPECT_EQ(capture.out_lines(), expected);
}

// ------------------------------------------------------------ any mode

TEST_F(PortPresence, AnyModeGivesStableIdsInOrderOfFirstSight) {
    configure("any");
    // Port 80 is seen first and gets id 1, and 22 gets id 2. The third line is in state 01 and is
    // not counted.
    const std::string both = v4_table({v4_line(0, "00000000:0050", "00000000:0000", "0A"),
                                       v4_line(1, "0100007F:0016", "00000000:0000", "0A"),
                                       v4_line(2, "0100007F:0050", "0100007F:C000", "01")});
    EXPECT_EQ(interval(both, v6_table({})), (std::vector<std::string>{"2:22|1", "1:80|1"}));
    // 80 stops listening; a new port on IPv6 gets the next id.
    const std::string v4_22 = v4_table({v4_line(1, "0100007F:0016", "00000000:0000", "0A")});
    const std::string v6_443 =
        v6_table({v6_line(0, montest::v6_loopback("01BB"), montest::v6_any("0000"), "0A")});
    // The ids stay fixed across intervals. Port 80 stays in the output with 0, and 443 (0x01BB) on
    // IPv6 loopback gets id 3.
    EXPECT_EQ(interval(v4_22, v6_443), (std::vector<std::string>{"2:22|1", "1:80|0", "3:443|1"}));
    EXPECT_EQ(interval(v4_table({}), ""),
              (std::vector<std::string>{"2:22|0", "1:80|0", "3:443|0"}));
}

TEST_F(PortPresence, PortConversions) {
    struct Case {
        const char* text;
        int port;
    };
    // Hex is read in either letter case. 'G', like 'z', counts as 0, so "00G1" gives 1.
    const Case cases[] = {{"0000", 0},     {"0050", 80},    {"1F90", 8080},
                          {"ffff", 65535}, {"FFFF", 65535}, {"00G1", 1}};
    for (const Case& c : cases) EXPECT_EQ(pp::convert_port_to_dec(c.text), c.port) << c.text;
    EXPECT_EQ(pp::convert_port_to_int('9'), 9);
    EXPECT_EQ(pp::convert_port_to_int('a'), 10);
    EXPECT_EQ(pp::convert_port_to_int('F'), 15);
    EXPECT_EQ(pp::convert_port_to_int('z'), 0);
}

// ------------------------------------------------------------ debug log

TEST_F(PortPresence, DebugDateText) {
    const struct tm tm = montest::june_13_2026();
    char text[100];
    // Fields come out day/month/two-digit year, so 13 June 2026 gives "13/06/26".
    pp::format_debug_date_dmy(&tm, text, sizeof text);
    EXPECT_STREQ(text, "13/06/26 14:05:09");
}

TEST_F(PortPresence, DebugRecords) {
    // Debug records go to an anonymous temporary file, read back whole by stream_text.
    pp::debug_fptr = tmpfile();
    ASSERT_NE(pp::debug_fptr, nullptr);
    pp::debug_log(1, "hello %d", 5);
    pp::debug_log(0, "not written");
    pp::debug_log(1, "%s", std::string(3000, 'm').c_str());
    // Each record is "date|message\n". The date is the current time, so only its shape is checked
    // through is_date_text.
    const std::string text = montest::stream_text(pp::debug_fptr);
    const std::vector<std::string> lines = montest::split(text, '\n');
    // The level-0 call writes nothing, so two records remain. The third part after splitting is
    // empty because the last record ends with a line end.
    ASSERT_EQ(lines.size(), 3u) << text.substr(0, 200);
    const std::string messages[] = {"hello 5", std::string(1023, 'm')};  // cut to the message room
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(montest::is_date_text(lines[i].substr(0, 17))) << lines[i];
        EXPECT_EQ(lines[i].substr(17), "|" + messages[i]);
    }
    EXPECT_EQ(lines[2], "");  // every record ends with a line end
}

// The seconds the loop waits between passes: -i, else MON_FREQUENCY in
// milliseconds, else 10.
TEST_F(PortPresence, IntervalFromTheOptionOrMonFrequency) {
    struct Case {
        int interval_option;    // -1: -i not given
        const char* frequency;  // null: unset
        int resolved;
    };
    const Case cases[] = {
        {-1, nullptr, 10}, {-1, "3000", 3}, {-1, "60000", 60}, {4, "3000", 4}, {-1, "500", 10},
    };
    for (const Case& c : cases) {
        // init_mon runs once per case, so the state is reset for each case as well as around the
        // test.
        pp::reset_state();
        pp::interval = c.interval_option;
        if (c.frequency)
            setenv("MON_FREQUENCY", c.frequency, 1);
        else
            unsetenv("MON_FREQUENCY");
        pp::init_mon();
        EXPECT_EQ(pp::interval, c.resolved) << "-i " << c.interval_option << " MON_FREQUENCY "
                                            << (c.frequency ? c.frequency : "(unset)");
    }
    // Left set, the variable would change the interval that later tests in the same process
    // resolve.
    unsetenv("MON_FREQUENCY");
}

TEST_F(PortPresence, DebugFileUnderTheHome) {
    montest::TempDir dir;
    // Homes of 99 and 100 characters: the first fits its room, the second turns debug off.
    std::string base = dir.path() + "/";
    // The home paths are padded to exactly 99 and 100 characters from the temporary folder's own
    // path. Both get a logs folder, so only their length differs.
    std::string fits = base + std::string(99 - base.size(), 'a');
    std::string too_long = base + std::string(100 - base.size(), 'b');
    ASSERT_EQ(fits.size(), 99u);
    dir.make_dir(fits.substr(base.size()) + "/logs");
    dir.make_dir(too_long.substr(base.size()) + "/logs");
    struct Case {
        const char* home;  // null: QRV_MON_HOME unset
        bool debug_on;
        const char* out;
    };
    const std::string event =
        "Event:1.0:Critical|Error in opening debug file debug. Continuing without debug.\n";
    const std::string missing = dir.path() + "/nothing";
    // A home without a logs folder fails to open and reports the event. An unset or empty
    // QRV_MON_HOME turns debug off with no event.
    const Case cases[] = {
        {fits.c_str(), true, ""},
        {too_long.c_str(), false, event.c_str()},
        {missing.c_str(), false, event.c_str()},
        {nullptr, false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        pp::reset_state();
        // A level of 1 asks for debugging, so init_mon tries the file and sets the level to 0 when
        // it cannot open it.
        pp::debug_level = 1;
        if (c.home)
            setenv("QRV_MON_HOME", c.home, 1);
        else
            unsetenv("QRV_MON_HOME");
        montest::Capture capture;
        pp::init_mon();
        EXPECT_EQ(pp::debug_level != 0, c.debug_on) << (c.home ? c.home : "(unset)");
        EXPECT_EQ(pp::debug_fptr != nullptr, c.debug_on);
        EXPECT_EQ(capture.out(), c.out);
    }
    unsetenv("QRV_MON_HOME");
    struct stat st;
    // The log file exists only under the home that fit its room.
    EXPECT_EQ(stat((fits + "/logs/portpresence_debug.log").c_str(), &st), 0);
    EXPECT_NE(stat((too_long + "/logs/portpresence_debug.log").c_str(), &st), 0);
}

}  // namespace
