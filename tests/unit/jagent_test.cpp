// Load entry: option string, profilers made, capture settings, old-log
// clean-up, and Agent_OnLoad/Agent_OnUnload driven with a scripted VM.
#include "agentload.h"
#include "jagent.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "registerprofiler.h"
#include "scriptedvm.h"
#include "temp_dir.h"
#include "vxAprLog.h"

namespace fs = std::filesystem;

namespace {

// What a load leaves in the registry: the kinds made and, when the exception
// profiler exists, its capture object depth, type and stack depth.
struct Outcome {
    // Only the three kinds that registryOutcome probes can appear here, so a profiler of any other
    // kind never shows in a comparison.
    std::set<featuretype> kinds;
    // The three capture fields stay 0 when no exception profiler exists, because registryOutcome
    // reads them only from that profiler.
    int objDepth = 0;
    int objType = 0;
    int stDepth = 0;
    // EXPECT_EQ needs this equality; all four fields must match, so a test that expects kinds but
    // not capture values still has to state the values.
    bool operator==(const Outcome& o) const {
        return kinds == o.kinds && objDepth == o.objDepth && objType == o.objType &&
               stDepth == o.stDepth;
    }
};

// Lets gtest print an Outcome when a comparison fails. Kinds are printed as their integer values,
// e.g. "kinds { 0 2 } depth 1 type 3 st 3".
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "kinds {";
    for (featuretype k : o.kinds) os << " " << static_cast<int>(k);
    return os << " } depth " << o.objDepth << " type " << o.objType << " st " << o.stDepth;
}

// Asks the singleton registry for each of the three kinds in turn and records the ones present.
// The capture values come only from the exception profiler, e.g. a registry holding just the mutex
// profiler gives {mutex}, 0, 0, 0.
Outcome registryOutcome() {
    Outcome o;
    registerProfiler* rp = registerProfiler::getRPInst();
    for (featuretype k :
         {feature_mutexprofiling, feature_memoryprofiling, feature_exceptionprofiling}) {
        if (rp->getProfilePtr(k)) o.kinds.insert(k);
    }
    if (profiler* ex = rp->getProfilePtr(feature_exceptionprofiling)) {
        o.objDepth = ex->getProfilerCaptureObjectDepth();
        o.objType = static_cast<int>(ex->getProfilerCaptureObjectType());
        o.stDepth = ex->getProfilerCaptureSTDepth();
    }
    return o;
}

// Named kind sets used to build expected outcomes in the tables below.
const std::set<featuretype> kAll = {feature_mutexprofiling, feature_memoryprofiling,
                                    feature_exceptionprofiling};
const std::set<featuretype> kNone = {};
const std::set<featuretype> kMutex = {feature_mutexprofiling};
const std::set<featuretype> kMutexMemory = {feature_mutexprofiling, feature_memoryprofiling};
const std::set<featuretype> kException = {feature_exceptionprofiling};

// Builds the outcome expected when no capture setting was taken. The capture values are 1, 3 and 3
// only when the exception profiler is among the kinds, so withDefaults(kMutex) is {mutex}, 0, 0, 0
// and withDefaults(kException) is {exception}, 1, 3, 3.
Outcome withDefaults(std::set<featuretype> kinds) {
    Outcome o;
    o.kinds = kinds;
    if (kinds.count(feature_exceptionprofiling)) {
        o.objDepth = 1;
        o.objType = 3;
        o.stDepth = 3;
    }
    return o;
}

// Sets every field as given, whatever the kinds are; callers pass kinds that include the exception
// profiler, or the registry could not report these values.
Outcome withCapture(std::set<featuretype> kinds, int depth, int type, int st) {
    Outcome o;
    o.kinds = kinds;
    o.objDepth = depth;
    o.objType = type;
    o.stDepth = st;
    return o;
}

class LoadOptions : public ::testing::Test {
protected:
    // The registry is a process-wide singleton, so each test starts with it empty and leaves it
    // empty for the next.
    void SetUp() override { registerProfiler::destroyInstance(); }
    void TearDown() override { registerProfiler::destroyInstance(); }

    // Destroys the registry again because a table test calls load once per case inside one
    // fixture. Each case is parsed and its actions are applied to a fresh singleton, and a null
    // option string is passed on as it is.
    Outcome load(const char* options) {
        registerProfiler::destroyInstance();
        const agentLoadSettings s = parseAgentOptions(options);
        applyAgentLoadActions(registerProfiler::getRPInst(), s.actions);
        return registryOutcome();
    }
};

}  // namespace

// An empty match is a prefix of anything, and leading blanks in the main string are not skipped.
TEST(StartsWithCaseInsensitive, Table) {
    struct Case {
        const char* main;
        const char* match;
        bool expected;
    };
    const Case cases[] = {
        {"logLevel=3", "logLevel", true},
        {"LOGLEVEL=3", "logLevel", true},
        {"loglevel", "LogLevel", true},
        {"logLeve", "logLevel", false},
        {" logLevel=3", "logLevel", false},
        {"anything", "", true},
        {"", "", true},
        {"", "x", false},
        {"vx_VeviveZidiv_2026", "VX_VEVIVEZIDIV_", true},
        {"\xc4x", "\xe4x", false},  // only A to Z are folded
    };
    for (const Case& c : cases) {
        EXPECT_EQ(startsWithCaseInsensitive(c.main, c.match), c.expected)
            << c.main << " / " << c.match;
    }
}

// Each case is loaded alone, so its outcome shows only the profilers and capture values from that
// one option string.
TEST_F(LoadOptions, ProfilersAndCaptureSettings) {
    struct Case {
        const char* options;
        Outcome expected;
    };
    // The table expects the following. The exact key "features=" with lower-case words limits the
    // kinds, and an unrecognised item leaves all of them. "features=ALL" selects everything, while
    // "all" or an empty list selects nothing. Capture values placed before the features item are
    // taken. Depth 6 or -1, type 0 or 8, and stack depth 21 keep the defaults; the in-between
    // values used here are taken.
    const Case cases[] = {
        {nullptr, withDefaults(kAll)},
        {"", withDefaults(kAll)},
        {"logLevel=2", withDefaults(kAll)},
        {",", withDefaults(kAll)},
        {"features=mutexprofiling", withDefaults(kMutex)},
        {"features=mutexprofiling_memoryprofiling", withDefaults(kMutexMemory)},
        {"features=memoryprofiling,features=mutexprofiling", withDefaults(kMutexMemory)},
        {"features=mutexprofiling__memoryprofiling_", withDefaults(kMutexMemory)},
        {"FEATURES=mutexprofiling", withDefaults(kAll)},
        {"features=ALL", withDefaults(kAll)},
        {"logLevel=1,features=ALL,x", withDefaults(kAll)},
        {"features=all", withDefaults(kNone)},
        {"features=", withDefaults(kNone)},
        {"features=MutexProfiling", withDefaults(kNone)},
        {"Features=mutexprofiling", withDefaults(kAll)},
        {"features:exceptionprofiling", withDefaults(kAll)},
        {"logLevel=4, features=mutexprofiling", withDefaults(kNone)},
        {"captureObjDepth=3,features=exceptionprofiling", withCapture(kException, 3, 3, 3)},
        {"features=exceptionprofiling,captureObjDepth=3", withDefaults(kException)},
        {"captureObjDepth=3", withCapture(kAll, 3, 3, 3)},
        {"captureObjDepth=6,captureObjType=0,captureSTDepth=3", withDefaults(kAll)},
        {"captureObjType=8,captureSTDepth=21,captureObjDepth=-1", withDefaults(kAll)},
        {"captureObjDepth=0,captureObjType=7,captureSTDepth=20", withCapture(kAll, 0, 7, 20)},
        {"captureObjDepth=5,captureObjType=1,captureSTDepth=4", withCapture(kAll, 5, 1, 4)},
        {"CAPTUREOBJTYPE=5,capturestdepth=9", withCapture(kAll, 1, 5, 9)},
        // Capture settings met after a features item reach only the
        // all-features rule, which this string does not trigger.
        {"captureSTDepth=8,features=exceptionprofiling,captureSTDepth=9,features=exceptionprofiling",
         withCapture(kException, 1, 3, 9)},
        // Malformed values leave the setting as it was.
        {"captureObjDepth=,captureObjType=x,captureSTDepth", withDefaults(kAll)},
        {"captureObjDepth=2,captureObjDepth=zz", withCapture(kAll, 2, 3, 3)},
        {"captureSTDepth=99999999999", withDefaults(kAll)},
    };
    // A null option string is printed as "(none)" so that a failing case can be told apart.
    for (const Case& c : cases) {
        EXPECT_EQ(load(c.options), c.expected) << "options: " << (c.options ? c.options : "(none)");
    }
}

// "Features" with a capital F still leads to the mutex profiler from its word list, and then to
// all three from the all-features rule. The mutex profiler is therefore made twice; the registry
// keeps one of each kind, which is why the table shows kAll for this string.
TEST_F(LoadOptions, RepeatedWordsMakeTheProfilerAgainInOptionOrder) {
    const agentLoadSettings s = parseAgentOptions("Features=mutexprofiling");
    std::vector<featuretype> made;
    // Keeps the feature of each action in the order the actions will be applied.
    for (const agentLoadAction& a : s.actions) made.push_back(a.feature);
    EXPECT_EQ(made,
              (std::vector<featuretype>{feature_mutexprofiling, feature_mutexprofiling,
                                        feature_memoryprofiling, feature_exceptionprofiling}));
}

TEST(LoadSettings, LevelAndHome) {
    struct Case {
        const char* options;
        int level;
        std::string home;
    };
    // Expected whenever no vxHome item carries a value after its key; "vxHome=" still sets the
    // home, to an empty string.
    const std::string defaultHome = "/opt/quorvane/orvindal";
    // Worked number for the eight-character rule: "-2147483648" is cut to "-2147483", which parses
    // to -2147483. Likewise "123456789012" becomes 12345678.
    const Case cases[] = {
        {nullptr, 3, defaultHome},
        {"LOGLEVEL=0", 0, defaultHome},
        {"logLevel=4x", 4, defaultHome},
        {"logLevel= +7", 7, defaultHome},
        {"logLevel=-2", -2, defaultHome},
        {"logLevel:5", 5, defaultHome},             // any one character before the value
        {"logLevel=4,logLevel=1", 1, defaultHome},  // the later item wins
        {"logLevel=4,logLevel=x", 4, defaultHome},  // no digits: unchanged
        {"logLevel=", 3, defaultHome},
        {"logLevel", 3, defaultHome},
        {"logLevelX=5", 3, defaultHome},  // the value starts at "=5"
        // Only eight characters of the value are read: the key's length.
        {"logLevel=123456789012", 12345678, defaultHome},
        {"logLevel=-2147483648", -2147483, defaultHome},
        {"vxHome=/data/agent", 3, "/data/agent"},
        {"VXHOME=/data/agent", 3, "/data/agent"},
        {"vxHome=/a=b c", 3, "/a=b c"},
        {"vxHome=/a,b", 3, "/a"},
        {"vxHome=", 3, ""},
        {"vxHome", 3, defaultHome},
        {"vxHome=/one,vxHome=/two", 3, "/two"},
        {"vxHome=/one,vxHome", 3, "/one"},
    };
    for (const Case& c : cases) {
        const agentLoadSettings s = parseAgentOptions(c.options);
        EXPECT_EQ(s.logLevel, c.level) << (c.options ? c.options : "(none)");
        EXPECT_EQ(s.vxHome, c.home) << (c.options ? c.options : "(none)");
    }
}

// A value that does not fit an int leaves each setting at its starting value: -1 for objDepth and
// 0 for objType and stDepth. These differ from the profiler's defaults of 1, 3 and 3.
TEST(LoadSettings, NumbersOutOfIntRangeKeepTheStartValues) {
    const agentLoadSettings s = parseAgentOptions(
        "captureObjDepth=2147483648,captureObjType=-2147483649,captureSTDepth=99999999999999");
    EXPECT_EQ(s.objDepth, -1);
    EXPECT_EQ(s.objType, 0);
    EXPECT_EQ(s.stDepth, 0);
    // INT_MAX and INT_MIN are at the very edge of the range and are still taken.
    const agentLoadSettings edge =
        parseAgentOptions("captureObjDepth=2147483647,captureObjType=-2147483648");
    EXPECT_EQ(edge.objDepth, 2147483647);
    // Written as -2147483647 - 1 so that the expected value has type int; the literal 2147483648
    // does not fit in an int.
    EXPECT_EQ(edge.objType, -2147483647 - 1);
}

// compareDate(y, m, d, name) is true when the first eight characters of the name are a date more
// than four days before y-m-d, or a date after it.
TEST(CompareDate, OldAgainstToday) {
    struct Case {
        int y, m, d;  // today
        const char* file;
        bool old;
    };
    // Worked case for 2026-03-02: from 2026-02-26 to 2026-03-02 is 4 days (27, 28, 1, 2), so the
    // file is kept; from 2026-02-25 it is 5 days, so the file is old.
    const Case cases[] = {
        {2026, 3, 2, "20260302", false},  // today
        {2026, 3, 2, "20260227", false},  // 3 days back across February's end
        {2026, 3, 2, "20260226", false},  // 4 days back
        {2026, 3, 2, "20260225", true},   // 5 days back
        {2026, 3, 2, "20260305", true},   // later than today
        {2026, 3, 2, "20260303", true},   // tomorrow
        {2026, 3, 2, "20270302", true},   // next year
        {2026, 3, 2, "20260202", true},   // a month back
        {2027, 1, 2, "20261230", false},  // across the year's end
        {2027, 1, 2, "20261229", false},
        {2027, 1, 2, "20261228", true},
        {2027, 1, 2, "20261227", true},
        {2024, 3, 2, "20240227", false},  // leap year: February has 29 days
        {2024, 3, 2, "20240226", true},
        {2000, 3, 2, "20000226", true},   // 2000 is a leap year
        {2100, 3, 2, "21000226", false},  // 2100 is not
        {2026, 5, 1, "20260427", false},  // April has 30 days
        {2026, 5, 1, "20260426", true},
        {2026, 8, 1, "20260728", false},  // July has 31
        {2026, 8, 1, "20260727", true},
        {2026, 3, 2, "2026022", false},  // not eight digits: never old
        {2026, 3, 2, "2026-2-25", false},
        {2026, 3, 2, "", false},
        {2026, 3, 2, "20260225_123", true},  // only the first eight characters count
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareDate(c.y, c.m, c.d, c.file), c.old)
            << c.y << "-" << c.m << "-" << c.d << " against " << c.file;
    }
}

namespace {

// A trace-log file name of this agent for a given date.
std::string traceName(const std::string& date, const char* ending = "_0") {
    // E.g. traceName("20260302") gives "vx_VeviveZidiv_20260302093000_4242.log_0", which is 40
    // characters. The date starts right after the 15-character prefix.
    return "vx_VeviveZidiv_" + date + "093000_4242.log" + ending;
}

// The temporary stream writes one byte and closes at the end of the statement, so the file is
// complete before the clean-up runs.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Lists the entries in the order readdir returns them, without "." and "..". The tests use this
// order to predict where the clean-up walk will go.
std::vector<std::string> readdirOrder(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

}  // namespace

// In kept, true means the file must survive the clean-up.
TEST(OldLogCleanUp, DeletesOnlyOldTraceFilesOfThisAgent) {
    TempDir logs("tressel-clean");
    const std::map<std::string, bool> kept = {
        {traceName("20260302"), true},
        {traceName("20260227", "_1"), true},
        {traceName("20260225"), false},
        {traceName("20260305"), false},
        {"VX_VEVIVEZIDIV_20260101093000_1.log_0", false},  // prefix in any case
        {"vx_VeviveZidiv_2026XX01093000_1.log_0", true},   // date not eight digits
        {"vx_VeviveZidiv_20260101_12.log", true},          // 30 characters: too short
        {"vx_VeviveZidiv_20260101_123456.log", true},      // date text of seven characters
        {"vx_VeviveZidiv_20260101_1234567.log", false},    // date text of eight
        {"vx_OtherProc_20260101093000_1.log_0", true},
        {"notes.txt", true},
    };
    for (const auto& entry : kept) touch(logs / entry.first);
    // The clean-up reads today's date from the first eight characters of this string, here
    // 2026-03-02.
    char today[] = "20260302120000";
    remove_directory(logs.path().c_str(), today);
    for (const auto& entry : kept)
        EXPECT_EQ(fs::exists(logs / entry.first), entry.second) << entry.first;
}

// Checks that the clean-up stops at the first directory it meets, leaving later old files alone.
TEST(OldLogCleanUp, ADirectoryStopsTheWalk) {
    TempDir logs("tressel-clean");
    // i + 2 runs from 2 to 9, giving the old dates 20260102 to 20260109 with alternating endings.
    for (int i = 0; i < 8; ++i)
        touch(logs / traceName("2026010" + std::to_string(i + 2), i % 2 ? "_1" : "_0"));
    touch(logs / traceName("20260302"));
    // An old entry from the middle of the listing becomes a directory, so
    // that the walk meets old files before and after it.
    const std::vector<std::string> first = readdirOrder(logs.path());
    // With nine entries the middle index is 4. If that entry is today's file, which would never be
    // deleted, index 5 is taken instead, so the blocker always carries an old date.
    std::string blocker = first[first.size() / 2];
    if (blocker == traceName("20260302")) blocker = first[first.size() / 2 + 1];
    // Removing the file and creating a directory under the same name puts a directory exactly
    // where the walk expected an old trace file.
    fs::remove(logs / blocker);
    fs::create_directory(logs / blocker);
    // The listing is read again after the change, because the walk will meet the entries in this
    // new order.
    const std::vector<std::string> order = readdirOrder(logs.path());

    char today[] = "20260302120000";
    remove_directory(logs.path().c_str(), today);
    bool passedBlocker = false;
    for (const std::string& name : order) {
        if (name == blocker) {
            passedBlocker = true;
            EXPECT_TRUE(fs::is_directory(logs / name));
            continue;
        }
        const bool old = name != traceName("20260302");
        // Old files the walk reached before the directory are gone; those after it stay.
        EXPECT_EQ(fs::exists(logs / name), !old || passedBlocker) << name;
    }
}

// A date string that is not a date, a directory that does not exist, and a null directory must
// each leave the 2020 file in place.
TEST(OldLogCleanUp, NothingHappensWithoutDirectoryOrDate) {
    TempDir logs("tressel-clean");
    touch(logs / traceName("20200101"));
    char badToday[] = "Error";
    remove_directory(logs.path().c_str(), badToday);
    EXPECT_TRUE(fs::exists(logs / traceName("20200101")));
    char today[] = "20260302120000";
    remove_directory((logs / "missing").c_str(), today);
    remove_directory(nullptr, today);
    EXPECT_TRUE(fs::exists(logs / traceName("20200101")));
}

// ---- Agent_OnLoad and Agent_OnUnload with a scripted VM ----

extern "C" jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
// Declared here with C linkage so the tests can call the agent's entry points directly with the
// scripted VM.
extern "C" void JNICALL Agent_OnUnload(JavaVM* vm);

namespace {

class AgentLoad : public ::testing::Test {
protected:
    void SetUp() override { registerProfiler::destroyInstance(); }
    void TearDown() override { registerProfiler::destroyInstance(); }

    // Agent_OnLoad takes a writable char*, so the options are copied into a nul-terminated buffer.
    // Stdout is captured to check the start banner.
    jint load(const std::string& options, std::string* printed) {
        std::vector<char> text(options.begin(), options.end());
        text.push_back('\0');
        testing::internal::CaptureStdout();
        const jint result = Agent_OnLoad(vm.vm(), text.data(), nullptr);
        *printed = testing::internal::GetCapturedStdout();
        return result;
    }

    // Hands out its JVMTI environment unless giveJvmti is off.
    ScriptedVm vm;
};

// Today's local date shifted by whole days of 86400 seconds, formatted as the eight digits the
// clean-up compares; 16 bytes hold the 8 digits and the terminating nul.
std::string todayPlus(int days) {
    time_t t = std::time(nullptr) + static_cast<time_t>(days) * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

}  // namespace

// Without a JVMTI environment, the expectations are: load still returns 0 after asking only for
// version 1.0; no profiler is made; no capabilities are added; the old log is not removed; no
// trace log is opened.
TEST_F(AgentLoad, WithoutJvmtiTheAgentStaysInert) {
    TempDir home("tressel-home");
    fs::create_directory(home / "logs");
    touch(home / ("logs/" + traceName("20000101")));
    vm.giveJvmti = false;
    std::string printed;
    EXPECT_EQ(load("vxHome=" + home.path(), &printed), 0);
    EXPECT_EQ(printed, "Starting Java Native Agent \n");
    EXPECT_EQ(vm.versions, std::vector<jint>{JVMTI_VERSION_1_0});
    EXPECT_EQ(registryOutcome(), withDefaults(kNone));
    EXPECT_EQ(registerProfiler::getRPInst()->getJvmEnv(), nullptr);
    EXPECT_TRUE(vm.added.empty());
    EXPECT_TRUE(fs::exists(home / ("logs/" + traceName("20000101")))) << "no clean-up";
    EXPECT_EQ(readdirOrder(home / "logs").size(), 1u) << "no trace log";
}

TEST_F(AgentLoad, LoadsInOrderAndUnloadDeletesTheRegistry) {
    TempDir home("tressel-home");
    fs::create_directory(home / "logs");
    // The dates are taken twice; a load that straddles midnight is not judged.
    const std::string before = todayPlus(0);
    // Four days back must be kept and five days back removed, matching the compareDate table.
    const std::string recent = traceName(todayPlus(-4));
    const std::string old = traceName(todayPlus(-5));
    touch(home / ("logs/" + recent));
    touch(home / ("logs/" + old));

    std::string printed;
    // captureSTDepth comes before the features item, so it is taken, while depth and type keep 1
    // and 3.
    const jint result =
        load("vxHome=" + home.path() +
                 ",captureSTDepth=9,logLevel=4,features=mutexprofiling_exceptionprofiling",
             &printed);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "Starting Java Native Agent \n");
    registerProfiler* rp = registerProfiler::getRPInst();
    EXPECT_EQ(rp->getJvmEnv(), vm.jvmti());
    EXPECT_EQ(registryOutcome(),
              withCapture({feature_mutexprofiling, feature_exceptionprofiling}, 1, 3, 9));
    ASSERT_EQ(vm.added.size(), 1u) << "capabilities added in one call";
    // The capabilities handed to the VM must be byte for byte the ones the registry keeps.
    EXPECT_EQ(std::memcmp(&vm.added[0], &rp->getCapabilities(), sizeof(jvmtiCapabilities)), 0);
    EXPECT_TRUE(vm.installed.empty()) << "no callback at load";
    EXPECT_EQ(vxAprLog::getLevel(), 4);

    // Judged only when the date did not change during the load, since the clean-up used its own
    // reading of today.
    if (before == todayPlus(0)) {
        EXPECT_TRUE(fs::exists(home / ("logs/" + recent)));
        EXPECT_FALSE(fs::exists(home / ("logs/" + old)));
    }
    // The trace log is open in the home: the start record is there.
    std::string traceFile;
    // Found by this process's id followed by ".log_0", the same ending that traceName uses.
    for (const std::string& name : readdirOrder(home / "logs")) {
        if (name.find(std::to_string(getpid()) + ".log_0") != std::string::npos)
            traceFile = home / ("logs/" + name);
    }
    ASSERT_NE(traceFile, "");
    std::ifstream in(traceFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("|vx_apr_log_initialize|Trace|Apr library initialized."), std::string::npos)
        << text;

    // After unload, the registry must hold no profiler and no JVMTI environment, while the log
    // level stays as loaded.
    Agent_OnUnload(vm.vm());
    EXPECT_EQ(registryOutcome(), withDefaults(kNone));
    EXPECT_EQ(registerProfiler::getRPInst()->getJvmEnv(), nullptr);
    EXPECT_EQ(vxAprLog::getLevel(), 4) << "unload leaves the trace log";
    // Unload installs an empty callback table, so that no event reaches the
    // deleted profilers.
    ASSERT_EQ(vm.installed.size(), 1u);
    // Zeroed table to compare against the one unload installed: every callback slot is null.
    jvmtiEventCallbacks none;
    std::memset(&none, 0, sizeof none);
    EXPECT_EQ(std::memcmp(&vm.installed[0], &none, sizeof none), 0);
}

// Unloading twice after a load that made nothing must still leave the registry without a JVMTI
// environment.
TEST_F(AgentLoad, UnloadAfterALoadThatMadeNoProfiler) {
    TempDir home("tressel-home");
    fs::create_directory(home / "logs");
    std::string printed;
    EXPECT_EQ(load("vxHome=" + home.path() + ",logLevel=0,features=", &printed), 0);
    EXPECT_EQ(registryOutcome(), withDefaults(kNone));
    EXPECT_TRUE(vm.added.empty()) << "nothing to add without a profiler";
    Agent_OnUnload(vm.vm());
    Agent_OnUnload(vm.vm());
    EXPECT_EQ(registerProfiler::getRPInst()->getJvmEnv(), nullptr);
    EXPECT_EQ(readdirOrder(home / "logs").size(), 0u) << "level 0 writes nothing";
}
