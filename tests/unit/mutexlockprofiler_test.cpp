// The lock profiler's bookkeeping driven with plain names, times and stack
// texts: stages, budgets, top-N choice, minute slots, stacks, blocking
// threads, the report and the stack file, and events racing session
// operations.
#include "mutexlockprofiler.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <vector>

#include "registerprofiler.h"
#include "child_run.h"
#include "scriptedvm.h"
#include "trace_log.h"
#include "stoptimebudget.h"
#include "temp_dir.h"
#include "vxAprLib.h"
#include "vxAprLog.h"

namespace {

constexpr jlong kSec = 1000000000LL;
constexpr jlong kMin = 60 * kSec;

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

struct Limits {
    jint topN = 10;
    jint maxlock = 100;
    jint perLock = 100;
    jint maxthreads = 100;
    int size = 5;
};

class LockBook : public ::testing::Test {
protected:
    mutexLockProfiler p;
    const jlong t0 = 1000 * kSec;  // session start

    void SetUp() override { p.setResetPause(0); }

    void start(Limits l = Limits(), const std::string& stackfile = "",
               const std::string& name = "S") {
        ASSERT_EQ(
            p.setProfileData(new Globaldata(7, name, l.size * 60, l.topN, l.maxlock, l.perLock,
                                            l.maxthreads, 0, 0, stackfile, l.size)),
            1);
        p.setSessionStartTime(t0);
    }
    void detail() {
        p.sortData();
        p.setProfilerStage(mutex_detail);
    }
    LockEvent ev(const std::string& lock, const std::string& thread, jlong time) {
        LockEvent e;
        e.lock = lock;
        e.thread = thread;
        e.time = time;
        e.epoch = p.sessionEpoch();
        return e;
    }
    void enter(const std::string& lock, const std::string& thread, jlong time,
               const char* owner = nullptr, const char* stack = "at a.B.c()\n") {
        LockEvent e = ev(lock, thread, time);
        if (owner) {
            e.hasOwner = true;
            e.owner = owner;
        }
        if (stack && p.getProfilerStage() == mutex_detail) {
            e.hasStack = true;
            e.stack = stack;
        }
        p.recordContendedEnter(e);
    }
    void entered(const std::string& lock, const std::string& thread, jlong start, jlong end) {
        LockEvent e = ev(lock, thread, end);
        e.start = start;
        p.recordContendedEntered(e);
    }
    void wait(const std::string& lock, const std::string& thread, jlong time,
              const char* stack = "at a.B.w()\n") {
        LockEvent e = ev(lock, thread, time);
        if (stack && p.getProfilerStage() == mutex_detail) {
            e.hasStack = true;
            e.stack = stack;
        }
        p.recordWait(e);
    }
    void waited(const std::string& lock, const std::string& thread, jlong start, jlong end) {
        LockEvent e = ev(lock, thread, end);
        e.start = start;
        p.recordWaited(e);
    }
    // Copies of single records, read from a snapshot of the tables: null
    // when there is no such record. A copy does not follow later events.
    template <typename T>
    static std::unique_ptr<T> copyOf(const T* record) {
        if (!record) return nullptr;
        auto copy = std::make_unique<T>();
        *copy = *record;
        return copy;
    }
    template <typename Map>
    static const typename Map::mapped_type* find(const Map& m, const typename Map::key_type& key) {
        auto it = m.find(key);
        return it == m.end() ? nullptr : &it->second;
    }
    std::unique_ptr<LockBean> lockOf(const std::string& name) {
        return copyOf(find(p.snapshot().locks, name));
    }
    std::unique_ptr<ThreadBean> threadOf(const std::string& lock, const std::string& thread) {
        const auto t = p.snapshot();
        const LockBean* lb = find(t.locks, lock);
        return copyOf(lb ? find(lb->threadBeanMap, thread) : nullptr);
    }
    std::unique_ptr<BlockingThreadBean> blockerOf(const std::string& lock,
                                                  const std::string& thread) {
        const auto t = p.snapshot();
        const BlockingLockBean* bb = find(t.blockingLocks, lock);
        return copyOf(bb ? find(bb->blockingThreadDetails, thread) : nullptr);
    }
};

}  // namespace

// ---- identifiers ----

TEST(LockStacks, HashedAndStoredForms) {
    const std::string hashed = "at app.Worker.run()\nat java.lang.Thread.run()\n";
    EXPECT_EQ(mutexLockProfiler::storedStackForm(hashed),
              "at app.Worker.run(),at java.lang.Thread.run()");
    EXPECT_EQ(mutexLockProfiler::storedStackForm(""), "");
    // MurmurHash64A, seed 0xc70f6907: empty text, a tail only, blocks and tail, one block.
    struct {
        std::string text;
        unsigned long long hash;
    } cases[] = {{"", 6142509188972423790ULL},
                 {"a", 4993892634952068459ULL},
                 {hashed, 17522698255440974573ULL},
                 {"12345678", 10113836418918046885ULL}};
    for (auto& c : cases) EXPECT_EQ(mutexLockProfiler::stackHash(c.text), c.hash) << c.text;
}

TEST_F(LockBook, MinuteSlotsCountFromTheBaseTime) {
    start();
    p.setBaseTime(t0);
    p.setBaseTime(t0 + 5);  // set once only
    EXPECT_EQ(p.getBaseTime(), t0);
    struct {
        jlong at;
        jint slot;
    } cases[] = {{t0, 0},
                 {t0 + kMin - 1, 0},
                 {t0 + kMin, 1},
                 {t0 + 299 * kMin, 299},
                 {t0 + 300 * kMin, 0},
                 {t0 - 1, 0},
                 {t0 - 2 * kMin, 0}};
    for (auto& c : cases) EXPECT_EQ(p.currSlotNumber(c.at), c.slot) << c.at - t0;
}

TEST(LockBeans, IncrementAllCountHonoursTheThreadBudget) {
    LockBean lb;
    lb.lock_count = 0;
    lb.maxthreadcount = 1;
    lb.incrementallcount("L", 3, "T1");  // takes the unit
    lb.incrementallcount("L", 3, "T2");  // budget spent: nothing counted
    lb.incrementallcount("L", 4, "T1");  // known thread counts at budget 0
    EXPECT_EQ(lb.lock_name, "L");
    EXPECT_EQ(lb.lock_count, 2);
    EXPECT_EQ(lb.maxthreadcount, 0);
    EXPECT_EQ(lb.arrForCountPerMin[3], 1);
    EXPECT_EQ(lb.arrForCountPerMin[4], 1);
    ASSERT_EQ(lb.threadBeanMap.size(), 1u);
    EXPECT_EQ(lb.threadBeanMap["T1"].thread_count, 2);
    EXPECT_EQ(lb.threadBeanMap["T1"].thread_name, "T1");
}

// ---- record copies ----

// The records copy their value part and keep their own mutexes; the lock
// records are assigned, never copy-constructed.
static_assert(!std::is_copy_constructible<LockBean>::value &&
                  std::is_copy_assignable<LockBean>::value,
              "LockBean is assigned, not copy-constructed");
static_assert(!std::is_copy_constructible<BlockingLockBean>::value &&
                  std::is_copy_assignable<BlockingLockBean>::value,
              "BlockingLockBean is assigned, not copy-constructed");
static_assert(std::is_copy_constructible<ThreadBean>::value &&
                  std::is_copy_assignable<ThreadBean>::value,
              "ThreadBean lives in copied maps");
static_assert(std::is_copy_constructible<BlockingThreadBean>::value &&
                  std::is_copy_assignable<BlockingThreadBean>::value,
              "BlockingThreadBean lives in copied maps");

namespace {
// Every field gets a value of its own, derived from `k`, so that a copy which
// drops a field or mixes two up shows in the matching check.
// A stack table of one record, stored under its own hash.
void expectOneStack(const std::map<size_t, StackTraceBean>& m, jlong hash, jlong count) {
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, static_cast<size_t>(hash));
    EXPECT_EQ(m.begin()->second.stackTraceHashCode, static_cast<size_t>(hash));
    EXPECT_EQ(m.begin()->second.stackTraceCount, count);
}
void fillThread(ThreadBean& t, const std::string& name, jlong k) {
    t.thread_name = name;
    t.startTimeBlocking = k + 1;
    t.startTimeWaiting = k + 2;
    t.totalBlockTime = k + 3;
    t.totalWaitTime = k + 4;
    t.thread_count = static_cast<jint>(k + 5);
    t.stHashCodeMap[k + 6] = StackTraceBean{static_cast<size_t>(k + 6), static_cast<jint>(k + 7)};
}
void expectThread(const ThreadBean& t, const std::string& name, jlong k) {
    EXPECT_EQ(t.thread_name, name);
    EXPECT_EQ(t.startTimeBlocking, k + 1);
    EXPECT_EQ(t.startTimeWaiting, k + 2);
    EXPECT_EQ(t.totalBlockTime, k + 3);
    EXPECT_EQ(t.totalWaitTime, k + 4);
    EXPECT_EQ(t.thread_count, k + 5);
    expectOneStack(t.stHashCodeMap, k + 6, k + 7);
}
void fillLock(LockBean& l, jlong k) {
    l.lock_name = "a.A@" + std::to_string(k);
    l.lock_count = static_cast<jint>(k + 1);
    l.totalBlockTime = k + 2;
    l.totalWaitTime = k + 3;
    l.maxthreadcount = static_cast<jint>(k + 4);
    fillThread(l.threadBeanMap["T1"], "T1", k + 10);
    fillThread(l.threadBeanMap["T2"], "T2", k + 20);
    for (int i = 0; i < kLockMinuteSlots; ++i)
        l.arrForCountPerMin[i] = static_cast<int>(k + 1000 + i);
}
void expectLock(const LockBean& l, jlong k) {
    EXPECT_EQ(l.lock_name, "a.A@" + std::to_string(k));
    EXPECT_EQ(l.lock_count, k + 1);
    EXPECT_EQ(l.totalBlockTime, k + 2);
    EXPECT_EQ(l.totalWaitTime, k + 3);
    EXPECT_EQ(l.maxthreadcount, k + 4);
    ASSERT_EQ(l.threadBeanMap.size(), 2u);
    expectThread(l.threadBeanMap.at("T1"), "T1", k + 10);
    expectThread(l.threadBeanMap.at("T2"), "T2", k + 20);
    for (int i = 0; i < kLockMinuteSlots; ++i) EXPECT_EQ(l.arrForCountPerMin[i], k + 1000 + i) << i;
}
void fillBlocker(BlockingThreadBean& b, jlong k) {
    b.blockCount = static_cast<jint>(k + 1);
    b.blockingCount = static_cast<jint>(k + 2);
    b.totalBlockingTime = k + 3;
    b.startTimeBlocking = k + 4;
    b.blockingThreadSTmap[k + 5] =
        StackTraceBean{static_cast<size_t>(k + 5), static_cast<jint>(k + 6)};
}
void expectBlocker(const BlockingThreadBean& b, jlong k) {
    EXPECT_EQ(b.blockCount, k + 1);
    EXPECT_EQ(b.blockingCount, k + 2);
    EXPECT_EQ(b.totalBlockingTime, k + 3);
    EXPECT_EQ(b.startTimeBlocking, k + 4);
    expectOneStack(b.blockingThreadSTmap, k + 5, k + 6);
}
void fillBlockingLock(BlockingLockBean& b, jlong k) {
    b.currentBlockingThread = "B" + std::to_string(k);
    fillBlocker(b.blockingThreadDetails["B1"], k + 10);
    fillBlocker(b.blockingThreadDetails["B2"], k + 20);
    b.isAnyThreadBlocked = true;
    b.blockedOnEntry["W" + std::to_string(k)] = static_cast<int>(k + 1);
    b.blockedOnEntryCount = static_cast<int>(k + 2);
}
void expectBlockingLock(const BlockingLockBean& b, jlong k) {
    EXPECT_EQ(b.currentBlockingThread, "B" + std::to_string(k));
    ASSERT_EQ(b.blockingThreadDetails.size(), 2u);
    expectBlocker(b.blockingThreadDetails.at("B1"), k + 10);
    expectBlocker(b.blockingThreadDetails.at("B2"), k + 20);
    EXPECT_TRUE(b.isAnyThreadBlocked);
    EXPECT_EQ(b.blockedOnEntry, (std::map<std::string, int>{{"W" + std::to_string(k), k + 1}}));
    EXPECT_EQ(b.blockedOnEntryCount, k + 2);
}
}  // namespace

// Field-by-field checks of every copy the report and the tests read, and of
// the blocking-thread sum over locks. Any field added later is carried by the
// compiler-written copy of the record's value part; the header holds each
// record to its value part and mutexes, and the blocking-thread value part to
// the fields its sum knows.
TEST_F(LockBook, CopiesCarryEveryFieldOfTheRecords) {
    start();
    p.editTables([](auto& locks, auto& blocking) {
        fillLock(locks["a.A@100"], 100);
        fillBlockingLock(blocking["a.A@100"], 200);
    });
    const auto t = p.snapshot();
    const LockBean* lock = find(t.locks, std::string("a.A@100"));
    ASSERT_NE(lock, nullptr);
    expectLock(*lock, 100);
    const BlockingLockBean* blocking = find(t.blockingLocks, std::string("a.A@100"));
    ASSERT_NE(blocking, nullptr);
    expectBlockingLock(*blocking, 200);

    // Assignment over a record that holds other values, and copy construction.
    LockBean l;
    fillLock(l, 300);
    l = *lock;
    expectLock(l, 100);
    BlockingLockBean b;
    fillBlockingLock(b, 400);
    b = *blocking;
    expectBlockingLock(b, 200);
    ThreadBean tb;
    fillThread(tb, "X", 500);
    tb = lock->threadBeanMap.at("T1");
    expectThread(tb, "T1", 110);
    expectThread(ThreadBean(lock->threadBeanMap.at("T2")), "T2", 120);
    BlockingThreadBean bt;
    fillBlocker(bt, 600);
    bt = blocking->blockingThreadDetails.at("B1");
    expectBlocker(bt, 210);
    expectBlocker(BlockingThreadBean(blocking->blockingThreadDetails.at("B2")), 220);

    // The sum over locks takes every counter and time of both records and
    // both stacks; no interval stays open in it.
    BlockingThreadBean sum;
    sum.addOtherLock(blocking->blockingThreadDetails.at("B1"));
    sum.addOtherLock(blocking->blockingThreadDetails.at("B2"));
    EXPECT_EQ(sum.blockCount, 211 + 221);
    EXPECT_EQ(sum.blockingCount, 212 + 222);
    EXPECT_EQ(sum.totalBlockingTime, 213 + 223);
    EXPECT_EQ(sum.startTimeBlocking, 0);
    EXPECT_EQ(sum.blockingThreadSTmap.size(), 2u);
    EXPECT_EQ(sum.blockingThreadSTmap[215].stackTraceCount, 216);
    EXPECT_EQ(sum.blockingThreadSTmap[225].stackTraceCount, 226);
}

// ---- stage x event ----

namespace {
enum class Ev { EnterKnown, EnterNew, Entered, WaitKnown, WaitNew, Waited };
}

TEST_F(LockBook, StageByEventTable) {
    struct Row {
        profilingstage stage;
        Ev event;
        jint countDelta;   // lock_count of L@1
        jlong blockDelta;  // totalBlockTime of L@1
        jlong waitDelta;   // totalWaitTime of L@1
        size_t threads;    // thread records on L@1
        bool newLock;      // N@2 recorded
        size_t stacks;     // stack hashes recorded
    } rows[] = {
        {mutex_stop, Ev::EnterKnown, 0, 0, 0, 0, false, 0},
        {mutex_stop, Ev::EnterNew, 0, 0, 0, 0, false, 0},
        {mutex_stop, Ev::Entered, 0, 0, 0, 0, false, 0},
        {mutex_stop, Ev::WaitNew, 0, 0, 0, 0, false, 0},
        {mutex_stop, Ev::Waited, 0, 0, 0, 0, false, 0},
        {mutex_start, Ev::EnterKnown, 1, 0, 0, 0, false, 0},
        {mutex_start, Ev::EnterNew, 0, 0, 0, 0, true, 0},
        {mutex_start, Ev::Entered, 0, 5, 0, 0, false, 0},
        {mutex_start, Ev::WaitKnown, 1, 0, 0, 0, false, 0},
        {mutex_start, Ev::WaitNew, 0, 0, 0, 0, true, 0},
        {mutex_start, Ev::Waited, 0, 0, 0, 0, false, 0},
        {mutex_summary, Ev::EnterKnown, 1, 0, 0, 0, false, 0},
        {mutex_summary, Ev::EnterNew, 0, 0, 0, 0, true, 0},
        {mutex_summary, Ev::Entered, 0, 5, 0, 0, false, 0},
        {mutex_summary, Ev::WaitKnown, 1, 0, 0, 0, false, 0},
        {mutex_summary, Ev::WaitNew, 0, 0, 0, 0, true, 0},
        {mutex_summary, Ev::Waited, 0, 0, 0, 0, false, 0},
        {mutex_detail, Ev::EnterKnown, 1, 0, 0, 1, false, 1},
        {mutex_detail, Ev::EnterNew, 0, 0, 0, 0, false, 1},
        {mutex_detail, Ev::Entered, 0, 5, 0, 0, false, 0},
        {mutex_detail, Ev::WaitKnown, 1, 0, 0, 1, false, 1},
        {mutex_detail, Ev::WaitNew, 0, 0, 0, 0, false, 1},
        {mutex_detail, Ev::Waited, 0, 0, 0, 1, false, 0},  // first waited: record, no time
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "stage " << r.stage << " event " << static_cast<int>(r.event));
        mutexLockProfiler& q = p;
        start();
        q.setProfilerStage(mutex_summary);
        enter("L@1", "T1", t0 + 1);
        entered("L@1", "T1", t0 + 1, t0 + 11);
        q.sortData();  // L@1 chosen, counts zeroed
        q.setProfilerStage(r.stage);
        const auto before = lockOf("L@1");
        ASSERT_NE(before, nullptr);
        const jint count0 = before->lock_count;
        const jlong block0 = before->totalBlockTime, wait0 = before->totalWaitTime;
        const jlong at = t0 + 2 * kSec;
        switch (r.event) {
            case Ev::EnterKnown: enter("L@1", "T2", at); break;
            case Ev::EnterNew: enter("N@2", "T2", at); break;
            case Ev::Entered: entered("L@1", "T2", at - 5, at); break;
            case Ev::WaitKnown: wait("L@1", "T2", at); break;
            case Ev::WaitNew: wait("N@2", "T2", at); break;
            case Ev::Waited: waited("L@1", "T2", at - 5, at); break;
        }
        const auto lb = lockOf("L@1");
        ASSERT_NE(lb, nullptr);
        EXPECT_EQ(lb->lock_count - count0, r.countDelta);
        EXPECT_EQ(lb->totalBlockTime - block0, r.blockDelta);
        EXPECT_EQ(lb->totalWaitTime - wait0, r.waitDelta);
        EXPECT_EQ(lb->threadBeanMap.size(), r.threads);
        EXPECT_EQ(lockOf("N@2") != nullptr, r.newLock);
        EXPECT_EQ(q.snapshot().stackTraces.size(), r.stacks);
        EXPECT_EQ(q.snapshot().stacks.size(), r.stacks);
        q.resetProfilingData();
    }
}

TEST_F(LockBook, WaitedAddsTimeOnceTheThreadIsKnown) {
    start();
    p.setProfilerStage(mutex_summary);
    wait("L@1", "W", t0 + 1);
    detail();
    waited("L@1", "W", t0 + 1, t0 + 3 * kSec);  // unknown thread: record with count 0, no time
    auto tb = threadOf("L@1", "W");
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->thread_count, 0);
    EXPECT_EQ(lockOf("L@1")->totalWaitTime, 0);
    waited("L@1", "W", t0 + 4 * kSec, t0 + 6 * kSec);
    EXPECT_EQ(lockOf("L@1")->totalWaitTime, 2 * kSec);
    tb = threadOf("L@1", "W");
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->totalWaitTime, 2 * kSec);
    EXPECT_EQ(tb->startTimeWaiting, t0 + 4 * kSec);
}

// ---- budgets ----

TEST_F(LockBook, LockBudget) {
    struct Row {
        jint budget;
        std::vector<std::string> recorded;
        jint left;
    } rows[] = {
        {2, {"A@1", "B@2"}, 0},
        {0, {}, 0},
        {-3, {}, 0},
        {5, {"A@1", "B@2", "C@3"}, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.budget);
        Limits l;
        l.maxlock = r.budget;
        start(l);
        p.setProfilerStage(mutex_summary);
        enter("A@1", "T", t0 + 1);
        wait("B@2", "T", t0 + 2);
        enter("C@3", "T", t0 + 3);
        enter("C@3", "T", t0 + 4);
        enter("A@1", "T", t0 + 5);
        std::vector<std::string> names;
        for (auto& e : p.snapshot().locks) names.push_back(e.first);
        EXPECT_EQ(names, r.recorded);
        EXPECT_EQ(p.lockBudgetLeft(), r.left);
        if (auto a = lockOf("A@1")) {
            EXPECT_EQ(a->lock_count, 2);
        }
    }
    // A miss in the detail stage takes a unit but makes no record; its stack is kept.
    Limits l;
    l.maxlock = 2;
    start(l);
    p.setProfilerStage(mutex_summary);
    enter("A@1", "T", t0 + 1);
    detail();
    enter("Z@9", "T", t0 + 2, nullptr, "at z.Z.z()\n");
    EXPECT_EQ(p.lockBudgetLeft(), 0);
    EXPECT_EQ(lockOf("Z@9"), nullptr);
    EXPECT_EQ(p.snapshot().stacks.count(mutexLockProfiler::stackHash("at z.Z.z()\n")), 1u);
}

TEST_F(LockBook, ThreadPerLockBudget) {
    Limits l;
    l.perLock = 1;
    start(l);
    p.setProfilerStage(mutex_summary);
    enter("L@1", "T1", t0 + 1);
    detail();
    enter("L@1", "T1", t0 + 2);
    enter("L@1", "T2", t0 + 3);  // beyond the budget: not counted at all
    waited("L@1", "T3", t0 + 1, t0 + 4);
    const auto lb = lockOf("L@1");
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(lb->lock_count, 1);
    EXPECT_EQ(lb->arrForCountPerMin[0], 1);
    EXPECT_EQ(lb->maxthreadcount, 0);
    EXPECT_EQ(lb->threadBeanMap.size(), 1u);
    EXPECT_NE(threadOf("L@1", "T1"), nullptr);
}

TEST_F(LockBook, BlockingThreadBudget) {
    Limits l;
    l.maxthreads = 1;
    start(l);
    p.setProfilerStage(mutex_summary);
    enter("L@1", "T1", t0 + 1);
    detail();
    enter("L@1", "T1", t0 + 2, "O1");
    enter("L@1", "T2", t0 + 3, "O2");  // budget spent: O2 gets no record
    enter("L@1", "T3", t0 + 4, "O1");
    ASSERT_NE(blockerOf("L@1", "O1"), nullptr);
    EXPECT_EQ(blockerOf("L@1", "O1")->blockCount, 2);
    EXPECT_EQ(blockerOf("L@1", "O2"), nullptr);
    EXPECT_EQ(p.blockingThreadBudgetLeft(), 0);
}

// ---- top-N choice ----

TEST_F(LockBook, TopNChoice) {
    struct Row {
        jint topN;
        std::vector<std::pair<std::string, jlong>> locks;  // name, summary block time
        std::vector<std::string> chosen;                   // greatest first
    } rows[] = {
        {0, {{"a@1", 5}, {"b@2", 7}}, {}},
        {1, {{"a@1", 5}, {"b@2", 5}}, {"a@1"}},
        {1, {{"a@1", 5}, {"b@2", 7}}, {"b@2"}},
        {2, {{"a@1", 5}, {"b@2", 9}, {"c@3", 7}}, {"b@2", "c@3"}},
        {10, {{"a@1", 5}, {"b@2", 9}}, {"b@2", "a@1"}},
        {-1, {{"a@1", 5}, {"b@2", 9}, {"c@3", 1}}, {"b@2", "a@1", "c@3"}},
        {3, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.topN);
        Limits l;
        l.topN = r.topN;
        start(l);
        p.setProfilerStage(mutex_summary);
        for (auto& lk : r.locks) {
            enter(lk.first, "T", t0 + 1);
            wait(lk.first, "T", t0 + 1);
            entered(lk.first, "T", t0 + 1, t0 + 1 + lk.second);
        }
        const bool hasA = lockOf("a@1") != nullptr;
        p.editTables([](auto& locks, auto&) {
            auto it = locks.find("a@1");
            if (it == locks.end()) return;
            it->second.arrForCountPerMin[2] = 4;
            it->second.totalWaitTime = 11;
        });
        p.sortData();
        EXPECT_EQ(p.getChosenLocks(), r.chosen);
        const auto t = p.snapshot();
        EXPECT_EQ(t.blockingLocks.size(), r.chosen.size());
        for (auto& e : t.locks) {
            EXPECT_EQ(e.second.lock_count, 0);
            EXPECT_EQ(e.second.totalBlockTime, 0);
        }
        if (hasA) {
            const auto a = lockOf("a@1");
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->arrForCountPerMin[2], 4);
            EXPECT_EQ(a->totalWaitTime, 11);
        }
    }
    // A second detail start adds the newly chosen locks once.
    Limits l;
    l.topN = 1;
    start(l);
    p.setProfilerStage(mutex_summary);
    enter("a@1", "T", t0 + 1);
    entered("a@1", "T", t0 + 1, t0 + 9);
    enter("b@2", "T", t0 + 1);
    p.sortData();
    entered("b@2", "T", t0 + 1, t0 + 5);
    p.sortData();
    p.sortData();
    EXPECT_EQ(p.getChosenLocks(), (std::vector<std::string>{"a@1", "b@2"}));
}

// ---- faults mended ----

TEST_F(LockBook, IntervalsWithoutAFreshStartAreNotCounted) {
    start();
    p.setProfilerStage(mutex_summary);
    enter("L@1", "T", t0 + 1);
    struct {
        jlong start;
        jlong blockDelta;
    } cases[] = {
        {0, 0}, {t0 - 1, 0}, {-5, 0}, {t0 + 10 * kSec, 0} /* later than the end */, {t0, 2 * kSec}};
    for (auto& c : cases) {
        jlong before = lockOf("L@1")->totalBlockTime;
        entered("L@1", "T", c.start, t0 + 2 * kSec);
        EXPECT_EQ(lockOf("L@1")->totalBlockTime - before, c.blockDelta) << c.start;
    }
    detail();
    enter("L@1", "T", t0 + 3 * kSec);
    waited("L@1", "T", 0, t0 + 9 * kSec);
    waited("L@1", "T", t0 - kSec, t0 + 9 * kSec);
    EXPECT_EQ(lockOf("L@1")->totalWaitTime, 0);
    EXPECT_EQ(threadOf("L@1", "T")->totalWaitTime, 0);
}

TEST_F(LockBook, AWaitBeforeAnyEnterSetsTheBaseTime) {
    start();
    p.setProfilerStage(mutex_summary);
    wait("L@1", "T", t0 + 5 * kMin);
    EXPECT_EQ(p.getBaseTime(), t0 + 5 * kMin);
    detail();
    wait("L@1", "T", t0 + 7 * kMin);
    EXPECT_EQ(lockOf("L@1")->arrForCountPerMin[2], 1);
}

TEST_F(LockBook, NewSessionForgetsEverythingOfThePreviousOne) {
    start();
    p.setProfilerStage(mutex_summary);
    enter("L@1", "T", t0 + 1);
    detail();
    enter("L@1", "T", t0 + 2, "O");
    ASSERT_FALSE(p.snapshot().blockingLocks.empty());
    ASSERT_NE(p.getBaseTime(), 0);
    p.setProfilerStage(mutex_stop);
    start();
    EXPECT_EQ(p.getProfilerStage(), mutex_start);
    EXPECT_TRUE(p.snapshot().locks.empty());
    EXPECT_TRUE(p.snapshot().blockingLocks.empty());
    EXPECT_TRUE(p.snapshot().stackTraces.empty());
    EXPECT_TRUE(p.getChosenLocks().empty());
    EXPECT_EQ(p.getBaseTime(), 0);
    EXPECT_EQ(p.blockingThreadBudgetLeft(), 100);
    EXPECT_EQ(p.setProfileData(nullptr), 0);
    EXPECT_EQ(p.getGlobalData()->id, 7);
}

TEST_F(LockBook, EventsPreparedBeforeASessionOperationRecordNothing) {
    start();
    p.setProfilerStage(mutex_summary);
    LockEvent stale = ev("L@1", "T", t0 + 1);
    p.sortData();  // the choice advances the epoch
    p.recordContendedEnter(stale);
    EXPECT_TRUE(p.snapshot().locks.empty());
    LockEvent prepared = ev("L@1", "T", t0 + 1);
    prepared.stage = mutex_summary;
    p.setProfilerStage(mutex_detail);  // stage moved after the VM was read
    p.recordContendedEnter(prepared);
    EXPECT_TRUE(p.snapshot().locks.empty());
    prepared.stage = mutex_detail;
    p.recordContendedEnter(prepared);
    EXPECT_TRUE(p.snapshot().locks.empty());  // detail makes no lock record
    EXPECT_EQ(p.lockBudgetLeft(), 99);
}

// ---- blocking threads ----

TEST_F(LockBook, BlockingIntervalsOfAChosenLock) {
    start();
    p.setProfilerStage(mutex_summary);
    enter("L@1", "B", t0 + 1);
    detail();
    EXPECT_TRUE(p.wantsOwner("L@1"));
    EXPECT_FALSE(p.wantsOwner("X@2"));
    // The lock's blocking record and A's record as they are now.
    auto bb = [&] { return copyOf(find(p.snapshot().blockingLocks, std::string("L@1"))); };
    auto a = [&] { return blockerOf("L@1", "A"); };
    ASSERT_NE(bb(), nullptr);
    // B contends while A owns: A is a blocking thread.
    enter("L@1", "B", t0 + kSec, "A");
    ASSERT_NE(a(), nullptr);
    EXPECT_EQ(a()->blockCount, 1);
    EXPECT_TRUE(bb()->isAnyThreadBlocked);
    EXPECT_EQ(bb()->blockedOnEntryCount, 1);
    entered("L@1", "B", t0 + kSec, t0 + 2 * kSec);  // B is no blocking thread: nothing opens
    EXPECT_EQ(bb()->blockedOnEntryCount, 0);
    EXPECT_EQ(a()->blockingCount, 0);
    // A and C contend while B owns; A takes the lock over while C still waits.
    enter("L@1", "A", t0 + 3 * kSec, "B");
    enter("L@1", "C", t0 + 3 * kSec, "B");
    EXPECT_EQ(blockerOf("L@1", "B")->blockCount, 2);
    entered("L@1", "A", t0 + 3 * kSec, t0 + 4 * kSec);
    EXPECT_EQ(a()->blockingCount, 1);
    EXPECT_EQ(a()->startTimeBlocking, t0 + 4 * kSec);
    EXPECT_EQ(bb()->currentBlockingThread, "A");
    // The next entry closes A's interval.
    entered("L@1", "C", t0 + 3 * kSec, t0 + 7 * kSec);
    EXPECT_EQ(a()->totalBlockingTime, 3 * kSec);
    EXPECT_EQ(a()->startTimeBlocking, 0);
    // A enters with nobody waiting: no interval, nobody blocked.
    enter("L@1", "A", t0 + 8 * kSec, "C");
    entered("L@1", "A", t0 + 8 * kSec, t0 + 9 * kSec);
    EXPECT_EQ(a()->blockingCount, 1);
    EXPECT_FALSE(bb()->isAnyThreadBlocked);
    EXPECT_EQ(bb()->blockedOnEntryCount, 0);
    // A contending thread that is itself a recorded owner counts the stack there too.
    // A contended at 3 s and 8 s with one stack, now with another.
    enter("L@1", "A", t0 + 10 * kSec, "B", "at x.A.a()\n");
    EXPECT_EQ(a()->blockingThreadSTmap.size(), 2u);
    EXPECT_EQ(
        a()->blockingThreadSTmap[mutexLockProfiler::stackHash("at a.B.c()\n")].stackTraceCount, 2);
}

TEST_F(LockBook, BlockingThreadsAreSummedAcrossLocks) {
    start();
    p.editTables([](auto&, auto& blocking) {
        auto put = [&](const char* lock, jint block, jint blockingCount, jlong secs, size_t hash,
                       jint count) {
            BlockingThreadBean& b = blocking[lock].blockingThreadDetails["T"];
            b.blockCount = block;
            b.blockingCount = blockingCount;
            b.totalBlockingTime = secs * kSec;
            b.startTimeBlocking = 77;
            b.blockingThreadSTmap[hash] = StackTraceBean{hash, count};
        };
        put("a@1", 2, 1, 3, 42, 5);
        put("b@2", 1, 0, 1, 42, 9);
        blocking["b@2"].blockingThreadDetails["T"].blockingThreadSTmap[43] = StackTraceBean{43, 1};
    });
    p.aggregateBlockingThreadInfo();
    p.aggregateBlockingThreadInfo();  // summed afresh, not twice
    auto agg = p.snapshot().aggBlockingThreads;
    ASSERT_EQ(agg.size(), 1u);
    EXPECT_EQ(agg["T"].blockCount, 3);
    EXPECT_EQ(agg["T"].blockingCount, 1);
    EXPECT_EQ(agg["T"].totalBlockingTime, 4 * kSec);
    EXPECT_EQ(agg["T"].startTimeBlocking, 0);
    EXPECT_EQ(agg["T"].blockingThreadSTmap[42].stackTraceCount, 5);
    EXPECT_EQ(agg["T"].blockingThreadSTmap.size(), 2u);
}

// ---- report ----

TEST_F(LockBook, ReportWithoutADetailStage) {
    start();
    p.setProfilerStage(mutex_summary);
    enter("L@1", "T", t0 + 1);
    EXPECT_EQ(
        p.buildReport(),
        "\n{\n    \"sessionname\": \"S\",\n    \"sessionid\": 7,\n    \"lockmap\": \n    {},\n"
        "    \"stacktracemap\": \n    {},\n    \"blockingThreads\": \n    {}\n}");
}

TEST_F(LockBook, ReportLayoutOfOneLock) {
    Limits l;
    l.size = 2;
    start(l);
    p.setProfilerStage(mutex_summary);
    enter("L@1", "T\"1\t", t0 + 1);
    enter("Q@2", "T", t0 + 1);  // chosen, but no event after the choice: left out
    detail();
    enter("L@1", "T\"1\t", t0 + kMin + 1, "O", "at a.B.c()\n");
    entered("L@1", "T\"1\t", t0 + kMin + 1, t0 + kMin + 3 * kSec - 1);
    const std::string h = std::to_string(mutexLockProfiler::stackHash("at a.B.c()\n"));
    EXPECT_EQ(p.buildReport(),
              "\n{\n"
              "    \"sessionname\": \"S\",\n"
              "    \"sessionid\": 7,\n"
              "    \"lockmap\": \n"
              "    {\n"
              "        \"L@1\": \n"
              "        {\n"
              "            \"id\": \"L@1\",\n"
              "            \"count\": 1,\n"
              "            \"graph\": \n"
              "            [\n"
              "                0,\n"
              "                1\n"
              "            ],\n"
              "            \"totalBlockTime\": 2,\n"
              "            \"totalWaitTime\": 0,\n"
              "            \"threadbean\": \n"
              "            {\n"
              "                \"T\\\"1\\t\": \n"
              "                {\n"
              "                    \"name\": \"T\\\"1\\t\",\n"
              "                    \"count\": 1,\n"
              "                    \"totalBlockTime\": 2,\n"
              "                    \"totalWaitTime\": 0,\n"
              "                    \"stacktracebean\": \n"
              "                    {\n"
              "                        \"" +
                  h +
                  "\": \n"
                  "                        {\n"
                  "                            \"count\": 1,\n"
                  "                            \"hashcode\": \"" +
                  h +
                  "\"\n"
                  "                        }\n"
                  "                    }\n"
                  "                }\n"
                  "            }\n"
                  "        }\n"
                  "    },\n"
                  "    \"stacktracemap\": \n"
                  "    {\n"
                  "        \"" +
                  h +
                  "\": \"\"\n"
                  "    },\n"
                  "    \"blockingThreads\": \n"
                  "    {\n"
                  "        \"O\": \n"
                  "        {\n"
                  "            \"name\": \"O\",\n"
                  "            \"blockingCount\": 0,\n"
                  "            \"blockCount\": 1,\n"
                  "            \"totalBlockingTime\": 0,\n"
                  "            \"stacktracebean\": \n"
                  "            {}\n"
                  "        }\n"
                  "    }\n"
                  "}");
}

TEST_F(LockBook, GraphLengthAndLockOrder) {
    struct {
        int size;
        size_t entries;
    } cases[] = {{0, 0}, {-1, 0}, {3, 3}, {400, 300}};
    for (auto& c : cases) {
        Limits l;
        l.size = c.size;
        start(l);
        p.setProfilerStage(mutex_summary);
        enter("cold@1", "T", t0 + 1);
        enter("hot@2", "T", t0 + 1);
        entered("hot@2", "T", t0 + 1, t0 + 2);  // hot in the summary
        detail();
        enter("cold@1", "T", t0 + 2);
        entered("cold@1", "T", t0 + 2, t0 + 5);
        enter("hot@2", "T", t0 + 2);
        entered("hot@2", "T", t0 + 2, t0 + 9);  // and in the detail stage
        const std::string r = p.buildReport();
        const size_t hot = r.find("\"hot@2\": "), cold = r.find("\"cold@1\": ");
        ASSERT_NE(hot, std::string::npos);
        ASSERT_NE(cold, std::string::npos);
        EXPECT_LT(hot, cold);
        const size_t g = r.find("\"graph\": ", hot);
        const std::string graph = r.substr(g, r.find(']', g) - g);
        size_t lines = 0;
        for (char ch : graph) lines += ch == '\n';
        if (c.entries == 0) {
            EXPECT_NE(r.find("\"graph\": \n            []"), std::string::npos);
        } else {
            EXPECT_EQ(lines, c.entries + 2) << graph;
        }
    }
}

TEST_F(LockBook, ReportAndStackFile) {
    TempDir dir;
    const std::string stacks = (dir / "stacks.txt"), report = (dir / "report.json");
    std::ofstream(report) << "old";
    start(Limits(), stacks);
    p.setProfilerStage(mutex_summary);
    enter("L@1", "T", t0 + 1);
    detail();
    const std::string s1 = "at app.Worker.run()\nat java.lang.Thread.run()\n", s2 = "at z.Z.z()\n";
    enter("L@1", "T", t0 + 2, nullptr, s1.c_str());
    enter("L@1", "U", t0 + 3, nullptr, s1.c_str());
    enter("L@1", "T", t0 + 4, nullptr, s2.c_str());
    enter("L@1", "T", t0 + 5, nullptr, s2.c_str());
    EXPECT_EQ(p.snapshot().stacks.size(), 2u);
    EXPECT_EQ(threadOf("L@1", "T")->stHashCodeMap[mutexLockProfiler::stackHash(s2)].stackTraceCount,
              2);
    EXPECT_EQ(p.writeReport(report), 1);
    const std::string r = readFile(report);
    EXPECT_EQ(r.substr(0, 2), "\n{");
    EXPECT_EQ(r.back(), '}');
    EXPECT_NE(r.find("\"L@1\": "), std::string::npos);
    // Ascending hash order, one line each, stored form.
    size_t h1 = mutexLockProfiler::stackHash(s1), h2 = mutexLockProfiler::stackHash(s2);
    std::string l1 = std::to_string(h1) + "=[at app.Worker.run(),at java.lang.Thread.run()]\n";
    std::string l2 = std::to_string(h2) + "=[at z.Z.z()]\n";
    EXPECT_EQ(readFile(stacks), h1 < h2 ? l1 + l2 : l2 + l1);
    // The tables are reset; no temporary file is left.
    EXPECT_TRUE(p.snapshot().locks.empty());
    EXPECT_TRUE(p.snapshot().stacks.empty());
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);
    // The next session that sees the same stack appends it again.
    start(Limits(), stacks);
    p.setProfilerStage(mutex_summary);
    enter("L@1", "T", t0 + 1);
    detail();
    enter("L@1", "T", t0 + 2, nullptr, s2.c_str());
    EXPECT_EQ(p.writeReport(report), 1);
    EXPECT_EQ(readFile(stacks), (h1 < h2 ? l1 + l2 : l2 + l1) + l2);
}

TEST_F(LockBook, TwoStopsAtOnceWriteOneReportAfterTheOther) {
    // Two stop natives arriving together: one report holds the session, the
    // other comes after the reset and holds nothing; each stack line is written
    // once. The pause before the reset widens the window an overlap would need.
    TempDir dir;
    const std::string stacks = (dir / "stacks.txt");
    start(Limits(), stacks);
    p.setProfilerStage(mutex_summary);
    enter("L@1", "T", t0 + 1);
    detail();
    enter("L@1", "T", t0 + 2, nullptr, "at app.Worker.run()\n");
    p.setProfilerStage(mutex_stop);
    p.setResetPause(100);
    jint results[2] = {0, 0};
    std::thread a([&] { results[0] = p.writeReport((dir / "a.json")); });
    std::thread b([&] { results[1] = p.writeReport((dir / "b.json")); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    const bool inA = readFile((dir / "a.json")).find("\"L@1\"") != std::string::npos;
    const bool inB = readFile((dir / "b.json")).find("\"L@1\"") != std::string::npos;
    EXPECT_NE(inA, inB);
    const std::string line = std::to_string(mutexLockProfiler::stackHash("at app.Worker.run()\n")) +
                             "=[at app.Worker.run()]\n";
    EXPECT_EQ(readFile(stacks), line);
}

TEST_F(LockBook, AFailedStopKeepsTheSessionForARetry) {
    // A stop that cannot write one of its two files returns 0 and leaves both
    // files and the tables as they were; a retry to working paths writes the
    // whole report and each stack line once. Cases: the stack file's folder
    // is missing; the report's folder is missing.
    struct Case {
        const char* name;
        bool stackFolderMissing;
        bool reportFolderMissing;
    };
    const Case cases[] = {{"stack file folder missing", true, false},
                          {"report folder missing", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string good = (dir / "stacks.txt"), report = (dir / "report.json");
        std::ofstream(good) << "1=[at earlier.Session.run()]\n";
        std::ofstream(report) << "the previous report";
        start(Limits(), c.stackFolderMissing ? (dir / "missing/stacks.txt") : good);
        p.setProfilerStage(mutex_summary);
        enter("L@1", "T", t0 + 1);
        detail();
        enter("L@1", "T", t0 + 2, nullptr, "at q.Q.q()\n");
        const std::string target = c.reportFolderMissing ? (dir / "missing/report.json") : report;
        EXPECT_EQ(p.writeReport(target), 0);
        EXPECT_EQ(readFile(report), "the previous report");
        EXPECT_EQ(readFile(good), "1=[at earlier.Session.run()]\n");
        EXPECT_EQ(p.snapshot().stacks.size(), 1u);
        EXPECT_FALSE(p.snapshot().locks.empty());
        // The retry, once the missing folder exists.
        ASSERT_EQ(::mkdir((dir / "missing").c_str(), 0755), 0);
        EXPECT_EQ(p.writeReport(target), 1);
        const std::string r = readFile(target);
        EXPECT_NE(r.find("\"L@1\": "), std::string::npos) << r;
        EXPECT_NE(r.find(std::to_string(mutexLockProfiler::stackHash("at q.Q.q()\n"))),
                  std::string::npos);
        const std::string stackPath = c.stackFolderMissing ? (dir / "missing/stacks.txt") : good;
        const std::string line =
            std::to_string(mutexLockProfiler::stackHash("at q.Q.q()\n")) + "=[at q.Q.q()]\n";
        EXPECT_EQ(readFile(stackPath),
                  c.stackFolderMissing ? line : "1=[at earlier.Session.run()]\n" + line);
        EXPECT_TRUE(p.snapshot().locks.empty());
        EXPECT_TRUE(p.snapshot().stacks.empty());
    }
}

// In a child process: a private mount namespace with a 64 KiB tmpfs at
// `small`, where `first` puts its files before a filler takes the rest of
// the room, and the stack file `stacks` holding one line of another
// session's. `expect` is told what could not be set up.
void fullDisk(
    const std::string& small, const std::string& stacks,
    const std::function<void(bool, const std::string&)>& expect,
    const std::function<void()>& first = [] {}) {
    expect(enterPrivateMounts(), "private mount namespace");
    expect(mountTmpfs(small, "size=65536"), "tmpfs");
    first();
    std::ofstream(stacks) << "1=[at other.Writer.run()]\n";
    { std::ofstream(small + "/filler") << std::string(70000, 'f'); }
}

TEST_F(LockBook, AReportRefusedAfterTheStackAppendIsRetriedWithoutAppendingAgain) {
    // The report is a bind-mounted file on a full file system: its new text
    // is made ready beside it, the stack lines are appended, and only then
    // does the rename meet the mount and writing in place find no room. The
    // stop fails with the old report whole; the stack lines stay (nothing
    // else in the file is cut) and are not pending any more, so the retry,
    // once there is room, writes the report and no second copy of them.
    // Runs in a child process with a private mount namespace.
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    TempDir dir;
    const std::string found = runInChild([this, &dir] {
        std::string found;
        auto expect = [&found](bool ok, const std::string& what) {
            if (!ok) found += what + "\n";
        };
        const std::string small = dir / "small", stacks = dir / "stacks.txt",
                          report = dir / "report.json";
        fullDisk(small, stacks, expect, [&] {
            std::ofstream(small + "/source.json") << "old";
            std::ofstream(report) << "";
        });
        expect(::mount((small + "/source.json").c_str(), report.c_str(), nullptr, MS_BIND,
                       nullptr) == 0,
               "bind mount");
        start(Limits(), stacks);
        p.setProfilerStage(mutex_summary);
        enter("L@1", "T", t0 + 1);
        detail();
        // Enough threads for a report longer than the room a freed page gives.
        for (int i = 0; i < 200; ++i)
            enter("L@1", "thread-" + std::to_string(i), t0 + 2, nullptr, "at q.Q.q()\n");
        const std::string line =
            std::to_string(mutexLockProfiler::stackHash("at q.Q.q()\n")) + "=[at q.Q.q()]\n";
        expect(p.writeReport(report) == 0, "the first stop fails");
        expect(readFile(report) == "old",
               "old report whole: [" + readFile(report).substr(0, 40) + "]");
        expect(readFile(stacks) == "1=[at other.Writer.run()]\n" + line,
               "stack lines after the failed stop");
        expect(p.snapshot().stacks.empty(), "no stack text pending");
        expect(!p.snapshot().locks.empty(), "tables kept");
        ::unlink((small + "/filler").c_str());
        expect(p.writeReport(report) == 1, "the retry works");
        expect(readFile(small + "/source.json").find("\"L@1\": ") != std::string::npos,
               "report written into the mounted file");
        expect(readFile(stacks) == "1=[at other.Writer.run()]\n" + line, "stack lines once");
        return found;
    });
    EXPECT_EQ(found, "");
}

TEST_F(LockBook, AReportThatCannotBeMadeReadyAppendsNoStackLine) {
    // The report is made ready before the stack texts are appended: a new
    // report on a full file system gets no temporary file and no room to be
    // written in place, so the stop fails with the stack file as it was and
    // the texts still pending; the retry, once there is room, appends them
    // once and writes the report. Runs in a child process with a private
    // mount namespace.
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    TempDir dir;
    const std::string found = runInChild([this, &dir] {
        std::string found;
        auto expect = [&found](bool ok, const std::string& what) {
            if (!ok) found += what + "\n";
        };
        const std::string small = dir / "small", stacks = dir / "stacks.txt",
                          report = small + "/report.json";
        fullDisk(small, stacks, expect);
        start(Limits(), stacks);
        p.setProfilerStage(mutex_summary);
        enter("L@1", "T", t0 + 1);
        detail();
        enter("L@1", "U", t0 + 2, nullptr, "at q.Q.q()\n");
        const std::string line =
            std::to_string(mutexLockProfiler::stackHash("at q.Q.q()\n")) + "=[at q.Q.q()]\n";
        expect(p.writeReport(report) == 0, "the first stop fails");
        expect(readFile(stacks) == "1=[at other.Writer.run()]\n",
               "stack file after the failed stop: [" + readFile(stacks) + "]");
        expect(p.snapshot().stacks.size() == 1, "the stack text still pending");
        expect(!p.snapshot().locks.empty(), "tables kept");
        ::unlink((small + "/filler").c_str());
        expect(p.writeReport(report) == 1, "the retry works");
        expect(readFile(report).find("\"L@1\": ") != std::string::npos, "report written");
        expect(readFile(stacks) == "1=[at other.Writer.run()]\n" + line, "stack line once");
        return found;
    });
    EXPECT_EQ(found, "");
}

TEST_F(LockBook, AStopFailingAfterItsReportWasMadeReadyGivesBackTheReportsRoom) {
    // A hard-linked report is written in place, its room reserved first; the
    // stack file's folder is missing, so the stop gives the report up. The
    // reserved room comes back at once, not at some later successful write.
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    TempDir dir;
    const std::string found = runInChild([this, &dir] {
        std::string found;
        auto expect = [&found](bool ok, const std::string& what) {
            if (!ok) found += what + "\n";
        };
        const std::string small = dir / "small", report = dir / "small/report.json";
        expect(enterPrivateMounts(), "private mount namespace");
        expect(mountTmpfs(small, "size=1m"), "tmpfs");
        std::ofstream(report) << "old report";
        expect(::link(report.c_str(), (small + "/archive.json").c_str()) == 0, "link");
        auto freeBytes = [&small] {
            struct statvfs v;
            return ::statvfs(small.c_str(), &v) == 0
                       ? static_cast<long long>(v.f_bfree * v.f_frsize)
                       : -1;
        };
        const long long before = freeBytes();
        start(Limits(), dir / "missing/stacks.txt");
        p.setProfilerStage(mutex_summary);
        enter("L@1", "T", t0 + 1);
        detail();
        for (int i = 0; i < 200; ++i)
            enter("L@1", "thread-" + std::to_string(i), t0 + 2, nullptr, "at q.Q.q()\n");
        expect(p.writeReport(report) == 0, "the stop fails");
        expect(readFile(report) == "old report", "the old report");
        expect(freeBytes() == before,
               "free bytes " + std::to_string(freeBytes()) + ", were " + std::to_string(before));
        expect(::mkdir((dir / "missing").c_str(), 0755) == 0, "mkdir");
        expect(p.writeReport(report) == 1, "the retry works");
        expect(readFile(small + "/archive.json").find("\"L@1\": ") != std::string::npos,
               "both names hold the new report");
        return found;
    });
    EXPECT_EQ(found, "");
}

TEST_F(LockBook, NothingOfAnAbandonedSessionReachesTheNextOne) {
    // A session whose stop failed is replaced by a new one: its pending stack
    // texts go with it, so the next session's stack file holds only its own
    // lines and its stop succeeds.
    TempDir dir;
    start(Limits(), (dir / "missing/stacks.txt"));
    p.setProfilerStage(mutex_summary);
    enter("L@1", "T", t0 + 1);
    detail();
    enter("L@1", "T", t0 + 2, nullptr, "at old.Session.run()\n");
    EXPECT_EQ(p.writeReport((dir / "report.json")), 0);
    EXPECT_FALSE(::access((dir / "report.json").c_str(), F_OK) == 0);
    start(Limits(), (dir / "stacks.txt"));
    EXPECT_TRUE(p.snapshot().stacks.empty());
    p.setProfilerStage(mutex_summary);
    enter("L@2", "T", t0 + 1);
    detail();
    enter("L@2", "T", t0 + 2, nullptr, "at new.Session.run()\n");
    EXPECT_EQ(p.writeReport((dir / "report.json")), 1);
    EXPECT_EQ(readFile((dir / "stacks.txt")),
              std::to_string(mutexLockProfiler::stackHash("at new.Session.run()\n")) +
                  "=[at new.Session.run()]\n");
    EXPECT_EQ(readFile((dir / "report.json")).find("old.Session"), std::string::npos);
    // No session record at all: nothing is written.
    mutexLockProfiler fresh;
    EXPECT_EQ(fresh.writeReport((dir / "none.json")), 0);
    EXPECT_FALSE(exists((dir / "none.json")));
}

TEST_F(LockBook, ASessionWithoutAStackFileStillReports) {
    // No stack file named: the report is written alone and the session ends,
    // instead of every stop failing on a file that can never be opened.
    TempDir dir;
    start(Limits(), "");
    p.setProfilerStage(mutex_summary);
    enter("L@1", "T", t0 + 1);
    detail();
    enter("L@1", "T", t0 + 2, nullptr, "at q.Q.q()\n");
    EXPECT_EQ(p.writeReport((dir / "report.json")), 1);
    const std::string r = readFile((dir / "report.json"));
    EXPECT_NE(r.find("\"L@1\": "), std::string::npos) << r;
    EXPECT_TRUE(p.snapshot().locks.empty());
    EXPECT_TRUE(p.snapshot().stacks.empty());
}

// ---- registry and stage ----

namespace {
jvmtiError JNICALL fakeSetCallbacks(jvmtiEnv*, const jvmtiEventCallbacks*, jint) {
    return JVMTI_ERROR_NONE;
}
std::atomic<int> modeCalls{0};
jvmtiError JNICALL fakeSetMode(jvmtiEnv*, jvmtiEventMode, jvmtiEvent, jthread, ...) {
    ++modeCalls;
    return JVMTI_ERROR_NONE;
}
jvmtiError JNICALL fakeAddCaps(jvmtiEnv*, const jvmtiCapabilities*) { return JVMTI_ERROR_NONE; }
jvmtiError JNICALL fakeGetTime(jvmtiEnv*, jlong* t) {
    *t = 5 * kSec;
    return JVMTI_ERROR_NONE;
}
jint fakeVersion = 0;
jvmtiError JNICALL fakeGetVersion(jvmtiEnv*, jint* v) {
    *v = fakeVersion;
    return JVMTI_ERROR_NONE;
}
}  // namespace

// Which VMs are asked for a monitor's owner with the monitor-usage query,
// decided at load from the VM's JVMTI version.
TEST(LockRegistry, OwnerRouteFollowsTheVmVersion) {
    struct Case {
        jint version;
        bool querySafe;
    };
    const Case cases[] = {
        {JVMTI_VERSION_1_2, true},        // JDK 8
        {0x30000000 + (11 << 16), true},  // JDK 11
        {0x30000000 + (17 << 16), true},  // JDK 17
        {0x30000000 + (18 << 16) + 2, true},
        {0x30000000 + (19 << 16), false},      // virtual threads
        {0x30000000 + (21 << 16), false},      // JDK 21
        {0x30000000 + (25 << 16) + 3, false},  // JDK 25.0.3
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mutexLockProfiler::monitorUsageQuerySafe(c.version), c.querySafe) << c.version;
        jvmtiInterface_1_ fns{};
        fns.AddCapabilities = fakeAddCaps;
        fns.GetVersionNumber = fakeGetVersion;
        fakeVersion = c.version;
        _jvmtiEnv env;
        env.functions = &fns;
        registerProfiler* rp = registerProfiler::getRPInst();
        rp->setJvmEnv(&env);
        rp->enablefeature(feature_mutexprofiling);
        ASSERT_NE(rp->getMutexProfiler(), nullptr);
        EXPECT_EQ(rp->getMutexProfiler()->ownerFromThreads(), !c.querySafe) << c.version;
        rp->setJvmEnv(nullptr);
        registerProfiler::destroyInstance();
    }
}

TEST(LockRegistry, RebuildingTheCallbackTableKeepsTheStage) {
    jvmtiInterface_1_ fns{};
    fns.SetEventCallbacks = fakeSetCallbacks;
    fns.SetEventNotificationMode = fakeSetMode;
    fns.AddCapabilities = fakeAddCaps;
    fns.GetTime = fakeGetTime;
    fns.GetVersionNumber = fakeGetVersion;
    fakeVersion = JVMTI_VERSION;
    _jvmtiEnv env;
    env.functions = &fns;
    registerProfiler* rp = registerProfiler::getRPInst();
    rp->setJvmEnv(&env);
    rp->enablefeature(feature_mutexprofiling);
    EXPECT_EQ(rp->getCapabilities().can_generate_monitor_events, 1u);
    EXPECT_EQ(rp->getCapabilities().can_get_monitor_info, 1u);
    mutexLockProfiler* p = rp->getMutexProfiler();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getProfilerStage(), mutex_stop);
    rp->registercallbackondemand(feature_mutexprofiling, true);
    EXPECT_EQ(rp->getCallbacks().MonitorContendedEnter, &mutexLockProfiler::MonitorContendedEnter);
    EXPECT_EQ(rp->getCallbacks().MonitorWaited, &mutexLockProfiler::MonitorWaited);
    EXPECT_EQ(p->getProfilerStage(), mutex_stop);  // the session start sets the stage
    ASSERT_EQ(rp->setProfileData(new Globaldata(1, "S", 60, 1, 10, 10, 10, 0, 0, "", 1),
                                 feature_mutexprofiling),
              1);
    EXPECT_EQ(p->getProfilerStage(), mutex_start);
    EXPECT_EQ(p->getSessionStartTime(), 5 * kSec);  // the VM's clock
    rp->registerEvent(feature_mutexprofiling, true);
    EXPECT_EQ(modeCalls.load(), 5);
    rp->setProfilerStage(feature_mutexprofiling, mutex_detail);
    rp->registerEvent(feature_mutexprofiling, false);  // only acts in mutex_start
    EXPECT_EQ(modeCalls.load(), 5);
    rp->registercallbackondemand(feature_mutexprofiling, true);  // a rebuild during the session
    EXPECT_EQ(p->getProfilerStage(), mutex_detail);
    rp->setProfilerStage(feature_mutexprofiling, mutex_stop);
    rp->registercallbackondemand(feature_mutexprofiling, true);
    EXPECT_EQ(p->getProfilerStage(), mutex_stop);
    rp->setJvmEnv(nullptr);
    registerProfiler::destroyInstance();
}

// ---- the JVMTI callbacks on a scripted VM ----
//
// A real JVM cannot be made to interleave events with stage changes at will,
// nor to show the agent's buffers and local references; the scripted VM can.
// Its answers are wrapped here to check what the profiler asks of it.

namespace {

decltype(jvmtiInterface_1_::GetMethodName) vmMethodName;
decltype(jvmtiInterface_1_::GetClassSignature) vmClassSignature;
decltype(JNINativeInterface_::GetMethodID) vmMethodId;
decltype(JNINativeInterface_::CallObjectMethodV) vmCallObject;
decltype(JNINativeInterface_::PushLocalFrame) vmPushFrame;
decltype(JNINativeInterface_::PopLocalFrame) vmPopFrame;
decltype(JNINativeInterface_::DeleteLocalRef) vmDeleteLocal;
// JNI calls made inside a local frame of the agent: every JNI call checks
// the frame's capacity.
int deletesInFrame = 0;

void expectOnlyWhatTheProfilerAsks(ScriptedVm& vm) {
    deletesInFrame = 0;
    vmMethodName = vm.jvmtiFns.GetMethodName;
    vm.jvmtiFns.GetMethodName = [](jvmtiEnv* env, jmethodID m, char** name, char** sig,
                                   char** gen) {
        if (sig || gen) ADD_FAILURE() << "only the name is asked for";
        return vmMethodName(env, m, name, sig, gen);
    };
    vmClassSignature = vm.jvmtiFns.GetClassSignature;
    vm.jvmtiFns.GetClassSignature = [](jvmtiEnv* env, jclass k, char** sig, char** gen) {
        if (gen) ADD_FAILURE() << "only the signature is asked for";
        return vmClassSignature(env, k, sig, gen);
    };
    vmMethodId = vm.jniFns.GetMethodID;
    vm.jniFns.GetMethodID = [](JNIEnv* env, jclass k, const char* name, const char* sig) {
        EXPECT_STREQ(name, "getName");
        EXPECT_STREQ(sig, "()Ljava/lang/String;");
        return vmMethodId(env, k, name, sig);
    };
    vmCallObject = vm.jniFns.CallObjectMethodV;
    vm.jniFns.CallObjectMethodV = [](JNIEnv* env, jobject o, jmethodID m, va_list args) {
        EXPECT_EQ(ScriptedVm::methodOf(m)->name, "getName");
        return vmCallObject(env, o, m, args);
    };
    vmPushFrame = vm.jniFns.PushLocalFrame;
    vm.jniFns.PushLocalFrame = [](JNIEnv* env, jint capacity) {
        EXPECT_GT(capacity, 0);
        return vmPushFrame(env, capacity);
    };
    vmPopFrame = vm.jniFns.PopLocalFrame;
    vm.jniFns.PopLocalFrame = [](JNIEnv* env, jobject result) {
        EXPECT_EQ(result, nullptr);
        return vmPopFrame(env, result);
    };
    vmDeleteLocal = vm.jniFns.DeleteLocalRef;
    vm.jniFns.DeleteLocalRef = [](JNIEnv* env, jobject o) {
        if (ScriptedVm::of(env).frameDepth() > 0) ++deletesInFrame;
        vmDeleteLocal(env, o);
    };
}

}  // namespace

// The registry's lock profiler on the scripted VM with its callbacks
// installed and a session (top 5 locks) started; null when any step fails.
mutexLockProfiler* lockSessionOn(ScriptedVm& vm) {
    registerProfiler* rp = registerProfiler::getRPInst();
    rp->setJvmEnv(vm.jvmti());
    rp->enablefeature(feature_mutexprofiling);
    mutexLockProfiler* p = rp->getMutexProfiler();
    if (!p) return nullptr;
    p->setResetPause(0);
    rp->registercallbackondemand(feature_mutexprofiling, true);
    if (rp->setProfileData(new Globaldata(1, "S", 300, 5, 10, 10, 10, 0, 0, "", 5),
                           feature_mutexprofiling) != 1)
        return nullptr;
    return p;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(LockCallbacks, EventsOnAScriptedVm) {
    ScriptedVm vm;
    expectOnlyWhatTheProfilerAsks(vm);
    TempDir home;
    const int level = vxAprLog::getLevel();  // given back at the end: other tests log less
    ASSERT_TRUE(openTraceLog(home, 4));

    const jmethodID run = vm.method(vm.klass("Lapp/Worker;"), "run", "()V");
    const jmethodID trun = vm.method(vm.klass("Ljava/lang/Thread;"), "run", "()V");
    jthread a = vm.thread("worker-A");
    vm.target(a)->frames = {run, trun};
    jthread b = vm.thread("holder-B");
    jobject hot = vm.object(vm.klass("Lapp/Hot;"), 11);
    jobject cold = vm.object(vm.klass("Lapp/Cold;"), -22);
    vm.target(hot)->owner = vm.target(b);
    // Threads waiting to enter: local references the agent never deletes one
    // by one (its frame goes as a whole).
    for (const char* w : {"waiter-1", "waiter-2", "waiter-3"})
        vm.target(hot)->waiters.push_back(vm.newThread(w));

    registerProfiler* rp = registerProfiler::getRPInst();
    vm.now = 50;
    mutexLockProfiler* p = lockSessionOn(vm);
    ASSERT_NE(p, nullptr);
    using Callback = void(JNICALL*)(jvmtiEnv*, JNIEnv*, jthread, jobject);
    auto fire = [&](Callback cb, jthread t, jobject o, jlong at) {
        vm.now = at;
        cb(vm.jvmti(), vm.jni(), t, o);
    };
    auto enter = [&](jthread t, jobject o, jlong at) {
        fire(&mutexLockProfiler::MonitorContendedEnter, t, o, at);
    };
    auto entered = [&](jthread t, jobject o, jlong at) {
        fire(&mutexLockProfiler::MonitorContendedEntered, t, o, at);
    };
    auto blockOf = [&](const char* lock) { return p->snapshot().locks.at(lock).totalBlockTime; };

    p->setProfilerStage(mutex_summary);
    enter(a, hot, 100);
    entered(a, hot, 150);
    enter(a, cold, 160);
    entered(a, cold, 170);
    EXPECT_EQ(blockOf("app.Hot@11"), 50);
    EXPECT_EQ(blockOf("app.Cold@-22"), 10);

    p->sortData();
    p->setProfilerStage(mutex_detail);
    enter(a, hot, 200);
    entered(a, hot, 260);
    EXPECT_EQ(blockOf("app.Hot@11"), 60);
    EXPECT_EQ(p->snapshot().locks.at("app.Hot@11").threadBeanMap.at("worker-A").totalBlockTime, 60);
    EXPECT_EQ(p->snapshot()
                  .blockingLocks.at("app.Hot@11")
                  .blockingThreadDetails.at("holder-B")
                  .blockCount,
              1);
    EXPECT_EQ(p->snapshot().stacks.begin()->second,
              "at app.Worker.run(),at java.lang.Thread.run()");
    vm.now = 400;
    mutexLockProfiler::MonitorWait(vm.jvmti(), vm.jni(), a, hot, 0);
    vm.now = 450;
    mutexLockProfiler::MonitorWaited(vm.jvmti(), vm.jni(), a, hot, JNI_FALSE);
    EXPECT_EQ(p->snapshot().locks.at("app.Hot@11").totalWaitTime, 50);

    // An entry on the hot lock whose end the stopped stage let pass, then a
    // contention on the cold lock that the stopped stage let pass too: the
    // end of that one is the cold lock's, not the hot one's.
    enter(a, hot, 500);
    p->setProfilerStage(mutex_stop);
    entered(a, hot, 510);
    enter(a, cold, 520);
    p->setProfilerStage(mutex_detail);
    entered(a, cold, 530);
    EXPECT_EQ(blockOf("app.Hot@11"), 60);
    EXPECT_EQ(blockOf("app.Cold@-22"), 30);

    // An owner whose name the VM cannot tell is not counted and is no
    // missing owner; a monitor without owner is.
    jthread ghost = vm.thread("ghost");
    vm.target(ghost)->refused = true;
    vm.target(hot)->owner = vm.target(ghost);
    enter(a, hot, 600);
    entered(a, hot, 610);
    vm.target(hot)->owner = nullptr;
    enter(a, hot, 700);
    entered(a, hot, 710);
    EXPECT_EQ(p->snapshot().blockingLocks.at("app.Hot@11").blockingThreadDetails.size(), 1u);

    // A stack deeper than 100 frames: its text holds the 100 innermost.
    std::vector<jmethodID> deep;
    std::string deepText;
    for (int i = 0; i < 150; ++i) {
        const std::string name = "d" + std::to_string(i);
        deep.push_back(vm.method(vm.klass("Lapp/Deep;"), name, "()V"));
        if (i < 100) deepText += "at app.Deep." + name + "(),";
    }
    deepText.pop_back();
    vm.target(a)->frames = deep;
    vm.target(hot)->owner = vm.target(b);
    enter(a, hot, 800);
    entered(a, hot, 810);
    vm.target(hot)->owner = nullptr;
    bool deepSeen = false;
    for (const auto& stack : p->snapshot().stacks) deepSeen = deepSeen || stack.second == deepText;
    EXPECT_TRUE(deepSeen) << "no stack text of the 100 innermost frames";

    // Every buffer given back, every local reference the agent made deleted,
    // none of the VM's own deleted, every string's characters released.
    // (The ledger also holds every frame popped.)
    EXPECT_EQ(vm.outstanding(), "");
    // The owner queries ran in frames of their own with no JNI call inside.
    EXPECT_GT(vm.framesPushed, 0);
    EXPECT_EQ(deletesInFrame, 0);

    // The end events name their thread in the debug line too.
    const std::string trace = traceOf(home);
    for (const char* fname :
         {"MonitorContendedEnter", "MonitorContendedEntered", "MonitorWait", "MonitorWaited"}) {
        EXPECT_NE(trace.find(std::string("|") + fname +
                             "|Debug|Current Thread is : worker-A , Curent lock name : app.Hot@11"),
                  std::string::npos)
            << fname;
    }
    EXPECT_EQ(occurrences(trace, "|MonitorContendedEnter|Error|monitor usage owner not found"), 1u);
    vxAprLog::setLevel(level);
    rp->setJvmEnv(nullptr);
    registerProfiler::destroyInstance();
}

namespace {
// The owner searches the "Lock owners left out" lines of a trace log say, summed.
int64_t ownersToldIn(const std::string& trace) {
    return toldIn(trace, "|warn|Lock owners left out: ");
}

jvmtiError(JNICALL* vmMonitorUsage)(jvmtiEnv*, jobject, jvmtiMonitorUsage*);
int monitorUsageQueries = 0;
jvmtiError(JNICALL* vmOwnedInfo)(jvmtiEnv*, jthread, jint*, jobject**);
// GetOwnedMonitorInfo of the thread of this name returns only after a while,
// as for a thread that reaches no safepoint poll.
std::string slowOwner;
const int64_t kSlowOwnerSleepNs = stopTimeBudget::SLOW_ONE_THREAD_NS + 5000000;
int slowOwnerSleeps = 0;

// Runs its function when the scope ends, however the test leaves it.
struct AtScopeEnd {
    std::function<void()> run;
    ~AtScopeEnd() { run(); }
};
}  // namespace

// The owner of a chosen lock is asked of its likely owners first (the
// latest thread to enter it after waiting, then the owner found last), of
// the VM's query or of every live thread only when neither holds it, and
// not at all when the stop-time budget is spent. The hints are VM
// references given back when the session ends.
TEST(LockCallbacks, OwnerAskedOfTheLikelyThreadsFirst) {
    ScriptedVm vm;
    monitorUsageQueries = 0;
    vmMonitorUsage = vm.jvmtiFns.GetObjectMonitorUsage;
    vm.jvmtiFns.GetObjectMonitorUsage = [](jvmtiEnv* env, jobject o, jvmtiMonitorUsage* u) {
        ++monitorUsageQueries;
        return vmMonitorUsage(env, o, u);
    };
    vmOwnedInfo = vm.jvmtiFns.GetOwnedMonitorInfo;
    slowOwner.clear();
    vm.jvmtiFns.GetOwnedMonitorInfo = [](jvmtiEnv* env, jthread t, jint* n, jobject** owned) {
        const jvmtiError err = vmOwnedInfo(env, t, n, owned);
        if (!slowOwner.empty() && ScriptedVm::of(env).ownedAsked.back() == slowOwner) {
            ++slowOwnerSleeps;
            std::this_thread::sleep_for(std::chrono::nanoseconds(kSlowOwnerSleepNs));
        }
        return err;
    };
    slowOwnerSleeps = 0;
    TempDir home;
    const int level = vxAprLog::getLevel();
    AtScopeEnd restore{[level] {
        vxAprLog::setLevel(level);
        registerProfiler::getRPInst()->setJvmEnv(nullptr);
        registerProfiler::destroyInstance();
    }};
    ASSERT_TRUE(openTraceLog(home, 4));

    jthread a = vm.thread("A");
    jthread b = vm.thread("B");
    jthread c = vm.thread("C");
    jthread d = vm.thread("D");
    jthread e = vm.thread("E");
    jobject hot = vm.object(vm.klass("Lapp/Hot;"), 11);
    // Another monitor E owns: the walk must tell it from the contended one.
    jobject other = vm.object(vm.klass("Lapp/Other;"), 12);
    vm.target(other)->owner = vm.target(e);

    registerProfiler* rp = registerProfiler::getRPInst();
    mutexLockProfiler* p = lockSessionOn(vm);
    ASSERT_NE(p, nullptr);
    ASSERT_FALSE(p->ownerFromThreads());
    jlong now = 100;
    // The fake VM's stops are charged the real time they take, which a loaded
    // machine stretches. All of them run inside the events (or the value
    // read held below), so these events' own time, less the slow owner's
    // sleeps (charged at most ONE_THREAD_CHARGE_NS each), bounds their
    // charges. A side's share of the burst is three eighths of it, and a stop
    // is refused only when its side's use and its estimate (at most the
    // largest charge) pass that: below three sixteenths of the burst
    // charged, no owner search can have been left out for the budget.
    int64_t eventNs = 0;
    auto fire = [&](auto cb, jthread t) {
        vm.now = now += 10;
        const int64_t from = stopTimeBudget::nowNs();
        cb(vm.jvmti(), vm.jni(), t, hot);
        eventNs += stopTimeBudget::nowNs() - from;
    };
    auto chargedAtMostNs = [&] {
        return eventNs -
               slowOwnerSleeps * (kSlowOwnerSleepNs - stopTimeBudget::ONE_THREAD_CHARGE_NS);
    };
    // Why load may have kept a search from being made; "" when it cannot
    // have, or when none was left out.
    auto loadLeftOwnersOut = [&]() -> std::string {
        const bool leftOut =
            p->getOwnerLedger().takeAll().total() > 0 ||
            traceOf(home).find("|warn|Lock owners left out: ") != std::string::npos;
        if (!leftOut || chargedAtMostNs() < stopTimeBudget::BURST_NS * 3 / 16) return "";
        return "load stretched the fake VM's stops to up to " +
               std::to_string(chargedAtMostNs() / 1000) +
               " us, and the stop-time budget left owner searches out";
    };
#define SKIP_WHERE_LOAD_LEFT_OWNERS_OUT()            \
    do {                                             \
        const std::string why = loadLeftOwnersOut(); \
        if (!why.empty()) GTEST_SKIP() << why;       \
    } while (0)
    auto enter = [&](jthread t) { fire(&mutexLockProfiler::MonitorContendedEnter, t); };
    auto entered = [&](jthread t) { fire(&mutexLockProfiler::MonitorContendedEntered, t); };
    auto ownedBy = [&](jthread t) { vm.target(hot)->owner = vm.target(t); };
    auto blockCounts = [&] {
        std::map<std::string, jint> counts;
        const mutexLockProfiler::tableSnapshot t = p->snapshot();
        for (const auto& o : t.blockingLocks.at("app.Hot@11").blockingThreadDetails)
            counts[o.first] = o.second.blockCount;
        return counts;
    };
    typedef std::map<std::string, jint> Counts;
    typedef std::vector<std::string> Names;

    p->setProfilerStage(mutex_summary);
    enter(a);
    entered(a);
    p->sortData();
    p->setProfilerStage(mutex_detail);
    // (The cache of class names keeps references of its own.)
    const size_t globalsBefore = vm.liveGlobals();

    // No hint yet: the VM's query.
    ownedBy(b);
    enter(a);
    SKIP_WHERE_LOAD_LEFT_OWNERS_OUT();
    EXPECT_EQ(monitorUsageQueries, 1);
    EXPECT_EQ(vm.ownedAsked, Names{});
    // B, found last, is asked first, and holds it.
    enter(c);
    SKIP_WHERE_LOAD_LEFT_OWNERS_OUT();
    EXPECT_EQ(vm.ownedAsked, Names{"B"});
    EXPECT_EQ(monitorUsageQueries, 1);
    // C took it after waiting: asked first; the contending thread is never asked.
    ownedBy(c);
    entered(c);
    enter(a);
    enter(c);
    SKIP_WHERE_LOAD_LEFT_OWNERS_OUT();
    // (C's own enter asks no hint, both name C itself now: the query.)
    EXPECT_EQ(vm.ownedAsked, (Names{"B", "C"}));
    EXPECT_EQ(monitorUsageQueries, 2);
    EXPECT_EQ(blockCounts(), (Counts{{"B", 2}, {"C", 2}}));

    // A check of one thread takes no turn of the global stops: with one of
    // them in flight (a value read, say) the likely owner is still asked,
    // at once, and named.
    stopTimeBudget& budget = rp->getStopBudget();
    {
        const int64_t readFrom = stopTimeBudget::nowNs();
        stopTimeBudget::turn read = budget.begin(stopTimeBudget::VALUE_READ);
        ASSERT_TRUE(read);
        vm.ownedAsked.clear();
        enter(a);
        read.end();
        eventNs += stopTimeBudget::nowNs() - readFrom;
        SKIP_WHERE_LOAD_LEFT_OWNERS_OUT();
        EXPECT_EQ(vm.ownedAsked, Names{"C"});
        EXPECT_EQ(blockCounts()["C"], 3);
    }

    // A check that waits long for its thread (which reaches no safepoint
    // poll) is charged at most what it can have kept that thread stopped
    // for, and the thread is asked no more as a hint for this lock, not
    // even after it takes the lock again.
    slowOwner = "C";
    ownedBy(b);
    vm.ownedAsked.clear();
    // The enter's other stops (the VM's query) are charged what they took,
    // which on a loaded machine may be milliseconds: they are bounded by the
    // enter's own time less the slow check's sleep, never by a fixed figure.
    const int64_t enterFrom = stopTimeBudget::nowNs();
    const int64_t spentBefore = budget.spentUs(enterFrom);
    enter(a);
    const int64_t enterTo = stopTimeBudget::nowNs();
    SKIP_WHERE_LOAD_LEFT_OWNERS_OUT();
    EXPECT_EQ(vm.ownedAsked, Names{"C"});
    EXPECT_EQ(monitorUsageQueries, 3);
    const int64_t otherStopsNs = (enterTo - enterFrom) - kSlowOwnerSleepNs;
    EXPECT_LE(budget.spentUs(stopTimeBudget::nowNs()),
              spentBefore + (stopTimeBudget::ONE_THREAD_CHARGE_NS + otherStopsNs) / 1000 + 2);
    EXPECT_EQ(blockCounts()["B"], 3);
    ownedBy(c);
    entered(c);
    ownedBy(b);
    vm.ownedAsked.clear();
    enter(d);
    enter(a);
    SKIP_WHERE_LOAD_LEFT_OWNERS_OUT();
    EXPECT_EQ(vm.ownedAsked, (Names{"B", "B"}));
    EXPECT_EQ(blockCounts()["B"], 5);
    slowOwner.clear();

    // Neither hint holds it: the walk over the live threads on a VM whose
    // query is unsafe, skipping the contending thread and the hints asked.
    p->setOwnerFromThreads(true);
    ownedBy(e);
    vm.ownedAsked.clear();
    enter(a);
    SKIP_WHERE_LOAD_LEFT_OWNERS_OUT();
    EXPECT_EQ(monitorUsageQueries, 3);
    ASSERT_FALSE(vm.ownedAsked.empty());
    EXPECT_EQ(vm.ownedAsked.back(), "E");
    EXPECT_EQ(std::count(vm.ownedAsked.begin(), vm.ownedAsked.end(), "A"), 0);
    EXPECT_EQ(std::count(vm.ownedAsked.begin(), vm.ownedAsked.end(), "C"), 1);
    EXPECT_EQ(blockCounts()["E"], 1);
    // Nobody holds it: no owner, said as such.
    vm.target(hot)->owner = nullptr;
    enter(d);
    SKIP_WHERE_LOAD_LEFT_OWNERS_OUT();
#undef SKIP_WHERE_LOAD_LEFT_OWNERS_OUT
    EXPECT_EQ(blockCounts(), (Counts{{"B", 5}, {"C", 3}, {"E", 1}}));

    // The budget spent: no search at all, the event recorded without an
    // owner, and the trace log says so (once a second), not that no owner was found.
    ownedBy(b);
    {
        stopTimeBudget::turn query = budget.begin(stopTimeBudget::OWNER_SEARCH);
        ASSERT_TRUE(query);
        query.endAt(stopTimeBudget::nowNs() + 10 * stopTimeBudget::WINDOW_NS);
    }
    vm.ownedAsked.clear();
    const jint countBefore = p->snapshot().locks.at("app.Hot@11").lock_count;
    // The line is said once a second: the two enters may fall in two.
    const int64_t secondBefore = stopTimeBudget::nowNs() / ownerSearchLedger::LINE_NS;
    enter(a);
    enter(c);
    const bool oneSecond = stopTimeBudget::nowNs() / ownerSearchLedger::LINE_NS == secondBefore;
    EXPECT_EQ(vm.ownedAsked, Names{});
    EXPECT_EQ(monitorUsageQueries, 3);
    EXPECT_EQ(p->snapshot().locks.at("app.Hot@11").lock_count, countBefore + 2);
    EXPECT_EQ(blockCounts(), (Counts{{"B", 5}, {"C", 3}, {"E", 1}}));
    const std::string trace = traceOf(home);
    EXPECT_EQ(occurrences(trace, "|MonitorContendedEnter|Error|monitor usage owner not found"), 1u);
    const size_t eventLines =
        occurrences(trace, "|MonitorContendedEnter|warn|Lock owners left out: ");
    EXPECT_GE(eventLines, 1u);
    EXPECT_LE(eventLines, oneSecond ? 1u : 2u);

    // What the line of the events has not said yet is said at the detail
    // stop: the lines of the session sum to its enters recorded without an
    // owner. With nothing pending no line is written.
    const int64_t toldByEvents = ownersToldIn(traceOf(home));
    EXPECT_GE(toldByEvents, 1);
    p->tellOwnersLeftOut("stopMutexLockDetailSession");
    EXPECT_EQ(ownersToldIn(traceOf(home)), 2);
    if (toldByEvents == 1) {
        EXPECT_EQ(
            occurrences(traceOf(home),
                        "|stopMutexLockDetailSession|warn|Lock owners left out: 1 contended "
                        "enters recorded without an owner since the last such line (1 with the "
                        "stop-time budget spent, 0 with other stops keeping the turn past 100 ms)"),
            1u);
    }
    p->tellOwnersLeftOut("stopMutexLockDetailSession");
    EXPECT_EQ(occurrences(traceOf(home), "|warn|Lock owners left out: "), 2u);

    // The hints are global references, given back when the session's tables go.
    EXPECT_GT(vm.liveGlobals(), globalsBefore);
    p->resetProfilingData();
    EXPECT_EQ(vm.liveGlobals(), globalsBefore);
    EXPECT_EQ(vm.outstanding(), "");
}

// The hints of a lock: what a new hint replaces goes back to the caller;
// locks past the bound keep none; clearing hands every hint over.
TEST(LockOwnerHints, ReplacedAndClearedHintsGoBackToTheCaller) {
    int given = 0;
    auto make = [&given](intptr_t id) {
        return lockOwnerHints::handle(reinterpret_cast<jobject>(id),
                                      [&given](jobject) { ++given; });
    };
    lockOwnerHints hints;
    lockOwnerHints::handle old, entered, found;
    hints.keepEntered("L", make(1), old);
    EXPECT_FALSE(old);
    hints.keepFound("L", make(2), old);
    EXPECT_FALSE(old);
    hints.keepEntered("L", make(3), old);
    EXPECT_EQ(old.get(), reinterpret_cast<jobject>(1));
    old.reset();
    EXPECT_EQ(given, 1);
    hints.get("L", entered, found);
    EXPECT_EQ(entered.get(), reinterpret_cast<jobject>(3));
    EXPECT_EQ(found.get(), reinterpret_cast<jobject>(2));
    hints.get("M", old, old);
    EXPECT_FALSE(old);
    for (size_t i = 1; i < lockOwnerHints::MAX_LOCKS; ++i) {
        hints.keepFound("L" + std::to_string(i), make(10), old);
        EXPECT_FALSE(old);
    }
    hints.keepFound("past the bound", make(11), old);
    EXPECT_EQ(old.get(), reinterpret_cast<jobject>(11));
    EXPECT_EQ(hints.lockCount(), lockOwnerHints::MAX_LOCKS);
    old.reset();
    std::vector<lockOwnerHints::handle> gone;
    hints.clear(gone);
    EXPECT_EQ(gone.size(), lockOwnerHints::MAX_LOCKS + 1);
    EXPECT_EQ(hints.lockCount(), 0u);
    entered.reset();
    found.reset();
    gone.clear();
    EXPECT_EQ(given, static_cast<int>(lockOwnerHints::MAX_LOCKS) + 3);
}

TEST(LockOwnerHints, LeftOutSearchesAreSaidOnceASecondAndNoneIsLost) {
    ownerSearchLedger ledger;
    const int64_t s = ownerSearchLedger::LINE_NS;
    ownerSearchLedger::counts n;
    ledger.add(stopTimeBudget::BUDGET_SPENT);
    ledger.add(stopTimeBudget::TURN_TAKEN);
    EXPECT_TRUE(ledger.takeLine(5 * s + 1, n));
    EXPECT_EQ(n.budget, 1);
    EXPECT_EQ(n.turn, 1);
    ledger.add(stopTimeBudget::BUDGET_SPENT);
    EXPECT_FALSE(ledger.takeLine(5 * s + s / 2, n));
    ledger.add(stopTimeBudget::BUDGET_SPENT);
    EXPECT_TRUE(ledger.takeLine(6 * s, n));
    EXPECT_EQ(n.total(), 2);
    EXPECT_FALSE(ledger.takeLine(5 * s, n));  // a late caller of an earlier second
    // What no line said yet is taken whatever the second (at a stop).
    ledger.add(stopTimeBudget::BUDGET_SPENT);
    EXPECT_FALSE(ledger.takeLine(6 * s + 1, n));
    EXPECT_EQ(ledger.takeAll().total(), 1);
    EXPECT_EQ(ledger.takeAll().total(), 0);

    // Each session counts from zero: what the previous one left pending is
    // not carried into it.
    TempDir dir;
    mutexLockProfiler p;
    p.getOwnerLedger().add(stopTimeBudget::BUDGET_SPENT);
    p.setProfileData(new Globaldata(1, "S", 600, 3, 8, 4, 4, 0, 0, (dir / "stacks.txt"), 10));
    EXPECT_EQ(p.getOwnerLedger().takeAll().total(), 0);
    p.getOwnerLedger().add(stopTimeBudget::BUDGET_SPENT);
    p.unregistercallbackmethods();
    EXPECT_EQ(p.getOwnerLedger().takeAll().total(), 0);
}

// ---- events racing session operations ----

TEST(LockStress, EventsWhileSessionsComeAndGo) {
    TempDir dir;
    mutexLockProfiler p;
    p.setResetPause(0);
    std::atomic<bool> stop{false};
    std::atomic<long> events{0};
    auto worker = [&](int id) {
        std::mt19937 rng(id);
        const char* stacks[] = {"at a.A.a()\n", "at b.B.b()\nat a.A.a()\n", ""};
        while (!stop.load()) {
            LockEvent e;
            e.lock = "L@" + std::to_string(rng() % 12);
            e.thread = "T" + std::to_string(rng() % 6);
            e.time = 1000 + static_cast<jlong>(rng() % 100000);
            e.start = e.time - static_cast<jlong>(rng() % 500);
            e.epoch = p.sessionEpoch();
            e.hasOwner = rng() % 2;
            e.owner = "T" + std::to_string(rng() % 6);
            e.hasStack = true;
            e.stack = stacks[rng() % 3];
            switch (rng() % 4) {
                case 0: p.recordContendedEnter(e); break;
                case 1: p.recordContendedEntered(e); break;
                case 2: p.recordWait(e); break;
                default: p.recordWaited(e); break;
            }
            (void)p.wantsOwner(e.lock);
            ++events;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(worker, i);
    // Each stage lasts until the workers have sent it events (however long
    // a loaded machine keeps them waiting for a CPU).
    auto letEventsCome = [&events] {
        const long from = events.load();
        while (events.load() < from + 64) std::this_thread::yield();
    };
    int written = 0;
    for (int round = 0; round < 40; ++round) {
        p.setProfileData(
            new Globaldata(round, "S", 600, 3, 8, 4, 4, 0, 0, (dir / "stacks.txt"), 10));
        p.setSessionStartTime(1);
        p.setProfilerStage(mutex_summary);
        letEventsCome();
        p.sortData();
        p.setProfilerStage(mutex_detail);
        letEventsCome();
        if (round % 3 == 0) p.setProfilerStage(mutex_start);
        (void)p.buildReport();
        if (round % 2 == 0) {
            p.setProfilerStage(mutex_stop);
            written += p.writeReport((dir / "report.json"));
        }
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(events.load(), 0);
    EXPECT_EQ(written, 20);
    const std::string r = readFile((dir / "report.json"));
    EXPECT_EQ(r.substr(0, 2), "\n{");
    EXPECT_EQ(r.back(), '}');
}

// ---- names of the monitors' classes ----

// Classes are told apart by identity, not by hash code: two classes of one
// hash keep a name each, a class never added finds none, and a full cache
// keeps no more (those classes are named by the Java call each time).
TEST(LockClassNames, KeptPerClassObject) {
    ScriptedVm vm;
    classNameCache cache;
    jclass a = static_cast<jclass>(vm.arg(vm.klass("Lapp/A;")));
    jclass b = static_cast<jclass>(vm.arg(vm.klass("[Lapp/B;")));
    jclass c = static_cast<jclass>(vm.arg(vm.klass("Lapp/C;")));
    EXPECT_EQ(cache.find(vm.jni(), 7, a), nullptr);
    ASSERT_TRUE(cache.add(vm.jni(), 7, a, "app.A"));
    ASSERT_TRUE(cache.add(vm.jni(), 7, b, "[Lapp.B;"));
    ASSERT_NE(cache.find(vm.jni(), 7, a), nullptr);
    EXPECT_EQ(*cache.find(vm.jni(), 7, a), "app.A");
    EXPECT_EQ(*cache.find(vm.jni(), 7, b), "[Lapp.B;");
    EXPECT_EQ(cache.find(vm.jni(), 7, c), nullptr);
    EXPECT_EQ(cache.find(vm.jni(), 8, a), nullptr);
    while (cache.size() < classNameCache::kLimit) ASSERT_TRUE(cache.add(vm.jni(), 9, c, "app.C"));
    EXPECT_FALSE(cache.add(vm.jni(), 10, c, "app.C"));
    EXPECT_EQ(cache.find(vm.jni(), 10, c), nullptr);
    EXPECT_EQ(vm.outstanding(), "");
}
