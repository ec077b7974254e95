// The control natives' plain logic (tokenizer, black list, graph size), the
// exception record's ownership of its global class reference, and the
// natives' handling of missing profilers, null strings and failed class
// lookups. The natives are driven through a small stand-in JNI environment:
// it hands out heap tokens for references and string characters, so a
// double release or a leak shows under the sanitizer build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "agentload.h"
#include "jagent.h"
#include "lockstructure.h"
#include "profiler.h"
#include "registerprofiler.h"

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
        {0, 0}, {59, 0}, {60, 1}, {120, 2}, {-59, 0}, {-61, -1},
        {(jlong{1} << 32) + 120, 2},                 // high bits are dropped
        {jlong{2147483648LL}, -35791394},  // wraps to INT32_MIN
    };
    for (const auto& c : cases) EXPECT_EQ(lockGraphSize(c.duration), c.size) << c.duration;
}

// ---- stand-in JNI environment ----

struct FakeJni {
    JNINativeInterface_ fns;
    JNIEnv_ env;
    JNIInvokeInterface_ vmFns;
    JavaVM_ vm;

    bool pending = false;
    bool classFound = true;
    bool attached = true;
    std::set<std::string> methods{"getobjectValue", "onExceptionOccured"};
    std::set<void*> globals;  // live global references
    std::set<void*> locals;   // live local references
    int charsHeld = 0;        // string characters handed out and not released
    int deletedGlobals = 0;
    int staticLookupsWithNullClass = 0;

    FakeJni();
    ~FakeJni() {
        for (void* p : globals) std::free(p);
        for (void* p : locals) std::free(p);
    }
    jobject newRef(std::set<void*>& into) {
        void* p = std::malloc(1);
        into.insert(p);
        return static_cast<jobject>(p);
    }
};

FakeJni* fake = nullptr;

// jstrings of the tests are pointers to std::string.
jstring js(const std::string& s) { return reinterpret_cast<jstring>(const_cast<std::string*>(&s)); }

FakeJni::FakeJni() {
    std::memset(&fns, 0, sizeof fns);
    std::memset(&vmFns, 0, sizeof vmFns);
    env.functions = &fns;
    vm.functions = &vmFns;
    fns.GetStringUTFChars = [](JNIEnv*, jstring s, jboolean* isCopy) -> const char* {
        if (isCopy) *isCopy = JNI_TRUE;
        ++fake->charsHeld;
        return strdup(reinterpret_cast<const std::string*>(s)->c_str());
    };
    fns.ReleaseStringUTFChars = [](JNIEnv*, jstring, const char* chars) {
        --fake->charsHeld;
        std::free(const_cast<char*>(chars));
    };
    fns.ExceptionCheck = [](JNIEnv*) -> jboolean { return fake->pending ? JNI_TRUE : JNI_FALSE; };
    fns.ExceptionClear = [](JNIEnv*) { fake->pending = false; };
    fns.FindClass = [](JNIEnv*, const char* name) -> jclass {
        EXPECT_STREQ(name, "com/quorvane/vxutils/vevivezidiv/VXVeviveZidivProfiling");
        if (!fake->classFound) {
            fake->pending = true;
            return nullptr;
        }
        return static_cast<jclass>(fake->newRef(fake->locals));
    };
    fns.GetStaticMethodID = [](JNIEnv*, jclass cls, const char* name, const char* sig) -> jmethodID {
        if (!cls) {
            ++fake->staticLookupsWithNullClass;
            return nullptr;
        }
        const std::string n = name;
        const char* want = n == "getobjectValue" ? "(Ljava/lang/Object;)Ljava/lang/String;"
                                                 : "(Ljava/lang/String;Ljava/lang/Object;)V";
        if (!fake->methods.count(n) || std::strcmp(sig, want) != 0) {
            fake->pending = true;
            return nullptr;
        }
        return reinterpret_cast<jmethodID>(n == "getobjectValue" ? 0x10 : 0x20);
    };
    fns.NewGlobalRef = [](JNIEnv*, jobject obj) -> jobject {
        EXPECT_TRUE(fake->locals.count(obj));
        return fake->newRef(fake->globals);
    };
    fns.DeleteGlobalRef = [](JNIEnv*, jobject ref) {
        ASSERT_EQ(fake->globals.erase(ref), 1u) << "deleting a global reference that is not live";
        ++fake->deletedGlobals;
        std::free(ref);
    };
    fns.DeleteLocalRef = [](JNIEnv*, jobject ref) {
        ASSERT_EQ(fake->locals.erase(ref), 1u) << "deleting a local reference that is not live";
        std::free(ref);
    };
    fns.GetJavaVM = [](JNIEnv*, JavaVM** out) -> jint {
        *out = &fake->vm;
        return JNI_OK;
    };
    vmFns.GetEnv = [](JavaVM*, void** out, jint) -> jint {
        if (!fake->attached) {
            *out = nullptr;
            return JNI_EDETACHED;
        }
        *out = &fake->env;
        return JNI_OK;
    };
}

// ---- the exception record's class reference ----

class ExceptionRecord : public ::testing::Test {
protected:
    void SetUp() override { fake = &jni; }
    void TearDown() override { fake = nullptr; }
    ExceptionConfig* make(jobject ref, JavaVM* vm) {
        return new ExceptionConfig(true, true, false, false, false, 5, 10, {"a"},
                                   static_cast<jclass>(ref), nullptr, nullptr, vm);
    }
    FakeJni jni;
};

TEST_F(ExceptionRecord, DestroyingDeletesTheGlobalReferenceOnce) {
    jobject ref = jni.newRef(jni.globals);
    ExceptionConfig* record = make(ref, &jni.vm);
    record->releaseControlClass();  // an early release does not repeat at destruction
    EXPECT_EQ(record->VXVeviveZidivProfiling, nullptr);
    delete record;
    EXPECT_EQ(jni.deletedGlobals, 1);
    EXPECT_TRUE(jni.globals.empty());

    delete make(jni.newRef(jni.globals), &jni.vm);
    EXPECT_EQ(jni.deletedGlobals, 2);
    EXPECT_TRUE(jni.globals.empty());
}

TEST_F(ExceptionRecord, WithoutAVmOrAnAttachedThreadTheReferenceIsLeftAlone) {
    delete make(jni.newRef(jni.globals), nullptr);
    jni.attached = false;
    delete make(jni.newRef(jni.globals), &jni.vm);
    EXPECT_EQ(jni.deletedGlobals, 0);
    EXPECT_EQ(jni.globals.size(), 2u);  // freed by the fixture
}

// ---- natives against the registry ----

#define NATIVE(name) Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_##name

// A registry with just the given kinds of profiler and no JVMTI environment
// (so nothing is installed in a VM).
class Natives : public ::testing::Test {
protected:
    void SetUp() override { fake = &jni; }
    void TearDown() override {
        registerProfiler::destroyInstance();
        EXPECT_EQ(jni.charsHeld, 0) << "string characters not released";
        EXPECT_TRUE(jni.locals.empty()) << "local references not deleted";
        EXPECT_FALSE(jni.pending) << "Java exception left pending";
        fake = nullptr;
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
        return NATIVE(startMutexLockProfilingSession)(&jni.env, nullptr, 7, name, duration, 5, 100,
                                                      10, 50, 100, 10, path);
    }
    jint capture(bool on, jstring list) {
        return NATIVE(enableCaptureVariableinException)(&jni.env, nullptr, on, JNI_TRUE, JNI_FALSE,
                                                        JNI_TRUE, JNI_FALSE, 5, 10, list);
    }
    jint startMemory(const std::string* s[5]) {
        auto j = [](const std::string* p) { return p ? js(*p) : nullptr; };
        return NATIVE(startMemoryLeaksProfileSession)(&jni.env, nullptr, JNI_TRUE, 60, 9, j(s[0]), 10,
                                                      j(s[1]), j(s[2]), j(s[3]), j(s[4]));
    }

    FakeJni jni;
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
    EXPECT_EQ(jni.deletedGlobals, 2);
    EXPECT_TRUE(jni.globals.empty());
    EXPECT_EQ(NATIVE(stopMutexLockProfilingSession)(&jni.env, nullptr, 7, js(text)), 0);
    EXPECT_EQ(NATIVE(stopMemoryLeaksProfileSession)(&jni.env, nullptr, 9, js(text)), nullptr);
    NATIVE(forceGarbageCollection)(&jni.env, nullptr);  // no JVMTI environment: nothing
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
        EXPECT_EQ(step.native(&jni.env, nullptr, 7), 0);
        EXPECT_EQ(rp->getProfilePtr(feature_mutexprofiling)->getProfilerStage(), step.stage);
    }
    withProfilers({feature_memoryprofiling, feature_exceptionprofiling});
    for (const auto& step : order) EXPECT_EQ(step.native(&jni.env, nullptr, 7), 0);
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
    EXPECT_TRUE(jni.globals.empty());

    // A stop without a report path leaves the running session alone.
    registerProfiler* rp = registerProfiler::getRPInst();
    rp->registercallbackondemand(feature_mutexprofiling, true);
    rp->registercallbackondemand(feature_memoryprofiling, true);
    EXPECT_EQ(NATIVE(stopMutexLockProfilingSession)(&jni.env, nullptr, 7, nullptr), 0);
    EXPECT_EQ(NATIVE(stopMemoryLeaksProfileSession)(&jni.env, nullptr, 9, nullptr), nullptr);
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
    EXPECT_EQ(jni.globals.size(), 1u);
    EXPECT_EQ(capture(false, js(list)), 1);
    EXPECT_FALSE(active(feature_exceptionprofiling));
    EXPECT_EQ(jni.globals.size(), 1u) << "the replaced record keeps its class reference";
    EXPECT_EQ(jni.deletedGlobals, 1);
    registerProfiler::destroyInstance();  // the profilers release what they hold
    EXPECT_TRUE(jni.globals.empty());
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
        jni.classFound = f.classFound;
        jni.methods = f.methods;
        EXPECT_EQ(capture(true, js(list)), 0) << f.what;
        EXPECT_FALSE(jni.pending) << f.what;
        EXPECT_FALSE(active(feature_exceptionprofiling)) << f.what;
        EXPECT_TRUE(jni.globals.empty()) << f.what;
        EXPECT_TRUE(jni.locals.empty()) << f.what;
        EXPECT_EQ(jni.staticLookupsWithNullClass, 0) << f.what;

        // Capture switched on while the lookups work, then off while they
        // fail: it goes off, and the record it replaces is released.
        jni.classFound = true;
        jni.methods = {"getobjectValue", "onExceptionOccured"};
        ASSERT_EQ(capture(true, js(list)), 1) << f.what;
        jni.classFound = f.classFound;
        jni.methods = f.methods;
        EXPECT_EQ(capture(false, js(list)), 0) << f.what;
        EXPECT_FALSE(jni.pending) << f.what;
        EXPECT_FALSE(active(feature_exceptionprofiling)) << f.what;
        EXPECT_TRUE(jni.globals.empty()) << f.what;

        // The same without an exception profiler: the record is released here.
        withProfilers({});
        EXPECT_EQ(capture(false, js(list)), 0) << f.what;
        EXPECT_FALSE(jni.pending) << f.what;
        EXPECT_TRUE(jni.globals.empty()) << f.what;
    }
}

}  // namespace
