// The lock profiler's session operations (start, top-N choice, profiler
// hooks) and the bookkeeping of events on plain values: tables, budgets,
// stages, minute slots and stacks. The report and the stack file are in
// mutexlockreport.cpp, the JVMTI callbacks in mutexlockevents.cpp.
#include "mutexlockprofiler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agentenv.h"
#include "jvmtikit.h"
#include "mutexlocktrace.h"
#include "registerprofiler.h"
#include "stackhash.h"
#include "vxAprLog.h"

namespace {

constexpr jlong kNanosPerMinute = 60000000000LL;

// Orders (lock name, block time) pairs for the top-N choice: with max_heap
// the greatest block time is on top of a priority queue, otherwise the
// smallest. Among equal block times the greater name counts as the smaller
// pair, so of two equal locks the one first in key order is kept.
struct Sort {
    bool max_heap;
    explicit Sort(const bool& max_heap) : max_heap(max_heap) {}
    bool operator()(const std::pair<std::string, jlong>& a,
                    const std::pair<std::string, jlong>& b) const {
        if (a.second != b.second) return max_heap ? a.second < b.second : a.second > b.second;
        return max_heap ? a.first > b.first : a.first < b.first;
    }
};

// Takes one unit from a budget while it is greater than 0; returns the
// amount left after the unit was taken, or -1 when the budget was spent.
jint takeUnit(std::atomic<jint>& budget) {
    jint v = budget.load();
    while (v > 0) {
        if (budget.compare_exchange_weak(v, v - 1)) return v - 1;
    }
    return -1;
}

jlong clockNow() {
    jvmtiEnv* env = agentJvmti();
    jlong t = 0;
    if (env && env->GetTime(&t) == JVMTI_ERROR_NONE) return t;
    return static_cast<jlong>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
}

// What one event thread has found in the tables of one generation: lock
// records by lock name, and the stack hashes already in the stack tables.
// Bounded; past the bound a thread searches the tables under their mutexes.
constexpr size_t kThreadLookupLimit = 4096;
struct threadLookups {
    std::uint64_t gen = 0;
    std::unordered_map<std::string, LockBean*> locks;
    std::unordered_set<size_t> stacks;

    void follow(std::uint64_t now) {
        if (gen == now) return;
        locks.clear();
        stacks.clear();
        gen = now;
    }
};
thread_local threadLookups ownLookups;

std::atomic<std::uint64_t> generations{1};

}  // namespace

std::uint64_t mutexLockProfiler::nextGeneration() { return generations.fetch_add(1); }

// ---- construction ----

mutexLockProfiler::mutexLockProfiler()
    : globalData(nullptr),
      baseTime(0),
      epoch(1),
      sessionHeld(false),
      sessionStart(0),
      lockBudget(0),
      blockingThreadBudget(0),
      ownerByThreads(false),
      tablesGen(nextGeneration()),
      instanceId(nextGeneration()),
      resetPauseMs(1000) {
    pStage = mutex_stop;
}

mutexLockProfiler::~mutexLockProfiler() {
    releaseOwnerHints();
    delete globalData;
}

void mutexLockProfiler::releaseOwnerHints() {
    std::vector<lockOwnerHints::handle> gone;
    ownerHints.clear(gone);
}

// ---- operations of profiler ----

void mutexLockProfiler::registercapability() {
    registerProfiler* rp = agentRegistry();
    if (!rp) return;
    jvmtiCapabilities& caps = rp->getCapabilities();
    caps.can_generate_monitor_events = 1;
    caps.can_get_owned_monitor_info = 1;
    caps.can_get_current_contended_monitor = 1;
    caps.can_get_monitor_info = 1;
    // Which way the owner of a contended monitor is found on this VM. (A
    // table without the call, as only a stand-in VM has, keeps the query.)
    jvmtiEnv* env = rp->getJvmEnv();
    jint version = 0;
    if (env->functions->GetVersionNumber && env->GetVersionNumber(&version) == JVMTI_ERROR_NONE)
        setOwnerFromThreads(!monitorUsageQuerySafe(version));
}

bool mutexLockProfiler::monitorUsageQuerySafe(jint jvmtiVersion) {
    const jint major = (jvmtiVersion & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR;
    return major < 19;
}

// Writes the five handlers. The stage is left alone: a rebuild of the table
// for another profiler must not move a running lock session back to
// mutex_start; a new session sets that stage when its record is taken over.
void mutexLockProfiler::registercallbackmethods() {
    registerProfiler* rp = agentRegistry();
    if (!rp) return;
    jvmtiEventCallbacks& cb = rp->getCallbacks();
    cb.VMInit = &mutexLockProfiler::VMInit;
    cb.MonitorContendedEnter = &mutexLockProfiler::MonitorContendedEnter;
    cb.MonitorContendedEntered = &mutexLockProfiler::MonitorContendedEntered;
    cb.MonitorWait = &mutexLockProfiler::MonitorWait;
    cb.MonitorWaited = &mutexLockProfiler::MonitorWaited;
}

void mutexLockProfiler::unregistercallbackmethods() {
    ownerSearchLedger::counts pending;
    {
        exclusiveHold x(sessionLock);
        sessionHeld.store(false, std::memory_order_release);
        epoch.fetch_add(1);
        delete globalData;
        globalData = nullptr;
        pending = ownerLedger.takeAll();
    }
    if (pending.total() > 0) traceOwnersLeftOut(pending, "stopMutexLockProfilingSession");
}

void mutexLockProfiler::traceOwnersLeftOut(const ownerSearchLedger::counts& n, const char* fname) {
    LOCK_TRACE(1, "warn", fname,
               "Lock owners left out: " + std::to_string(n.total()) +
                   " contended enters recorded without an owner since the last such line (" +
                   std::to_string(n.budget) + " with the stop-time budget spent, " +
                   std::to_string(n.turn) + " with other stops keeping the turn past " +
                   std::to_string(stopTimeBudget::TURN_WAIT_NS / 1000000) + " ms)");
}

void mutexLockProfiler::tellOwnersLeftOut(const char* fname) {
    ownerSearchLedger::counts pending;
    {
        // Events record under the session lock held shared: with it held
        // exclusively none is half way, and the stage they see has moved on.
        exclusiveHold x(sessionLock);
        pending = ownerLedger.takeAll();
    }
    if (pending.total() > 0) traceOwnersLeftOut(pending, fname);
}

void mutexLockProfiler::setProfilerEventMode(bool enable) {
    if (getProfilerStage() != mutex_start) return;
    jvmtiEnv* env = agentJvmti();
    if (!env) return;
    const jvmtiEventMode mode = enable ? JVMTI_ENABLE : JVMTI_DISABLE;
    const jvmtiEvent events[] = {JVMTI_EVENT_VM_INIT, JVMTI_EVENT_MONITOR_WAIT,
                                 JVMTI_EVENT_MONITOR_WAITED, JVMTI_EVENT_MONITOR_CONTENDED_ENTER,
                                 JVMTI_EVENT_MONITOR_CONTENDED_ENTERED};
    for (jvmtiEvent e : events) env->SetEventNotificationMode(mode, e, nullptr);
}

void mutexLockProfiler::clearSessionTablesLocked() {
    tablesGen.store(nextGeneration(), std::memory_order_release);
    lockMap.clear();
    stackTraceMap.clear();
    stackMap.clear();
    blockingLockMap.clear();
    aggBlockingThreadMap.clear();
    chosenLocks.clear();
    baseTime.store(0);
}

jint mutexLockProfiler::setProfileData(void* data) {
    if (!data) return 0;
    Globaldata* g = static_cast<Globaldata*>(data);
    std::lock_guard<std::mutex> op(sessionOpMtx);
    const jlong now = clockNow();
    ownerSearchLedger::counts pending;
    {
        // Nothing below throws: once the record is ours the caller must not free it.
        exclusiveHold x(sessionLock);
        delete globalData;
        globalData = g;
        // Everything of the previous session goes, stack texts it could not
        // write included: they belong to its stack file, not to this one's.
        clearSessionTablesLocked();
        // Each session counts the owner searches it left out from zero; what
        // a session replaced without a stop left pending is said below.
        pending = ownerLedger.takeAll();
        lockBudget.store(std::max<jint>(0, g->maxlockcount));
        blockingThreadBudget.store(std::max<jint>(0, g->maxthreadcountDup));
        sessionStart.store(now);
        epoch.fetch_add(1);
        sessionHeld.store(true, std::memory_order_release);
        setProfilerStage(mutex_start);
    }
    releaseOwnerHints();
    if (pending.total() > 0) traceOwnersLeftOut(pending, "setProfileData");
    try {
        LOCK_TRACE(
            2, "Trace", "setProfileData",
            "*********Session Details :\n\t\tSession Id : " + std::to_string(g->id) +
                "\n\t\tSession Name : " + g->name +
                "\n\t\tDuration : " + std::to_string(g->duration) +
                "\n\t\tMax Locks Count  : " + std::to_string(g->maxlockcount) +
                "\n\t\tTop Lock count to capture : " + std::to_string(g->topNmutexlocks) +
                "\n\t\tMax Thread Per Lock Count : " + std::to_string(g->maxthreadperlockcount) +
                "\n\t\tMax Thread Count : " + std::to_string(g->maxthreadcount) +
                "\n\t\tMax StackTrace Count : " + std::to_string(g->maxstacktracecount) +
                "\n\t\tMax StackTrace Count Per Thread : " +
                std::to_string(g->maxstacktracecountperthread) +
                "\n\t\tSize of graph array : " + std::to_string(g->size));
    } catch (...) {
        LOCK_TRACE(0, "Error", "setProfileData",
                   "Exception occured in mutexlockprofiler : setProfileData");
    }
    return 1;
}

void mutexLockProfiler::sortData() {
    try {
        std::lock_guard<std::mutex> op(sessionOpMtx);
        size_t lockCount = 0;
        {
            exclusiveHold x(sessionLock);
            lockCount = lockMap.size();
            if (globalData && !lockMap.empty()) {
                const std::uint32_t n = static_cast<std::uint32_t>(globalData->topNmutexlocks);
                std::priority_queue<std::pair<std::string, jlong>,
                                    std::vector<std::pair<std::string, jlong>>, Sort>
                    temp_pq{Sort(false)};
                for (auto& entry : lockMap) {
                    const jlong blocked = entry.second.totalBlockTime;
                    if (temp_pq.size() < n) {
                        temp_pq.emplace(entry.first, blocked);
                    } else if (!temp_pq.empty() && blocked > temp_pq.top().second) {
                        temp_pq.pop();
                        temp_pq.emplace(entry.first, blocked);
                    }
                }
                std::vector<std::string> chosenNow;
                while (!temp_pq.empty()) {
                    chosenNow.push_back(temp_pq.top().first);
                    blockingLockMap[temp_pq.top().first] = BlockingLockBean();
                    temp_pq.pop();
                }
                // Greatest block time first; a lock chosen again keeps its place.
                for (auto it = chosenNow.rbegin(); it != chosenNow.rend(); ++it) {
                    if (std::find(chosenLocks.begin(), chosenLocks.end(), *it) == chosenLocks.end())
                        chosenLocks.push_back(*it);
                }
                for (auto& entry : lockMap) entry.second.resetTotals();
            }
            // Events that began before the choice count nothing into the detail totals.
            epoch.fetch_add(1);
        }
        LOCK_TRACE(3, "Debug", "sortData",
                   "In sort data size of Lock Map is :" + std::to_string(lockCount));
        if (lockCount == 0) LOCK_TRACE(0, "Error", "sortData", "No lock object found");
        LOCK_TRACE(3, "Debug", "sortData", "Going to reset count");
    } catch (...) {
        LOCK_TRACE(0, "Error", "sortData", "Exception occured in mutexlockprofiler : sortData");
    }
}

std::vector<std::string> mutexLockProfiler::getChosenLocks() {
    sharedHold s(sessionLock);
    return chosenLocks;
}

mutexLockProfiler::tableSnapshot mutexLockProfiler::snapshot() const {
    tableSnapshot t;
    exclusiveHold x(sessionLock);
    // The records keep their own mutexes, so they are copied by assignment.
    for (const auto& e : lockMap) t.locks[e.first] = e.second;
    for (const auto& e : blockingLockMap) t.blockingLocks[e.first] = e.second;
    t.stackTraces = stackTraceMap;
    t.stacks = stackMap;
    t.aggBlockingThreads = aggBlockingThreadMap;
    return t;
}

// ---- minute slots and base time ----

void mutexLockProfiler::setBaseTime(jlong time) {
    jlong cur = baseTime.load();
    while (cur <= 0 && !baseTime.compare_exchange_weak(cur, time)) {
    }
}

jint mutexLockProfiler::currSlotNumber(jlong currTime) const {
    const jlong slot = (currTime - baseTime.load()) / kNanosPerMinute;
    if (slot < 0 || slot >= kLockMinuteSlots) return 0;
    return static_cast<jint>(slot);
}

// ---- stacks ----

size_t mutexLockProfiler::stackHash(const std::string& text) {
    return static_cast<size_t>(murmurHash64A(text.data(), text.size(), 0xc70f6907ULL));
}

std::string mutexLockProfiler::storedStackForm(const std::string& hashedText) {
    std::string s = hashedText;
    std::replace(s.begin(), s.end(), '\n', ',');
    if (!s.empty()) s.pop_back();
    return s;
}

void mutexLockProfiler::countStack(std::map<size_t, StackTraceBean>& m, size_t hash) {
    auto it = m.find(hash);
    if (it != m.end()) {
        ++it->second.stackTraceCount;
        it->second.stackTraceHashCode = hash;
    } else {
        StackTraceBean b;
        b.stackTraceHashCode = hash;
        b.stackTraceCount = 1;
        m.emplace(hash, b);
    }
}

void mutexLockProfiler::updateStackTrace(const std::string& str, const std::string& thname,
                                         const std::string& hashedText,
                                         int update_blocking_thread) {
    const size_t hash = stackHash(hashedText);
    threadLookups& own = ownLookups;
    own.follow(tablesGen.load(std::memory_order_acquire));
    if (own.stacks.find(hash) == own.stacks.end()) {
        {
            std::lock_guard<std::mutex> g(mtx_stkMap);
            if (stackTraceMap.find(hash) == stackTraceMap.end()) {
                stackTraceMap[hash] = "";
                stackMap[hash] = storedStackForm(hashedText);
            }
        }
        if (own.stacks.size() < kThreadLookupLimit) own.stacks.insert(hash);
    }
    if (LockBean* lb = findLock(str)) {
        ThreadBean* tb = nullptr;
        {
            std::lock_guard<std::mutex> g(lb->mtx);
            auto it = lb->threadBeanMap.find(thname);
            if (it != lb->threadBeanMap.end()) tb = &it->second;
        }
        if (tb) {
            std::lock_guard<std::mutex> g(tb->mtx_hash);
            countStack(tb->stHashCodeMap, hash);
        }
    }
    if (update_blocking_thread == 0) return;
    auto bit = blockingLockMap.find(str);
    if (bit == blockingLockMap.end()) return;
    BlockingThreadBean* bt = nullptr;
    {
        std::lock_guard<std::mutex> g(bit->second.mtx);
        auto it = bit->second.blockingThreadDetails.find(thname);
        if (it != bit->second.blockingThreadDetails.end()) bt = &it->second;
    }
    if (bt) {
        std::lock_guard<std::mutex> g(bt->mtx_hash);
        countStack(bt->blockingThreadSTmap, hash);
    }
}

// ---- event bookkeeping ----

// A record found once is found again without the mutex; a lock not
// recorded yet is searched under it every time, as another thread may be
// adding it.
LockBean* mutexLockProfiler::findLock(const std::string& lock) {
    threadLookups& own = ownLookups;
    own.follow(tablesGen.load(std::memory_order_acquire));
    auto known = own.locks.find(lock);
    if (known != own.locks.end()) return known->second;
    LockBean* found = nullptr;
    {
        std::lock_guard<std::mutex> g(mtx);
        auto it = lockMap.find(lock);
        if (it != lockMap.end()) found = &it->second;
    }
    if (found && own.locks.size() < kThreadLookupLimit) own.locks.emplace(lock, found);
    return found;
}

profilingstage mutexLockProfiler::recordingStage(const LockEvent& ev) const {
    if (ev.epoch != epoch.load() || !globalData) return mutex_stop;
    const profilingstage now = pStage.load();
    if (ev.stage != stage_unknown && ev.stage != now) return mutex_stop;
    return now;
}

bool mutexLockProfiler::startUsable(jlong start) const {
    return start > 0 && start >= sessionStart.load();
}

bool mutexLockProfiler::addLockWithinBudget(const LockEvent& ev, profilingstage stage,
                                            const char* fname, bool announce) {
    const jint left = takeUnit(lockBudget);
    if (left < 0 || stage == mutex_detail) return true;
    LOCK_TRACE(3, "Debug", fname,
               "Going to create lockbean obj,Max Locks Count is :  " + std::to_string(left) +
                   " and top n mutex lock is : " + std::to_string(globalData->topNmutexlocks));
    {
        std::lock_guard<std::mutex> g(mtx);
        if (lockMap.find(ev.lock) != lockMap.end()) return false;
        LockBean& lb = lockMap[ev.lock];
        lb.lock_name = ev.lock;
        lb.maxthreadcount = std::max<jint>(0, globalData->maxthreadperlockcount);
    }
    if (announce && vxAprLog::getLevel() > 3) {
        vxAprLog::vxlb_mt_trace_log(nullptr, 0, "NATIVE_AGENT", "Error", __FILE_NAME__, __LINE__,
                                    fname, "add new object %s", ev.lock.c_str());
    }
    return true;
}

// The lock steps of contended enters and waits: the base time (either kind
// of event may be the session's first, so a wait gets a sound minute slot
// too), then the event counted on its lock, or a lock record made within the
// session budget. False: the event ends here.
bool mutexLockProfiler::countOnLock(const LockEvent& ev, profilingstage stage, const char* fname,
                                    bool announce) {
    setBaseTime(ev.time);
    if (LockBean* lb = findLock(ev.lock)) {
        if (stage != mutex_detail) {
            lb->incrementlockcount(ev.lock);
            return false;
        }
        lb->incrementallcount(ev.lock, currSlotNumber(ev.time), ev.thread);
        return true;
    }
    return addLockWithinBudget(ev, stage, fname, announce);
}

bool mutexLockProfiler::wantsOwner(const std::string& lock) {
    if (getProfilerStage() != mutex_detail) return false;
    sharedHold s(sessionLock);
    return blockingLockMap.find(lock) != blockingLockMap.end();
}

void mutexLockProfiler::recordContendedEnter(const LockEvent& ev) {
    sharedHold s(sessionLock);
    const profilingstage stage = recordingStage(ev);
    if (stage == mutex_stop) return;
    if (!countOnLock(ev, stage, "MonitorContendedEnter", true) || stage != mutex_detail) return;
    auto bit = blockingLockMap.find(ev.lock);
    if (bit != blockingLockMap.end()) {
        BlockingLockBean& bb = bit->second;
        if (ev.hasOwner) {
            LOCK_TRACE(3, "Debug", "MonitorContendedEnter", "Monitor owner name :  " + ev.owner);
            std::lock_guard<std::mutex> g(bb.mtx);
            bb.isAnyThreadBlocked = true;
            ++bb.blockedOnEntry[ev.thread];
            ++bb.blockedOnEntryCount;
            auto it = bb.blockingThreadDetails.find(ev.owner);
            if (it != bb.blockingThreadDetails.end()) {
                ++it->second.blockCount;
            } else if (takeUnit(blockingThreadBudget) >= 0) {
                bb.blockingThreadDetails[ev.owner].blockCount = 1;
            }
        } else {
            {
                std::lock_guard<std::mutex> g(bb.mtx);
                bb.isAnyThreadBlocked = true;
                ++bb.blockedOnEntry[ev.thread];
                ++bb.blockedOnEntryCount;
            }
            // An owner whose name the VM could not tell is not counted, but it
            // was found; one the budget left unsought was not looked for.
            if (ev.ownerLeftOut) ownerLedger.add(ev.ownerLeftOutWhy);
            if (!ev.ownerUnnamed && !ev.ownerLeftOut)
                LOCK_TRACE(3, "Error", "MonitorContendedEnter", "monitor usage owner not found");
        }
    }
    if (ev.hasStack) updateStackTrace(ev.lock, ev.thread, ev.stack, 1);
}

void mutexLockProfiler::recordContendedEntered(const LockEvent& ev) {
    sharedHold s(sessionLock);
    const profilingstage stage = recordingStage(ev);
    if (stage == mutex_stop) return;
    const bool detail = stage == mutex_detail;
    // An interval without a fresh start of this session is not counted: a
    // thread already blocked when the session began would add the clock's
    // whole value or time of an earlier session.
    const bool usable = startUsable(ev.start) && ev.time >= ev.start;
    if (LockBean* lb = findLock(ev.lock)) {
        if (usable) {
            lb->updateblocktime(ev.start, ev.time);
            if (detail) {
                ThreadBean* tb = nullptr;
                {
                    std::lock_guard<std::mutex> g(lb->mtx);
                    auto it = lb->threadBeanMap.find(ev.thread);
                    if (it != lb->threadBeanMap.end()) tb = &it->second;
                }
                if (tb) tb->updateblocktime(ev.start, ev.time);
            }
        }
    }
    if (!detail) return;
    auto bit = blockingLockMap.find(ev.lock);
    if (bit == blockingLockMap.end()) return;
    BlockingLockBean& bb = bit->second;
    // The current blocking thread is copied only for the debug line.
    const bool traced = vxAprLog::getLevel() > 3;
    std::string current;
    bool flag = false;
    {
        std::lock_guard<std::mutex> g(bb.mtx);
        if (traced) current = bb.currentBlockingThread;
        flag = bb.isAnyThreadBlocked;
        // Close the running blocking interval.
        if (!bb.currentBlockingThread.empty() && flag) {
            auto it = bb.blockingThreadDetails.find(bb.currentBlockingThread);
            if (it != bb.blockingThreadDetails.end()) {
                BlockingThreadBean& r = it->second;
                if (r.startTimeBlocking > 0) r.totalBlockingTime += ev.time - r.startTimeBlocking;
                r.startTimeBlocking = 0;
            }
        }
        // This thread is blocked no more; the others still are. Its entry
        // stays at 0 for its next contention.
        auto self = bb.blockedOnEntry.find(ev.thread);
        if (self != bb.blockedOnEntry.end() && self->second > 0) {
            --self->second;
            --bb.blockedOnEntryCount;
        }
        // Open a new one when a recorded owner takes the monitor while others wait.
        {
            auto it = bb.blockingThreadDetails.find(ev.thread);
            if (it != bb.blockingThreadDetails.end()) {
                if (bb.blockedOnEntryCount > 0) {
                    ++it->second.blockingCount;
                    it->second.startTimeBlocking = ev.time;
                    bb.currentBlockingThread = ev.thread;
                } else {
                    bb.isAnyThreadBlocked = false;
                }
            }
        }
    }
    if (traced)
        LOCK_TRACE(3, "Debug", "MonitorContendedEntered",
                   "Current blocking thread : " + current + " ,flag is : " + (flag ? "1" : "0"));
}

void mutexLockProfiler::recordWait(const LockEvent& ev) {
    sharedHold s(sessionLock);
    const profilingstage stage = recordingStage(ev);
    if (stage == mutex_stop) return;
    const bool detail = stage == mutex_detail;
    if (!countOnLock(ev, stage, "MonitorWait", false)) return;
    LOCK_TRACE(3, "Debug", "MonitorWait", "wait start time" + std::to_string(ev.time));
    if (detail && ev.hasStack) updateStackTrace(ev.lock, ev.thread, ev.stack, 0);
}

void mutexLockProfiler::recordWaited(const LockEvent& ev) {
    sharedHold s(sessionLock);
    if (recordingStage(ev) != mutex_detail) return;
    LockBean* lb = findLock(ev.lock);
    if (!lb) return;
    const bool usable = startUsable(ev.start) && ev.time >= ev.start;
    const jlong wait = ev.time - ev.start;
    ThreadBean* tb = nullptr;
    {
        std::lock_guard<std::mutex> g(lb->mtx);
        auto it = lb->threadBeanMap.find(ev.thread);
        if (it == lb->threadBeanMap.end()) {
            if (lb->maxthreadcount > 0) {
                --lb->maxthreadcount;
                ThreadBean& n = lb->threadBeanMap[ev.thread];
                n.thread_count = 0;
                n.thread_name = ev.thread;
            }
            return;
        }
        tb = &it->second;
        if (usable) lb->totalWaitTime += wait;
    }
    if (usable) {
        std::lock_guard<std::mutex> g(tb->mtx);
        tb->totalWaitTime += wait;
        tb->startTimeWaiting = ev.start;
    }
}
