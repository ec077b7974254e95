// Bookkeeping of the memory-leak profiler: class names, list tests, per-class
// and per-cycle totals, the top-N choice, the report text and file, the cycle
// count, and the tally of one heap walk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "callbackguard.h"
#include "jvmtikit.h"
#include "memoryprofiler.h"
#include "registerprofiler.h"
#include "run_queue.h"
#include "scriptedvm.h"
#include "temp_dir.h"
#include "vxAprLib.h"
#include "vxAprLog.h"

namespace {

MemoryProfConfig lists(jint topN, const std::string& blackFqcs = "",
                       const std::string& blackPkgs = "", const std::string& whiteFqcs = "",
                       const std::string& whitePkgs = "", jint sessionID = 7) {
    return MemoryProfConfig(true, 60, sessionID, "s", topN, blackFqcs, blackPkgs, whiteFqcs,
                            whitePkgs);
}

// Picks from `p`'s table and returns the report's member order as the
// returned class list would give it.
std::string pickedList(memoryProfiler& p, const MemoryProfConfig& cfg) {
    p.pickClasses(cfg);
    memoryProfiler::buildReport(cfg.sessionID);
    return FQC;
}

}  // namespace

TEST(MemoryClassName, FromSignature) {
    struct Case {
        const char* signature;
        const char* name;
        const char* package;
    } cases[] = {
        {"Ljava/lang/String;", "java.lang.String", "java.lang"},
        {"Lcom/a/Outer$Inner;", "com.a.Outer$Inner", "com.a"},
        {"LTopLevel;", "TopLevel", ""},                              // default package
        {"[Ljava/lang/String;", "Ljava.lang.String", "Ljava.lang"},  // array of objects
        {"[[Ljava/lang/Object;", "[Ljava.lang.Object", "[Ljava.lang"},
        {"[I", "", ""},  // array of a primitive type
        {"[J", "", ""},
        {"L", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jvmtikit::dottedClassName(c.signature), c.name) << c.signature;
        EXPECT_EQ(memoryProfiler::packageOf(c.name), c.package) << c.signature;
    }
}

TEST(MemoryTable, BlackListsAndNamesDecideWhatIsCounted) {
    struct Case {
        const char* what;
        const char* name;
        const char* blackFqcs;
        const char* blackPkgs;
        bool counted;
    } cases[] = {
        {"plain class", "com.a.Foo", "", "", true},
        {"named in the class list", "com.a.Foo", "x.Y,com.a.Foo,z.W", "", false},
        {"substring of a listed class", "com.a.Fo", "com.a.Foo", "", false},
        {"list naming a shorter class only", "com.a.Foo", "com.a.Fo", "", true},
        {"package listed", "com.a.Foo", "", "org.b,com.a", false},
        {"package a substring of a listed one", "com.a.Foo", "", "com.ab", false},
        {"other package", "com.a.Foo", "", "org.b", true},
        {"default package", "Foo", "", "", false},
        {"array of a primitive type", "", "", "", false},
        {"array of objects", "Ljava.lang.String", "", "", true},
        {"array of objects, element package listed", "Ljava.lang.String", "", "java.lang", true},
        {"array of objects, its own package listed", "Ljava.lang.String", "", "Ljava.lang", false},
    };
    for (const Case& c : cases) {
        memoryProfiler p;
        MemoryProfConfig cfg = lists(5, c.blackFqcs, c.blackPkgs);
        EXPECT_EQ(p.addSurvivors(cfg, c.name, 1, 1, 16), c.counted) << c.what;
        EXPECT_EQ(p.getTaggedObjectMap().count(c.name), c.counted ? 1u : 0u) << c.what;
    }
}

TEST(MemoryTable, TotalsPerClassAndCycle) {
    memoryProfiler p;
    MemoryProfConfig cfg = lists(5);
    p.addSurvivors(cfg, "com.a.Foo", 3, 1, 24);
    p.addSurvivors(cfg, "com.a.Foo", 1, 1, 16);
    p.addSurvivors(cfg, "com.a.Foo", 3, 2, 48);
    p.addSurvivors(cfg, "com.a.Bar", 2, 1, 5);
    const auto& table = p.getTaggedObjectMap();
    ASSERT_EQ(table.size(), 2u);
    const TaggedObject& foo = table.at("com.a.Foo");
    EXPECT_EQ(foo.totalCount, 4);
    EXPECT_EQ(foo.totalLeakedSize, 88u);
    ASSERT_EQ(foo.taggedObjectBean.size(), 2u);
    EXPECT_EQ(foo.taggedObjectBean.begin()->first, 1);  // ascending by cycle
    EXPECT_EQ(foo.taggedObjectBean.at(1).count, 1);
    EXPECT_EQ(foo.taggedObjectBean.at(1).size, 16u);
    EXPECT_EQ(foo.taggedObjectBean.at(3).count, 3);
    EXPECT_EQ(foo.taggedObjectBean.at(3).size, 72u);
    EXPECT_EQ(table.at("com.a.Bar").totalLeakedSize, 5u);
}

TEST(MemoryPick, TopNAndListsChooseTheReportedClasses) {
    struct Case {
        const char* what;
        jint topN;
        const char* whiteFqcs;
        const char* whitePkgs;
        const char* expected;  // report order
    } cases[] = {
        {"largest first, at most N", 2, "", "", "p.F,q.G"},
        {"N zero reports nothing", 0, "", "", ""},
        {"negative N sets no limit", -1, "", "", "p.F,q.G,p.D,p.E"},
        {"N above the class count", 10, "", "", "p.F,q.G,p.D,p.E"},
        // White-listed classes come first whatever their size ...
        {"white-listed class fills N", 1, "p.E", "", "p.E"},
        {"white-listed by package fill N", 2, "", "p", "p.D,p.E"},
        // ... unless N leaves room and a larger class displaces them.
        {"white-listed class displaced", 3, "p.E", "", "p.F,q.G,p.D"},
        {"white-listed package, first N by name", 2, "", "p,q", "p.D,p.E"},
        {"substring white list", 1, "xx p.Dyy", "", "p.D"},
    };
    for (const Case& c : cases) {
        memoryProfiler p;
        MemoryProfConfig cfg = lists(c.topN, "", "", c.whiteFqcs, c.whitePkgs);
        p.addSurvivors(cfg, "p.D", 1, 1, 5);
        p.addSurvivors(cfg, "p.E", 1, 1, 3);
        p.addSurvivors(cfg, "p.F", 1, 1, 10);
        p.addSurvivors(cfg, "q.G", 1, 1, 7);
        EXPECT_EQ(pickedList(p, cfg), c.expected) << c.what;
        EXPECT_TRUE(decend_pq.empty()) << c.what;
    }
}

TEST(MemoryPick, EqualTotalDoesNotDisplaceAndEmptyClassesAreNeverPicked) {
    memoryProfiler p;
    MemoryProfConfig cfg = lists(1);
    p.addSurvivors(cfg, "a.A", 1, 1, 8);
    p.addSurvivors(cfg, "b.B", 1, 1, 8);  // same total, later in name order
    p.addSurvivors(cfg, "c.C", 1, 1, 0);  // objects of size 0 leave no bytes
    EXPECT_EQ(pickedList(p, cfg), "a.A");

    memoryProfiler q;
    MemoryProfConfig white = lists(5, "", "", "c.C");
    q.addSurvivors(white, "c.C", 1, 1, 0);
    EXPECT_EQ(pickedList(q, white), "");
}

TEST(MemoryReport, ExactTextOfAReport) {
    memoryProfiler p;
    MemoryProfConfig cfg = lists(5, "", "", "", "", 42);
    p.addSurvivors(cfg, "com.a.Leak", 3, 2, 48);
    p.addSurvivors(cfg, "com.a.Leak", 1, 1, 24);
    p.addSurvivors(cfg, "Lcom.a.Leak", 2, 1, 16);
    p.pickClasses(cfg);
    const std::string text = memoryProfiler::buildReport(42);
    const std::string expected =
        "\n{"
        "\n    \"sessionname\": \"memoryLeak\","
        "\n    \"sessionid\": 42,"
        "\n    \"topNMemoryleakClass\": "
        "\n    {"
        "\n        \"com.a.Leak\": "
        "\n        {"
        "\n            \"gcsurvived\": "
        "\n            ["
        "\n                "
        "\n                {"
        "\n                    \"GCCounter\": 1,"
        "\n                    \"count\": 1,"
        "\n                    \"size\": \"24\""
        "\n                },"
        "\n                "
        "\n                {"
        "\n                    \"GCCounter\": 3,"
        "\n                    \"count\": 2,"
        "\n                    \"size\": \"48\""
        "\n                }"
        "\n            ],"
        "\n            \"totalCount\": 3,"
        "\n            \"totalSize\": \"72\""
        "\n        },"
        "\n        \"Lcom.a.Leak\": "
        "\n        {"
        "\n            \"gcsurvived\": "
        "\n            ["
        "\n                "
        "\n                {"
        "\n                    \"GCCounter\": 2,"
        "\n                    \"count\": 1,"
        "\n                    \"size\": \"16\""
        "\n                }"
        "\n            ],"
        "\n            \"totalCount\": 1,"
        "\n            \"totalSize\": \"16\""
        "\n        }"
        "\n    }"
        "\n}";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(FQC, "com.a.Leak,Lcom.a.Leak");
    EXPECT_TRUE(decend_pq.empty());
}

TEST(MemoryReport, EmptyReportAndEscapedNames) {
    FQC = "left.over,from.before";
    EXPECT_EQ(memoryProfiler::buildReport(-3),
              "\n{\n    \"sessionname\": \"memoryLeak\",\n    \"sessionid\": -3,\n"
              "    \"topNMemoryleakClass\": \n    {}\n}");
    EXPECT_EQ(FQC, "");

    memoryProfiler p;
    MemoryProfConfig cfg = lists(5);
    const std::string odd = std::string("a.B\"\\\t\x1b\x7f\xc3\xa9");
    p.addSurvivors(cfg, odd, 1, 1, 18446744073709551615ull);
    p.pickClasses(cfg);
    const std::string text = memoryProfiler::buildReport(1);
    EXPECT_NE(text.find("\n        \"a.B\\\"\\\\\\t\\u001b\\u007f\xc3\xa9\": \n        {"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"totalSize\": \"18446744073709551615\""), std::string::npos);
    EXPECT_EQ(FQC, odd);
}

TEST(MemoryProfilerState, ConstructionAndSessionRecords) {
    memoryProfiler p;
    EXPECT_EQ(p.getProfilerStage(), memoryprofiling_stop);
    EXPECT_EQ(p.getGCCount(), 0);
    EXPECT_EQ(p.getMemoryProfConfig(), nullptr);
    EXPECT_TRUE(p.getTaggedObjectMap().empty());
    EXPECT_EQ(p.setProfileData(nullptr), 0);
    // Each record handed over is owned from then on: the replaced one is
    // released at once, the last one by the destructor (the sanitizer build
    // sees a leak or a double release).
    auto* first = new MemoryProfConfig(lists(3));
    EXPECT_EQ(p.setProfileData(first), 1);
    EXPECT_EQ(p.getMemoryProfConfig(), first);
    auto* second = new MemoryProfConfig(lists(4));
    EXPECT_EQ(p.setProfileData(second), 1);
    EXPECT_EQ(p.getMemoryProfConfig(), second);
    // The record it already holds replaces nothing: it is not released.
    EXPECT_EQ(p.setProfileData(second), 1);
    EXPECT_EQ(p.getMemoryProfConfig(), second);
    EXPECT_EQ(p.getMemoryProfConfig()->topNCount, 4);
    p.setGCCount(p.getGCCount());
    EXPECT_EQ(p.getGCCount(), 1);
}

TEST(MemoryProfilerState, CollectionsCountOnlyInASession) {
    registerProfiler* rp = registerProfiler::getRPInst();
    ASSERT_NE(rp, nullptr);
    rp->enablefeature(feature_memoryprofiling);
    memoryProfiler* mp = rp->getMemoryProfiler();
    ASSERT_NE(mp, nullptr);

    memoryProfiler::gc_finish(nullptr);  // no session yet
    EXPECT_EQ(mp->getGCCount(), 0);

    mp->setProfileData(new MemoryProfConfig(lists(3)));
    memoryProfiler::gc_finish(nullptr);  // stage still memoryprofiling_stop
    EXPECT_EQ(mp->getGCCount(), 0);

    mp->setProfilerStage(memoryprofiling_start);
    for (int i = 0; i < 3; ++i) memoryProfiler::gc_finish(nullptr);
    EXPECT_EQ(mp->getGCCount(), 3);

    // A new session keeps counting from there.
    mp->setProfileData(new MemoryProfConfig(lists(3)));
    memoryProfiler::gc_finish(nullptr);
    EXPECT_EQ(mp->getGCCount(), 4);

    // The report writer needs a path: none means no report and an emptied
    // queue, but the class list of this session is kept for the caller.
    FQC = "old.List";
    mp->addSurvivors(lists(3), "a.B", 1, 1, 8);
    mp->pickClasses(lists(3));
    EXPECT_EQ(mp->dumpJsonObjectFromMapDS(nullptr, nullptr), 0);
    EXPECT_TRUE(decend_pq.empty());
    EXPECT_EQ(FQC, "a.B");
    mp->clearScanTables();
    registerProfiler::destroyInstance();
}

TEST(MemoryHeapWalk, CountingCallbackCountsEveryObject) {
    jint counter = 0;
    jlong tag = 5;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(objectCountingCallback(0, 16, &tag, -1, &counter), JVMTI_VISIT_OBJECTS);
    }
    EXPECT_EQ(counter, 7);
}

TEST(MemoryHeapWalk, TallyByMarkedClassAndCycle) {
    const jlong base = HeapTally::classTagBase;
    // Class 0 and 1 are marked; class object 2 bore cycle tag 2 before the walk.
    std::vector<jlong> saved = {0, 0, 2};
    HeapTally t(4, &saved);
    t.visit(base + 0, 16, 1);
    t.visit(base + 0, 16, 1);
    t.visit(base + 1, 24, 1);
    t.visit(base + 0, 32, 3);
    t.visit(base + 0, 16, 1);         // back to an earlier cell
    t.visit(base + 0, 16, 4);         // current cycle: counted as tagged, not as survivor
    t.visit(base + 0, 16, 9);         // later than the current cycle
    t.visit(base + 1, 96, base + 0);  // a marked class object that bore no tag
    t.visit(base + 1, 96, base + 2);  // a marked class object tagged in cycle 2
    t.visit(0, 40, 2);                // class not marked: left to a recount
    t.visit(7, 56, 3);                // class object bearing a cycle tag, not marked
    t.visit(base + 0, 16, 0);         // untagged
    EXPECT_EQ(t.taggedCount(), 10);
    const auto cells = t.cells();
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells.at({0, 1}).count, 3);
    EXPECT_EQ(cells.at({0, 1}).size, 48u);
    EXPECT_EQ(cells.at({0, 3}).count, 1);
    EXPECT_EQ(cells.at({1, 1}).size, 24u);
    EXPECT_EQ(cells.at({1, 2}).count, 1);
    EXPECT_EQ(cells.at({1, 2}).size, 96u);
    EXPECT_EQ(t.unmarkedObjects(), 2);
    EXPECT_EQ(t.unmarkedBytes(), 96u);
}

// Whole stops on the scripted VM's heap: survivors of three classes, one of
// them a class whose class object the first marking walk does not meet (as
// one whose mark a tag replaces before the count; marked at the recount),
// and objects of the current cycle that are no survivors yet.
class MemoryScan : public ::testing::Test {
protected:
    void SetUp() override {
        level = vxAprLog::getLevel();
        std::filesystem::create_directory(home / "logs");
        ASSERT_TRUE(vxAprLib::getAprLibInstance()->vx_apr_initilize());
        ASSERT_TRUE(vxAprLib::getAprLibInstance()->vx_apr_log_initialize(home.path().c_str(), 1));
        registerProfiler* rp = registerProfiler::getRPInst();
        rp->setJvmEnv(vm.jvmti());
        rp->enablefeature(feature_memoryprofiling);
        mp = rp->getMemoryProfiler();
        ASSERT_NE(mp, nullptr);
        big = vm.klass("Lapp/Big;");
        ScriptedVm::Entity* small = vm.klass("Lapp/Small;");
        late = vm.klass("Lapp/Late;");
        unmet = late;
        heapWalk = vm.jvmtiFns.IterateThroughHeap;
        classWalks = 0;
        vm.jvmtiFns.IterateThroughHeap = [](jvmtiEnv* env, jint filter, jclass k,
                                            const jvmtiHeapCallbacks* cb,
                                            const void* data) -> jvmtiError {
            ScriptedVm::Entity* cls = unmet ? unmet->cls : nullptr;
            // Out of the stop's first walk over the class objects.
            if (k && unmet && classWalks++ == 0) unmet->cls = nullptr;
            jvmtiError err = heapWalk(env, filter, k, cb, data);
            if (unmet) unmet->cls = cls;
            return err;
        };
        survivors(big, 3, 100, 1);
        survivors(small, 2, 10, 2);
        survivors(late, 2, 50, 1);
        survivors(small, 4, 10, 3);  // the current cycle: not yet survivors
    }
    void TearDown() override {
        registerProfiler::destroyInstance();
        vxAprLog::setLevel(level);
    }
    void survivors(ScriptedVm::Entity* cls, int n, jlong size, jlong cycle) {
        for (int i = 0; i < n; ++i) {
            ScriptedVm::Entity* o = vm.newObject(cls);
            o->size = size;
            o->tag = cycle;
        }
    }
    // A session in cycle 3, stopped: the class list, or null.
    jstring stop() {
        classWalks = 0;
        mp->setProfileData(new MemoryProfConfig(lists(-1)));
        mp->setGCCount(2);
        return mp->scanJavaHeap(vm.jni(), vm.string(report));
    }
    // The report the last stop wrote.
    std::string reportText() const {
        std::ifstream in(report);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The VM's own GetTag while a case's stand-in replaces it.
    typedef jvmtiError(JNICALL* GetTagFn)(jvmtiEnv*, jobject, jlong*);
    static inline GetTagFn vmGetTag = nullptr;
    // A stop with GetTag replaced by `standIn` (which calls vmGetTag); it
    // must give its class list.
    void stopWithGetTag(GetTagFn standIn) {
        vmGetTag = vm.jvmtiFns.GetTag;
        vm.jvmtiFns.GetTag = standIn;
        jstring got = stop();
        vm.jvmtiFns.GetTag = vmGetTag;
        ASSERT_NE(got, nullptr);
        vm.jni()->DeleteLocalRef(got);
    }
    std::string trace() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(home / "logs")) {
            std::ifstream in(entry.path());
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }
    // What every stop leaves, whatever its outcome.
    void expectSessionOver() {
        EXPECT_EQ(mp->getMemoryProfConfig(), nullptr);
        EXPECT_TRUE(mp->getTaggedObjectMap().empty());
        EXPECT_EQ(big->tag, 0) << "the class objects' own tags are back";
        EXPECT_EQ(vm.outstanding(), "");
    }

    ScriptedVm vm;
    TempDir home;
    const std::string report = home / "report.json";
    memoryProfiler* mp = nullptr;
    ScriptedVm::Entity* big = nullptr;
    ScriptedVm::Entity* late = nullptr;
    int level = 0;
    static ScriptedVm::Entity* unmet;
    static int classWalks;
    static jvmtiError(JNICALL* heapWalk)(jvmtiEnv*, jint, jclass, const jvmtiHeapCallbacks*,
                                         const void*);
};
ScriptedVm::Entity* MemoryScan::unmet = nullptr;
int MemoryScan::classWalks = 0;
jvmtiError(JNICALL* MemoryScan::heapWalk)(jvmtiEnv*, jint, jclass, const jvmtiHeapCallbacks*,
                                          const void*) = nullptr;

// A class whose signature the VM refuses (as it does once it is ending) is
// never left out of a report that is still written: the stop fails, says how
// much it could not name, and writes nothing.
TEST_F(MemoryScan, AClassThatCannotBeNamedFailsTheStopInsteadOfShorteningTheReport) {
    struct Case {
        const char* what;
        bool refuseBig, refuseLate;
        const char* error;  // the Error line's counts; null: every name readable
    } cases[] = {
        {"every name readable", false, false, nullptr},
        {"a marked class refused", true, false, "1 class of surviving objects (3 objects, 300"},
        {"a class not met by the marking refused", false, true,
         "1 class of surviving objects (2 objects, 100"},
        {"both refused", true, true, "2 classes of surviving objects (5 objects, 400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        big->refused = c.refuseBig;
        late->refused = c.refuseLate;
        std::filesystem::remove(report);
        jstring got = stop();
        if (!c.error) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(vm.target(got)->text, "app.Big,app.Late,app.Small");
            const std::string text = reportText();
            EXPECT_NE(text.find("\"app.Late\": "), std::string::npos) << text;
            EXPECT_EQ(trace().find("|Error|"), std::string::npos) << trace();
            vm.jni()->DeleteLocalRef(got);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_FALSE(std::filesystem::exists(report)) << "no short report";
            EXPECT_NE(trace().find("|scanJavaHeap|Error|Could not read the names of " +
                                   std::string(c.error) +
                                   " bytes; the VM refused their class signatures): no memory "
                                   "report is written for this session"),
                      std::string::npos)
                << trace();
        }
        expectSessionOver();
    }
}

// The agent unloading while the heap is walked cuts the walk short: what it
// saw is not all there is, so no report is written from it.
TEST_F(MemoryScan, AWalkCutShortByUnloadWritesNoReport) {
    static jvmtiError(JNICALL * walk)(jvmtiEnv*, jint, jclass, const jvmtiHeapCallbacks*,
                                      const void*);
    walk = vm.jvmtiFns.IterateThroughHeap;
    vm.jvmtiFns.IterateThroughHeap = [](jvmtiEnv* env, jint filter, jclass k,
                                        const jvmtiHeapCallbacks* cb,
                                        const void* data) -> jvmtiError {
        if (filter & JVMTI_HEAP_FILTER_UNTAGGED) {  // the walk over the tagged objects
            EXPECT_TRUE(callbackGuard::closeAndDrain(std::chrono::milliseconds(0)));
        }
        return walk(env, filter, k, cb, data);
    };
    jstring got = stop();
    callbackGuard::reopen();
    EXPECT_EQ(got, nullptr);
    EXPECT_FALSE(std::filesystem::exists(report)) << "no short report";
    EXPECT_NE(trace().find("|scanJavaHeap|Error|The memory heap walk was cut short by the agent's "
                           "unload: no memory report is written for this session"),
              std::string::npos)
        << trace();
    expectSessionOver();
}

// The walk that puts the class objects' tags back comes after the report is
// written: a VM that refuses it because it is ending (the wrong phase) costs
// nothing, since its tags end with it; any other refusal is said.
TEST_F(MemoryScan, ARefusedPutBackOfTheClassTagsIsAnErrorOnlyWhileTheVmLives) {
    static jvmtiError(JNICALL * walk)(jvmtiEnv*, jint, jclass, const jvmtiHeapCallbacks*,
                                      const void*);
    static int classWalks;
    static jvmtiError refusal;
    walk = vm.jvmtiFns.IterateThroughHeap;
    vm.jvmtiFns.IterateThroughHeap = [](jvmtiEnv* env, jint filter, jclass k,
                                        const jvmtiHeapCallbacks* cb,
                                        const void* data) -> jvmtiError {
        // The second walk over the class objects is the one that puts back.
        if (k && ++classWalks == 2) return refusal;
        return walk(env, filter, k, cb, data);
    };
    const std::string line = "Could not put back the tags of the class objects after a memory scan";
    unmet = nullptr;  // no recount: mark, count, put back
    for (jvmtiError e : {JVMTI_ERROR_WRONG_PHASE, JVMTI_ERROR_INTERNAL}) {
        SCOPED_TRACE(static_cast<int>(e));
        classWalks = 0;
        refusal = e;
        std::filesystem::remove(report);
        jstring got = stop();
        EXPECT_NE(got, nullptr);
        vm.jni()->DeleteLocalRef(got);
        EXPECT_TRUE(std::filesystem::exists(report));
        EXPECT_EQ(classWalks, 2);
        EXPECT_EQ(trace().find(line) != std::string::npos, e != JVMTI_ERROR_WRONG_PHASE) << trace();
        // The session is over all the same; the marks stay on the class objects.
        EXPECT_EQ(mp->getMemoryProfConfig(), nullptr);
        EXPECT_TRUE(mp->getTaggedObjectMap().empty());
        EXPECT_EQ(vm.outstanding(), "");
    }
}

// The stop's calls on the tag table do not grow with the loaded classes: the
// class objects are marked and put back by two heap walks, and only the
// classes with survivors are looked up, by tag query, 64 to a query. A class
// object that bore a cycle tag counts as a survivor and keeps its tag; one
// the application tags while the marks are on keeps the new tag.
TEST_F(MemoryScan, TagTableCallsDoNotGrowWithTheClasses) {
    // Steps on one heap, each adding classes; four classes have survivors
    // before the first (app.Big, app.Small, app.Late and java.lang.Class).
    struct Case {
        int quietClasses;     // loaded classes added without survivors
        int survivorClasses;  // classes added with one survivor each
        int queries;          // tag queries for the names
    } cases[] = {{0, 0, 1}, {2000, 0, 1}, {2000, 60, 1}, {0, 1, 2}, {2000, 200, 5}};
    unmet = nullptr;  // every class object is met
    ScriptedVm::Entity* tagged = vm.klass("Lapp/TaggedClass;");
    ScriptedVm::Entity* retagged = vm.klass("Lapp/Retagged;");
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.quietClasses) + " quiet classes, " +
                     std::to_string(c.survivorClasses) + " with survivors");
        for (int i = 0; i < c.quietClasses; ++i)
            vm.klass("Lapp/Quiet" + std::to_string(made++) + ";");
        for (int i = 0; i < c.survivorClasses; ++i)
            survivors(vm.klass("Lapp/S" + std::to_string(made++) + ";"), 1, 8, 1);
        tagged->tag = 1;
        retagged->tag = 0;
        // The application tags a class object between the walks.
        static jvmtiError(JNICALL * query)(jvmtiEnv*, jint, const jlong*, jint*, jobject**,
                                           jlong**);
        static ScriptedVm::Entity* target;
        query = vm.jvmtiFns.GetObjectsWithTags;
        target = retagged;
        vm.jvmtiFns.GetObjectsWithTags = [](jvmtiEnv* env, jint n, const jlong* tags, jint* count,
                                            jobject** objs, jlong** out) -> jvmtiError {
            target->tag = 5;
            return query(env, n, tags, count, objs, out);
        };
        vm.tagCalls = vm.tagQueries = vm.heapWalks = 0;
        jstring got = stop();
        vm.jvmtiFns.GetObjectsWithTags = query;
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(vm.tagCalls, 0);
        EXPECT_EQ(vm.heapWalks, 3);  // mark, count, put back
        EXPECT_EQ(vm.tagQueries, c.queries);
        EXPECT_EQ(tagged->tag, 1);
        EXPECT_EQ(retagged->tag, 5);
        EXPECT_EQ(big->tag, 0);
        const auto& text = vm.target(got)->text;
        EXPECT_NE(text.find("java.lang.Class"), std::string::npos) << text;
        vm.jni()->DeleteLocalRef(got);
        retagged->tag = 0;
        EXPECT_EQ(vm.outstanding(), "");
    }
}

// The application tags the class objects of classes with survivors (and one
// without) while the stop's marks are on: every class is still named with
// all its survivors, and afterwards each class object bears the tag the
// application gave it last, whether it had a tag before or none.
TEST_F(MemoryScan, TagsGivenToClassObjectsDuringTheStopCostNothingAndHold) {
    static memoryProfiler* profiler;
    static ScriptedVm* scripted;
    static std::vector<ScriptedVm::Entity*> targets;
    static int tagged;
    profiler = mp;
    scripted = &vm;
    tagged = 0;
    ScriptedVm::Entity* quiet = vm.klass("Lapp/Quiet;");
    ScriptedVm::Entity* small = vm.klass("Lapp/Small;");
    big->tag = 1;  // a class object that bore a cycle tag counts as one survivor
    targets = {big, small, quiet};
    // Between the walks: where the names are read (a look-up or a query).
    auto tagAll = [] {
        for (ScriptedVm::Entity* e : targets) {
            jobject ref = scripted->newLocal(e);
            profiler->tagObject(scripted->jvmti(), ref);
            scripted->jni()->DeleteLocalRef(ref);
        }
        ++tagged;
    };
    static std::function<void()> hook;
    hook = tagAll;
    static jvmtiError(JNICALL * query)(jvmtiEnv*, jint, const jlong*, jint*, jobject**, jlong**);
    query = vm.jvmtiFns.GetObjectsWithTags;
    vm.jvmtiFns.GetObjectsWithTags = [](jvmtiEnv* env, jint n, const jlong* tags, jint* count,
                                        jobject** objs, jlong** out) -> jvmtiError {
        if (hook) hook();
        return query(env, n, tags, count, objs, out);
    };
    unmet = nullptr;
    jstring got = stop();
    ASSERT_NE(got, nullptr);
    EXPECT_GE(tagged, 1);
    EXPECT_EQ(vm.target(got)->text, "app.Big,app.Late,app.Small,java.lang.Class");
    vm.jni()->DeleteLocalRef(got);
    const std::string text = reportText();
    EXPECT_NE(text.find("\"totalCount\": 3,\n            \"totalSize\": \"300\""),
              std::string::npos)
        << text;
    for (ScriptedVm::Entity* e : targets) EXPECT_EQ(e->tag, 3) << e->text;
    EXPECT_EQ(trace().find("|Error|"), std::string::npos) << trace();
    hook = nullptr;
    vm.jvmtiFns.GetObjectsWithTags = query;
    EXPECT_EQ(vm.outstanding(), "");
}

// A class whose class object is gone when its name is read was unloaded
// while the stop ran, its objects with it: the stop counts again and
// reports what is alive, with no error and nothing said left out. A class
// listed as loaded when the stop began is held by the stop and never goes.
TEST_F(MemoryScan, AClassUnloadedDuringTheStopCostsOnlyItsObjects) {
    static ScriptedVm::Entity* gone;
    static ScriptedVm* scripted;
    gone = late;
    scripted = &vm;
    late->loaded = false;  // loaded after the stop listed the loaded classes
    unmet = nullptr;
    static jvmtiError(JNICALL * query)(jvmtiEnv*, jint, const jlong*, jint*, jobject**, jlong**);
    query = vm.jvmtiFns.GetObjectsWithTags;
    vm.jvmtiFns.GetObjectsWithTags = [](jvmtiEnv* env, jint n, const jlong* tags, jint* count,
                                        jobject** objs, jlong** out) -> jvmtiError {
        // Its class object and its objects collected: their tags are gone.
        scripted->eachEntity([](ScriptedVm::Entity& e) {
            if (&e == gone || e.cls == gone) e.tag = 0;
        });
        return query(env, n, tags, count, objs, out);
    };
    vm.heapWalks = 0;
    jstring got = stop();
    vm.jvmtiFns.GetObjectsWithTags = query;
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(vm.target(got)->text, "app.Big,app.Small");
    vm.jni()->DeleteLocalRef(got);
    EXPECT_EQ(vm.heapWalks, 5);  // mark, count, mark again, count again, put back
    const std::string text = reportText();
    EXPECT_NE(text.find("\"totalCount\": 3,\n            \"totalSize\": \"300\""),
              std::string::npos)
        << text;
    EXPECT_EQ(trace().find("|Error|"), std::string::npos) << trace();
    EXPECT_EQ(trace().find("Left out"), std::string::npos) << trace();
    EXPECT_EQ(vm.outstanding(), "");
}

// A tag that a thread began before it saw the stop (held up, suspended or
// descheduled, between reading that no stop runs and its call into the VM)
// replaces the mark of a class object with survivors. Wherever that falls,
// the stop notices it, marks that class object anew and counts again: the
// report is exact and the class object keeps the application's tag. Marks
// lost at every count leave out only the objects of those classes, said at
// the default level.
TEST_F(MemoryScan, ATagThatReplacesAMarkIsMendedByCountingAgain) {
    static ScriptedVm::Entity* target;
    static int classWalk, countWalk;  // the walk the tag lands before (0: none)
    static int classWalksSeen, countWalksSeen;
    target = big;
    static jvmtiError(JNICALL * walk)(jvmtiEnv*, jint, jclass, const jvmtiHeapCallbacks*,
                                      const void*);
    static jvmtiError(JNICALL * query)(jvmtiEnv*, jint, const jlong*, jint*, jobject**, jlong**);
    static bool beforeNames;
    walk = vm.jvmtiFns.IterateThroughHeap;
    query = vm.jvmtiFns.GetObjectsWithTags;
    vm.jvmtiFns.IterateThroughHeap = [](jvmtiEnv* env, jint filter, jclass k,
                                        const jvmtiHeapCallbacks* cb,
                                        const void* data) -> jvmtiError {
        const int n = k ? ++classWalksSeen : ++countWalksSeen;
        if ((k && n == classWalk) || (!k && (countWalk < 0 || n == countWalk))) target->tag = 3;
        return walk(env, filter, k, cb, data);
    };
    vm.jvmtiFns.GetObjectsWithTags = [](jvmtiEnv* env, jint n, const jlong* tags, jint* count,
                                        jobject** objs, jlong** out) -> jvmtiError {
        if (beforeNames) target->tag = 3;
        beforeNames = false;
        return query(env, n, tags, count, objs, out);
    };
    unmet = nullptr;
    struct Case {
        const char* what;
        int classWalk, countWalk;  // -1: before every count
        bool beforeNames;
        int walks;
        bool leftOut;
    } cases[] = {
        {"between the marking and the count", 0, 1, false, 5, false},
        {"between the count and the names", 0, 0, true, 5, false},
        {"after the names, before the put-back", 2, 0, false, 3, false},
        {"before every count", 0, -1, false, 1 + 4 + 3 + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : std::filesystem::directory_iterator(home / "logs"))
            std::filesystem::remove(entry.path());
        vxAprLib::getAprLibInstance()->vx_apr_log_initialize(home.path().c_str(), 1);
        classWalk = c.classWalk;
        countWalk = c.countWalk;
        beforeNames = c.beforeNames;
        classWalksSeen = countWalksSeen = 0;
        big->tag = 0;
        vm.heapWalks = 0;
        jstring got = stop();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(vm.target(got)->text,
                  c.leftOut ? "app.Late,app.Small" : "app.Big,app.Late,app.Small");
        vm.jni()->DeleteLocalRef(got);
        EXPECT_EQ(vm.heapWalks, c.walks);
        EXPECT_EQ(big->tag, 3) << "the application's tag stays";
        const std::string text = reportText();
        EXPECT_EQ(text.find("\"totalCount\": 3,\n            \"totalSize\": \"300\"") !=
                      std::string::npos,
                  !c.leftOut)
            << text;
        EXPECT_NE(text.find("\"totalCount\": 2,\n            \"totalSize\": \"100\""),
                  std::string::npos)
            << text;
        EXPECT_EQ(trace().find("|Error|"), std::string::npos) << trace();
        EXPECT_EQ(trace().find("|scanJavaHeap|warn|Left out of the memory report 3 objects (300 "
                               "bytes) whose class objects lost the stop's marks again and again "
                               "while it ran") != std::string::npos,
                  c.leftOut)
            << trace();
        EXPECT_EQ(vm.outstanding(), "");
    }
    vm.jvmtiFns.IterateThroughHeap = walk;
    vm.jvmtiFns.GetObjectsWithTags = query;
    big->tag = 0;
}

// Outside a stop a tag is the one call into the VM: nothing of the stop's
// is on the application's path.
TEST_F(MemoryScan, ATagIsOneCallOutsideAStop) {
    mp->setProfileData(new MemoryProfConfig(lists(-1)));
    mp->setGCCount(4);
    jobject obj = vm.object(big);
    vm.tagCalls = 0;
    mp->tagObject(vm.jvmti(), obj);
    EXPECT_EQ(vm.tagCalls, 1);
    EXPECT_EQ(vm.target(obj)->tag, 5);
}

// A VM that is ending refuses the stop's calls; that is no error of the
// agent's (its report has no reader left), so it writes no Error line. The
// same refusal while the VM lives is one.
TEST_F(MemoryScan, RefusalsOfAnEndingVmAreNoErrors) {
    static jvmtiError refusal;
    static jvmtiError(JNICALL * query)(jvmtiEnv*, jint, const jlong*, jint*, jobject**, jlong**);
    query = vm.jvmtiFns.GetObjectsWithTags;
    vm.jvmtiFns.GetObjectsWithTags = [](jvmtiEnv*, jint, const jlong*, jint*, jobject**,
                                        jlong**) -> jvmtiError { return refusal; };
    unmet = nullptr;
    struct Case {
        const char* what;
        jvmtiError err;
        jvmtiPhase phase;
        bool big;  // the signature of app.Big is refused rather than the query
        bool errorLine;
    } cases[] = {
        {"query refused, VM ending", JVMTI_ERROR_WRONG_PHASE, JVMTI_PHASE_LIVE, false, false},
        {"query refused, VM dead", JVMTI_ERROR_INTERNAL, JVMTI_PHASE_DEAD, false, false},
        {"query refused, VM live", JVMTI_ERROR_INTERNAL, JVMTI_PHASE_LIVE, false, true},
        {"signature refused, VM dead", JVMTI_ERROR_NONE, JVMTI_PHASE_DEAD, true, false},
        {"signature refused, VM live", JVMTI_ERROR_NONE, JVMTI_PHASE_LIVE, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : std::filesystem::directory_iterator(home / "logs"))
            std::filesystem::remove(entry.path());
        vxAprLib::getAprLibInstance()->vx_apr_log_initialize(home.path().c_str(), 1);
        refusal = c.err;
        vm.jvmtiFns.GetObjectsWithTags = c.big ? query
                                               : [](jvmtiEnv*, jint, const jlong*, jint*, jobject**,
                                                    jlong**) -> jvmtiError { return refusal; };
        big->refused = c.big;
        vm.phase = c.phase;
        jstring got = stop();
        vm.phase = JVMTI_PHASE_LIVE;
        EXPECT_EQ(got, nullptr);
        EXPECT_FALSE(std::filesystem::exists(report));
        EXPECT_EQ(trace().find("|Error|") != std::string::npos, c.errorLine) << trace();
        EXPECT_EQ(trace().find("may be ending"), std::string::npos) << trace();
        expectSessionOver();
    }
    big->refused = false;
    vm.jvmtiFns.GetObjectsWithTags = query;
}

// The stop's work on the tag table grows with the tagged objects and with
// the loaded classes, never with their product: with many classes holding
// survivors the names come from a look-up of each loaded class's mark
// rather than from query after query over the whole table.
TEST_F(MemoryScan, NamingWorkDoesNotGrowWithSurvivorClassesTimesTaggedObjects) {
    unmet = nullptr;
    struct Case {
        int survivorClasses;  // classes added, each with `each` survivors
        int each;
    } cases[] = {{10, 1}, {300, 1}, {300, 100}, {1000, 100}};
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.survivorClasses) + " classes of " + std::to_string(c.each));
        for (int i = 0; i < c.survivorClasses; ++i)
            survivors(vm.klass("Lapp/M" + std::to_string(made++) + ";"), c.each, 8, 1);
        size_t tagged = 0, loaded = 0, withSurvivors = 0;
        std::set<ScriptedVm::Entity*> seen;
        vm.eachEntity([&](ScriptedVm::Entity& e) {
            if (e.tag != 0) ++tagged;
            if (e.isClass && e.loaded) ++loaded;
            if (!e.isClass && e.tag >= 1 && e.tag < 3 && e.cls) seen.insert(e.cls);
        });
        withSurvivors = seen.size();
        vm.tagCalls = vm.tagQueries = 0;
        vm.tagCompares = 0;
        jstring got = stop();
        ASSERT_NE(got, nullptr);
        vm.jni()->DeleteLocalRef(got);
        // At most one query's worth of compares (64 tags over the table,
        // the class marks included) and one look-up per loaded class, in
        // the cost units the stop plans with, beside the fixed saving the
        // look-ups must make before they serve.
        const long long work = vm.tagCompares * NamingPlan::compareNs +
                               static_cast<long long>(vm.tagCalls) * NamingPlan::lookupNs;
        EXPECT_LE(work, 64LL * NamingPlan::compareNs * static_cast<long long>(tagged + loaded) +
                            NamingPlan::lookupNs * static_cast<long long>(loaded) +
                            NamingPlan::leastSavingNs)
            << vm.tagCompares << " compares, " << vm.tagCalls << " look-ups";
        const std::string text = reportText();
        EXPECT_NE(text.find("\"app.M" + std::to_string(made - 1) + "\""), std::string::npos);
        EXPECT_GT(withSurvivors, 0u);
        EXPECT_EQ(vm.outstanding(), "");
    }
}

// Look-ups that keep waiting (on some VMs every tag call after a collection
// cleans the whole tag table, and a collection loop beside the stop makes
// each look-up wait for one) give way to the queries after a few such calls,
// not after spending what the queries were estimated to cost; an odd wait
// among many quick calls keeps them on.
TEST(MemoryNaming, LookupsThatKeepWaitingGiveWay) {
    struct Case {
        size_t calls, slowCalls;
        bool slow;
    } cases[] = {{1, 1, false},   {2, 2, false},      {3, 3, true},
                 {47, 3, true},   {48, 3, false},     {5000, 4, false},
                 {160, 11, true}, {17030, 10, false}, {0, 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(NamingPlan::turnedSlow(c.calls, c.slowCalls), c.slow)
            << c.calls << " calls, " << c.slowCalls << " slow";
    }
}

TEST_F(MemoryScan, LookupsThatWaitGiveWayToTheQueriesAtOnce) {
    unmet = nullptr;
    for (int i = 0; i < 500; ++i)
        survivors(vm.klass("Lapp/W" + std::to_string(i) + ";"), 100, 8, 1);
    static int waited;
    waited = 0;
    ASSERT_NO_FATAL_FAILURE(stopWithGetTag([](jvmtiEnv* env, jobject o, jlong* out) -> jvmtiError {
        ++waited;  // as a look-up waiting for a collection
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return vmGetTag(env, o, out);
    }));
    EXPECT_LE(waited, 3);
    const std::string text = reportText();
    for (int i : {0, 250, 499}) {
        EXPECT_NE(text.find("\"app.W" + std::to_string(i) + "\": "), std::string::npos) << i;
    }
    EXPECT_EQ(trace().find("|Error|"), std::string::npos) << trace();
    EXPECT_EQ(vm.outstanding(), "");
}

// Look-ups that never wait, each only slower than estimated, give way to
// the queries once they have taken what the queries were estimated to cost.
TEST_F(MemoryScan, LookupsGiveWayOnceTheyHaveTakenTheQueriesEstimate) {
    unmet = nullptr;
    // 500 classes of 100 survivors: the queries are estimated at 500 times
    // about 50,000 entries at 1 ns, 25 ms; the look-ups at 1 us a class.
    for (int i = 0; i < 500; ++i)
        survivors(vm.klass("Lapp/L" + std::to_string(i) + ";"), 100, 8, 1);
    static int calls;
    calls = 0;
    ASSERT_NO_FATAL_FAILURE(stopWithGetTag([](jvmtiEnv* env, jobject o, jlong* out) -> jvmtiError {
        ++calls;
        // 200 us, well under a wait for a collection: on a loaded machine
        // a call only takes longer, so the look-ups give way sooner.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (std::chrono::steady_clock::now() < until) {
        }
        return vmGetTag(env, o, out);
    }));
    // Some 25 ms of 200-us calls (about 127 of them; the table also holds
    // the class objects), where all 500 would take 100 ms.
    EXPECT_GE(calls, 1);
    EXPECT_LE(calls, 150);
    const std::string text = reportText();
    for (int i = 0; i < 500; ++i)
        EXPECT_NE(text.find("\"app.L" + std::to_string(i) + "\": "), std::string::npos) << i;
    EXPECT_EQ(trace().find("|Error|"), std::string::npos) << trace();
    EXPECT_EQ(vm.outstanding(), "");
}

// A tag the application sets while the VM prepares one of the stop's heap
// walks (the JVM may take long over that: it first deoptimizes objects in
// every thread's frames) goes on at once: it waits for nothing of the stop's.
TEST_F(MemoryScan, ATagSetWhileAWalkIsPreparedGoesOnAtOnce) {
    static memoryProfiler* profiler;
    static ScriptedVm* scripted;
    static jvmtiError(JNICALL * walk)(jvmtiEnv*, jint, jclass, const jvmtiHeapCallbacks*,
                                      const void*);
    static int walkNo, walksSeen;
    static bool wentOn;
    static std::thread tagger;
    profiler = mp;
    scripted = &vm;
    walk = vm.jvmtiFns.IterateThroughHeap;
    unmet = nullptr;
    vm.jvmtiFns.IterateThroughHeap = [](jvmtiEnv* env, jint filter, jclass k,
                                        const jvmtiHeapCallbacks* cb,
                                        const void* data) -> jvmtiError {
        if (++walksSeen == walkNo) {
            // Another thread tags an object before the walk begins.
            jobject obj = scripted->object(scripted->klass("Lapp/Plain;"));
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> tagged = done->get_future();
            auto tid = std::make_shared<std::atomic<pid_t>>(0);
            tagger = std::thread([obj, done, tid] {
                tid->store(ownThreadId());
                profiler->tagObject(scripted->jvmti(), obj);
                done->set_value();
            });
            // The tag takes microseconds. After each long wait the tagger is
            // waited for again while it runs or waits for a CPU (a loaded
            // machine); asleep, it is blocked: waiting for the stop.
            for (;;) {
                wentOn = tagged.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                if (wentOn) break;
                if (tid->load() == 0 || threadRunnable(tid->load())) continue;
                // (Looked at again: it may have ended since.)
                wentOn = tagged.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                break;
            }
            if (wentOn) tagger.join();
        }
        return walk(env, filter, k, cb, data);
    };
    for (int n : {1, 2, 3}) {  // mark, count, put back
        SCOPED_TRACE(n);
        walkNo = n;
        walksSeen = 0;
        wentOn = false;
        jstring got = stop();
        if (tagger.joinable()) tagger.join();
        EXPECT_TRUE(wentOn) << "the tag waited for the stop";
        ASSERT_NE(got, nullptr);
        vm.jni()->DeleteLocalRef(got);
    }
    vm.jvmtiFns.IterateThroughHeap = walk;
}
