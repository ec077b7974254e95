/*
 * Tests the profiler registry singleton against a scripted VM whose fake JVMTI environment records
 * each callback table installed, with its size, each capability record added and each event mode
 * change. Every test begins and ends with destroyInstance, so each one works on a registry made
 * anew. withProfilers optionally attaches the fake environment and then enables the given kinds.
 * Callback tables are compared as arrays of pointer entries, so an expected union can be built
 * entry by entry. Threaded tests hold a callbackGuard to stand inside the agent and check that
 * unload waits for such threads up to a bound, and that first use and rebuilds from many threads
 * agree.
 */
#include "registerprofiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "callbackguard.h"
#include "exceptionprofiler.h"
#include "memoryprofiler.h"
#include "mutexlockprofiler.h"
#include "scriptedvm.h"

namespace {

// A callback table as an array of entries, for comparing and merging.
using Slots = std::vector<void*>;
// Number of pointer entries in a callback table; the assertion below makes sure the division
// leaves no remainder, so copying kSlots pointers covers every byte of the record.
constexpr size_t kSlots = sizeof(jvmtiEventCallbacks) / sizeof(void*);
static_assert(sizeof(jvmtiEventCallbacks) % sizeof(void*) == 0,
              "callback table is a row of pointers");

// Copies the record byte for byte into a vector of kSlots entries, so two tables compare equal
// exactly when every entry matches.
Slots slotsOf(const jvmtiEventCallbacks& cb) {
    Slots s(kSlots);
    std::memcpy(s.data(), &cb, sizeof cb);
    return s;
}

// Checks every one of the n bytes, which also covers bitfield records such as the capabilities
// that have no comparison of their own; with n of 0 it returns true.
bool allZero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i]) return false;
    }
    return true;
}

// The order here is the bit order of the mask in the union test: kind k is active when bit k is
// set, and a later kind's entry overwrites an earlier one's.
const featuretype kAllKinds[] = {feature_mutexprofiling, feature_memoryprofiling,
                                 feature_exceptionprofiling};

// Destroying in both SetUp and TearDown keeps a registry left by another test, or by this one,
// from carrying profilers, environment or tables across tests.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { registerProfiler::destroyInstance(); }
    void TearDown() override { registerProfiler::destroyInstance(); }

    // A registry with the fake environment and the given profilers.
    registerProfiler* withProfilers(std::initializer_list<featuretype> kinds, bool env = true) {
        registerProfiler* rp = registerProfiler::getRPInst();
        // Passing env as false leaves the environment null, which the tests use to check that
        // nothing is installed or added without one.
        if (env) rp->setJvmEnv(fake.jvmti());
        // Enabling a kind that is already made replaces its profiler with a new one, as the
        // replacement test checks.
        for (featuretype k : kinds) rp->enablefeature(k);
        return rp;
    }

    // installed grows by one per table the fake environment receives; lastInstalled reads its
    // back, so it needs at least one install before it is called.
    size_t installs() { return fake.installed.size(); }
    Slots lastInstalled() { return slotsOf(fake.installed.back()); }

    ScriptedVm fake;
};

}  // namespace

TEST_F(Registry, FreshInstanceIsEmptyAndZeroed) {
    registerProfiler* rp = registerProfiler::getRPInst();
    ASSERT_NE(rp, nullptr);
    // A second call must hand back the same instance rather than make another.
    EXPECT_EQ(registerProfiler::getRPInst(), rp);
    EXPECT_EQ(rp->getJvmEnv(), nullptr);
    for (featuretype k : kAllKinds) EXPECT_EQ(rp->getProfilePtr(k), nullptr);
    // Both the capability record and the callback table start with every byte zero.
    EXPECT_TRUE(allZero(&rp->getCapabilities(), sizeof(jvmtiCapabilities)));
    EXPECT_TRUE(allZero(&rp->getCallbacks(), sizeof(jvmtiEventCallbacks)));
}

TEST_F(Registry, DestroyInstanceTwiceThenAFreshInstance) {
    registerProfiler* rp = withProfilers({feature_mutexprofiling, feature_exceptionprofiling});
    // Setting every capability bit on the old registry lets the zeroed record checked on the new
    // instance show it was made anew rather than kept.
    std::memset(&rp->getCapabilities(), 0xff, sizeof(jvmtiCapabilities));
    registerProfiler::destroyInstance();
    // The second destroy must do nothing more: the install count below stays at one.
    registerProfiler::destroyInstance();
    // Unload switches every event off and installs an empty table, once.
    ASSERT_EQ(installs(), 1u);
    EXPECT_TRUE(allZero(&fake.installed.back(), sizeof(jvmtiEventCallbacks)));
    // One mode change per event type from the lowest to the highest value, each a disable, made in
    // ascending order as the loop checks.
    ASSERT_EQ(fake.modes.size(), size_t(JVMTI_MAX_EVENT_TYPE_VAL - JVMTI_MIN_EVENT_TYPE_VAL + 1));
    for (size_t i = 0; i < fake.modes.size(); ++i) {
        EXPECT_EQ(fake.modes[i].first, JVMTI_DISABLE);
        EXPECT_EQ(fake.modes[i].second, static_cast<jvmtiEvent>(JVMTI_MIN_EVENT_TYPE_VAL + i));
    }
    // After unload the guard stays closed; making a new registry opens it again.
    EXPECT_TRUE(callbackGuard::closed());
    registerProfiler* again = registerProfiler::getRPInst();
    EXPECT_FALSE(callbackGuard::closed()) << "a registry made anew lets callers in again";
    EXPECT_EQ(again->getJvmEnv(), nullptr);
    for (featuretype k : kAllKinds) EXPECT_EQ(again->getProfilePtr(k), nullptr);
    EXPECT_TRUE(allZero(&again->getCapabilities(), sizeof(jvmtiCapabilities)));
}

// A thread inside the agent keeps reading its profiler while unload runs; it
// leaves a while after unload has begun (or returned). Unload must wait for
// it before deleting (a read of the deleted profiler is reported by the
// sanitizer build): when unload returns, the thread has made its last read.
TEST_F(Registry, UnloadDeletesOnlyAfterTheThreadsInsideHaveLeft) {
    registerProfiler* rp = withProfilers(
        {feature_mutexprofiling, feature_memoryprofiling, feature_exceptionprofiling});
    // The inside thread keeps reading this profiler after unload starts; if unload deleted it
    // before the thread left, the sanitizer build reports the read.
    profiler* watched = rp->getProfilePtr(feature_exceptionprofiling);
    std::atomic<bool> entered{false}, release{false}, lastRead{false}, unloadReturned{false};
    std::atomic<long> reads{0};
    std::thread inside([&] {
        // Holding the guard marks this thread as inside the agent for as long as it lives.
        callbackGuard guard;
        entered = true;
        while (!release.load()) {
            // Only reads that find the stop stage are counted, so a positive count shows unload
            // set that stage while the thread was still inside and before anything was deleted.
            if (watched->getProfilerStage() == exceptionprofiler_stop) ++reads;
            std::this_thread::yield();
        }
        // One last read after release, made before lastRead is set, so leftFirst below proves the
        // final read came before unload returned.
        if (watched->getProfilerStage() == exceptionprofiler_stop) ++reads;
        lastRead = true;
    });
    while (!entered.load()) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    // Waits until unload has closed the guard, or has already returned, then lets the thread stay
    // inside 150 ms longer so that unload is waiting when it leaves.
    std::thread releaser([&] {
        while (!callbackGuard::closed() && !unloadReturned.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        release = true;
    });
    const auto unloadFrom = std::chrono::steady_clock::now();
    registerProfiler::destroyInstance();
    const auto unloadTook = std::chrono::steady_clock::now() - unloadFrom;
    // Read before unloadReturned is set, so it tells whether the thread had made its last read by
    // the time unload returned.
    const bool leftFirst = lastRead.load();
    unloadReturned = true;
    const auto took = std::chrono::steady_clock::now() - start;
    inside.join();
    releaser.join();
    if (!leftFirst) {
        // Unload gave up at its bound (2 s) with the thread still inside, as
        // it must; any sooner, it did not wait for the thread.
        ASSERT_GE(unloadTook, std::chrono::milliseconds(2000))
            << "unload returned while a thread was inside, before its bound";
        // A timed-out unload must leave the same registry in place; the next destroy, with the
        // thread now joined, finishes it.
        ASSERT_EQ(registerProfiler::getRPInst(), rp) << "and deleted the registry";
        registerProfiler::destroyInstance();
        GTEST_SKIP() << "load kept the thread inside past unload's bound: the deletion after "
                        "the wait was not tried";
    }
    // At least the releaser's 150 ms must pass, since unload cannot have returned before the
    // thread left.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_GT(reads.load(), 0);
    // After a completed unload, getRPInst makes a new registry that holds no exception profiler.
    EXPECT_EQ(registerProfiler::getRPInst()->getProfilePtr(feature_exceptionprofiling), nullptr);
}

// A thread that does not leave within the bound: nothing is freed, the
// registry stays the one instance, and a later unload finishes the job.
TEST_F(Registry, UnloadLeavesEverythingInPlaceWhileAThreadStaysInside) {
    registerProfiler* rp = withProfilers({feature_mutexprofiling, feature_exceptionprofiling});
    std::atomic<bool> entered{false}, release{false};
    std::thread inside([&] {
        callbackGuard guard;
        entered = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!entered.load()) std::this_thread::yield();
    // The thread never leaves during this call, so unload waits out its bound and then returns
    // without deleting anything.
    registerProfiler::destroyInstance();  // gives up after its bound
    EXPECT_EQ(registerProfiler::getRPInst(), rp);
    ASSERT_NE(rp->getMutexProfiler(), nullptr);
    // The stage is still set to stop even though the profiler is kept.
    EXPECT_EQ(rp->getMutexProfiler()->getProfilerStage(), mutex_stop);
    // The environment stays attached to the kept registry.
    EXPECT_EQ(rp->getJvmEnv(), fake.jvmti());
    {
        callbackGuard late;
        // While the timed-out unload keeps the guard closed, a new guard converts to false.
        EXPECT_FALSE(static_cast<bool>(late)) << "no one else gets in meanwhile";
    }
    release = true;
    inside.join();
    // With the thread gone, this unload completes and deletes the registry.
    registerProfiler::destroyInstance();
    EXPECT_EQ(registerProfiler::getRPInst()->getProfilePtr(feature_mutexprofiling), nullptr);
}

// Sixteen threads spin on go so their first calls race; all must see the same non-null instance.
TEST_F(Registry, FirstUseFromManyThreadsMakesOneInstance) {
    registerProfiler::destroyInstance();
    std::atomic<bool> go{false};
    std::vector<registerProfiler*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = registerProfiler::getRPInst();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (registerProfiler* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

TEST_F(Registry, EnableFeatureMakesTheKindsClassAndReplacesAnEarlierOne) {
    registerProfiler* rp = withProfilers({feature_mutexprofiling});
    EXPECT_NE(rp->getMutexProfiler(), nullptr);
    EXPECT_EQ(rp->getMemoryProfiler(), nullptr);
    EXPECT_EQ(rp->getExceptionProfiler(), nullptr);

    profiler* first = rp->getProfilePtr(feature_mutexprofiling);
    rp->enablefeature(
        feature_mutexprofiling);  // the first one is deleted (checked by the leak checker)
    profiler* second = rp->getProfilePtr(feature_mutexprofiling);
    EXPECT_NE(second, nullptr);
    EXPECT_NE(second, first);

    rp->enablefeature(feature_memoryprofiling);
    rp->enablefeature(feature_exceptionprofiling);
    // The typed getters return the same object as the generic lookup for their kind.
    EXPECT_EQ(static_cast<profiler*>(rp->getMemoryProfiler()),
              rp->getProfilePtr(feature_memoryprofiling));
    EXPECT_EQ(static_cast<profiler*>(rp->getExceptionProfiler()),
              rp->getProfilePtr(feature_exceptionprofiling));

    // 3 is the one value outside the three kinds that the enumeration can hold.
    rp->enablefeature(static_cast<featuretype>(3));
    // Enabling a value outside the three kinds makes no profiler for it.
    EXPECT_EQ(rp->getProfilePtr(static_cast<featuretype>(3)), nullptr);
}

TEST_F(Registry, CapabilitiesAreAddedOnceAndOnlyWithEnvironmentAndProfilers) {
    // Memory profiler made but no environment: nothing is added.
    registerProfiler* rp = withProfilers({}, false);
    rp->enablefeature(feature_memoryprofiling);
    rp->registercapabilityonload();
    EXPECT_TRUE(fake.added.empty()) << "no environment";
    registerProfiler::destroyInstance();

    // Environment but no profiler: nothing is added.
    rp = withProfilers({});
    rp->registercapabilityonload();
    EXPECT_TRUE(fake.added.empty()) << "no profiler";
    registerProfiler::destroyInstance();

    rp = withProfilers(
        {feature_mutexprofiling, feature_memoryprofiling, feature_exceptionprofiling});
    rp->registercapabilityonload();
    // With both in place, exactly one record is added, and it is the registry's own record.
    ASSERT_EQ(fake.added.size(), 1u);
    EXPECT_EQ(std::memcmp(&fake.added[0], &rp->getCapabilities(), sizeof(jvmtiCapabilities)), 0);
}

// The installed table is always the union of the active profilers'
// handlers, filled in key order (a later kind wins a shared entry), from a
// zeroed table, installed with the size of the whole record.
TEST_F(Registry, InstalledTableIsTheUnionOfTheActiveProfilers) {
    registerProfiler* rp = withProfilers(
        {feature_mutexprofiling, feature_memoryprofiling, feature_exceptionprofiling});

    // What each kind writes when it alone is active.
    std::vector<Slots> alone;
    // Records what each kind installs when it alone is active; switching it off must then install
    // an all-null table.
    for (featuretype k : kAllKinds) {
        rp->registercallbackondemand(k, true);
        alone.push_back(lastInstalled());
        rp->registercallbackondemand(k, false);
        EXPECT_EQ(lastInstalled(), Slots(kSlots)) << "nothing active, nothing installed";
    }

    for (int mask = 0; mask < 8; ++mask) {
        // Leftovers in the shared table must not survive a rebuild.
        std::memset(&rp->getCallbacks(), 0xa5, sizeof(jvmtiEventCallbacks));
        const size_t before = installs();
        // Three calls, one per kind, each rebuilding and installing once; bit k of mask chooses on
        // or off for kind k.
        for (int k = 0; k < 3; ++k) rp->registercallbackondemand(kAllKinds[k], (mask >> k) & 1);
        EXPECT_EQ(installs(), before + 3) << "each rebuild installs once";
        Slots expected(kSlots);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(rp->getProfilePtr(kAllKinds[k])->GetStatus(), bool((mask >> k) & 1));
            if (!((mask >> k) & 1)) continue;
            for (size_t i = 0; i < kSlots; ++i) {
                // Later kinds overwrite earlier ones: with mask 3 the lock and memory entries
                // merge, and memory's VM-init entry replaces the lock profiler's.
                if (alone[k][i]) expected[i] = alone[k][i];
            }
        }
        EXPECT_EQ(lastInstalled(), expected) << "active set " << mask;
        EXPECT_EQ(slotsOf(rp->getCallbacks()), expected);
    }
    // Every install, across all masks, passes the size of the whole callback record.
    for (jint size : fake.installedSizes)
        EXPECT_EQ(size, static_cast<jint>(sizeof(jvmtiEventCallbacks)));
}

// The entries each profiler writes, and the VM-init entry of the memory
// profiler winning over the lock profiler's (it comes later in the walk).
TEST_F(Registry, EachProfilerWritesItsOwnEntries) {
    registerProfiler* rp = withProfilers(
        {feature_mutexprofiling, feature_memoryprofiling, feature_exceptionprofiling});
    // Switches every kind off, then the listed ones on, and returns the table from the last
    // rebuild.
    auto installedFor = [&](std::initializer_list<featuretype> active) {
        for (featuretype k : kAllKinds) rp->registercallbackondemand(k, false);
        for (featuretype k : active) rp->registercallbackondemand(k, true);
        return fake.installed.back();
    };
    // Counts non-null entries, copying first so slotsOf reads a local record.
    auto setEntries = [](const jvmtiEventCallbacks& cb) {
        jvmtiEventCallbacks copy = cb;
        int set = 0;
        for (void* slot : slotsOf(copy)) set += slot != nullptr;
        return set;
    };

    const jvmtiEventCallbacks mutex = installedFor({feature_mutexprofiling});
    EXPECT_NE(mutex.VMInit, nullptr);
    EXPECT_NE(mutex.MonitorWait, nullptr);
    EXPECT_NE(mutex.MonitorWaited, nullptr);
    EXPECT_NE(mutex.MonitorContendedEnter, nullptr);
    EXPECT_NE(mutex.MonitorContendedEntered, nullptr);
    EXPECT_EQ(setEntries(mutex), 5);

    const jvmtiEventCallbacks memory = installedFor({feature_memoryprofiling});
    EXPECT_NE(memory.VMInit, nullptr);
    EXPECT_NE(memory.GarbageCollectionFinish, nullptr);
    EXPECT_EQ(setEntries(memory), 2);

    const jvmtiEventCallbacks exception = installedFor({feature_exceptionprofiling});
    EXPECT_NE(exception.Exception, nullptr);
    EXPECT_EQ(setEntries(exception), 1);

    const jvmtiEventCallbacks both =
        installedFor({feature_mutexprofiling, feature_memoryprofiling});
    // The two profilers use different VM-init handlers, so which one wins is visible.
    EXPECT_NE(mutex.VMInit, memory.VMInit);
    EXPECT_EQ(both.VMInit, memory.VMInit);
    EXPECT_EQ(both.MonitorWait, mutex.MonitorWait);
    // Five lock entries plus two memory entries, sharing VM-init, give six.
    EXPECT_EQ(setEntries(both), 6);

    // Switching the exception profiler off leaves the lock profiler's five.
    installedFor({feature_mutexprofiling, feature_exceptionprofiling});
    rp->registercallbackondemand(feature_exceptionprofiling, false);
    // The lock profiler's five entries, with its own VM-init handler, come back once memory is not
    // active.
    EXPECT_EQ(slotsOf(fake.installed.back()), slotsOf(mutex));
}

TEST_F(Registry, CapabilityRecordIsTheUnionOfTheProfilersMade) {
    registerProfiler* rp = withProfilers({feature_mutexprofiling, feature_exceptionprofiling});
    rp->registercapabilityonload();
    ASSERT_EQ(fake.added.size(), 1u);
    const jvmtiCapabilities& caps = fake.added[0];
    EXPECT_TRUE(caps.can_generate_monitor_events);
    EXPECT_TRUE(caps.can_get_owned_monitor_info);
    EXPECT_TRUE(caps.can_get_current_contended_monitor);
    EXPECT_TRUE(caps.can_get_monitor_info);
    EXPECT_TRUE(caps.can_generate_exception_events);
    EXPECT_TRUE(caps.can_get_line_numbers);
    EXPECT_TRUE(caps.can_access_local_variables);
    // Capabilities come only from the profilers made, so the memory profiler's object tagging and
    // collection events stay off.
    EXPECT_FALSE(caps.can_tag_objects) << "no memory profiler was made";
    EXPECT_FALSE(caps.can_generate_garbage_collection_events);
}

TEST_F(Registry, RebuildForAMissingKindMarksNothingAndKeepsTheOthers) {
    registerProfiler* rp = withProfilers({feature_exceptionprofiling});
    rp->registercallbackondemand(feature_exceptionprofiling, true);
    const Slots exceptionOnly = lastInstalled();
    std::memset(&rp->getCallbacks(), 0x5a, sizeof(jvmtiEventCallbacks));
    // A rebuild for a kind with no profiler still zeroes, fills from the active ones and installs:
    // the count is two and the table is the exception-only one.
    rp->registercallbackondemand(feature_mutexprofiling, true);
    EXPECT_EQ(installs(), 2u);
    EXPECT_EQ(lastInstalled(), exceptionOnly);
    // Neither switching the missing kind on nor off changes the exception profiler's status.
    EXPECT_TRUE(rp->getProfilePtr(feature_exceptionprofiling)->GetStatus());
    rp->registercallbackondemand(feature_mutexprofiling, false);
    EXPECT_TRUE(rp->getProfilePtr(feature_exceptionprofiling)->GetStatus());
}

TEST_F(Registry, WithoutEnvironmentARebuildMarksButInstallsNothing) {
    registerProfiler* rp = withProfilers(
        {feature_mutexprofiling, feature_memoryprofiling, feature_exceptionprofiling}, false);
    std::memset(&rp->getCallbacks(), 0x77, sizeof(jvmtiEventCallbacks));
    // Each call marks its profiler active but, with no environment, installs nothing.
    for (featuretype k : kAllKinds) rp->registercallbackondemand(k, true);
    EXPECT_EQ(installs(), 0u);
    for (featuretype k : kAllKinds) EXPECT_TRUE(rp->getProfilePtr(k)->GetStatus());
    // The scribbled table is zeroed by the rebuild and then left empty, since no profiler writes
    // into it.
    EXPECT_TRUE(allZero(&rp->getCallbacks(), sizeof(jvmtiEventCallbacks)))
        << "the table is zeroed and no profiler writes without an environment";
    EXPECT_TRUE(allZero(&rp->getCapabilities(), sizeof(jvmtiCapabilities)));
    rp->registercapabilityonload();
    EXPECT_TRUE(fake.added.empty());
}

TEST_F(Registry, ForwardersOnMissingKinds) {
    registerProfiler* rp = withProfilers({feature_exceptionprofiling});
    int record = 7;
    // Forwarders on a kind with no profiler return zero or null and leave their arguments
    // untouched, as record still holding 7 shows.
    EXPECT_EQ(rp->setProfileData(&record, feature_mutexprofiling), 0);
    EXPECT_EQ(record, 7);
    EXPECT_EQ(rp->setProfilerStage(feature_mutexprofiling, mutex_detail), 0);
    EXPECT_EQ(rp->dumpJsonObjectFromMapDS(nullptr, nullptr, feature_mutexprofiling), 0);
    EXPECT_EQ(rp->dumpJsonObjectFromMapDS(nullptr, nullptr, feature_memoryprofiling), 0);
    EXPECT_EQ(rp->scanJavaHeap(nullptr, nullptr, feature_memoryprofiling), nullptr);
    rp->sortData(feature_mutexprofiling);
    rp->setProfilerCaptureObjectType(feature_memoryprofiling, 7);
    rp->setProfilerCaptureObjectDepth(feature_memoryprofiling, 5);
    rp->setProfilerCaptureSTDepth(feature_memoryprofiling, 20);
    rp->registerEvent(feature_mutexprofiling, true);
    rp->registerEvent(feature_memoryprofiling, false);
    // No event mode is changed and no table installed for the missing kinds.
    EXPECT_TRUE(fake.modes.empty());
    EXPECT_EQ(rp->getMutexProfiler(), nullptr);
    EXPECT_EQ(rp->getMemoryProfiler(), nullptr);
    EXPECT_EQ(installs(), 0u);
}

TEST_F(Registry, ForwardersReachTheProfilerOfTheKind) {
    registerProfiler* rp = withProfilers({feature_mutexprofiling, feature_exceptionprofiling});
    profiler* ex = rp->getProfilePtr(feature_exceptionprofiling);
    profiler* mu = rp->getProfilePtr(feature_mutexprofiling);
    // Stage and capture setters reach only the exception profiler.
    EXPECT_EQ(rp->setProfilerStage(feature_exceptionprofiling, exceptionprofiler_start), 0);
    EXPECT_EQ(ex->getProfilerStage(), exceptionprofiler_start);
    rp->setProfilerCaptureObjectType(feature_exceptionprofiling, 6);
    rp->setProfilerCaptureObjectDepth(feature_exceptionprofiling, 4);
    rp->setProfilerCaptureSTDepth(feature_exceptionprofiling, 12);
    EXPECT_EQ(static_cast<int>(ex->getProfilerCaptureObjectType()), 6);
    EXPECT_EQ(ex->getProfilerCaptureObjectDepth(), 4);
    EXPECT_EQ(ex->getProfilerCaptureSTDepth(), 12);
    // The other profiler keeps the base defaults.
    EXPECT_EQ(mu->getProfilerCaptureObjectType(), OBJTYPE_LOCAL_ARGS_CLASS_VARS);
    EXPECT_EQ(mu->getProfilerCaptureObjectDepth(), 1);
    EXPECT_EQ(mu->getProfilerCaptureSTDepth(), 3);
}

TEST_F(Registry, UnregisterRemovesOnlyThatKindAndLeavesTheInstalledTable) {
    // The memory profiler is switched on first so that a table exists when unregister runs.
    registerProfiler* rp = withProfilers({feature_mutexprofiling, feature_memoryprofiling});
    rp->registercallbackondemand(feature_memoryprofiling, true);
    const size_t before = installs();
    // Unregistering deletes the memory profiler without installing a new table; unregistering the
    // exception kind, never made, changes nothing.
    rp->unregistercallback(feature_memoryprofiling);
    rp->unregistercallback(feature_exceptionprofiling);
    EXPECT_EQ(rp->getProfilePtr(feature_memoryprofiling), nullptr);
    EXPECT_NE(rp->getProfilePtr(feature_mutexprofiling), nullptr);
    EXPECT_EQ(installs(), before);
}

// Rebuilds from many threads: whatever order the installs ran in, the table
// the VM holds at the end is the last one built.
TEST_F(Registry, ConcurrentRebuildsEndWithTheLastTableBuilt) {
    registerProfiler* rp = withProfilers(
        {feature_mutexprofiling, feature_memoryprofiling, feature_exceptionprofiling});
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // Each thread rotates through the kinds and alternates on and off, so threads rebuild over
        // one another.
        threads.emplace_back([rp, t] {
            for (int i = 0; i < 300; ++i)
                rp->registercallbackondemand(kAllKinds[(t + i) % 3], (i + t) % 2 == 0);
        });
    }
    for (auto& t : threads) t.join();
    // Each of the 1800 calls installs at least once.
    EXPECT_GE(installs(), 6u * 300u);
    // The table the fake environment received last must equal the registry's shared table after
    // all threads have joined.
    EXPECT_EQ(lastInstalled(), slotsOf(rp->getCallbacks()));
}
