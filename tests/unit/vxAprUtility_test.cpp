/*
 * Tests vxAprUtility's helpers: date-time text in compact and slashed forms, in-place tokenising,
 * making the directories of a path, and reading the build text from home/etc/version. Each test
 * builds its inputs in its own temporary directory. Only RelativePathStaysRelative changes process
 * state, the current directory, and it puts that back before checking anything.
 */
#include "vxAprUtility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Zeroing first leaves tm_isdst and the other unset fields at 0. The year and month are stored
// relative to 1900 and from 0, as struct tm requires.
struct tm makeTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

}  // namespace

TEST(DateTimeText, FixedMomentInBothForms) {
    const struct tm t = makeTime(2026, 12, 13, 16, 1, 9);
    char out[100];
    // The compact form is YYYYMMDDhhmmss and the slashed form is MM/DD/YY hh:mm:ss. The year 2000
    // shows as "00".
    EXPECT_STREQ(vxAprUtility::format_date_time(&t, out, sizeof out), "20261213160109");
    EXPECT_STREQ(vxAprUtility::format_date_time_r(&t, out, sizeof out), "12/13/26 16:01:09");

    const struct tm y2k = makeTime(2000, 1, 2, 3, 4, 5);
    EXPECT_STREQ(vxAprUtility::format_date_time(&y2k, out, sizeof out), "20000102030405");
    EXPECT_STREQ(vxAprUtility::format_date_time_r(&y2k, out, sizeof out), "01/02/00 03:04:05");
}

TEST(DateTimeText, CutToTheCallersLengthAndErrorWithoutTime) {
    const struct tm t = makeTime(2026, 12, 13, 16, 1, 9);
    char out[9];
    std::memset(out, 'Z', sizeof out);
    // A length of 6 leaves 5 characters and the terminator. out[6] still holding 'Z' shows nothing
    // was written past that length.
    vxAprUtility::format_date_time_r(&t, out, 6);
    EXPECT_STREQ(out, "12/13");
    EXPECT_EQ(out[6], 'Z');
    EXPECT_STREQ(vxAprUtility::format_date_time_r(nullptr, out, sizeof out), "Error");
    EXPECT_STREQ(vxAprUtility::format_date_time(nullptr, out, sizeof out), "Error");
}

TEST(DateTimeText, CurrentTimeHasTheFixedShapes) {
    const std::string compact = vxAprUtility::vxlb_get_cur_date_time();
    ASSERT_EQ(compact.size(), 14u);
    EXPECT_EQ(compact.find_first_not_of("0123456789"), std::string::npos);
    char out[128];
    const std::string slashed = vxAprUtility::get_cur_date_time_r(out, sizeof out);
    ASSERT_EQ(slashed.size(), 17u) << slashed;
    EXPECT_EQ(slashed[2], '/');
    EXPECT_EQ(slashed[5], '/');
    EXPECT_EQ(slashed[8], ' ');
    // Both times come from the clock, and the two-digit year of one must match digits 2 and 3 of
    // the other.
    EXPECT_EQ(slashed.substr(6, 2), compact.substr(2, 2)) << "two-digit year";
}

// Leading, repeated and trailing delimiters produce no empty fields. max caps the count: 2 stops
// after "x" and "y", and 0 gives none.
TEST(Tokeniser, SplitsInPlaceAtAnyDelimiter) {
    struct Case {
        const char* text;
        const char* delimiters;
        int max;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"/x/y/z", "/", 2, {"x", "y"}},
        {"/x/y/z", "/", 30, {"x", "y", "z"}},
        {"//a///b/", "/", 30, {"a", "b"}},
        {"a,b;c", ",;", 30, {"a", "b", "c"}},
        {";;;", ";", 30, {}},
        {"", "/", 30, {}},
        {"a/b", "/", 0, {}},
    };
    for (const Case& c : cases) {
        // The copy includes the terminator because the tokeniser writes into the buffer and
        // returns pointers into it.
        std::vector<char> buf(c.text, c.text + std::strlen(c.text) + 1);
        char* fields[30];
        const int n = vxAprUtility::vxlb_get_tokens_with_multi_delimiter(buf.data(), fields,
                                                                         c.delimiters, c.max);
        std::vector<std::string> got(fields, fields + n);
        EXPECT_EQ(got, c.fields) << c.text;
        for (int i = 0; i < n; ++i) {
            EXPECT_GE(fields[i], buf.data());
            EXPECT_LT(fields[i], buf.data() + buf.size()) << "fields point into the buffer";
        }
    }
}

// The last component counts as a file name and is not made unless the path ends with "/". Doubled
// slashes are tolerated. An empty path still returns 1.
TEST(MakeDirectories, AllButTheLastComponentUnlessThePathEndsWithSlash) {
    TempDir tmp;
    EXPECT_EQ(vxAprUtility::mkdir_ex((tmp / "opt/agent/logs").c_str()), 1);
    EXPECT_TRUE(isDir(tmp / "opt/agent"));
    EXPECT_FALSE(fs::exists(tmp / "opt/agent/logs"));

    EXPECT_EQ(vxAprUtility::mkdir_ex((tmp / "opt/agent/logs/").c_str()), 1);
    EXPECT_TRUE(isDir(tmp / "opt/agent/logs"));

    EXPECT_EQ(vxAprUtility::mkdir_ex((tmp / "a//b/c").c_str()), 1);
    EXPECT_TRUE(isDir(tmp / "a/b"));
    EXPECT_FALSE(fs::exists(tmp / "a/b/c"));

    EXPECT_EQ(vxAprUtility::mkdir_ex(""), 1);
}

TEST(MakeDirectories, RelativePathStaysRelative) {
    TempDir tmp;
    const fs::path before = fs::current_path();
    // The current directory is restored right after the two calls, before any check, so later
    // tests see the usual directory.
    fs::current_path(tmp.path());
    const int made = vxAprUtility::mkdir_ex("opt/agent/logs");
    const int madeDot = vxAprUtility::mkdir_ex("./rel/logs");
    fs::current_path(before);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(isDir(tmp / "opt/agent"));
    EXPECT_FALSE(fs::exists(tmp / "opt/agent/logs"));
    EXPECT_EQ(madeDot, 1);
    EXPECT_TRUE(isDir(tmp / "rel"));
}

TEST(MakeDirectories, PathLengthLimit) {
    TempDir tmp;
    // Exactly 8000 bytes: accepted; only the short directories before the
    // last component are made.
    std::string ok = tmp / "d/";
    // A path of exactly 8000 bytes is accepted with no message. One byte more is refused with 0
    // and a message on standard error.
    ok += std::string(8000 - ok.size(), 'x');
    ASSERT_EQ(ok.size(), 8000u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vxAprUtility::mkdir_ex(ok.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(isDir(tmp / "d"));

    const std::string tooLong = ok + "y";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vxAprUtility::mkdir_ex(tooLong.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mkdir_ex() - Length of path (8001) is more than max allowed (8192). Path: '" +
                  tooLong + "'\n");
}

TEST(MakeDirectories, FileInTheWayFails) {
    TempDir tmp;
    std::ofstream(tmp / "file") << "x";
    testing::internal::CaptureStderr();
    // A plain file where a directory is needed makes mkdir_ex stop with 0. It reports the blocked
    // path and the strerror text of EEXIST.
    EXPECT_EQ(vxAprUtility::mkdir_ex((tmp / "file/sub/").c_str()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Error in creating directory. Path: '" + (tmp / "file") +
                       "'. Error = 'File exists'\n");
}

TEST(MakeDirectories, OnlyTheFirstThirtyComponentsCount) {
    TempDir tmp;
    std::string deep = tmp.path();
    // Each '/' in the temporary path counts as one component. For a path such as "/tmp/x" (2
    // slashes), only 28 more "c" directories may be made.
    const int tmpComponents = static_cast<int>(std::count(deep.begin(), deep.end(), '/'));
    for (int i = 0; i < 40; ++i) deep += "/c";
    deep += "/";
    EXPECT_EQ(vxAprUtility::mkdir_ex(deep.c_str()), 1);
    // Thirty components are made at most (the trailing "/" counts the last).
    std::string expected = tmp.path();
    for (int i = 0; i < 30 - tmpComponents; ++i) expected += "/c";
    EXPECT_TRUE(isDir(expected));
    EXPECT_FALSE(fs::exists(expected + "/c"));
}

TEST(BuildFile, TextCollectedFromTheHome) {
    struct Case {
        const char* name;
        const char* content;  // null: no build file
        bool found;
        std::string text;
    };
    // Lines that are empty, start with a blank or start with '#' are skipped until the first
    // content line. From there on, every line is kept with its line end turned into a space. With
    // CRLF the carriage return becomes the space and the line feed stays. A missing file returns
    // false and leaves the value alone.
    const Case cases[] = {
        {"one line", "2.7.1 build 25\n", true, "2.7.1 build 25 "},
        {"no line end", "2.7.1", true, "2.7.1"},
        {"comment first", "# build\n2.7.1\n", true, "2.7.1 "},
        {"blank-led lines first", "\n \tx\n\r\n2.7.1\n", true, "2.7.1 "},
        {"comment after", "2.7.1\n# note\n", true, "2.7.1 # note "},
        {"crlf", "a\r\nb\r\n", true, "a \nb \n"},
        {"empty file", "", true, ""},
        {"only comments and blanks", "# a\n\n  \n", true, ""},
        {"no file", nullptr, false, "unchanged"},
    };
    for (const Case& c : cases) {
        TempDir home;
        if (c.content) {
            fs::create_directories(home / "etc");
            std::ofstream(home / "etc/version", std::ios::binary) << c.content;
        }
        std::string value = "unchanged";
        EXPECT_EQ(vxAprUtility::setVxBuild(value, home.path().c_str()), c.found) << c.name;
        EXPECT_EQ(value, c.text) << c.name;
    }
}

TEST(BuildFile, CutAt1023Bytes) {
    TempDir home;
    fs::create_directories(home / "etc");
    std::ofstream(home / "etc/version") << std::string(600, 'a') << "\n"
                                        << std::string(600, 'b') << "\nlast\n";
    std::string value;
    ASSERT_TRUE(vxAprUtility::setVxBuild(value, home.path().c_str()));
    // 600 'a' characters, one space and 422 'b' characters make 1023 bytes, so the text stops
    // inside the second line and "last" is never read.
    EXPECT_EQ(value, std::string(600, 'a') + " " + std::string(422, 'b'));
}
