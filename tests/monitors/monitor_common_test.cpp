// The conventions both monitors share: event line, hex address texts, decimal
// reading, the interval fallback and reading table lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor_common.h"
#include "monitor_fixture.h"

namespace {

TEST(MonitorCommon, EventLineIsWrittenAndFlushed) {
    montest::Capture capture;
    moncommon::wy_log_event("Critical", "Error in opening /proc/net/tcp file.");
    EXPECT_EQ(capture.out(), "Event:1.0:Critical|Error in opening /proc/net/tcp file.\n");
}

TEST(MonitorCommon, Ipv4HexAddressText) {
    struct Case {
        int parts[4];
        const char* hex;
    };
    const Case cases[] = {
        {{127, 0, 0, 1}, "0100007F"},
        {{10, 1, 2, 3}, "0302010A"},
        {{0, 0, 0, 0}, "00000000"},
        {{255, 255, 255, 255}, "FFFFFFFF"},
        // No range test: too large parts give longer texts, negative ones
        // their 32-bit two's complement; such texts never equal a table field.
        {{300, 0, 0, 1}, "01000012C"},
        {{-1, 0, 0, 0}, "000000FFFFFFFF"},
    };
    for (const Case& c : cases) {
        char out[100];
        moncommon::ipv4_hex_text(c.parts, out, sizeof out);
        EXPECT_STREQ(out, c.hex) << c.parts[0] << "." << c.parts[1] << "." << c.parts[2] << "."
                                 << c.parts[3];
    }
}

TEST(MonitorCommon, PortHexText) {
    struct Case {
        int port;
        const char* hex;
    };
    const Case cases[] = {{80, "0050"},     {8080, "1F90"}, {5, "0005"},     {65535, "FFFF"},
                          {70000, "11170"}, {0, ""},        {-1, "FFFFFFFF"}};
    for (const Case& c : cases) {
        char out[100] = "stale";
        moncommon::port_hex_text(c.port, out, sizeof out);
        EXPECT_STREQ(out, c.hex) << c.port;
    }
}

TEST(MonitorCommon, DecimalValueReadsLikeAtoi) {
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {{"42", 42},   {"  42", 42}, {"+7", 7}, {"-3", -3},
                          {"12ab", 12}, {"x", 0},     {"", 0},   {"4294967297", 1}};
    for (const Case& c : cases) EXPECT_EQ(moncommon::decimal_value(c.text), c.value) << c.text;
}

TEST(MonitorCommon, IntervalFallback) {
    struct Case {
        int given;
        const char* mon_frequency;
        int default_seconds;
        int expected;
    };
    const Case cases[] = {
        {-1, nullptr, 1, 1},                           // nothing given: the default
        {-1, nullptr, 10, 10}, {-1, "2500", 1, 2},     // milliseconds, rounded down
        {-1, "2500", 10, 2},   {-1, "500", 1, 1},      // rounds to 0: the default
        {-1, "500", 10, 10},   {-1, "-4000", 10, 10},  // not above 0: ignored
        {-1, "abc", 10, 10},   {0, "5000", 1, 0},      // -i 0 stays: passes without a wait
        {-5, nullptr, 1, -5},                          // a negative -i stays as given
        {3, "9000", 10, 3},                            // -i wins over MON_FREQUENCY
    };
    for (const Case& c : cases) {
        EXPECT_EQ(moncommon::resolve_interval(c.given, c.mon_frequency, c.default_seconds),
                  c.expected)
            << "given " << c.given << " MON_FREQUENCY "
            << (c.mon_frequency ? c.mon_frequency : "(unset)");
    }
}

TEST(MonitorCommon, ReadTableLineCutsOverlongLinesAndDropsTheirRest) {
    montest::Tables tables;
    std::string text = "short\nabcdefghijklmnop\n\n";
    text += std::string("ab\0cd\n", 6);  // a NUL byte ends the text early
    text += "last line without end";
    FILE* f = tables.open(text);
    ASSERT_NE(f, nullptr);
    char buf[8];
    std::vector<std::string> lines;
    while (moncommon::read_table_line(f, buf, sizeof buf)) lines.push_back(buf);
    fclose(f);
    // An over-long line keeps its first 7 characters; its rest is not a line of its own.
    const std::vector<std::string> expected = {"short", "abcdefg", "", "ab", "last li"};
    EXPECT_EQ(lines, expected);
}

TEST(MonitorCommon, LineHoldsPosition) {
    const char* line = ": 0100007F:0050";  // positions 0 to 14
    EXPECT_TRUE(moncommon::line_holds_position(line, 0));
    EXPECT_TRUE(moncommon::line_holds_position(line, 14));
    EXPECT_FALSE(moncommon::line_holds_position(line, 15));
    EXPECT_FALSE(moncommon::line_holds_position("", 0));
}

TEST(MonitorCommon, SideTexts) {
    moncommon::side_texts side;
    moncommon::copy_side_texts("0100007F:1F90 00000000:0000", &side);
    EXPECT_STREQ(side.ip_port, "0100007F:1F90");
    EXPECT_STREQ(side.ip, "0100007F");
    EXPECT_STREQ(side.port, "1F90");
}

TEST(MonitorCommon, RewindFailsOnAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* f = fdopen(fds[0], "r");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(moncommon::rewind_table(f));
    fclose(f);
    close(fds[1]);
}

}  // namespace
