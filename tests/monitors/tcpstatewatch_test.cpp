// tcpstatewatch: tokenising, entry conversion, instance definitions, the pass
// over fixture tables and its data lines, and the debug log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "monitor_fixture.h"
#include "tcpstatewatch_core.h"

namespace tsw = tcpstatewatch;
using montest::v4_line;
using montest::v6_line;

namespace {

// Fixture shared by every test. reset_state runs before and after each test because the tests set
// the module's globals directly: the table streams, the debug mask and stream, the home path,
// test_run and interval. The fixture owns the definition text, the parsed records and one output
// capture that lasts the whole test.
class TcpStateWatch : public ::testing::Test {
protected:
    void SetUp() override { tsw::reset_state(); }
    void TearDown() override { tsw::reset_state(); }

    // Builds the records from a -c text (kept alive by the fixture).
    void configure(const char* definitions) {
        // Copies the text with its terminating NUL into a writable buffer held by the fixture. The
        // parser takes a non-const pointer, and the records are read after configure returns, so
        // the buffer must live as long as config_ is used.
        text_.assign(definitions, definitions + strlen(definitions) + 1);
        // The third argument says whether definitions were given. Here it is 1; configure_none
        // passes 0, and then only the Overall record is built.
        tsw::parse_and_fill_structure(text_.data(), &config_, 1);
    }
    void configure_none() {
        // A single NUL byte, so the parser still gets a valid, writable, empty string.
        text_.assign(1, '\0');
        tsw::parse_and_fill_structure(text_.data(), &config_, 0);
    }

    // One interval over the given table texts (an empty text: that table is not open).
    std::vector<std::string> interval(const std::string& v4, const std::string& v6) {
        // Closes whatever the previous interval left open. Each call then starts at the head of
        // fresh streams, and a table given as empty text stays null rather than reusing an old
        // stream.
        close_tables();
        tsw::ipv4_fptr = v4.empty() ? nullptr : tables_.open(v4);
        tsw::ipv6_fptr = v6.empty() ? nullptr : tables_.open(v6);
        // run_interval reads whichever of the two streams are non-null and writes one data line
        // per record to standard output.
        tsw::run_interval(&config_);
        // out_lines returns everything captured since the fixture was built, not just this
        // interval. A second call therefore finds its lines after the first call's lines;
        // CountsAndSumsStartAtZeroEveryInterval reads index 1 for exactly this reason.
        return capture_.out_lines();
    }

    // Nulls both pointers after closing them, because the next interval and reset_state test them
    // against nullptr. A dangling pointer would be closed twice.
    static void close_tables() {
        if (tsw::ipv4_fptr != nullptr) fclose(tsw::ipv4_fptr);
        if (tsw::ipv6_fptr != nullptr) fclose(tsw::ipv6_fptr);
        tsw::ipv4_fptr = nullptr;
        tsw::ipv6_fptr = nullptr;
    }

    // Built with the fixture, so it holds standard output and error for the whole test.
    montest::Capture capture_;
    montest::Tables tables_;
    std::vector<char> text_;
    // Value-initialised, so num_vectors starts at zero before the first parse.
    tsw::tcpstates_data_config config_{};
};

// ------------------------------------------------------------ tokenising

TEST_F(TcpStateWatch, GetTokensCountsEmptyFieldsAndCapsAtTheMaximum) {
    // Each case gives the text, the delimiter set, the field limit and the fields expected back.
    struct Case {
        const char* text;
        const char* delims;
        int max;
        std::vector<std::string> fields;
    };
    // get_tokens splits on any character of the delimiter set and keeps empty fields. The empty
    // text still gives one empty field, ",a," gives three fields, and a limit of 2 stops after "a"
    // and "b".
    const Case cases[] = {
        {"a,,b", ",", 50, {"a", "", "b"}},    {"", ",", 50, {""}},
        {",a,", ",", 50, {"", "a", ""}},      {"abc", ",", 50, {"abc"}},
        {"a,b,c,d", ",", 2, {"a", "b"}},  // the rest is dropped
        {"a#b!c", "#!", 50, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        // Fifty slots cover the largest limit used in the table, so get_tokens never writes past
        // this array.
        char* fields[50];
        int n = tsw::get_tokens(text.data(), fields, c.delims, c.max);
        // Only the first n slots were filled; the rest stay uninitialised and are not read.
        std::vector<std::string> got(fields, fields + n);
        EXPECT_EQ(got, c.fields) << c.text;
    }
}

// ------------------------------------------------------------ entry conversion

TEST_F(TcpStateWatch, ConvtohexTable) {
    struct Case {
        const char* entry;
        const char* hex;
        const char* error;  // text on standard error
    };
    const Case cases[] = {
        {"10.0.0.5:8080", "0500000A:1F90", ""},
        {"127.0.0.1:80", "0100007F:0050", ""},
        {"127.0.0.1", "0100007F", ""},
        {"8080", "1F90", ""},
        {"65535", "FFFF", ""},
        {"70000", "11170", ""},
        {"x.y.z.w", "00000000", ""},
        {"1.2.3.4:", "04030201:", ""},  // empty port part
        {"0", "", ""},
        {"", "", ""},
        {"1.2.3:80", "", "Invalid given IP Format"},
        {"1.2.3.4.5", "", "Invalid given IP Format"},
        {"host:80", "", "Error: Invalid format.\n"},
        {"1.2.3.4:80:1", "", "Error: Invalid format.\n"},
    };
    for (const Case& c : cases) {
        montest::Capture capture;
        std::vector<char> entry(c.entry, c.entry + strlen(c.entry) + 1);
        char result[tsw::kHexRoom];
        // Filling the buffer with 'z' first means the cases expecting "" prove that convtohex
        // wrote its own terminating NUL rather than leaving the buffer as it was.
        memset(result, 'z', sizeof result);
        tsw::convtohex(entry.data(), result);
        EXPECT_STREQ(result, c.hex) << c.entry;
        // A fresh Capture per case, so err() holds only this conversion's standard error.
        EXPECT_EQ(capture.err(), c.error) << c.entry;
    }
}

// ------------------------------------------------------------ instance definitions

TEST_F(TcpStateWatch, WithoutInstancesOnlyOverall) {
    // With no definitions there is still exactly one record, named Overall.
    configure_none();
    ASSERT_EQ(config_.num_vectors, 1);
    EXPECT_STREQ(config_.vectors[0]->instance_name, "Overall");
}

TEST_F(TcpStateWatch, InstanceDefinitionsAndTheirLists) {
    struct Case {
        const char* definitions;
        char ipvalues;
        int locals, foreigns, excludes;
        const char* first_hex;  // first entry's hex text of the first list given
    };
    // ipvalues works as a bit mask: 1 for a local list, 2 for foreign, 4 for exclude. "a#ANY#443"
    // gives 2, and four lists' worth of fields give 7. "ANY" in either case, an empty field or a
    // missing field leaves that list out, and fields after the fourth are ignored. A field of only
    // commas, as in "a#,,", is still a list of three empty entries.
    const Case cases[] = {
        {"web#10.0.0.5:8080", 1, 1, 0, 0, "0500000A:1F90"},
        {"a#ANY#443", 2, 0, 1, 0, "01BB"},
        {"a#any##", 0, 0, 0, 0, nullptr},
        {"a", 0, 0, 0, 0, nullptr},
        {"a###10.0.0.9", 4, 0, 0, 1, "0900000A"},
        {"a#1.1.1.1,2.2.2.2#80#90#ignored#fields", 7, 2, 1, 1, "01010101"},
        {"a#,,", 1, 3, 0, 0, ""},        // empty entries count and never match
        {"a#1.2.3:80", 1, 1, 0, 0, ""},  // a failed conversion keeps its place
    };
    for (const Case& c : cases) {
        configure(c.definitions);
        // Record 0 is always Overall, so the single definition lands at index 1.
        ASSERT_EQ(config_.num_vectors, 2) << c.definitions;
        const tsw::vector_list* v = config_.vectors[1];
        EXPECT_EQ(v->ipvalues, c.ipvalues) << c.definitions;
        EXPECT_EQ(v->local_ip_token, c.locals) << c.definitions;
        EXPECT_EQ(v->foreign_ip_token, c.foreigns) << c.definitions;
        EXPECT_EQ(v->exclude_ip_token, c.excludes) << c.definitions;
        if (c.first_hex != nullptr) {
            // Picks the first list the case gives, in the order local, foreign, exclude, which is
            // also the list first_hex describes.
            const char* hex = c.locals     ? v->local_hex[0]
                              : c.foreigns ? v->foreign_hex[0]
                                           : v->exclude_hex[0];
            EXPECT_STREQ(hex, c.first_hex) << c.definitions;
        }
    }
}

TEST_F(TcpStateWatch, EntryTextsStayWholeAfterConversion) {
    configure("a#10.0.0.5:8080,80#10.0.0.9");
    const tsw::vector_list* v = config_.vectors[1];
    EXPECT_STREQ(v->local_ip[0], "10.0.0.5:8080");
    EXPECT_STREQ(v->local_ip[1], "80");
    EXPECT_STREQ(v->foreign_ip[0], "10.0.0.9");
    EXPECT_STREQ(v->local_hex[1], "0050");
}

TEST_F(TcpStateWatch, FiftyDefinitionsAndFiftyEntriesAtMost) {
    std::string definitions;
    // Definitions are joined by '!' with no leading separator: "i0!i1!...!i50", 51 names in all.
    for (int i = 0; i < 51; ++i) definitions += (i ? "!i" : "i") + std::to_string(i);
    configure(definitions.c_str());
    // Only 50 definitions are kept. With Overall in front that makes 51 records, the last being
    // i49, so i50 is dropped.
    ASSERT_EQ(config_.num_vectors, 51);
    EXPECT_STREQ(config_.vectors[50]->instance_name, "i49");

    std::string list = "a#";
    // Fifty-one local entries, 1 to 51. Only the first 50 are kept, and entry 50 is 0x32, hence
    // "0032" at index 49.
    for (int i = 1; i <= 51; ++i) list += (i > 1 ? "," : "") + std::to_string(i);
    configure(list.c_str());
    EXPECT_EQ(config_.vectors[1]->local_ip_token, 50);
    EXPECT_STREQ(config_.vectors[1]->local_hex[49], "0032");
}

TEST_F(TcpStateWatch, DefinitionsWithoutANameAreLeftOut) {
    // The empty definition between "!!" and the one after the trailing '!' are skipped rather than
    // given a record, and each leaves a "has no name" message on standard error.
    configure("a!!b!");
    ASSERT_EQ(config_.num_vectors, 3);
    EXPECT_STREQ(config_.vectors[1]->instance_name, "a");
    EXPECT_STREQ(config_.vectors[2]->instance_name, "b");
    EXPECT_NE(capture_.err().find("has no name"), std::string::npos);
}

// ------------------------------------------------------------ the pass and data lines

const char* kZeros = "0 0 0 0 0 0 0 0 0 0 0 0 0 ";

// Thirteen numbers per data line: counts for states 01 to 0B in order, then the sums of the two
// queue fields in the order v4_line takes them. Both tables feed Overall.
TEST_F(TcpStateWatch, OverallCountsEveryStateOverBothTables) {
    configure_none();
    std::string v4 = montest::kV4Header;
    const char* states[] = {"01", "02", "03", "04", "05", "06", "07", "08", "09", "0A", "0B"};
    for (int i = 0; i < 11; ++i)
        v4 += v4_line(i, "0100007F:0050", "0100007F:9C40", states[i], "00000001", "00000010");
    std::string v6 = montest::kV6Header;
    v6 += v6_line(0, montest::v6_any("0016"), montest::v6_any("0000"), "0A");
    v6 += v6_line(1, montest::v6_loopback("1F90"), montest::v6_loopback("9C41"), "01", "0000000A",
                  "000000FF");
    auto lines = interval(v4, v6);
    ASSERT_EQ(lines.size(), 1u);
    // State 01 and state 0A are each seen twice: once in the IPv4 table and once in the IPv6
    // table. Worked sums: 11 lines × 1 + 0xA = 21 for the first queue field, and 11 × 0x10 + 0xFF
    // = 431 for the second. The IPv6 line built without queue texts adds nothing.
    EXPECT_EQ(lines[0], "0:Overall|2 1 1 1 1 1 1 1 1 2 1 21 431 ");
}

TEST_F(TcpStateWatch, CountsAndSumsStartAtZeroEveryInterval) {
    configure_none();
    std::string v4 = std::string(montest::kV4Header) +
                     v4_line(0, "0100007F:0050", "00000000:0000", "0A", "00000000", "00000003");
    // One listener line, state 0A, with 3 in the second queue field.
    EXPECT_EQ(interval(v4, "")[0], "0:Overall|0 0 0 0 0 0 0 0 0 1 0 0 3 ");
    // The second interval reads only a header. Its line, at index 1 of the shared capture, is all
    // zeros, so counts and sums are not carried over from the first interval.
    EXPECT_EQ(interval(montest::kV4Header, "")[1], std::string("0:Overall|") + kZeros);
}

// One connection 10.0.0.5:40000 -> 10.0.0.9:5432, ESTABLISHED, send queue 16,
// receive queue 32, seen by instances of every kind of list.
TEST_F(TcpStateWatch, InstanceMatchingRules) {
    const std::string connection =
        std::string(montest::kV4Header) +
        v4_line(0, "0500000A:9C40", "0900000A:1538", "01", "00000010", "00000020");
    // What one matching sighting of the connection adds: the state 01 count and the two queue
    // values 0x10 and 0x20. twice is that sum doubled.
    const std::string once = "1 0 0 0 0 0 0 0 0 0 0 16 32 ";
    const std::string twice = "2 0 0 0 0 0 0 0 0 0 0 32 64 ";
    struct Case {
        const char* definition;
        std::string counts;
    };
    // Each rule's expectation comes from the definition alone, because the table holds the single
    // connection. Exclude entries are compared with the local side when a local list is given,
    // with the foreign side when only a foreign list is given, and with both sides when exclude is
    // the only list.
    const Case cases[] = {
        {"a#10.0.0.5", once},        // local address
        {"a#40000", once},           // local port
        {"a#10.0.0.5:40000", once},  // local address and port
        {"a#10.0.0.9", kZeros},      // the remote address is not local
        {"a#ANY#5432", once},        // foreign port
        {"a##10.0.0.9:5432", once},  // foreign address and port
        {"a##10.0.0.5", kZeros},
        {"a#10.0.0.5#5432", once},  // a local and foreign pair
        {"a#10.0.0.5#5433", kZeros},
        {"a#10.0.0.5,40000#5432,10.0.0.9", "4 0 0 0 0 0 0 0 0 0 0 64 128 "},  // every pair counts
        {"a#10.0.0.5##40000", kZeros},                                        // local, but excluded
        {"a#10.0.0.5##10.0.0.9", once},  // exclude looks at the local side only
        {"a##5432#5432", kZeros},        // foreign, but excluded
        {"a##5432#10.0.0.5", once},
        {"a###10.0.0.9", kZeros},  // exclude only: either side excludes
        {"a###10.0.0.5", kZeros},
        {"a###10.0.0.7", once},
        {"a###1.2.3:80", once},             // an exclude entry that failed conversion
        {"a#80,10.0.0.5", once},            // entries that do not match add nothing
        {"a#40000,10.0.0.5", twice},        // two matching entries count twice
        {"a#10.0.0.5#5432#40000", kZeros},  // all three lists: local excluded
        {"a#10.0.0.5#5432#80", once},       // all three: local, foreign, not excluded
        {"a#10.0.0.5#5433#80", kZeros},     // all three: the foreign list must match too
        {"a#ANY#ANY#ANY", kZeros},          // no list given: nothing counts
        {"a#1.2.3.4:", kZeros},             // empty port part never matches
        {"a#0", kZeros},
    };
    for (const Case& c : cases) {
        configure(c.definition);
        // The instance's line is last and Overall's comes just before it. Overall counts the
        // connection once in every case, whatever the definition.
        auto lines = interval(connection, "");
        ASSERT_GE(lines.size(), 2u) << c.definition;
        EXPECT_EQ(lines[lines.size() - 1], "1:a|" + c.counts) << c.definition;
        EXPECT_EQ(lines[lines.size() - 2], "0:Overall|" + once) << c.definition;
    }
}

TEST_F(TcpStateWatch, PortEntriesOfMoreThanFourHexDigitsNeverMatch) {
    // Ports that give eight hex digits look like the address texts 1.0.0.127,
    // 255.255.255.255 and 0.0.0.16 in the table; they must match nothing, in any rule.
    const std::string table =
        std::string(montest::kV4Header) +
        v4_line(0, "7F000001:9C40", "FFFFFFFF:1538", "01", "00000010", "00000020") +
        v4_line(1, "0100007F:0050", "10000000:01BB", "01", "00000010", "00000020");
    // No sighting, one line counted, and both lines counted.
    const std::string none = kZeros;
    const std::string one = "1 0 0 0 0 0 0 0 0 0 0 16 32 ";
    const std::string two = "2 0 0 0 0 0 0 0 0 0 0 32 64 ";
    struct Case {
        const char* definition;
        std::string counts;
    };
    // Each definition is tried against both lines. A port entry that converts to eight hex digits
    // must not act as an address on either side, whether it sits in a local, foreign or exclude
    // list.
    const Case cases[] = {
        {"a#2130706433", none},             // 7F000001
        {"a#-1", none},                     // FFFFFFFF
        {"a##99999999999999999999", none},  // overflows to FFFFFFFF
        {"a##-1", none},
        {"a##268435456", none},           // 0x10000000
        {"a#127.0.0.1#268435456", none},  // local and foreign pair
        {"a##5432#-1", one},              // foreign, the exclude entry must not exclude
        {"a#40000##2130706433", one},     // local, the exclude entry must not exclude
        {"a###-1", two},                  // exclude only: nothing is excluded
        {"a#127.0.0.1#443#268435456", one},
        {"a#80,-1", one},  // a four-digit port still matches
    };
    for (const Case& c : cases) {
        configure(c.definition);
        auto lines = interval(table, "");
        ASSERT_GE(lines.size(), 2u) << c.definition;
        EXPECT_EQ(lines.back(), "1:a|" + c.counts) << c.definition;
    }
}

// The pass counts lines through an index of the entry texts unless the
// per-entry debug records are on; it must give exactly what walking every list
// of every record gives, for every rule and for lines and entries of odd forms.
TEST_F(TcpStateWatch, IndexedPassGivesTheWalksOutputByteForByte) {
    // Values include lowercase hex, an all-ones word, a state outside 01 to 0B ("0C"), a non-hex
    // state ("0Z") and non-hex queue digits. The indexed pass has to treat every one of these odd
    // forms the same way the walk does.
    const char* addresses[] = {"0100007F", "0500000A", "0900000A", "00000000",
                               "FFFFFFFF", "7F000001", "0100007f"};
    const char* ports[] = {"0050", "1538", "9C40", "01BB", "FFFF", "1F90"};
    const char* states[] = {"01", "06", "0A", "0B", "08", "0C", "0Z"};
    const char* queues[] = {"00000000", "00000010", "FFFFFFFF", "0000001G", "000000a0"};
    // A fixed seed and a linear congruential step make the tables and definitions identical on
    // every run. pick keeps the bits above the sixteenth and reduces them modulo n.
    unsigned seed = 12345;
    auto pick = [&seed](size_t n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<size_t>((seed >> 16) % n);
    };
    auto side = [&](std::string sep) {
        return std::string(addresses[pick(7)]) + sep + ports[pick(6)];
    };
    std::string v4 = montest::kV4Header;
    std::string v6 = montest::kV6Header;
    for (int i = 0; i < 300; ++i) {
        // Now and then a side whose address and port are not joined by a colon.
        const std::string local = side(pick(20) == 0 ? "-" : ":");
        const std::string remote = side(":");
        v4 += v4_line(i, local.c_str(), remote.c_str(), states[pick(7)], queues[pick(5)],
                      queues[pick(5)]);
        // Each IPv6 address is 32 hex digits: 24 prefix digits followed by an IPv4-style word. One
        // prefix ends in FFFF0000 and the other is all zeros, so IPv4 entries can compare against
        // the last word in the IPv6 table too.
        v6 += v6_line(i, "0000000000000000FFFF0000" + side(":"), std::string(24, '0') + side(":"),
                      states[pick(7)], queues[pick(5)], queues[pick(5)]);
    }

    const char* entries[] = {
        "127.0.0.1",  "10.0.0.5",       "10.0.0.9",     "0.0.0.0",       "255.255.255.255",
        "80",         "5432",           "40000",        "443",           "8080",
        "65535",      "10.0.0.5:40000", "127.0.0.1:80", "10.0.0.9:5432", "-1",
        "2130706433", "16777343",       "70000",        "1.2.3:80",      "1.2.3.4:",
        "0",          "x.y.z.w"};
    // Entries include ones that fail conversion, overflow or give more than four hex digits, so
    // those paths are compared as well.
    const size_t entry_count = sizeof entries / sizeof entries[0];
    auto list = [&](int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += (i ? "," : "") + std::string(entries[pick(entry_count)]);
        return text;
    };
    // Hand-written sets covering each combination of lists, exclude-only lists, an all-ANY
    // definition and a definition with no lists at all.
    std::vector<std::string> definitions = {
        "a#127.0.0.1,80,127.0.0.1:80,80!b##5432,10.0.0.9!c#10.0.0.5##40000!d##5432#10.0.0.9",
        "a#127.0.0.1,10.0.0.5#5432,80,443!b###127.0.0.1!c###1.2.3:80!d#10.0.0.5#5432#40000!e#ANY#ANY#ANY!f",
        "a###-1,2130706433!b#-1,16777343#70000!c#0,1.2.3.4:#x.y.z.w!d##-1#0.0.0.0",
    };
    // Generated sets of fifty instances: every combination of lists, long lists.
    for (int round = 0; round < 6; ++round) {
        std::string text;
        for (int k = 0; k < 50; ++k) {
            // The three low bits choose which of the local, foreign and exclude lists are given,
            // matching the ipvalues bits. Each list given has 1 to 50 entries.
            const int rule = pick(8);
            text += (k ? "!" : "") + std::string("i") + std::to_string(k) + "#" +
                    (rule & 1 ? list(1 + pick(50)) : "") + "#" +
                    (rule & 2 ? list(1 + pick(50)) : "") + "#" +
                    (rule & 4 ? list(1 + pick(50)) : "");
        }
        definitions.push_back(text);
    }

    // A fresh Capture per call, so the returned text is only this pass's standard output. Both
    // streams are reopened first and closed afterwards, so each pass reads the tables from the
    // start.
    auto one_interval = [&](bool walk) {
        montest::Capture capture;
        tsw::walk_every_list = walk;
        close_tables();
        tsw::ipv4_fptr = tables_.open(v4);
        tsw::ipv6_fptr = tables_.open(v6);
        tsw::run_interval(&config_);
        close_tables();
        return capture.out();
    };
    for (const std::string& d : definitions) {
        configure(d.c_str());
        // Both passes run over the same records and the same table texts; only walk_every_list
        // differs between them.
        const std::string walked = one_interval(true);
        const std::string indexed = one_interval(false);
        EXPECT_EQ(indexed, walked) << d;
        // Guard against two passes that agree on nothing: some instance counts.
        size_t counting = 0;
        // Counts data lines of instances other than Overall (lines not starting with "0:") whose
        // thirteen numbers are not all zero.
        for (const std::string& line : montest::split(walked, '\n')) {
            if (line.rfind("0:", 0) != 0 && line.find('|') != std::string::npos &&
                line.substr(line.find('|')) != "|0 0 0 0 0 0 0 0 0 0 0 0 0 ")
                ++counting;
        }
        EXPECT_GT(counting, 0u) << d;
    }
}

TEST_F(TcpStateWatch, Ipv4EntriesMatchMappedAndWildcardIpv6Sockets) {
    // Three instances. Only the first entry includes a port, so it matches address and port
    // together.
    configure("mapped#127.0.0.1:80!any#0.0.0.0!loop#0.0.0.1");
    std::string v6 = montest::kV6Header;
    v6 += v6_line(0, montest::v6_mapped("0100007F", "0050"), montest::v6_mapped("0100007F", "A000"),
                  "01");
    v6 += v6_line(1, montest::v6_any("0050"), montest::v6_any("0000"), "0A");
    v6 += v6_line(2, montest::v6_loopback("0051"), montest::v6_any("0000"), "0A");
    // The IPv4 table holds only its header, so every count below comes from the IPv6 lines.
    auto lines = interval(montest::kV4Header, v6);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "0:Overall|1 0 0 0 0 0 0 0 0 2 0 0 0 ");
    EXPECT_EQ(lines[1], "1:mapped|1 0 0 0 0 0 0 0 0 0 0 0 0 ");
    // The wildcard's last address word is 00000000, like 0.0.0.0; the remote
    // side of a listener is all zeros but only local entries are looked at.
    EXPECT_EQ(lines[2], "2:any|0 0 0 0 0 0 0 0 0 1 0 0 0 ");
    // ::1 ends in the word 01000000, the text of 0.0.0.1.
    EXPECT_EQ(lines[3], "3:loop|0 0 0 0 0 0 0 0 0 1 0 0 0 ");
}

TEST_F(TcpStateWatch, DataLinesFollowTheDefinitionOrder) {
    // b is defined first, so it gets index 1 and is printed before a.
    configure("b#80!a#22");
    std::string v4 = montest::kV4Header;
    v4 += v4_line(0, "00000000:0050", "00000000:0000", "0A");
    v4 += v4_line(1, "00000000:0016", "00000000:0000", "0A");
    v4 += v4_line(2, "0100007F:0016", "0100007F:C000", "06");
    auto lines = interval(v4, "");
    const std::vector<std::string> expected = {
        "0:Overall|0 0 0 0 0 1 0 0 0 2 0 0 0 ",
        "1:b|0 0 0 0 0 0 0 0 0 1 0 0 0 ",
        "2:a|0 0 0 0 0 1 0 0 0 1 0 0 0 ",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(TcpStateWatch, LinesThatAreNoSocketLinesAreSkipped) {
    configure("a#80");
    std::string v4 = montest::kV4Header;
    v4 += "\n";  // empty line
    v4 += "no colon on this line at all\n";
    const std::string full =
        v4_line(0, "0100007F:0050", "0100007F:9C40", "01", "00000001", "00000002");
    // Holds ":" but ends inside the receive queue: never read past its end.
    v4 += full.substr(0, full.find(':') + 49) + "\n";
    v4 += full;
    // Longer than the line room: its rest, which looks like a socket line, is dropped.
    v4 += std::string(tsw::kTextRoom - 1, 'x') + full;
    v4 += full;
    auto lines = interval(v4, "");
    ASSERT_EQ(lines.size(), 2u);
    // Only the two whole lines count: state 01 twice, with 2 × 1 in the first queue sum and 2 × 2
    // in the second.
    EXPECT_EQ(lines[0], "0:Overall|2 0 0 0 0 0 0 0 0 0 0 2 4 ");
    EXPECT_EQ(lines[1], "1:a|2 0 0 0 0 0 0 0 0 0 0 2 4 ");
}

TEST_F(TcpStateWatch, OddStatesAndQueueDigits) {
    configure_none();
    std::string v4 = montest::kV4Header;
    v4 += v4_line(0, "0100007F:0050", "0100007F:9C40", "0C", "00000001",
                  "00000001");  // no reported state
    std::string odd = v4_line(1, "0100007F:0050", "0100007F:9C40", "0A", "00000001", "00000001");
    // Replaces a byte of the state field with a byte of code 127 or more.
    odd[odd.find(':') + 31] = '\xC1';  // a state byte of code 127 or more counts nowhere
    v4 += odd;
    v4 += v4_line(2, "0100007F:0050", "0100007F:9C40", "01", "0000001G", "00000001");  // not hex
    // All three lines add their queues, though only the last line's state is counted. The first
    // sum is 1 + 1 + 0x10 = 18, because the G digit adds nothing; the second is 1 + 1 + 1 = 3. The
    // bad digit prints its message line before the data line.
    auto lines = interval(v4, "");
    const std::vector<std::string> expected = {
        " Invalid Hexadecimal Number ",
        "0:Overall|1 0 0 0 0 0 0 0 0 0 0 18 3 ",  // the other digits keep their weights: 0x10 + 2
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(TcpStateWatch, MissingTablesAndAFailedRewind) {
    configure_none();
    const std::string v6 = std::string(montest::kV6Header) +
                           v6_line(0, montest::v6_any("0050"), montest::v6_any("0000"), "0A");
    // With the IPv4 stream null, only the IPv6 listener is counted.
    EXPECT_EQ(interval("", v6), std::vector<std::string>{"0:Overall|0 0 0 0 0 0 0 0 0 1 0 0 0 "});

    montest::Capture capture;
    close_tables();
    int fds[2];
    // A stream read from a pipe cannot seek, so the pass's rewind of the IPv4 table fails.
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], montest::kV4Header, strlen(montest::kV4Header)),
              static_cast<ssize_t>(strlen(montest::kV4Header)));
    close(fds[1]);
    tsw::ipv4_fptr = fdopen(fds[0], "r");
    tsw::ipv6_fptr = tables_.open(v6);
    // The failed rewind prints a critical event line, and the IPv6 table is still read and
    // counted.
    tsw::run_interval(&config_);
    const std::vector<std::string> expected = {
        "Event:1.0:Critical|Error in seeking /proc/net/tcp or tpc6 file. Monitor data will not be available",
        "0:Overall|0 0 0 0 0 0 0 0 0 1 0 0 0 ",
    };
    EXPECT_EQ(capture.out_lines(), expected);
}

TEST_F(TcpStateWatch, Convtodecnum) {
    struct Case {
        const char* hex;
        uint64_t value;
    };
    const Case cases[] = {{"00000000", 0},
                          {"00000003", 3},
                          {"FFFFFFFF", 0xFFFFFFFFull},
                          {"0000abCD", 0xABCD},
                          {"", 0}};
    // Lowercase digits are read too, and the empty text gives 0.
    for (const Case& c : cases) EXPECT_EQ(tsw::convtodecnum(c.hex), c.value) << c.hex;
}

// ------------------------------------------------------------ start-up

TEST_F(TcpStateWatch, MarkerPathTestRunHomeAndInterval) {
    struct Case {
        const char* home_option;
        const char* home_env;
        int test_run;
        const char* test_run_env;
        long partition;
        const char* marker;
        int resolved_test_run;
        int interval_option;    // -1: -i not given
        const char* frequency;  // MON_FREQUENCY, null: unset
        int resolved_interval;  // the seconds the loop waits between passes
    };
    // The marker path is home/logs/running_tests/<test_run>, with "_<partition>" added only when
    // the partition is above zero. An empty home option falls back to QRV_MON_HOME. A test_run of
    // 0 takes MON_TEST_RUN. Without -i the interval is MON_FREQUENCY in milliseconds divided by
    // 1000, so 7000 gives 7; with neither it is 1.
    const Case cases[] = {
        {"/h", nullptr, 5, nullptr, 0, "/h/logs/running_tests/5", 5, -1, nullptr, 1},
        {"/h", nullptr, 5, nullptr, 2, "/h/logs/running_tests/5_2", 5, -1, nullptr, 1},
        {"/h", nullptr, 5, nullptr, -3, "/h/logs/running_tests/5", 5, -1, nullptr, 1},
        {"/h", nullptr, 0, "7", 0, "/h/logs/running_tests/7", 7, -1, nullptr,
         1},  // -t 0 takes MON_TEST_RUN
        {"/h", nullptr, 3, "7", 0, "/h/logs/running_tests/3", 3, -1, nullptr, 1},  // -t wins
        {"", "/env", 4, nullptr, 0, "/env/logs/running_tests/4", 4, -1, nullptr, 1},
        {"/opt", "/env", 4, nullptr, 0, "/opt/logs/running_tests/4", 4, -1, nullptr, 1},
        // Without -i the interval comes from MON_FREQUENCY (milliseconds).
        {"/h", nullptr, 5, nullptr, 0, "/h/logs/running_tests/5", 5, -1, "7000", 7},
        {"/h", nullptr, 5, nullptr, 0, "/h/logs/running_tests/5", 5, 4, "7000", 4},  // -i wins
    };
    for (const Case& c : cases) {
        // init_mon rewrites these globals, so every case starts again from reset values.
        tsw::reset_state();
        moncommon::copy_bounded(tsw::qrv_mon_home, sizeof tsw::qrv_mon_home, c.home_option);
        tsw::test_run = c.test_run;
        tsw::partition_idx = c.partition;
        tsw::interval = c.interval_option;
        if (c.home_env)
            setenv("QRV_MON_HOME", c.home_env, 1);
        else
            unsetenv("QRV_MON_HOME");
        if (c.test_run_env)
            setenv("MON_TEST_RUN", c.test_run_env, 1);
        else
            unsetenv("MON_TEST_RUN");
        if (c.frequency)
            setenv("MON_FREQUENCY", c.frequency, 1);
        else
            unsetenv("MON_FREQUENCY");
        tsw::init_mon();
        EXPECT_STREQ(tsw::running_test_file, c.marker);
        EXPECT_EQ(tsw::test_run, c.resolved_test_run);
        EXPECT_EQ(tsw::interval, c.resolved_interval)
            << "-i " << c.interval_option << " MON_FREQUENCY "
            << (c.frequency ? c.frequency : "(unset)");
    }
    // Removes the variables so later tests do not see this test's values.
    unsetenv("QRV_MON_HOME");
    unsetenv("MON_TEST_RUN");
    unsetenv("MON_FREQUENCY");
}

TEST_F(TcpStateWatch, TestIsOverWhenTheMarkerIsGone) {
    montest::TempDir dir;
    std::string marker = dir.make_dir("logs/running_tests") + "/9";
    FILE* f = fopen(marker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    moncommon::copy_bounded(tsw::running_test_file, sizeof tsw::running_test_file, marker.c_str());
    // With test run 0 the marker is never checked, so the result is 0 whether or not the file
    // exists.
    EXPECT_EQ(tsw::isTestOver(0), 0);  // no test run: never over
    EXPECT_EQ(tsw::isTestOver(9), 0);
    unlink(marker.c_str());
    // With a nonzero test run and the marker file removed, isTestOver reports 1.
    EXPECT_EQ(tsw::isTestOver(9), 1);
    EXPECT_EQ(tsw::isTestOver(0), 0);
}

// ------------------------------------------------------------ debug log

TEST_F(TcpStateWatch, DebugLevels) {
    struct Case {
        int level;
        int mask;
    };
    // Levels 1 to 4 set that many low hex digits of the mask, so level 3 gives 0xFFF. Any other
    // level gives 0.
    const Case cases[] = {{1, 0xF}, {2, 0xFF}, {3, 0xFFF}, {4, 0xFFFF}, {0, 0}, {7, 0}, {-1, 0}};
    for (const Case& c : cases) {
        tsw::set_debug(c.level);
        EXPECT_EQ(tsw::debug_level, c.mask) << c.level;
    }
}

TEST_F(TcpStateWatch, DebugDateText) {
    const struct tm tm = montest::june_13_2026();
    char text[100];
    // Month/day/two-digit year, then a 24-hour time: 17 characters in all.
    tsw::format_debug_date_mdy(&tm, text, sizeof text);
    EXPECT_STREQ(text, "06/13/26 14:05:09");
}

TEST_F(TcpStateWatch, DebugRecordsByMaskWithTheirHead) {
    tsw::dlog_fp = tmpfile();
    ASSERT_NE(tsw::dlog_fp, nullptr);
    // Level 2 gives the mask 0xFF. The 0xF and 0xF0 records are written, and the 0xF00 record is
    // not.
    tsw::set_debug(2);
    tsw::debug_log(0xF, "monitors/linux/tcpstatewatch", 11, "init_mon", "low %d", 1);
    tsw::debug_log(0xF0, "monitors/linux/tcpstatewatch", 22, "isTestOver", "mid %s", "two");
    tsw::debug_log(0xF00, "monitors/linux/tcpstatewatch", 33, "save_ip_port", "high");
    const std::string text = montest::stream_text(tsw::dlog_fp);
    // Every record begins with a line end and has none at its end.
    const std::vector<std::string> records = montest::split(text, '\n');
    // Two records give three pieces: the empty text before the first record's leading line end,
    // then the two records.
    ASSERT_EQ(records.size(), 3u) << text;
    EXPECT_EQ(records[0], "");
    const std::string tails[] = {"|monitors/linux/tcpstatewatch|11|init_mon|low 1",
                                 "|monitors/linux/tcpstatewatch|22|isTestOver|mid two"};
    for (int i = 0; i < 2; ++i) {
        const std::string& record = records[i + 1];
        // A 17-character date comes first, then "|file|line|function|message".
        EXPECT_TRUE(montest::is_date_text(record.substr(0, 17))) << record;
        EXPECT_EQ(record.substr(17), tails[i]);
    }
}

TEST_F(TcpStateWatch, LongDebugRecordIsCutAt1024Bytes) {
    tsw::dlog_fp = tmpfile();
    ASSERT_NE(tsw::dlog_fp, nullptr);
    tsw::set_debug(1);
    const std::string message(3000, 'm');
    tsw::debug_log(0xF, "monitors/linux/tcpstatewatch", 1, "f", "%s", message.c_str());
    const std::string text = montest::stream_text(tsw::dlog_fp);
    // The whole record, leading line end and header included, is cut to 1024 bytes. It ends in a
    // message byte, with no line end.
    EXPECT_EQ(text.size(), 1024u);
    EXPECT_EQ(text.back(), 'm');
}

TEST_F(TcpStateWatch, DebugRecordsOfThePassAreNamedAfterIt) {
    tsw::dlog_fp = tmpfile();
    ASSERT_NE(tsw::dlog_fp, nullptr);
    // Level 4 gives 0xFFFF, so records of every mask used by the parser and the pass are written.
    tsw::set_debug(4);
    configure("a#80");
    interval(std::string(montest::kV4Header) + v4_line(0, "0100007F:0050", "0100007F:9C40", "01"),
             "");
    const std::string text = montest::stream_text(tsw::dlog_fp);
    // Each expected text ends in '\n' only because the next record begins with one.
    EXPECT_NE(
        text.find(
            "|parse_and_fill_structure|LOCAL_IP,j = 1,local_hex_buffer tcp_data_arr->vectors[1]->local_hex[0] = [0050]\n"),
        std::string::npos);
    EXPECT_NE(
        text.find(
            "|get_and_show_data|port if only ENABLE_LOCAL_IP tcp_data_arr->vectors[k]->local_hex[idx] = [0050], "
            "local_ip_port = [0100007F:0050], local_ip_buff = [0100007F] local_port = [0050]\n"),
        std::string::npos);
    EXPECT_NE(
        text.find(
            "|show_data|Method Called. VECTOR_IDX = 1, INSTANCE NAME = a, ESTABLISHED_IDX = 1,"),
        std::string::npos);
}

// The counting step's pair of records for every rule of lists, at level 4,
// over the connection 10.0.0.5:40000 -> 10.0.0.9:5432 (send 16, receive 32);
// and the side records of the lists given, local at mask 0xF0 unless only an
// exclude list is given.
TEST_F(TcpStateWatch, CountingRecordsOfEveryRule) {
    const std::string connection =
        std::string(montest::kV4Header) +
        v4_line(0, "0500000A:9C40", "0900000A:1538", "01", "00000010", "00000020");
    // The counting record writes the second queue field before the first.
    const std::string queues = " receive_q = [00000020], send_q = [00000010]\n";
    struct Case {
        const char* definition;
        std::string first;
        std::string second;
        bool local_record_at_level_2;
    };
    const Case cases[] = {
        {"a#10.0.0.5",
         "port if only ENABLE_LOCAL_IP tcp_data_arr->vectors[k]->local_hex[idx] = [0500000A], local_ip_port = "
         "[0500000A:9C40], local_ip_buff = [0500000A] local_port = [9C40]\n",
         "Method Called,cal_receive_queue(),send_q() port if only ENABLE_LOCAL_IP" + queues, true},
        {"a##5432",
         "port if only ENABLE_FOREIGN_IP tcp_data_arr->vectors[k]->foreign_hex[idx] = [1538], foreign_ip_port = "
         "[0900000A:1538], foreign_ip_buff = [0900000A], foreign_port = [1538]\n",
         "Method called,cal_receive_queue(),send_q() port if only ENABLE_FOREIGN_IP" + queues,
         false},
        {"a#10.0.0.5##80",
         "port if LOCAL with ENABLE_FOREIGN_IP foreign is not found in exclude array, "
         "tcp_data_arr->vectors[k]->local_hex[idx] = [0500000A], local_ip_port = [0500000A:9C40], local_ip_buff = "
         "[0500000A], local_port = [9C40],tcp_data_arr->vectors[k]->foreign_hex[idx] = [],foreign_ip_port = "
         "[],foreign_ip_buff = [],foreign_port = []\n",
         "Method called,cal_receive_queue(),send_q() port if LOCAL with ENABLE_FOREIGN_IP" + queues,
         true},
        {"a##5432#80",
         "port if EXCLUDE with ENABLE_FOREIGN_IP tcp_data_arr->vectors[k]->foreign_hex[idx] = [1538],foreign_ip_port = "
         "[0900000A:1538],foreign_ip_buff = [0900000A],foreign_port = [1538]\n",
         "Method called,cal_receive_queue(),send_q() port if EXCLUDE with ENABLE_FOREIGN_IP" +
             queues,
         false},
        {"a#10.0.0.5#5432",
         "port if LOCAL with ENABLE_FOREIGN_IP tcp_data_arr->vectors[k]->local_hex[idx] = [0500000A],local_ip_port = "
         "[0500000A:9C40],local_ip_buff = [0500000A],local_port = [9C40]\n",
         "Method called,cal_receive_queue(),send_q() port if LOCAL with ENABLE_FOREIGN_IP" + queues,
         true},
        {"a#10.0.0.5#5432#80",
         "port if all ips given tcp_data_arr->vectors[k]->local_hex[idx] = [0500000A],local_ip_port = "
         "[0500000A:9C40],local_ip_buff = [0500000A],local_port = [9C40]\n",
         "Method called,cal_receive_queue(),send_q() port if all ips given" + queues, true},
        {"a###80",
         "port if all exclude ip given tcp_data_arr->vectors[k]->exclude_hex[indx] = [0050],local_ip_port = "
         "[0500000A:9C40],local_ip_buff = [0500000A],local_port = [9C40],foreign_ip_buff = [0900000A],foreign_port = "
         "[1538], foreign_ip_port = [0900000A:1538]\n",
         "Method called,cal_receive_queue(),send_q() port if all ips given" + queues, false},
    };
    // The local side record seen at level 2. The number after "debug_level = " is the mask printed
    // in decimal: 0xFF is 255.
    const std::string local_record =
        "|get_and_show_data|save_ip_port() function called LOCAL_IP_ENABLE, local_ip_port = [0500000A:9C40], "
        "local_ip_buff = [0500000A], local_port = [9C40],  test_run = 0, running_test_file = , debug_level = ";
    for (const Case& c : cases) {
        // Level 4 checks the pair of counting records; level 2 checks whether the local side
        // record was written.
        for (int level : {4, 2}) {
            // A new debug stream for every round, so the text read back holds only this round's
            // records.
            if (tsw::dlog_fp != nullptr) fclose(tsw::dlog_fp);
            tsw::dlog_fp = tmpfile();
            ASSERT_NE(tsw::dlog_fp, nullptr);
            tsw::set_debug(level);
            configure(c.definition);
            interval(connection, "");
            const std::string text = montest::stream_text(tsw::dlog_fp);
            if (level == 4) {
                const size_t first = text.find("|get_and_show_data|" + c.first);
                const size_t second = text.find("|get_and_show_data|" + c.second);
                EXPECT_NE(first, std::string::npos) << c.definition << "\n" << text;
                EXPECT_NE(second, std::string::npos) << c.definition;
                // The first record of the pair must come before the second.
                EXPECT_LT(first, second) << c.definition;
            } else {
                EXPECT_EQ(text.find(local_record + "255") != std::string::npos,
                          c.local_record_at_level_2)
                    << c.definition;
            }
        }
    }
}

TEST_F(TcpStateWatch, OpenDebugLog) {
    montest::TempDir dir;
    const std::string home = dir.path();

    // No logs folder under the home.
    moncommon::copy_bounded(tsw::qrv_mon_home, sizeof tsw::qrv_mon_home, home.c_str());
    char error[8192];
    // Fails with -1 and writes into the caller's buffer the path and the system message for the
    // missing folder.
    EXPECT_EQ(tsw::open_debug_log(error, sizeof error), -1);
    EXPECT_EQ(std::string(error),
              "Error:'" + home +
                  "/logs/tcpstatewatch.logs', [System Exception] = No such file or directory");

    // "logs" is a file, not a folder.
    FILE* f = fopen((home + "/logs").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(tsw::open_debug_log(error, sizeof error), -1);
    // This failure uses a different message layout, with the error number 20 in brackets.
    EXPECT_EQ(std::string(error),
              "error: unable to open debug log file '" + home +
                  "/logs/tcpstatewatch.logs', [system exception-(20)] = Not a directory");
    unlink((home + "/logs").c_str());

    // A home too long for the path: debug logging stays off.
    std::string long_home = home + "/" + std::string(5000, 'h');
    moncommon::copy_bounded(tsw::qrv_mon_home, sizeof tsw::qrv_mon_home, long_home.c_str());
    EXPECT_EQ(tsw::open_debug_log(error, sizeof error), -1);
    // The over-long path is reported with the system's name-length error, and no stream is left
    // open.
    EXPECT_NE(std::string(error).find("File name too long"), std::string::npos);
    EXPECT_EQ(tsw::dlog_fp, nullptr);

    // No home at all: no debug log (never one under "/logs").
    tsw::qrv_mon_home[0] = '\0';
    // An empty home yields -1 rather than a log at the root's logs folder.
    EXPECT_EQ(tsw::open_debug_log(error, sizeof error), -1);
    EXPECT_EQ(tsw::dlog_fp, nullptr);

    // A link in the log's place is never followed, whether its target exists or not.
    dir.make_dir("logs");
    moncommon::copy_bounded(tsw::qrv_mon_home, sizeof tsw::qrv_mon_home, home.c_str());
    const std::string log = home + "/logs/tcpstatewatch.logs";
    const std::string target = home + "/target";
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    // The link is refused with error number 40. The check below shows the link's missing target
    // was not created through it.
    EXPECT_EQ(tsw::open_debug_log(error, sizeof error), -1);
    EXPECT_EQ(std::string(error),
              "error: unable to open debug log file '" + log +
                  "', [system exception-(40)] = Too many levels of symbolic links");
    EXPECT_EQ(tsw::dlog_fp, nullptr);
    struct stat st;
    EXPECT_NE(lstat(target.c_str(), &st), 0);
    unlink(log.c_str());

    // Opened: created with the bits 0644 under the process's mask.
    for (mode_t mask : {mode_t{0}, mode_t{027}}) {
        unlink(log.c_str());
        if (tsw::dlog_fp != nullptr) fclose(tsw::dlog_fp);
        tsw::dlog_fp = nullptr;
        mode_t previous = umask(mask);
        EXPECT_EQ(tsw::open_debug_log(error, sizeof error), 1);
        umask(previous);
        ASSERT_NE(tsw::dlog_fp, nullptr);
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        // The file is created with 0644 less the umask: a mask of 027 gives 0640.
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask) << std::oct << mask;
    }
    // The stream's descriptor is marked close-on-exec.
    EXPECT_EQ(fcntl(fileno(tsw::dlog_fp), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

}  // namespace
