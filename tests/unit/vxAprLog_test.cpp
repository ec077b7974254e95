/*
 * Checks the agent's trace log as written to disk. Files appear under home/logs in a pair ending
 * "_0" and "_1". Each file starts with the header and a build line, followed by records of ten
 * '|'-separated columns. Helpers make a temporary home, open the log through vxAprLib, find the
 * pair's files and split file text into records. Each test opens the log again with its own home
 * and then expects files there. The one process-wide instance is thus pointed at the newest home,
 * and the level set by setLevel decides which severities reach the file.
 */
#include "vxAprLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "vxAprLib.h"
#include "vxAprUtility.h"

namespace fs = std::filesystem;

namespace {

// Written as the first line of every file. It is compared exactly, and its sizeof is used to
// measure prefixes in the roll-over test.
const char kHeader[] =
    "#TimeStamp|TestRun|Thread Name|Thread ID|Module Name|Src file name|Line number|Function|Severity|Message";

// A temporary agent home, with its "logs" directory unless asked otherwise.
class TempHome {
public:
    // Withholding the "logs" directory lets a test see what the log does when that directory is
    // missing.
    explicit TempHome(bool withLogs = true) : dir_("tressel-log") {
        if (withLogs) fs::create_directory(logs());
    }
    const std::string& path() const { return dir_.path(); }
    std::string logs() const { return dir_ / "logs"; }

private:
    TempDir dir_;
};

// Starts APR (once per process) and opens the trace log in home at level.
void openTraceLog(const TempHome& home, int level) {
    // On failure these assertions return only from this helper. The calling test records the
    // failure but carries on.
    ASSERT_TRUE(vxAprLib::getAprLibInstance()->vx_apr_initilize());
    ASSERT_TRUE(vxAprLib::getAprLibInstance()->vx_apr_log_initialize(home.path().c_str(), level));
}

// Opens the trace log without its start record, then lets every line through.
void openForRecords(const TempHome& home) {
    // Opening at level 2 keeps the "Apr library initialized." record out, as NoRecordLeavesNoFile
    // shows. Level 4 then lets severities 0 to 3 through, so only the test's own records reach the
    // file.
    openTraceLog(home, 2);
    vxAprLog::setLevel(4);
}

// The error_code overload makes a missing directory yield an empty list instead of throwing. Names
// are sorted so results do not depend on directory order.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The file of the pair with the given ending ("_0" or "_1"), or "".
std::string pairFile(const TempHome& home, const char* ending) {
    // Returns the first name with the given ending, which assumes one trace-log pair per logs
    // directory.
    for (const std::string& name : filesIn(home.logs())) {
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ending) == 0)
            return home.logs() + "/" + name;
    }
    return "";
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long long fileSize(const std::string& path) {
    struct stat st;
    // Gives -1 for a missing file, so a size check against a file that was never made fails
    // visibly.
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// When maxPieces is reached, the last piece keeps the rest of the text, separators included. For
// example, split("a|b|c", '|', 2) gives {"a", "b|c"}. This keeps a '|' inside a message within
// column 9. Empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char sep, size_t maxPieces = 0) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(sep, from);
        if (at == std::string::npos || (maxPieces && out.size() + 1 == maxPieces)) {
            out.push_back(text.substr(from));
            return out;
        }
        out.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

// The records of one file: the lines after the header and build lines,
// each split into its ten columns.
std::vector<std::vector<std::string>> records(const std::string& fileText) {
    std::vector<std::vector<std::string>> out;
    const std::vector<std::string> lines = split(fileText, '\n');
    // Starting at index 2 skips the header and build lines. Because a file never ends with a line
    // feed, no empty trailing record appears.
    for (size_t i = 2; i < lines.size(); ++i) out.push_back(split(lines[i], '|', 10));
    return out;
}

// True when text has the shape: each "9" a decimal digit, "+" one or more
// digits at the end, any other character itself.
bool hasShape(const std::string& text, const std::string& shape) {
    // For example, hasShape("123", "+") is true, while hasShape("", "+") and hasShape("12a", "+")
    // are false. A "+" only makes sense as the last shape character, since it consumes the rest of
    // the text.
    size_t i = 0;
    for (size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == '+') {
            if (i == text.size()) return false;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            return i == text.size();
        }
        if (i == text.size()) return false;
        const bool ok = shape[k] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                        : text[i] == shape[k];
        if (!ok) return false;
        ++i;
    }
    return i == text.size();
}

// The kernel thread id, which is the value the log writes in column 3.
long long myTid() { return static_cast<long long>(syscall(SYS_gettid)); }

}  // namespace

// Without JVMTI, load makes nothing and a trace line on any thread may be
// the first use: every thread must get the one instance. Before the trace
// log is opened, lines are dropped.
TEST(TraceLogInstance, FirstUseFromManyThreadsGivesOneInstance) {
    // Every thread waits on this flag, so all of them reach their first trace call at about the
    // same moment.
    std::atomic<bool> go{false};
    std::vector<vxAprLog*> logs(16, nullptr);
    std::vector<vxAprLib*> libs(16, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < logs.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // The call comes before any log is opened, so it must be dropped without writing or
            // failing.
            VX_TRACE(0, "Error", "%s", "before the trace log is open");
            logs[i] = vxAprLog::getInstance();
            libs[i] = vxAprLib::getAprLibInstance();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < logs.size(); ++i) {
        EXPECT_EQ(logs[i], logs[0]);
        EXPECT_EQ(libs[i], libs[0]);
    }
    EXPECT_NE(logs[0], nullptr);
    EXPECT_NE(libs[0], nullptr);
}

TEST(TraceLog, FirstRecordOpensFileZeroWithHeaderAndBuild) {
    TempHome home;
    // Reading the clock before and after brackets the stamp in the file name. Equal-width digit
    // strings compare correctly as text.
    const std::string before = vxAprUtility::vxlb_get_cur_date_time();
    openTraceLog(home, 3);
    const std::string after = vxAprUtility::vxlb_get_cur_date_time();

    const std::vector<std::string> names = filesIn(home.logs());
    ASSERT_EQ(names.size(), 1u);
    const std::string expectedEnd = "_" + std::to_string(getpid()) + ".log_0";
    // The name is a 15-byte prefix, a 14-digit stamp and "_<pid>.log_0".
    ASSERT_EQ(names[0].size(), 15 + 14 + expectedEnd.size()) << names[0];
    EXPECT_EQ(names[0].substr(0, 15), "vx_VeviveZidiv_");
    const std::string stamp = names[0].substr(15, 14);
    EXPECT_TRUE(hasShape(stamp, "99999999999999")) << stamp;
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(names[0].substr(29), expectedEnd);

    const std::string text = readAll(home.logs() + "/" + names[0]);
    const std::vector<std::string> lines = split(text, '\n');
    // The three lines are the header, the build line ("1.0" when the home has no etc/version) and
    // the start record. With no final line feed, split yields exactly three pieces.
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], kHeader);
    EXPECT_EQ(lines[1], "1.0");
    const std::vector<std::string> cols = split(lines[2], '|', 10);
    ASSERT_EQ(cols.size(), 10u);
    EXPECT_TRUE(hasShape(cols[0], "99/99/99 99:99:99")) << cols[0];
    EXPECT_EQ(cols[1], "******");
    EXPECT_EQ(cols[2], "(null)");
    EXPECT_EQ(cols[3], std::to_string(myTid()));
    EXPECT_EQ(cols[4], "NATIVE_AGENT");
    EXPECT_EQ(cols[5], "vxAprLib.cpp");
    EXPECT_TRUE(hasShape(cols[6], "+")) << cols[6];
    EXPECT_EQ(cols[7], "vx_apr_log_initialize");
    EXPECT_EQ(cols[8], "Trace");
    EXPECT_EQ(cols[9], "Apr library initialized.");
    EXPECT_NE(text.back(), '\n') << "a file never ends with a line feed";
}

TEST(TraceLog, NoRecordLeavesNoFile) {
    TempHome home;
    // No record passes at level 2, and a file is only made by the first record written.
    openTraceLog(home, 2);
    EXPECT_TRUE(filesIn(home.logs()).empty());
}

TEST(TraceLog, BuildFileTextUnderTheHeader) {
    TempHome home;
    fs::create_directory(home.path() + "/etc");
    // The build line is the text of etc/version with the line end turned into a space, giving
    // "2.7.1 build 25 ".
    std::ofstream(home.path() + "/etc/version") << "2.7.1 build 25\n";
    openTraceLog(home, 3);
    const std::vector<std::string> lines = split(readAll(pairFile(home, "_0")), '\n');
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kHeader);
    EXPECT_EQ(lines[1], "2.7.1 build 25 ");
}

TEST(TraceLog, LevelMustExceedTheThreshold) {
    // Level L lets severities 0 to L-1 through. Level 0 writes nothing, so the file may not exist;
    // the empty-name check below covers that.
    for (int level : {0, 1, 2, 3, 4}) {
        TempHome home;
        openTraceLog(home, 2);
        vxAprLog::setLevel(level);
        VX_TRACE(0, "Error", "threshold %d", 0);
        VX_TRACE(1, "warn", "threshold %d", 1);
        VX_TRACE(2, "Trace", "threshold %d", 2);
        VX_TRACE(3, "Debug", "threshold %d", 3);
        std::vector<std::string> written;
        const std::string file = pairFile(home, "_0");
        if (!file.empty()) {
            for (const auto& cols : records(readAll(file))) written.push_back(cols[9]);
        }
        std::vector<std::string> expected;
        for (int t = 0; t < level && t < 4; ++t)
            expected.push_back("threshold " + std::to_string(t));
        EXPECT_EQ(written, expected) << "level " << level;
    }
}

TEST(TraceLog, RecordColumnsFromTheCallSite) {
    TempHome home;
    openForRecords(home);
    // Points at the VX_TRACE call below, whose line column 6 must report.
    const int line = __LINE__ + 1;
    VX_TRACE(0, "Error", "value %d and %s", 42, "text");
    // Passing the thread name, id, module, file, line and function directly shows which columns
    // come from the caller. The id 77 is not one of them.
    vxAprLog::vxlb_mt_trace_log("worker", 77, "NATIVE_AGENT", "Debug", "some.cpp", 9, "fn",
                                "plain");

    const auto recs = records(readAll(pairFile(home, "_0")));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0][2], "(null)");
    EXPECT_EQ(recs[0][3], std::to_string(myTid()));
    EXPECT_EQ(recs[0][5], "vxAprLog_test.cpp");
    EXPECT_EQ(recs[0][6], std::to_string(line));
    // gtest places each TEST body in a function named TestBody, so that is the function name the
    // macro records.
    EXPECT_EQ(recs[0][7], "TestBody");
    EXPECT_EQ(recs[0][8], "Error");
    EXPECT_EQ(recs[0][9], "value 42 and text");
    EXPECT_EQ(recs[1][2], "worker");
    EXPECT_EQ(recs[1][3], std::to_string(myTid()))
        << "the kernel thread id replaces the one passed";
    EXPECT_EQ(recs[1][5], "some.cpp");
    EXPECT_EQ(recs[1][6], "9");
    EXPECT_EQ(recs[1][7], "fn");
    EXPECT_EQ(recs[1][8], "Debug");
    EXPECT_EQ(recs[1][9], "plain");
}

TEST(TraceLog, RunTimeTextIsWrittenVerbatim) {
    TempHome home;
    openForRecords(home);
    // The conversion characters must appear unchanged. VX_TRACE_MSG must not treat run-time text
    // as a format.
    const std::string lockName = "java.lang.Object@%s%n%d%%";
    VX_TRACE_MSG(0, "Error", "lock " + lockName + " held");
    const auto recs = records(readAll(pairFile(home, "_0")));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0][9], "lock java.lang.Object@%s%n%d%% held");
}

TEST(TraceLog, LongMessageIsCutAt4095Bytes) {
    TempHome home;
    openForRecords(home);
    VX_TRACE(0, "Error", "%s", "start");
    const std::string file = pairFile(home, "_0");
    const long long before = fileSize(file);
    // The file grows by exactly 4095 bytes. The cut therefore applies to the whole written record,
    // leading line feed and columns included, not just the message.
    VX_TRACE_MSG(0, "Error", "long-" + std::string(6000, 'x'));
    const long long afterLong = fileSize(file);
    EXPECT_EQ(afterLong - before, 4095);
    VX_TRACE(0, "Error", "%s", "next");

    const std::string text = readAll(file);
    // Each record is written with a line feed in front of it. The byte at the old end of the file
    // is therefore the line feed of the next record.
    EXPECT_EQ(text[static_cast<size_t>(afterLong)], '\n')
        << "the next record starts on its own line";
    const auto recs = records(text);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1][9].substr(0, 5), "long-");
    EXPECT_EQ(recs[1][9].find_first_not_of('x', 5), std::string::npos);
    EXPECT_EQ(recs[2][9], "next");
}

TEST(TraceLog, RecordWhoseColumnsExceedTheLimitIsDropped) {
    TempHome home;
    openForRecords(home);
    VX_TRACE(0, "Error", "%s", "first");
    const std::string file = pairFile(home, "_0");
    const long long before = fileSize(file);
    // A 5000-byte function name makes the fixed columns alone exceed the limit. The record is
    // dropped whole, so the file size stays put.
    const std::string longName(5000, 'f');
    vxAprLog::vxlb_mt_trace_log(nullptr, 0, "NATIVE_AGENT", "Error", "a.cpp", 1, longName.c_str(),
                                "dropped");
    EXPECT_EQ(fileSize(file), before);
    VX_TRACE(0, "Error", "%s", "after");
    const auto recs = records(readAll(file));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1][9], "after");
}

TEST(TraceLog, MissingLogsDirectoryLosesRecordsUntilItExists) {
    TempHome home(false);
    openTraceLog(home, 4);  // the start record is lost
    VX_TRACE(0, "Error", "%s", "lost");
    // The log does not create its own logs directory.
    EXPECT_FALSE(fs::exists(home.logs()));
    fs::create_directory(home.logs());
    VX_TRACE(0, "Error", "%s", "kept");
    const std::vector<std::string> lines = split(readAll(pairFile(home, "_0")), '\n');
    // Once the directory exists, the next record makes the file with header and build line, so
    // "kept" is the only record.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], kHeader);
    EXPECT_EQ(split(lines[2], '|', 10)[9], "kept");
}

// The file names are made in 1024-byte buffers; a home whose trace-log names
// would not fit gets no trace log at all rather than files at cut names.
TEST(TraceLog, NamesThatDoNotFitMakeNoFile) {
    TempDir tmp("tressel-log");
    std::string home = tmp.path();
    while (home.size() + 200 < 995) home += "/" + std::string(199, 'h');
    home += "/" + std::string(995 - home.size() - 1, 'e');
    ASSERT_EQ(home.size() + std::strlen("/logs"), 1000u);
    fs::create_directories(home + "/logs");
    ASSERT_TRUE(vxAprLib::getAprLibInstance()->vx_apr_initilize());
    ASSERT_TRUE(vxAprLib::getAprLibInstance()->vx_apr_log_initialize(home.c_str(), 4));
    VX_TRACE(0, "Error", "%s", "nowhere");
    // A null trace key is how the instance shows that no trace log was set up.
    EXPECT_EQ(vxAprLog::getInstance()->getTraceKey(), nullptr);
    EXPECT_TRUE(filesIn(home + "/logs").empty());
}

// Writes numbered records of 4095 bytes until the current file passes the
// limit; the next record must open the other file of the pair, with header.
TEST(TraceLog, RollsOverAtTenMebibytes) {
    TempHome home;
    openForRecords(home);
    // The 5000-byte pad exceeds the 4095-byte cut, so every record adds exactly 4095 bytes.
    const std::string pad(5000, 'p');
    int n = 0;
    auto write = [&] { VX_TRACE(0, "Trace", "rec-%d-%s", n++, pad.c_str()); };
    auto firstRecord = [&](const std::string& file) {
        const auto recs = records(readAll(file));
        // Gets N from "rec-N-ppp…", the message of the file's first record. An empty file gives
        // "".
        return recs.empty() ? std::string() : split(recs[0][9], '-')[1];
    };

    // File _0 fills up.
    write();
    const std::string zero = pairFile(home, "_0");
    while (fileSize(zero) < traceMaxSize) {
        // File _1 must not exist while _0 is still under the limit.
        ASSERT_EQ(pairFile(home, "_1"), "");
        write();
    }
    // The limit is checked before a write, so _0 may pass it by less than one record.
    EXPECT_LT(fileSize(zero), traceMaxSize + 4095);
    write();
    const std::string one = pairFile(home, "_1");
    ASSERT_NE(one, "");
    // sizeof kHeader counts the terminator, so sizeof + 4 covers the header plus "\n1.0\n".
    EXPECT_EQ(readAll(one).substr(0, sizeof kHeader + 4), std::string(kHeader) + "\n1.0\n");
    EXPECT_EQ(firstRecord(one), std::to_string(n - 1));
    const long long zeroFinal = fileSize(zero);

    // File _1 fills up; file _0 is then deleted and started anew.
    while (fileSize(one) < traceMaxSize) {
        // While _1 fills, _0 must stay exactly as it was left.
        ASSERT_EQ(fileSize(zero), zeroFinal);
        write();
    }
    write();
    EXPECT_EQ(firstRecord(zero), std::to_string(n - 1));
    EXPECT_EQ(records(readAll(zero)).size(), 1u);
    EXPECT_EQ(readAll(zero).substr(0, sizeof kHeader), std::string(kHeader) + "\n");
    EXPECT_GE(fileSize(one), traceMaxSize);
}

// Many threads write at once across one roll-over: every record arrives
// whole, on its own line, exactly once, with its writer's thread id.
TEST(TraceLog, ConcurrentWritersKeepEveryRecordWhole) {
    TempHome home;
    openForRecords(home);
    // Some 12000 records of about 1.1 KB each come to roughly 13 MB. That is more than one file's
    // limit, so the writers pass it exactly once.
    const int threads = 8;
    const int perThread = 1500;
    const std::string pad(1000, 'w');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &pad] {
            const long long tid = myTid();
            for (int i = 0; i < perThread; ++i) {
                VX_TRACE(0, "Debug", "%d-%d-%lld-%s-end", t, i, tid, pad.c_str());
            }
        });
    }
    for (auto& w : workers) w.join();

    const std::string zero = pairFile(home, "_0");
    const std::string one = pairFile(home, "_1");
    ASSERT_NE(one, "") << "the writers passed the limit once";
    // Each writer may have one record of about 1.1 KB in flight past the limit check.
    EXPECT_LT(fileSize(zero), traceMaxSize + threads * 1200);
    std::set<std::string> seen;
    for (const std::string& file : {zero, one}) {
        for (const auto& cols : records(readAll(file))) {
            ASSERT_EQ(cols.size(), 10u);
            // The pad contains no '-', so a torn or merged record shows up as a wrong piece count.
            const std::vector<std::string> parts = split(cols[9], '-');
            ASSERT_EQ(parts.size(), 5u) << cols[9].substr(0, 60);
            EXPECT_EQ(parts[3], pad);
            EXPECT_EQ(parts[4], "end");
            EXPECT_EQ(cols[3], parts[2]) << "thread id column";
            EXPECT_TRUE(seen.insert(parts[0] + "-" + parts[1]).second) << "duplicate record";
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
}
