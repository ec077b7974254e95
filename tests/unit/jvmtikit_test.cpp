// The JNI/JVMTI toolkit on the scripted VM: every holder gives back what it
// holds on every path (scope end, refill, move, early reset), the refused
// local frame leaves no exception pending, the reads clean up after
// themselves whether the VM answers or refuses, and the name helpers give
// the same text as the copies they stand in for. Also the steps of
// agentenv.h built on it: the registry's environment and the reported clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "agentenv.h"
#include "jvmtikit.h"
#include "registerprofiler.h"
#include "scriptedvm.h"
#include "temp_dir.h"
#include "vxAprLib.h"
#include "vxAprLog.h"

namespace {

using jvmtikit::JvmtiBuffer;
using jvmtikit::LocalFrame;
using jvmtikit::LocalRef;
using jvmtikit::LocalRefArray;
using jvmtikit::LocalVariableTable;

class Kit : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(vm.outstanding(), ""); }
    jclass localClass(const char* sig) { return static_cast<jclass>(vm.newLocal(vm.klass(sig))); }
    char* text(const char* s) { return vm.allocText(s); }

    ScriptedVm vm;
};

// ---- the ledger itself notices what the toolkit must never do ----

TEST_F(Kit, LedgerNoticesLeaksAndForeignReleases) {
    jobject handedIn = vm.thread("main");
    vm.jni()->DeleteLocalRef(handedIn);
    unsigned char stray = 0;
    vm.jvmti()->Deallocate(&stray);
    jobject local = vm.newLocal(vm.klass("La/B;"));
    vm.jni()->DeleteLocalRef(local);
    vm.jni()->DeleteLocalRef(local);
    char* kept = text("x");
    EXPECT_EQ(vm.faults.size(), 3u);
    EXPECT_NE(vm.outstanding().find("1 JVMTI buffer(s) not given back"), std::string::npos);
    vm.jvmti()->Deallocate(reinterpret_cast<unsigned char*>(kept));
    vm.faults.clear();
}

// ---- holders ----

TEST_F(Kit, BufferIsGivenBackAtScopeEndRefillAndMove) {
    LocalRef<jclass> a(vm.jni(), localClass("Lapp/A;"));
    LocalRef<jclass> b(vm.jni(), localClass("Lapp/B;"));
    {
        JvmtiBuffer<char> sig(vm.jvmti());
        ASSERT_EQ(vm.jvmti()->GetClassSignature(a.get(), sig.out(), nullptr), JVMTI_ERROR_NONE);
        EXPECT_STREQ(sig.get(), "Lapp/A;");
        EXPECT_EQ(sig[5], 'A');
        // A second call into the same holder gives the first buffer back.
        ASSERT_EQ(vm.jvmti()->GetClassSignature(b.get(), sig.out(), nullptr), JVMTI_ERROR_NONE);
        EXPECT_EQ(vm.liveBuffers(), 1u);

        JvmtiBuffer<char> moved(std::move(sig));
        EXPECT_EQ(sig.get(), nullptr);
        EXPECT_STREQ(moved.get(), "Lapp/B;");
        JvmtiBuffer<char> other(vm.jvmti());
        *other.out() = text("other");
        other = std::move(moved);  // "other" is given back here
        EXPECT_EQ(vm.liveBuffers(), 1u);
        EXPECT_STREQ(other.get(), "Lapp/B;");
        sig.reset();  // a moved-from holder gives nothing back
    }
    EXPECT_EQ(vm.liveBuffers(), 0u);
}

TEST_F(Kit, LocalRefIsDeletedOnEveryPathAndHandedOnByRelease) {
    {
        LocalRef<jclass> a(vm.jni(), localClass("La;"));
        a.reset(localClass("Lb;"));  // the first is deleted
        EXPECT_EQ(vm.liveLocals(), 1u);
        LocalRef<jclass> b(std::move(a));
        EXPECT_EQ(a.get(), nullptr);
        LocalRef<jclass> c(vm.jni(), localClass("Lc;"));
        c = std::move(b);  // "c" held before is deleted
        EXPECT_EQ(vm.liveLocals(), 1u);
        EXPECT_EQ(vm.target(c.cls())->text, "Lb;");
    }
    EXPECT_EQ(vm.liveLocals(), 0u);

    jobject kept = nullptr;
    {
        LocalRef<> r(vm.jni(), vm.newLocal(vm.klass("Ld;")));
        kept = r.release();
    }
    EXPECT_EQ(vm.liveLocals(), 1u);
    vm.jni()->DeleteLocalRef(kept);

    // Without an env nothing is called (the reference is left to the VM).
    jobject orphan = vm.newLocal(vm.klass("Le;"));
    { LocalRef<> r(nullptr, orphan); }
    EXPECT_EQ(vm.liveLocals(), 1u);
    vm.jni()->DeleteLocalRef(orphan);
}

TEST_F(Kit, LocalFrameFreesWhatAStepForgets) {
    {
        LocalFrame frame(vm.jni(), 16);
        EXPECT_TRUE(frame.pushed());
        EXPECT_TRUE(frame.push(vm.jni(), 16));  // already holds one: nothing more is pushed
        (void)vm.jni()->GetObjectClass(vm.thread("t"));  // forgotten
        EXPECT_EQ(vm.liveLocals(), 1u);
    }
    EXPECT_EQ(vm.framesPushed, 1);
    EXPECT_EQ(vm.framesPopped, 1);
    EXPECT_EQ(vm.liveLocals(), 0u);

    LocalFrame late;
    EXPECT_FALSE(late.pushed());
    EXPECT_TRUE(late.push(vm.jni(), 4));
    late.pop();
    late.pop();  // a second pop pops nothing
    EXPECT_EQ(vm.framesPopped, 2);
    EXPECT_FALSE(LocalFrame(nullptr, 4).pushed());
}

TEST_F(Kit, RefusedLocalFrameClearsItsOutOfMemoryErrorAndPopsNothing) {
    vm.refuseFrames = true;
    {
        LocalFrame frame(vm.jni(), 32);
        EXPECT_FALSE(frame.pushed());
        EXPECT_EQ(vm.pending, "") << "the refused frame's exception is cleared at once";
        EXPECT_EQ(vm.exceptionClears, 1);
    }
    EXPECT_EQ(vm.framesPopped, 0);
    EXPECT_TRUE(vm.faults.empty());

    // Refused in push() too; a later push that succeeds holds a frame.
    LocalFrame frame;
    EXPECT_FALSE(frame.push(vm.jni(), 8));
    EXPECT_EQ(vm.pending, "");
    vm.refuseFrames = false;
    EXPECT_TRUE(frame.push(vm.jni(), 8));
}

TEST_F(Kit, LocalVariableTableGivesBackEveryEntrysTexts) {
    ScriptedVm::Entity* cls = vm.klass("Lapp/Work;");
    jmethodID run = vm.method(cls, "run", "(I)V");
    ScriptedVm::methodOf(run)->locals = {{"this", "Lapp/Work;", 0, 0, 9}, {"n", "I", 1, 0, 9}};
    {
        LocalVariableTable table(vm.jvmti());
        EXPECT_EQ(table.count(), 0);
        ASSERT_EQ(vm.jvmti()->GetLocalVariableTable(run, table.countOut(), table.out()),
                  JVMTI_ERROR_NONE);
        ASSERT_EQ(table.count(), 2);
        EXPECT_STREQ(table[1].name, "n");
        EXPECT_STREQ(table[1].signature, "I");
        EXPECT_EQ(vm.liveBuffers(), 5u);
        // Asked again into the same holder: the first table goes back whole.
        ASSERT_EQ(vm.jvmti()->GetLocalVariableTable(run, table.countOut(), table.out()),
                  JVMTI_ERROR_NONE);
        EXPECT_EQ(vm.liveBuffers(), 5u);
    }
    // A refused call leaves nothing to give back.
    ScriptedVm::methodOf(run)->noLocalTable = true;
    LocalVariableTable absent(vm.jvmti());
    EXPECT_NE(vm.jvmti()->GetLocalVariableTable(run, absent.countOut(), absent.out()),
              JVMTI_ERROR_NONE);
    EXPECT_EQ(absent.count(), 0);
}

TEST_F(Kit, LocalRefArrayDeletesEachReferenceThenGivesTheArrayBack) {
    ScriptedVm::Entity* lock = vm.newObject(vm.klass("Lapp/Lock;"));
    lock->waiters = {vm.newThread("w1"), vm.newThread("w2")};
    jvmtiMonitorUsage usage;
    ASSERT_EQ(vm.jvmti()->GetObjectMonitorUsage(vm.arg(lock), &usage), JVMTI_ERROR_NONE);
    {
        LocalRefArray<jthread> waiters(vm.jvmti(), vm.jni());
        LocalRefArray<jthread> notified(vm.jvmti(), vm.jni());
        waiters.adopt(usage.waiters, usage.waiter_count);
        notified.adopt(usage.notify_waiters, usage.notify_waiter_count);
        ASSERT_EQ(waiters.count(), 2);
        EXPECT_EQ(vm.target(waiters[1])->text, "w2");
        EXPECT_EQ(vm.liveLocals(), 2u);
    }
    EXPECT_EQ(vm.liveLocals(), 0u);

    // Without an env only the array goes back.
    ASSERT_EQ(vm.jvmti()->GetObjectMonitorUsage(vm.arg(lock), &usage), JVMTI_ERROR_NONE);
    const jthread left[] = {usage.waiters[0], usage.waiters[1]};
    {
        LocalRefArray<jthread> waiters(vm.jvmti(), nullptr);
        LocalRefArray<jthread> notified(vm.jvmti(), nullptr);
        waiters.adopt(usage.waiters, usage.waiter_count);
        notified.adopt(usage.notify_waiters, usage.notify_waiter_count);
    }
    EXPECT_EQ(vm.liveBuffers(), 0u);
    EXPECT_EQ(vm.liveLocals(), 2u);
    for (jthread t : left) vm.jni()->DeleteLocalRef(t);
}

// ---- reads ----

TEST_F(Kit, ThreadNameGivesBackTheNameAndDeletesGroupAndLoader) {
    jthread worker = vm.thread("worker-A \xc3\xa9");
    std::string name = "before";
    ASSERT_TRUE(jvmtikit::threadName(vm.jvmti(), vm.jni(), worker, name));
    EXPECT_EQ(name, "worker-A \xc3\xa9");
    EXPECT_EQ(vm.liveBuffers(), 0u);
    EXPECT_EQ(vm.liveLocals(), 0u);
}

TEST_F(Kit, ThreadNameFailureLeavesTheTextAndTakesNothing) {
    jthread ghost = vm.thread("ghost");
    vm.target(ghost)->refused = true;
    std::string name = "kept";
    EXPECT_FALSE(jvmtikit::threadName(vm.jvmti(), vm.jni(), ghost, name));
    EXPECT_EQ(name, "kept") << "the lock events keep their text on failure";
    std::string fresh;
    EXPECT_FALSE(jvmtikit::threadName(vm.jvmti(), vm.jni(), ghost, fresh));
    EXPECT_EQ(fresh, "") << "the exception event reads an empty name on failure";
    EXPECT_FALSE(jvmtikit::threadName(nullptr, vm.jni(), ghost, name));
}

TEST_F(Kit, ThreadNameWithoutEnvGivesTheBufferBackAndCallsNoJni) {
    LocalFrame event(vm.jni(), 4);  // stands for the VM freeing the event's references
    std::string name;
    ASSERT_TRUE(jvmtikit::threadName(vm.jvmti(), nullptr, vm.thread("t"), name));
    EXPECT_EQ(name, "t");
    EXPECT_EQ(vm.liveBuffers(), 0u);
    EXPECT_EQ(vm.liveLocals(), 2u);  // group and loader: left to the VM
}

TEST_F(Kit, CopyJavaStringCopiesAndReleasesAtOnce) {
    std::string out;
    ASSERT_TRUE(jvmtikit::copyJavaString(vm.jni(), vm.string("a,b \xc3\x84"), out));
    EXPECT_EQ(out, "a,b \xc3\x84");
    EXPECT_EQ(vm.charsHeld(), 0u);
    ASSERT_TRUE(jvmtikit::copyJavaString(vm.jni(), vm.string(""), out));
    EXPECT_EQ(out, "");
}

TEST_F(Kit, CopyJavaStringOfNullOrRefusedIsFalseAndClearsTheException) {
    std::string out = "kept";
    EXPECT_FALSE(jvmtikit::copyJavaString(vm.jni(), nullptr, out));
    EXPECT_FALSE(jvmtikit::copyJavaString(nullptr, vm.string("s"), out));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(vm.exceptionClears, 0);

    vm.refuseChars = true;
    EXPECT_FALSE(jvmtikit::copyJavaString(vm.jni(), vm.string("s"), out));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(vm.pending, "");
    EXPECT_EQ(vm.exceptionClears, 1);

    // A caller's own clearing step is the one used (it may report).
    static int reported;
    reported = 0;
    auto reportingClear = [](JNIEnv* env) {
        ++reported;
        return jvmtikit::clearPending(env);
    };
    EXPECT_FALSE(jvmtikit::copyJavaString(vm.jni(), vm.string("s"), out, reportingClear));
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(vm.pending, "");
    EXPECT_EQ(vm.charsHeld(), 0u);
}

TEST_F(Kit, ClearPendingSaysWhetherThereWasOne) {
    EXPECT_FALSE(jvmtikit::clearPending(nullptr));
    EXPECT_FALSE(jvmtikit::clearPending(vm.jni()));
    EXPECT_EQ(vm.exceptionClears, 0);
    EXPECT_EQ(vm.jni()->FindClass("no/Such"), nullptr);
    EXPECT_TRUE(jvmtikit::clearPending(vm.jni()));
    EXPECT_EQ(vm.pending, "");
    EXPECT_FALSE(jvmtikit::clearPending(vm.jni()));
}

// The reported form writes its one line under its own name, and only when
// there was an exception to clear.
TEST_F(Kit, ClearPendingExceptionReportsWhatItCleared) {
    TempDir home;
    std::filesystem::create_directory(home / "logs");
    const int level = vxAprLog::getLevel();
    ASSERT_TRUE(vxAprLib::getAprLibInstance()->vx_apr_initilize());
    ASSERT_TRUE(vxAprLib::getAprLibInstance()->vx_apr_log_initialize(home.path().c_str(), 1));
    EXPECT_FALSE(clearPendingException(vm.jni()));
    vm.refuseChars = true;
    std::string out;
    EXPECT_FALSE(jvmtikit::copyJavaString(vm.jni(), vm.string("s"), out, clearPendingException));
    EXPECT_EQ(vm.pending, "");
    std::string trace;
    for (const auto& entry : std::filesystem::directory_iterator(home / "logs")) {
        std::ifstream in(entry.path());
        trace.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    vxAprLog::setLevel(level);
    const std::string line =
        "|clearPendingException|Error|A pending Java exception was cleared before returning to Java";
    const size_t at = trace.find(line);
    ASSERT_NE(at, std::string::npos) << trace;
    EXPECT_EQ(trace.find(line, at + 1), std::string::npos) << "one line per cleared exception";
}

// The profilers' own copies (the lock profiler's frame names cut the
// signature with substr) give the same text on every input.
TEST(KitNames, DottedClassNameMatchesTheCopiesItReplaces) {
    const struct {
        const char* signature;
        const char* dotted;
    } cases[] = {
        {"Ljava/lang/String;", "java.lang.String"},
        {"Lapp/Outer$Inner;", "app.Outer$Inner"},
        {"LTop;", "Top"},
        {"[I", ""},
        {"[Ljava/lang/Object;", "Ljava.lang.Object"},
        {"L;", ""},
        {"X", ""},
        {"", ""},
        {"L\xc3\xa9t\xc3\xa9/\xc3\x84;", "\xc3\xa9t\xc3\xa9.\xc3\x84"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jvmtikit::dottedClassName(c.signature), c.dotted) << c.signature;
    }
}

TEST(KitNames, LowerAsciiLowersOnlyAsciiCapitals) {
    const struct {
        const char* text;
        const char* lowered;
    } cases[] = {
        {"java.io.IOException", "java.io.ioexception"},
        {"AZaz@[`{09", "azaz@[`{09"},
        {"\xc3\x84Q", "\xc3\x84q"},  // the bytes of a multi-byte character stay
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jvmtikit::lowerAscii(c.text), c.lowered) << c.text;
    }
}

// ---- the registry's environment ----

TEST(KitRegistry, EnvironmentOnlyWhileTheRegistryHoldsOne) {
    registerProfiler::destroyInstance();
    EXPECT_EQ(agentJvmti(), nullptr);
    EXPECT_EQ(agentRegistry(), nullptr);
    ScriptedVm vm;
    registerProfiler* rp = registerProfiler::getRPInst();
    rp->setJvmEnv(vm.jvmti());
    registerProfiler* from = nullptr;
    EXPECT_EQ(agentJvmti(from), vm.jvmti());
    EXPECT_EQ(from, rp);
    EXPECT_EQ(agentJvmti(), vm.jvmti());
    EXPECT_EQ(agentRegistry(), rp);
    rp->setJvmEnv(nullptr);
    EXPECT_EQ(agentJvmti(from), nullptr);
    EXPECT_EQ(from, nullptr) << "no registry handed out without an environment";
    EXPECT_EQ(agentJvmti(), nullptr);
    EXPECT_EQ(agentRegistry(), nullptr);
    registerProfiler::destroyInstance();
    EXPECT_EQ(agentJvmti(), nullptr);
    registerProfiler::destroyInstance();
}

}  // namespace
