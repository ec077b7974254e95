// The exception profiler's settings and record ownership, without a VM: the
// record's control class reference is handed back through a stand-in JavaVM
// whose JNI table counts DeleteGlobalRef calls (no JVM can be had in-process).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "exceptionprofiler.h"
#include "registerprofiler.h"

namespace {

std::atomic<int> deletedRefs{0};
std::vector<jobject> deletedList;
std::atomic<int> attaches{0};
std::atomic<int> detaches{0};
bool attachedNow = true;

JNINativeInterface_ fakeJni;
JNIEnv_ fakeEnv;
JNIInvokeInterface_ fakeInvoke;
JavaVM_ fakeVm;

void JNICALL fakeDeleteGlobalRef(JNIEnv*, jobject ref) {
    deletedList.push_back(ref);
    ++deletedRefs;
}
jint JNICALL fakeGetEnv(JavaVM*, void** penv, jint) {
    if (!attachedNow) {
        *penv = nullptr;
        return JNI_EDETACHED;
    }
    *penv = &fakeEnv;
    return JNI_OK;
}
jint JNICALL fakeAttach(JavaVM*, void** penv, void*) {
    ++attaches;
    attachedNow = true;
    *penv = &fakeEnv;
    return JNI_OK;
}
jint JNICALL fakeDetach(JavaVM*) {
    ++detaches;
    attachedNow = false;
    return JNI_OK;
}

class ExceptionProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&fakeJni, 0, sizeof fakeJni);
        fakeJni.DeleteGlobalRef = &fakeDeleteGlobalRef;
        fakeEnv.functions = &fakeJni;
        std::memset(&fakeInvoke, 0, sizeof fakeInvoke);
        fakeInvoke.GetEnv = &fakeGetEnv;
        fakeInvoke.AttachCurrentThreadAsDaemon = &fakeAttach;
        fakeInvoke.DetachCurrentThread = &fakeDetach;
        fakeVm.functions = &fakeInvoke;
        deletedRefs = 0;
        deletedList.clear();
        attaches = 0;
        detaches = 0;
        attachedNow = true;
    }
    static jclass ref(uintptr_t n) { return reinterpret_cast<jclass>(n); }
    static ExceptionConfig* record(bool enable, jclass cls, int ratecount = 0) {
        return new ExceptionConfig(enable, true, true, true, true, ratecount, 10, {"foo"}, cls,
                                   nullptr, nullptr, cls ? &fakeVm : nullptr);
    }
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
    EXPECT_EQ(deletedRefs, 0);
}

TEST_F(ExceptionProfilerTest, ReplacedRecordIsReleasedOnceWithItsReference) {
    exceptionProfiler p;
    ASSERT_EQ(p.setProfileData(record(true, ref(0x10))), 1);
    // A record that switches capture off replaces the current one as well.
    ExceptionConfig* off = record(false, ref(0x20));
    ASSERT_EQ(p.setProfileData(off), 1);
    EXPECT_EQ(p.getExceptionConfig().get(), off);
    EXPECT_EQ(deletedList, std::vector<jobject>{ref(0x10)});
    ASSERT_EQ(p.setProfileData(record(true, nullptr)), 1);
    EXPECT_EQ(deletedList, (std::vector<jobject>{ref(0x10), ref(0x20)}));
    ASSERT_EQ(p.setProfileData(record(true, ref(0x30))), 1);  // the replaced one holds no reference
    EXPECT_EQ(deletedList, (std::vector<jobject>{ref(0x10), ref(0x20)}));
}

TEST_F(ExceptionProfilerTest, RecordHeldByAnEventOutlivesItsReplacement) {
    exceptionProfiler p;
    ExceptionConfig* first = record(true, ref(0x10));
    ASSERT_EQ(p.setProfileData(first), 1);
    std::shared_ptr<ExceptionConfig> held = p.getExceptionConfig();  // an event in progress
    ASSERT_EQ(p.setProfileData(record(false, ref(0x20))), 1);
    EXPECT_EQ(deletedRefs, 0);
    EXPECT_TRUE(held->enableException);  // still readable
    EXPECT_EQ(held->exceptionblackLists, std::vector<std::string>{"foo"});
    held.reset();  // the event ends
    EXPECT_EQ(deletedList, std::vector<jobject>{ref(0x10)});
}

TEST_F(ExceptionProfilerTest, ReleaseOnAThreadNotAttachedAttachesAndDetaches) {
    exceptionProfiler p;
    ASSERT_EQ(p.setProfileData(record(true, ref(0x10))), 1);
    attachedNow = false;
    ASSERT_EQ(p.setProfileData(record(true, ref(0x20))), 1);
    EXPECT_EQ(deletedList, std::vector<jobject>{ref(0x10)});
    EXPECT_EQ(attaches, 1);
    EXPECT_EQ(detaches, 1);
    EXPECT_FALSE(attachedNow);  // the thread is left as it was found
}

TEST_F(ExceptionProfilerTest, DestroyedProfilerReleasesItsRecord) {
    {
        exceptionProfiler p;
        ASSERT_EQ(p.setProfileData(record(true, ref(0x10))), 1);
    }
    EXPECT_EQ(deletedList, std::vector<jobject>{ref(0x10)});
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
