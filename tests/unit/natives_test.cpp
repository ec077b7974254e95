// The control natives' plain logic (tokenizer, black list, graph size), the
// exception record's ownership of its global class reference, and the
// natives' handling of missing profilers, null strings and failed class
// lookups. The natives are driven on the scripted VM, whose ledger shows a
// reference or string characters not given back, or given back twice.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agentload.h"
#include "jagent.h"
#include "lockstructure.h"
#include "profiler.h"
#include "registerprofiler.h"
#include "scriptedvm.h"

namespace {

// ---- plain logic ----

struct SplitCase {
    const char* text;
    std::vector<std::string> pieces;
};

TEST(Tokenizer, SplitsAtEveryComma) {
    const SplitCase cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a, b", {"a", " b"}},
        {",a", {"", "a"}},
        {"a,", {"a"}},
        {"a,,b", {"a", "", "b"}},
        {",", {""}},
        {",,", {"", ""}},
        {" a ,b ", {" a ", "b "}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer(c.text), c.pieces) << '"' << c.text << '"';
}

TEST(ExceptionBlackList, LowersStripsBracketsAndSplits) {
    const SplitCase cases[] = {
        {"[Foo,Bar]", {"foo", "bar"}},
        {"[a, b]", {"a", " b"}},
        {"[]", {}},
        {"[", {}},
        {"", {}},
        {"[,a,]", {"", "a"}},
        {"[java.io.IOException]", {"java.io.ioexception"}},
        {"xABy", {"ab"}},
        // Only ASCII letters are lowered: multi-byte characters stay whole.
        {"[\xc3\x84Q,Z]", {"\xc3\x84q", "z"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prepareExceptionBlackList(c.text), c.pieces) << '"' << c.text << '"';
}

TEST(LockGraphSize, MinutesOfTheDurationAs32BitSeconds) {
    const struct {
        jlong duration;
        int size;
    } cases[] = {
        {0, 0},
        {59, 0},
        {60, 1},
        {120, 2},
        {-59, 0},
        {-61, -1},
        {(jlong{1} << 32) + 120, 2},       // high bits are dropped
        {jlong{2147483648LL}, -35791394},  // wraps to INT32_MIN
    };
    for (const auto& c : cases) EXPECT_EQ(lockGraphSize(c.duration), c.size) << c.duration;
}

// ---- the scripted VM with the control class ----

const char* const kControlClass = "com/quorvane/vxutils/vevivezidiv/VXVeviveZidivProfiling";

// FindClass and NewGlobalRef as the VM answers them, after checking the
// natives ask for the control class only and keep a live local reference of
// it as their global one.
jclass(JNICALL* builtInFindClass)(JNIEnv*, const char*) = nullptr;
jobject(JNICALL* builtInNewGlobalRef)(JNIEnv*, jobject) = nullptr;

// A scripted VM whose world holds the control class with both callbacks.
struct ControlVm : ScriptedVm {
    Entity* control = klass(std::string("L") + kControlClass + ";");

    ControlVm() {
        useMethods({"getobjectValue", "onExceptionOccured"});
        builtInFindClass = jniFns.FindClass;
        jniFns.FindClass = [](JNIEnv* env, const char* name) -> jclass {
            EXPECT_STREQ(name, kControlClass);
            return builtInFindClass(env, name);
        };
        builtInNewGlobalRef = jniFns.NewGlobalRef;
        jniFns.NewGlobalRef = [](JNIEnv* env, jobject obj) -> jobject {
            EXPECT_TRUE(ScriptedVm::of(env).isLiveLocal(obj));
            return builtInNewGlobalRef(env, obj);
        };
    }
    // The control class declares just the named callbacks.
    void useMethods(const std::set<std::string>& names) {
        control->methods.clear();
        if (names.count("getobjectValue"))
            method(control, "getobjectValue", "(Ljava/lang/Object;)Ljava/lang/String;", true);
        if (names.count("onExceptionOccured"))
            method(control, "onExceptionOccured", "(Ljava/lang/String;Ljava/lang/Object;)V", true);
    }
    int deletedCount() const { return static_cast<int>(deletedGlobals.size()); }
};

// ---- the exception record's class reference ----

class ExceptionRecord : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(jni.faults.empty()) << jni.outstanding(); }
    ExceptionConfig* make(jobject ref, JavaVM* vm) {
        return new ExceptionConfig(true, true, false, false, false, 5, 10, {"a"},
                                   static_cast<jclass>(ref), nullptr, nullptr, vm);
    }
    ControlVm jni;
};

TEST_F(ExceptionRecord, DestroyingDeletesTheGlobalReferenceOnce) {
    jobject ref = jni.newGlobal(jni.control);
    ExceptionConfig* record = make(ref, jni.vm());
    record->releaseControlClass();  // an early release does not repeat at destruction
    EXPECT_EQ(record->VXVeviveZidivProfiling, nullptr);
    delete record;
    EXPECT_EQ(jni.deletedCount(), 1);
    EXPECT_TRUE(jni.liveGlobals() == 0);

    delete make(jni.newGlobal(jni.control), jni.vm());
    EXPECT_EQ(jni.deletedCount(), 2);
    EXPECT_TRUE(jni.liveGlobals() == 0);
}

TEST_F(ExceptionRecord, WithoutAVmOrAnAttachedThreadTheReferenceIsLeftAlone) {
    delete make(jni.newGlobal(jni.control), nullptr);
    jni.attached = false;
    delete make(jni.newGlobal(jni.control), jni.vm());
    EXPECT_EQ(jni.deletedCount(), 0);
    EXPECT_EQ(jni.liveGlobals(), 2u);  // left to the VM
}

// ---- natives against the registry ----

#define NATIVE(name) Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_##name

// A registry with just the given kinds of profiler and no JVMTI environment
// (so nothing is installed in a VM).
class Natives : public ::testing::Test {
protected:
    void TearDown() override {
        registerProfiler::destroyInstance();
        EXPECT_EQ(jni.charsHeld(), 0u) << "string characters not released";
        EXPECT_EQ(jni.liveLocals(), 0u) << "local references not deleted";
        EXPECT_EQ(jni.pending, "") << "Java exception left pending";
        EXPECT_TRUE(jni.faults.empty()) << jni.outstanding();
    }
    registerProfiler* withProfilers(std::initializer_list<featuretype> kinds) {
        registerProfiler::destroyInstance();
        registerProfiler* rp = registerProfiler::getRPInst();
        for (featuretype k : kinds) rp->enablefeature(k);
        return rp;
    }
    bool active(featuretype kind) {
        profiler* p = registerProfiler::getRPInst()->getProfilePtr(kind);
        return p && p->GetStatus();
    }
    jint startLock(jstring name, jstring path, jlong duration = 120) {
        return NATIVE(startMutexLockProfilingSession)(jni.jni(), nullptr, 7, name, duration, 5, 100,
                                                      10, 50, 100, 10, path);
    }
    jint capture(bool on, jstring list) {
        return NATIVE(enableCaptureVariableinException)(jni.jni(), nullptr, on, JNI_TRUE, JNI_FALSE,
                                                        JNI_TRUE, JNI_FALSE, 5, 10, list);
    }
    jint startMemory(const std::string* s[5]) {
        auto j = [this](const std::string* p) { return p ? js(*p) : nullptr; };
        return NATIVE(startMemoryLeaksProfileSession)(jni.jni(), nullptr, JNI_TRUE, 60, 9, j(s[0]),
                                                      10, j(s[1]), j(s[2]), j(s[3]), j(s[4]));
    }

    jstring js(const std::string& s) { return jni.string(s); }

    ControlVm jni;
    const std::string text{"text"};
    const std::string list{"[Foo,Bar]"};
};

TEST_F(Natives, WithoutTheProfilerOfTheirKindTheRecordIsReleasedAndTheResultIsZero) {
    withProfilers({});
    EXPECT_EQ(startLock(js(text), js(text)), 0);
    const std::string* strings[5] = {&text, &text, &text, &text, &text};
    EXPECT_EQ(startMemory(strings), 0);
    EXPECT_EQ(capture(true, js(list)), 0);
    EXPECT_EQ(capture(false, js(list)), 0);
    // The exception records were built with a global class reference each;
    // releasing them deleted those references.
    EXPECT_EQ(jni.deletedCount(), 2);
    EXPECT_TRUE(jni.liveGlobals() == 0);
    EXPECT_EQ(NATIVE(stopMutexLockProfilingSession)(jni.jni(), nullptr, 7, js(text)), 0);
    EXPECT_EQ(NATIVE(stopMemoryLeaksProfileSession)(jni.jni(), nullptr, 9, js(text)), nullptr);
    NATIVE(forceGarbageCollection)(jni.jni(), nullptr);  // no JVMTI environment: nothing
}

TEST_F(Natives, LockSessionOrderSetsTheStagesAndStageNativesAlwaysReturnZero) {
    registerProfiler* rp = withProfilers({feature_mutexprofiling});
    EXPECT_EQ(startLock(js(text), js(text)), 1);
    EXPECT_TRUE(active(feature_mutexprofiling));
    const struct {
        jint (*native)(JNIEnv*, jclass, jlong);
        profilingstage stage;
    } order[] = {
        {NATIVE(startMutexLockSummarySession), mutex_summary},
        {NATIVE(stopMutexLockSummarySession), mutex_start},
        {NATIVE(startMutexLockDetailSession), mutex_detail},
        {NATIVE(stopMutexLockDetailSession), mutex_stop},
    };
    for (const auto& step : order) {
        EXPECT_EQ(step.native(jni.jni(), nullptr, 7), 0);
        EXPECT_EQ(rp->getProfilePtr(feature_mutexprofiling)->getProfilerStage(), step.stage);
    }
    withProfilers({feature_memoryprofiling, feature_exceptionprofiling});
    for (const auto& step : order) EXPECT_EQ(step.native(jni.jni(), nullptr, 7), 0);
}

TEST_F(Natives, NullStringArgumentsAreMissingArgumentsAndNothingIsDone) {
    withProfilers({feature_mutexprofiling, feature_memoryprofiling, feature_exceptionprofiling});
    EXPECT_EQ(startLock(nullptr, js(text)), 0);
    EXPECT_EQ(startLock(js(text), nullptr), 0);
    EXPECT_EQ(capture(true, nullptr), 0);
    EXPECT_EQ(capture(false, nullptr), 0);
    for (int missing = 0; missing < 5; ++missing) {
        const std::string* strings[5] = {&text, &text, &text, &text, &text};
        strings[missing] = nullptr;
        EXPECT_EQ(startMemory(strings), 0) << "string " << missing;
    }
    EXPECT_FALSE(active(feature_mutexprofiling));
    EXPECT_FALSE(active(feature_memoryprofiling));
    EXPECT_FALSE(active(feature_exceptionprofiling));
    EXPECT_TRUE(jni.liveGlobals() == 0);

    // A stop without a report path leaves the running session alone.
    registerProfiler* rp = registerProfiler::getRPInst();
    rp->registercallbackondemand(feature_mutexprofiling, true);
    rp->registercallbackondemand(feature_memoryprofiling, true);
    EXPECT_EQ(NATIVE(stopMutexLockProfilingSession)(jni.jni(), nullptr, 7, nullptr), 0);
    EXPECT_EQ(NATIVE(stopMemoryLeaksProfileSession)(jni.jni(), nullptr, 9, nullptr), nullptr);
    EXPECT_TRUE(active(feature_mutexprofiling));
    EXPECT_TRUE(active(feature_memoryprofiling));
}

TEST_F(Natives, RecordsGoToTheProfilerOfTheirKindWhichReleasesThemOnReplacement) {
    withProfilers({feature_memoryprofiling, feature_exceptionprofiling});
    const std::string* strings[5] = {&text, &text, &text, &text, &text};
    EXPECT_EQ(startMemory(strings), 1);
    EXPECT_TRUE(active(feature_memoryprofiling));
    EXPECT_EQ(capture(true, js(list)), 1);
    EXPECT_TRUE(active(feature_exceptionprofiling));
    EXPECT_EQ(jni.liveGlobals(), 1u);
    EXPECT_EQ(capture(false, js(list)), 1);
    EXPECT_FALSE(active(feature_exceptionprofiling));
    EXPECT_EQ(jni.liveGlobals(), 1u) << "the replaced record keeps its class reference";
    EXPECT_EQ(jni.deletedCount(), 1);
    registerProfiler::destroyInstance();  // the profilers release what they hold
    EXPECT_TRUE(jni.liveGlobals() == 0);
}

TEST_F(Natives, FailedControlClassLookupsRaiseNothingAndOnlySwitchCaptureOff) {
    const struct {
        const char* what;
        bool classFound;
        std::set<std::string> methods;
    } failures[] = {
        {"class", false, {"getobjectValue", "onExceptionOccured"}},
        {"getobjectValue", true, {"onExceptionOccured"}},
        {"onExceptionOccured", true, {"getobjectValue"}},
    };
    for (const auto& f : failures) {
        withProfilers({feature_exceptionprofiling});
        jni.control->findable = f.classFound;
        jni.useMethods(f.methods);
        EXPECT_EQ(capture(true, js(list)), 0) << f.what;
        EXPECT_EQ(jni.pending, "") << f.what;
        EXPECT_FALSE(active(feature_exceptionprofiling)) << f.what;
        EXPECT_TRUE(jni.liveGlobals() == 0) << f.what;
        EXPECT_EQ(jni.liveLocals(), 0u) << f.what;
        EXPECT_EQ(jni.nullClassLookups, 0) << f.what;

        // Capture switched on while the lookups work, then off while they
        // fail: it goes off, and the record it replaces is released.
        jni.control->findable = true;
        jni.useMethods({"getobjectValue", "onExceptionOccured"});
        ASSERT_EQ(capture(true, js(list)), 1) << f.what;
        jni.control->findable = f.classFound;
        jni.useMethods(f.methods);
        EXPECT_EQ(capture(false, js(list)), 0) << f.what;
        EXPECT_EQ(jni.pending, "") << f.what;
        EXPECT_FALSE(active(feature_exceptionprofiling)) << f.what;
        EXPECT_TRUE(jni.liveGlobals() == 0) << f.what;

        // The same without an exception profiler: the record is released here.
        withProfilers({});
        EXPECT_EQ(capture(false, js(list)), 0) << f.what;
        EXPECT_EQ(jni.pending, "") << f.what;
        EXPECT_TRUE(jni.liveGlobals() == 0) << f.what;
    }
}

}  // namespace
