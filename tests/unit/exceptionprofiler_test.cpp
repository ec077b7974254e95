// The exception profiler's settings and record ownership, without a VM: the
// record's control class reference is handed back through a scripted VM that
// records every DeleteGlobalRef (no JVM can be had in-process).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exceptionprofiler.h"
#include "registerprofiler.h"
#include "scriptedvm.h"

namespace {

class ExceptionProfilerTest : public ::testing::Test {
protected:
    // Nothing the profiler was handed is given back twice or never made.
    void TearDown() override { EXPECT_EQ(vm.outstanding(), ""); }

    // The control class reference numbered n: one global reference, the same
    // handle on every call (it stays comparable after its deletion).
    jclass ref(int n) {
        jobject& r = refs[n];
        if (!r) r = vm.newGlobal(vm.klass("Lapp/Control" + std::to_string(n) + ";"));
        return static_cast<jclass>(r);
    }
    ExceptionConfig* record(bool enable, jclass cls, int ratecount = 0) {
        return new ExceptionConfig(enable, true, true, true, true, ratecount, 10, {"foo"}, cls,
                                   nullptr, nullptr, cls ? vm.vm() : nullptr);
    }
    int deletedRefs() const { return static_cast<int>(vm.deletedGlobals.size()); }

    ScriptedVm vm;
    std::map<int, jobject> refs;
};

TEST_F(ExceptionProfilerTest, StartsStoppedWithoutRecord) {
    exceptionProfiler p;
    EXPECT_EQ(p.getProfilerStage(), exceptionprofiler_stop);
    EXPECT_EQ(p.getExceptionConfig(), nullptr);
    EXPECT_TRUE(p.getexceptionHashCodeMap().empty());
}

TEST_F(ExceptionProfilerTest, NullRecordKeepsTheCurrentOne) {
    exceptionProfiler p;
    EXPECT_EQ(p.setProfileData(nullptr), 0);
    EXPECT_EQ(p.getExceptionConfig(), nullptr);
    ExceptionConfig* first = record(true, ref(0x10));
    EXPECT_EQ(p.setProfileData(first), 1);
    EXPECT_EQ(p.setProfileData(nullptr), 0);
    EXPECT_EQ(p.getExceptionConfig().get(), first);
    EXPECT_EQ(deletedRefs(), 0);
}

TEST_F(ExceptionProfilerTest, ReplacedRecordIsReleasedOnceWithItsReference) {
    exceptionProfiler p;
    ASSERT_EQ(p.setProfileData(record(true, ref(0x10))), 1);
    // A record that switches capture off replaces the current one as well.
    ExceptionConfig* off = record(false, ref(0x20));
    ASSERT_EQ(p.setProfileData(off), 1);
    EXPECT_EQ(p.getExceptionConfig().get(), off);
    EXPECT_EQ(vm.deletedGlobals, std::vector<jobject>{ref(0x10)});
    ASSERT_EQ(p.setProfileData(record(true, nullptr)), 1);
    EXPECT_EQ(vm.deletedGlobals, (std::vector<jobject>{ref(0x10), ref(0x20)}));
    ASSERT_EQ(p.setProfileData(record(true, ref(0x30))), 1);  // the replaced one holds no reference
    EXPECT_EQ(vm.deletedGlobals, (std::vector<jobject>{ref(0x10), ref(0x20)}));
}

TEST_F(ExceptionProfilerTest, RecordHeldByAnEventOutlivesItsReplacement) {
    exceptionProfiler p;
    ExceptionConfig* first = record(true, ref(0x10));
    ASSERT_EQ(p.setProfileData(first), 1);
    std::shared_ptr<ExceptionConfig> held = p.getExceptionConfig();  // an event in progress
    ASSERT_EQ(p.setProfileData(record(false, ref(0x20))), 1);
    EXPECT_EQ(deletedRefs(), 0);
    EXPECT_TRUE(held->enableException);  // still readable
    EXPECT_EQ(held->exceptionblackLists, std::vector<std::string>{"foo"});
    held.reset();  // the event ends
    EXPECT_EQ(vm.deletedGlobals, std::vector<jobject>{ref(0x10)});
}

TEST_F(ExceptionProfilerTest, ReleaseOnAThreadNotAttachedAttachesAndDetaches) {
    exceptionProfiler p;
    ASSERT_EQ(p.setProfileData(record(true, ref(0x10))), 1);
    vm.attached = false;
    ASSERT_EQ(p.setProfileData(record(true, ref(0x20))), 1);
    EXPECT_EQ(vm.deletedGlobals, std::vector<jobject>{ref(0x10)});
    EXPECT_EQ(vm.attaches, 1);
    EXPECT_EQ(vm.detaches, 1);
    EXPECT_FALSE(vm.attached);  // the thread is left as it was found
}

TEST_F(ExceptionProfilerTest, DestroyedProfilerReleasesItsRecord) {
    {
        exceptionProfiler p;
        ASSERT_EQ(p.setProfileData(record(true, ref(0x10))), 1);
    }
    EXPECT_EQ(vm.deletedGlobals, std::vector<jobject>{ref(0x10)});
}

// Events reading the record while the control native replaces it many times:
// every record is released exactly once, none while it is read (the sanitizer
// build turns a use after free into a failure).
TEST_F(ExceptionProfilerTest, ConcurrentReadersAndReplacements) {
    exceptionProfiler p;
    ASSERT_EQ(p.setProfileData(record(true, nullptr, 1)), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::atomic<long> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            bool first = true;
            while (!stop) {
                std::shared_ptr<ExceptionConfig> cfg = p.getExceptionConfig();
                if (!cfg || cfg->exceptionblackLists.size() != 1 || cfg->depth != 10) ++bad;
                if (first) ++ready;
                first = false;
            }
        });
    }
    // Every reader is inside its loop before the replacements start.
    while (ready < 4) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(p.setProfileData(record(i % 2 == 0, nullptr, i)), 1);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(p.getExceptionConfig()->ratecount, 1999);
}

TEST_F(ExceptionProfilerTest, WithoutJvmtiEnvironmentNothingIsSwitched) {
    registerProfiler* rp = registerProfiler::getRPInst();
    ASSERT_NE(rp, nullptr);
    ASSERT_EQ(rp->getJvmEnv(), nullptr);
    exceptionProfiler p;
    p.setProfilerEventMode(true);
    EXPECT_EQ(p.getProfilerStage(), exceptionprofiler_stop);
    p.registercapability();
    EXPECT_EQ(rp->getCapabilities().can_generate_exception_events, 0u);
    p.registercallbackmethods();
    EXPECT_EQ(rp->getCallbacks().Exception, nullptr);
}

TEST_F(ExceptionProfilerTest, RateTableAndMutexAreTheProfilersOwn) {
    exceptionProfiler p;
    {
        std::lock_guard<std::mutex> lock(p.getMutexHandle());
        exceptionRecord::rateLimitAllows(p.getexceptionHashCodeMap(), "java.io.ioexception", 2, 5);
    }
    // A new record, also one that switches capture off, leaves the table as it is.
    ASSERT_EQ(p.setProfileData(record(false, nullptr)), 1);
    EXPECT_EQ(p.getexceptionHashCodeMap().count("java.io.ioexception"), 1u);
    EXPECT_TRUE(exceptionProfiler::startsWithCaseInsensitive("Sun.misc.Unsafe", "sun."));
}

}  // namespace
