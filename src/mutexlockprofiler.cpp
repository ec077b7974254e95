#include "mutexlockprofiler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <queue>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "callbackguard.h"
#include "filewriter.h"
#include "jvmtikit.h"
#include "minijson.h"
#include "registerprofiler.h"
#include "vxAprLog.h"

// A trace line whose function column names the operation it belongs to (the
// JVMTI callbacks hand their work to helpers of other names). The text is
// written verbatim.
#define LOCK_TRACE(threshold, severity, fname, text) \
    VX_TRACE_MSG_AS(fname, threshold, severity, text)

namespace {

constexpr jlong kNanosPerMinute = 60000000000LL;
constexpr jlong kNanosPerSecond = 1000000000LL;
constexpr jint kMaxFrames = 100;
// Local references the owner query makes besides the waiting threads.
constexpr jint kOwnerFrameRefs = 8;
constexpr size_t kFrameCacheLimit = 1u << 18;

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
    jvmtiEnv* env = jvmtikit::agentJvmti();
    jlong t = 0;
    if (env && env->GetTime(&t) == JVMTI_ERROR_NONE) return t;
    return static_cast<jlong>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
}

std::uint64_t murmurHash64A(const void* key, size_t len, std::uint64_t seed) {
    const std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(len) * m);
    const unsigned char* data = static_cast<const unsigned char*>(key);
    const unsigned char* end = data + (len / 8) * 8;
    for (; data != end; data += 8) {
        std::uint64_t k = 0;
        for (int i = 7; i >= 0; --i) k = (k << 8) | data[i];  // little-endian block
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    switch (len & 7) {
        case 7: h ^= static_cast<std::uint64_t>(data[6]) << 48; [[fallthrough]];
        case 6: h ^= static_cast<std::uint64_t>(data[5]) << 40; [[fallthrough]];
        case 5: h ^= static_cast<std::uint64_t>(data[4]) << 32; [[fallthrough]];
        case 4: h ^= static_cast<std::uint64_t>(data[3]) << 24; [[fallthrough]];
        case 3: h ^= static_cast<std::uint64_t>(data[2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<std::uint64_t>(data[1]) << 8; [[fallthrough]];
        case 1:
            h ^= static_cast<std::uint64_t>(data[0]);
            h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

}  // namespace

// ---- sessionRwLock ----

sessionRwLock::sessionRwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw, &attr);
    pthread_rwlockattr_destroy(&attr);
}
sessionRwLock::~sessionRwLock() { pthread_rwlock_destroy(&rw); }
void sessionRwLock::lock() { pthread_rwlock_wrlock(&rw); }
void sessionRwLock::unlock() { pthread_rwlock_unlock(&rw); }
void sessionRwLock::lock_shared() { pthread_rwlock_rdlock(&rw); }
void sessionRwLock::unlock_shared() { pthread_rwlock_unlock(&rw); }

using sharedHold = std::shared_lock<sessionRwLock>;
using exclusiveHold = std::unique_lock<sessionRwLock>;

// ---- construction ----

mutexLockProfiler::mutexLockProfiler()
    : globalData(nullptr),
      baseTime(0),
      epoch(1),
      sessionHeld(false),
      sessionStart(0),
      lockBudget(0),
      blockingThreadBudget(0),
      resetPauseMs(1000) {
    pStage = mutex_stop;
}

mutexLockProfiler::~mutexLockProfiler() { delete globalData; }

// ---- operations of profiler ----

void mutexLockProfiler::registercapability() {
    registerProfiler* rp = jvmtikit::agentRegistry();
    if (!rp) return;
    jvmtiCapabilities& caps = rp->getCapabilities();
    caps.can_generate_monitor_events = 1;
    caps.can_get_owned_monitor_info = 1;
    caps.can_get_current_contended_monitor = 1;
    caps.can_get_monitor_info = 1;
}

// Writes the five handlers. The stage is left alone: a rebuild of the table
// for another profiler must not move a running lock session back to
// mutex_start; a new session sets that stage when its record is taken over.
void mutexLockProfiler::registercallbackmethods() {
    registerProfiler* rp = jvmtikit::agentRegistry();
    if (!rp) return;
    jvmtiEventCallbacks& cb = rp->getCallbacks();
    cb.VMInit = &mutexLockProfiler::VMInit;
    cb.MonitorContendedEnter = &mutexLockProfiler::MonitorContendedEnter;
    cb.MonitorContendedEntered = &mutexLockProfiler::MonitorContendedEntered;
    cb.MonitorWait = &mutexLockProfiler::MonitorWait;
    cb.MonitorWaited = &mutexLockProfiler::MonitorWaited;
}

void mutexLockProfiler::unregistercallbackmethods() {
    exclusiveHold x(sessionLock);
    sessionHeld.store(false, std::memory_order_release);
    epoch.fetch_add(1);
    delete globalData;
    globalData = nullptr;
}

void mutexLockProfiler::setProfilerEventMode(bool enable) {
    if (getProfilerStage() != mutex_start) return;
    jvmtiEnv* env = jvmtikit::agentJvmti();
    if (!env) return;
    const jvmtiEventMode mode = enable ? JVMTI_ENABLE : JVMTI_DISABLE;
    const jvmtiEvent events[] = {JVMTI_EVENT_VM_INIT, JVMTI_EVENT_MONITOR_WAIT,
                                 JVMTI_EVENT_MONITOR_WAITED, JVMTI_EVENT_MONITOR_CONTENDED_ENTER,
                                 JVMTI_EVENT_MONITOR_CONTENDED_ENTERED};
    for (jvmtiEvent e : events) env->SetEventNotificationMode(mode, e, nullptr);
}

void mutexLockProfiler::clearSessionTablesLocked() {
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
    {
        // Nothing below throws: once the record is ours the caller must not free it.
        exclusiveHold x(sessionLock);
        delete globalData;
        globalData = g;
        // Everything of the previous session goes, stack texts it could not
        // write included: they belong to its stack file, not to this one's.
        clearSessionTablesLocked();
        lockBudget.store(std::max<jint>(0, g->maxlockcount));
        blockingThreadBudget.store(std::max<jint>(0, g->maxthreadcountDup));
        sessionStart.store(now);
        epoch.fetch_add(1);
        sessionHeld.store(true, std::memory_order_release);
        setProfilerStage(mutex_start);
    }
    try {
        LOCK_TRACE(2, "Trace", "setProfileData",
                   "*********Session Details :\n\t\tSession Id : " + std::to_string(g->id) +
                       "\n\t\tSession Name : " + g->name +
                       "\n\t\tDuration : " + std::to_string(g->duration) +
                       "\n\t\tMax Locks Count  : " + std::to_string(g->maxlockcount) +
                       "\n\t\tTop Lock count to capture : " + std::to_string(g->topNmutexlocks) +
                       "\n\t\tMax Thread Per Lock Count : " +
                       std::to_string(g->maxthreadperlockcount) +
                       "\n\t\tMax Thread Count : " + std::to_string(g->maxthreadcount) +
                       "\n\t\tMax StackTrace Count : " + std::to_string(g->maxstacktracecount) +
                       "\n\t\tMax StackTrace Count Per Thread : " +
                       std::to_string(g->maxstacktracecountperthread) +
                       "\n\t\tSize of graph array : " + std::to_string(g->size));
    } catch (...) {
        LOCK_TRACE(0, "Error", "setProfileData", "Exception occured in mutexlockprofiler : setProfileData");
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
                for (auto& entry : lockMap) {
                    entry.second.lock_count = 0;
                    entry.second.totalBlockTime = 0;
                }
            }
            // Events that began before the choice count nothing into the detail totals.
            epoch.fetch_add(1);
        }
        LOCK_TRACE(3, "Debug", "sortData", "In sort data size of Lock Map is :" + std::to_string(lockCount));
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
                                         const std::string& hashedText, int update_blocking_thread) {
    const size_t hash = stackHash(hashedText);
    {
        std::lock_guard<std::mutex> g(mtx_stkMap);
        if (stackTraceMap.find(hash) == stackTraceMap.end()) {
            stackTraceMap[hash] = "";
            stackMap[hash] = storedStackForm(hashedText);
        }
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

LockBean* mutexLockProfiler::findLock(const std::string& lock) {
    std::lock_guard<std::mutex> g(mtx);
    auto it = lockMap.find(lock);
    return it == lockMap.end() ? nullptr : &it->second;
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
            // An owner whose name the VM could not tell is not counted, but it was found.
            if (!ev.ownerUnnamed)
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
    std::string current;
    bool flag = false;
    {
        std::lock_guard<std::mutex> g(bb.mtx);
        current = bb.currentBlockingThread;
        flag = bb.isAnyThreadBlocked;
        // Close the running blocking interval.
        if (!current.empty() && flag) {
            auto it = bb.blockingThreadDetails.find(current);
            if (it != bb.blockingThreadDetails.end()) {
                BlockingThreadBean& r = it->second;
                if (r.startTimeBlocking > 0) r.totalBlockingTime += ev.time - r.startTimeBlocking;
                r.startTimeBlocking = 0;
            }
        }
        // This thread is blocked no more; the others still are.
        auto self = bb.blockedOnEntry.find(ev.thread);
        if (self != bb.blockedOnEntry.end()) {
            if (--self->second <= 0) bb.blockedOnEntry.erase(self);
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

// ---- report ----

void mutexLockProfiler::aggregateBlockingThreadInfo() {
    // Summed afresh each time, so a report written twice counts once.
    aggBlockingThreadMap.clear();
    for (auto& lockEntry : blockingLockMap) {
        std::map<std::string, BlockingThreadBean> copy;
        {
            std::lock_guard<std::mutex> g(lockEntry.second.mtx);
            copy = lockEntry.second.blockingThreadDetails;
        }
        for (auto& t : copy) {
            auto it = aggBlockingThreadMap.find(t.first);
            if (it == aggBlockingThreadMap.end()) {
                BlockingThreadBean& n = aggBlockingThreadMap[t.first];
                n = t.second;
                n.startTimeBlocking = 0;
            } else {
                it->second.blockCount += t.second.blockCount;
                it->second.blockingCount += t.second.blockingCount;
                it->second.totalBlockingTime += t.second.totalBlockingTime;
                for (auto& st : t.second.blockingThreadSTmap) it->second.blockingThreadSTmap.insert(st);
            }
        }
    }
}

namespace {
void writeStackBeans(minijson::object_writer& parent, const std::map<size_t, StackTraceBean>& m) {
    minijson::object_writer beans = parent.nested_object("stacktracebean");
    for (const auto& e : m) {
        minijson::object_writer one = beans.nested_object(std::to_string(e.first));
        one.write("count", e.second.stackTraceCount);
        one.write("hashcode", std::to_string(e.second.stackTraceHashCode));
        one.close();
    }
    beans.close();
}
}  // namespace

std::string mutexLockProfiler::buildReport() {
    exclusiveHold x(sessionLock);
    aggregateBlockingThreadInfo();
    return buildReportLocked();
}

std::string mutexLockProfiler::buildReportLocked() {
    std::string text;
    minijson::object_writer top(text);
    top.write("sessionname", globalData ? globalData->name : std::string());
    top.write("sessionid", globalData ? globalData->id : static_cast<jlong>(0));
    const int graphSize = globalData ? std::min(globalData->size, kLockMinuteSlots) : 0;
    {
        minijson::object_writer lockmap = top.nested_object("lockmap");
        if (chosenLocks.empty())
            LOCK_TRACE(0, "warn", "dumpJsonObjectFromMapDS",
                       "Agent was not able to find any lockBean data to report genuinely as no problem occurred");
        // The chosen locks in the order of their block time now, the greatest
        // first; equal ones keep the order of the choice.
        std::vector<std::pair<std::string, LockBean*>> order;
        for (const std::string& name : chosenLocks) {
            auto it = lockMap.find(name);
            if (it != lockMap.end()) order.emplace_back(name, &it->second);
        }
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
            return a.second->totalBlockTime > b.second->totalBlockTime;
        });
        for (auto& entry : order) {
            LockBean& lb = *entry.second;
            if (lb.lock_count == 0) continue;
            minijson::object_writer lock = lockmap.nested_object(entry.first);
            lock.write("id", lb.lock_name);
            lock.write("count", lb.lock_count);
            {
                minijson::array_writer graph = lock.nested_array("graph");
                for (int i = 0; i < graphSize; ++i) graph.write(lb.arrForCountPerMin[i]);
                graph.close();
            }
            lock.write("totalBlockTime", lb.totalBlockTime / kNanosPerSecond);
            lock.write("totalWaitTime", lb.totalWaitTime / kNanosPerSecond);
            minijson::object_writer threads = lock.nested_object("threadbean");
            if (lb.threadBeanMap.empty())
                LOCK_TRACE(0, "warn", "dumpJsonObjectFromMapDS",
                           "Agent was not able to find any threadBean data for " + entry.first +
                               " to report genuinely as no problem occurred");
            for (auto& t : lb.threadBeanMap) {
                minijson::object_writer th = threads.nested_object(t.first);
                th.write("name", t.second.thread_name);
                th.write("count", t.second.thread_count);
                th.write("totalBlockTime", t.second.totalBlockTime / kNanosPerSecond);
                th.write("totalWaitTime", t.second.totalWaitTime / kNanosPerSecond);
                writeStackBeans(th, t.second.stHashCodeMap);
                th.close();
            }
            threads.close();
            lock.close();
        }
        lockmap.close();
    }
    {
        minijson::object_writer stacks = top.nested_object("stacktracemap");
        for (auto& e : stackTraceMap) stacks.write(std::to_string(e.first), "");
        stacks.close();
    }
    {
        minijson::object_writer blocking = top.nested_object("blockingThreads");
        if (aggBlockingThreadMap.empty())
            LOCK_TRACE(0, "warn", "dumpJsonObjectFromMapDS",
                       "Agent was not able to find any blocking thread data to report genuinely as no problem occurred");
        for (auto& t : aggBlockingThreadMap) {
            minijson::object_writer th = blocking.nested_object(t.first);
            th.write("name", t.first);
            th.write("blockingCount", t.second.blockingCount);
            th.write("blockCount", t.second.blockCount);
            th.write("totalBlockingTime", t.second.totalBlockingTime / kNanosPerSecond);
            writeStackBeans(th, t.second.blockingThreadSTmap);
            th.close();
        }
        blocking.close();
    }
    top.close();
    return text;
}

bool mutexLockProfiler::dumpStackInFile(fileWriter::appendMark* mark) {
    std::string text;
    std::string path;
    size_t count = 0;
    {
        exclusiveHold x(sessionLock);
        if (stackMap.empty()) return true;
        count = stackMap.size();
        for (auto& e : stackMap) {
            text += std::to_string(e.first);
            text += "=[";
            text += minijson::normalize_utf8(e.second);
            text += "]\n";
        }
        if (globalData) path = globalData->stackfilepath;
    }
    LOCK_TRACE(3, "Debug", "dumpStackInFile", "StackMap size is : " + std::to_string(count));
    if (path.empty()) {
        // A session that names no stack file wants none: its report is
        // written alone rather than held back for a file that cannot exist.
        LOCK_TRACE(1, "warn", "dumpStackInFile",
                   "No stack file named for the session: " + std::to_string(count) +
                       " stack texts are not written");
    } else {
        fileWriter::appendMark own;
        const fileWriter::outcome o = fileWriter::append(path, text, mark ? *mark : own);
        if (!o.ok()) {
            // The texts stay pending: nothing of them reached the file.
            LOCK_TRACE(0, "Error", "dumpStackInFile",
                       "Unable to write the stack file " + path + " (" + o.describe() + ")");
            return false;
        }
    }
    // With a mark the caller empties the pending texts once its report is
    // written too (the reset does).
    if (!mark) {
        exclusiveHold x(sessionLock);
        stackMap.clear();
    }
    return true;
}

void mutexLockProfiler::resetProfilingData() {
    // The pause lets events that were under way when the handlers were taken
    // out of the table end; no lock is held through it.
    if (resetPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(resetPauseMs));
    exclusiveHold x(sessionLock);
    clearSessionTablesLocked();
    epoch.fetch_add(1);
}

// The stack file and the report succeed or fail together: the stack texts
// are appended first (a failed append leaves the file as it was), and when
// the report then cannot be written the append is undone. On any failure the
// tables and the pending stack texts stay, so a second stop to paths that
// work writes everything once.
jint mutexLockProfiler::writeReport(const std::string& path) {
    try {
        std::lock_guard<std::mutex> op(sessionOpMtx);
        {
            exclusiveHold x(sessionLock);
            if (!globalData) {
                LOCK_TRACE(0, "Error", "dumpJsonObjectFromMapDS", "No lock profiling session to report");
                return 0;
            }
            // From here on no event records into this session's tables.
            epoch.fetch_add(1);
        }
        fileWriter::appendMark appended;
        if (!dumpStackInFile(&appended)) return 0;
        LOCK_TRACE(2, "Trace", "dumpJsonObjectFromMapDS", "File Path to dump json : " + path);
        const std::string report = buildReport();
        const fileWriter::outcome o = fileWriter::writeWhole(path, report);
        if (!o.ok()) {
            fileWriter::undoAppend(appended);
            LOCK_TRACE(0, "Error", "dumpJsonObjectFromMapDS",
                       "Unable to write the lock report " + path + " (" + o.describe() + ")");
            return 0;
        }
        resetProfilingData();
        return 1;
    } catch (...) {
        LOCK_TRACE(0, "Error", "dumpJsonObjectFromMapDS",
                   "Exception occured in  mutexprofiler : dumpJsonObjectFromMapDS");
        return 0;
    }
}

jint mutexLockProfiler::dumpJsonObjectFromMapDS(JNIEnv* jni_env, jstring filepath) {
    if (!jni_env || !filepath) {
        LOCK_TRACE(0, "Error", "dumpJsonObjectFromMapDS", "No path given for the lock report");
        return 0;
    }
    std::string path;
    try {
        if (!jvmtikit::copyJavaString(jni_env, filepath, path)) return 0;
    } catch (...) {
        LOCK_TRACE(0, "Error", "dumpJsonObjectFromMapDS",
                   "Exception occured in  mutexprofiler : dumpJsonObjectFromMapDS");
        return 0;
    }
    return writeReport(path);
}

// ---- JVMTI layer ----
//
// Each callback: find the profiler, take the time, keep or read the thread's
// start slot, read names (and in the detail stage the owner and the stack)
// from the VM with no lock of the profiler held, then record.

namespace {

mutexLockProfiler* activeProfiler() {
    registerProfiler* rp = registerProfiler::getRPInst();
    return rp ? rp->getMutexProfiler() : nullptr;
}

// The trace texts of one callback's lock-name and thread-name steps.
struct NameTexts {
    const char* fname;
    const char* nullObject;
    const char* noGetClass;
    const char* noGetName;
    const char* emptyClass;
    const char* nullThread;
};

const NameTexts kEnterTexts{"MonitorContendedEnter", "monitor object is NULL",
                            "Unable to get method id of class object",
                            "Unable to get method id for java/lang/string", "object class is empty",
                            "object thread is NULL"};
const NameTexts kEnteredTexts{"MonitorContendedEntered", "monitor entered object is NULL",
                              "entered method is not found",
                              "entered mid for java/lang/string not found", "enter class is empty",
                              "entered thread is NULL"};
const NameTexts kWaitTexts{"MonitorWait", "wait object is NULL", "wait method is is empty",
                           "wait mid for java/lang/string is empty", "wait class is empty",
                           "wait thread is NULL"};
// The waited event makes its lock name silently.
const NameTexts kWaitedTexts{"MonitorWaited", nullptr, nullptr, nullptr, nullptr,
                             "waited thread is NULL"};

using jvmtikit::clearPending;

void traceIf(const char* text, const char* fname) {
    if (text) LOCK_TRACE(1, "Error", fname, text);
}

// java.lang.Class.getName(); looked up once (a bootstrap class never unloads).
std::atomic<jmethodID> classGetName{nullptr};

// Lock name: the class name of `object` (Class.getName of its class object)
// and "@" and its JVMTI hash code.
bool lockNameOf(jvmtiEnv* jvmti, JNIEnv* jni, jobject object, const NameTexts& t,
                std::string& out) {
    if (!object) {
        traceIf(t.nullObject, t.fname);
        return false;
    }
    if (!jni) return false;
    // The class of the object is the object that getClass() returns.
    jvmtikit::LocalRef<jclass> clsObj(jni, jni->GetObjectClass(object));
    if (!clsObj.get()) {
        clearPending(jni);
        traceIf(t.noGetClass, t.fname);
        return false;
    }
    jmethodID getName = classGetName.load(std::memory_order_acquire);
    if (!getName) {
        jvmtikit::LocalRef<jclass> classClass(jni, jni->GetObjectClass(clsObj.get()));
        getName = classClass.get()
                      ? jni->GetMethodID(classClass.get(), "getName", "()Ljava/lang/String;")
                      : nullptr;
        classClass.reset();
        if (!getName) {
            clearPending(jni);
            traceIf(t.noGetName, t.fname);
            return false;
        }
        classGetName.store(getName, std::memory_order_release);
    }
    jvmtikit::LocalRef<jstring> name(jni, static_cast<jstring>(jni->CallObjectMethod(clsObj.get(), getName)));
    clsObj.reset();
    if (!name.get() || jni->ExceptionCheck()) {
        clearPending(jni);
        return false;
    }
    std::string copy;
    if (!jvmtikit::copyJavaString(jni, name.get(), copy)) return false;
    name.reset();
    if (copy.empty()) {
        traceIf(t.emptyClass, t.fname);
        return false;
    }
    jint hash = 0;
    if (jvmti->GetObjectHashCode(object, &hash) != JVMTI_ERROR_NONE) hash = 0;
    out = copy + "@" + std::to_string(hash);
    return true;
}

// The monitor's owner and its thread name, when the VM names one. An owner
// whose thread name cannot be had sets `unnamed`.
//
// The monitor usage holds a local reference for every thread waiting on the
// monitor, far more than the callback's frame plans for when many threads
// contend. The query and the owner's thread information therefore run in a
// local frame of their own with no JNI call inside it (each JNI call checks
// the frame's capacity), and popping the frame frees every reference at once.
bool monitorOwnerOf(jvmtiEnv* jvmti, JNIEnv* jni, jobject object, std::string& owner,
                    bool& unnamed) {
    if (!jni) return false;
    jvmtikit::LocalFrame frame(jni, kOwnerFrameRefs);
    if (!frame.pushed()) return false;
    bool found = false;
    bool named = false;
    {
        jvmtiMonitorUsage usage;
        std::memset(&usage, 0, sizeof usage);
        if (jvmti->GetObjectMonitorUsage(object, &usage) == JVMTI_ERROR_NONE) {
            // The references inside are the frame's: only the arrays are given back here.
            jvmtikit::LocalRefArray<jthread> waiters(jvmti, nullptr);
            waiters.adopt(usage.waiters, usage.waiter_count);
            jvmtikit::LocalRefArray<jthread> notifyWaiters(jvmti, nullptr);
            notifyWaiters.adopt(usage.notify_waiters, usage.notify_waiter_count);
            if (usage.owner) {
                found = true;
                named = jvmtikit::threadName(jvmti, nullptr, usage.owner, owner);
            }
        }
    }
    frame.pop();
    unnamed = found && !named;
    return named;
}

// "class.method" of a frame's method, or false when the VM cannot tell.
bool frameNameOf(jvmtiEnv* jvmti, JNIEnv* jni, jmethodID method, std::string& out) {
    jvmtikit::JvmtiBuffer<char> name(jvmti);
    if (jvmti->GetMethodName(method, name.out(), nullptr, nullptr) != JVMTI_ERROR_NONE || !name.get())
        return false;
    jclass declaring = nullptr;
    if (jvmti->GetMethodDeclaringClass(method, &declaring) != JVMTI_ERROR_NONE || !declaring) return false;
    jvmtikit::LocalRef<jclass> klass(jni, declaring);
    jvmtikit::JvmtiBuffer<char> sig(jvmti);
    if (jvmti->GetClassSignature(klass.get(), sig.out(), nullptr) != JVMTI_ERROR_NONE || !sig.get())
        return false;
    out = jvmtikit::dottedClassName(sig.get()) + "." + name.get();
    return true;
}

// The hashed form of the thread's stack: one "at class.method()" line per
// frame, innermost first, at most 100 frames.
std::string stackTextOf(mutexLockProfiler* p, jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
    jvmtiFrameInfo frames[kMaxFrames];
    jint count = 0;
    if (jvmti->GetStackTrace(thread, 0, kMaxFrames, frames, &count) != JVMTI_ERROR_NONE) count = 0;
    const std::string* names[kMaxFrames] = {};
    mutexLockProfiler::frameCache& cache = p->getFrameCache();
    bool missing = false;
    {
        std::lock_guard<std::mutex> g(cache.m);
        for (jint i = 0; i < count; ++i) {
            auto it = cache.names.find(frames[i].method);
            if (it != cache.names.end()) names[i] = &it->second;  // stays valid: nothing is erased
            else missing = true;
        }
    }
    std::string resolved[kMaxFrames];
    if (missing) {
        for (jint i = 0; i < count; ++i) {
            if (names[i]) continue;
            if (!frameNameOf(jvmti, jni, frames[i].method, resolved[i])) continue;
            std::lock_guard<std::mutex> g(cache.m);
            if (cache.names.size() < kFrameCacheLimit) {
                auto ins = cache.names.emplace(frames[i].method, resolved[i]);
                names[i] = &ins.first->second;
            } else {
                names[i] = &resolved[i];
            }
        }
    }
    std::string text;
    for (jint i = 0; i < count; ++i) {
        if (!names[i]) continue;
        text += "at ";
        text += *names[i];
        text += "()\n";
    }
    return text;
}

jlong eventTime(jvmtiEnv* jvmti) {
    jlong t = 0;
    if (jvmti->GetTime(&t) != JVMTI_ERROR_NONE) return 0;
    return t;
}

void keepStart(jvmtiEnv* jvmti, jthread thread, jlong time) {
    jvmti->SetThreadLocalStorage(thread, reinterpret_cast<const void*>(static_cast<intptr_t>(time)));
}

// Reads the thread's start slot and clears it, so a later end event without
// a fresh start finds none.
jlong takeStart(jvmtiEnv* jvmti, jthread thread) {
    void* v = nullptr;
    if (jvmti->GetThreadLocalStorage(thread, &v) != JVMTI_ERROR_NONE) return 0;
    if (v) jvmti->SetThreadLocalStorage(thread, nullptr);
    return static_cast<jlong>(reinterpret_cast<intptr_t>(v));
}

// The names the thread's last contended enter or wait made, kept for the
// entered or waited event that ends it: a thread contends for or waits on
// one monitor at a time, and the entered event runs while the thread holds
// the monitor, so it should not spend time in the VM. `stamp` is the start
// time that event left in the thread's start slot.
struct lastEventNames {
    jlong stamp = 0;
    std::string lock;
    std::string thread;
    bool hasThread = false;
};
thread_local lastEventNames lastNames;

void keepNames(const LockEvent& ev, bool hasThread) {
    lastNames.stamp = ev.time;
    lastNames.lock = ev.lock;
    lastNames.thread = ev.thread;
    lastNames.hasThread = hasThread;
}

// The lock (and thread) name of the event that began this interval, when the
// start slot still holds its time.
bool reuseNames(LockEvent& ev, bool& hasThread) {
    if (ev.start <= 0 || ev.start != lastNames.stamp) return false;
    ev.lock = lastNames.lock;
    ev.thread = lastNames.thread;
    hasThread = lastNames.hasThread;
    return true;
}

// The profiler when its session lets events in, or null. An event let pass
// unseen still begins or ends an interval of its thread, so the names kept
// for the thread belong to no open interval any more: a later end event must
// not take them for its own monitor.
mutexLockProfiler* openingProfiler() {
    mutexLockProfiler* p = activeProfiler();
    if (p && p->hasSession() && p->getProfilerStage() != mutex_stop) return p;
    lastNames.stamp = 0;
    return nullptr;
}

void traceCurrentThread(const NameTexts& t, const std::string& thread, const std::string& lock) {
    LOCK_TRACE(3, "Debug", t.fname, "Current Thread is : " + thread + " , Curent lock name : " + lock);
}

// Thread name, with the trace lines of the thread-name step.
bool eventThreadName(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, const NameTexts& t,
                     const std::string& lock, std::string& out) {
    if (!thread) {
        traceIf(t.nullThread, t.fname);
        return false;
    }
    if (!jvmtikit::threadName(jvmti, jni, thread, out)) return false;
    traceCurrentThread(t, out, lock);
    return true;
}

// Outside the detail stage the thread name only serves the debug line.
bool needsThreadName(const LockEvent& ev, jthread thread) {
    return ev.stage == mutex_detail || vxAprLog::getLevel() > 3 || !thread;
}

// Opening of a contended enter or a wait: the event time goes into the
// thread's start slot, then the lock name and (when needed) the thread name
// are made and kept for the event that ends the interval. False: the event ends.
bool beginInterval(mutexLockProfiler* p, jvmtiEnv* jvmti, JNIEnv* jni, jthread thread,
                   jobject object, const NameTexts& t, LockEvent& ev) {
    ev.epoch = p->sessionEpoch();
    ev.time = eventTime(jvmti);
    keepStart(jvmti, thread, ev.time);
    lastNames.stamp = 0;
    if (!lockNameOf(jvmti, jni, object, t, ev.lock)) return false;
    ev.stage = p->getProfilerStage();
    const bool named = needsThreadName(ev, thread);
    if (named && !eventThreadName(jvmti, jni, thread, t, ev.lock, ev.thread)) return false;
    keepNames(ev, named);
    return true;
}

// Opening of an entered or a waited event: the start slot is read and
// cleared, and the names that the event beginning the interval made are taken
// over when it was that event which left the start. `detailOnly`: the event
// ends outside the detail stage, before any name is made. False: the event ends.
bool endInterval(mutexLockProfiler* p, jvmtiEnv* jvmti, JNIEnv* jni, jthread thread,
                 jobject object, const NameTexts& t, bool detailOnly, LockEvent& ev) {
    ev.epoch = p->sessionEpoch();
    ev.time = eventTime(jvmti);
    ev.start = takeStart(jvmti, thread);
    bool hasThread = false;
    const bool reused = reuseNames(ev, hasThread);
    lastNames.stamp = 0;
    ev.stage = p->getProfilerStage();
    if (detailOnly && ev.stage != mutex_detail) return false;
    if (!reused && !lockNameOf(jvmti, jni, object, t, ev.lock)) return false;
    if (!needsThreadName(ev, thread)) return true;
    if (hasThread) {
        traceCurrentThread(t, ev.thread, ev.lock);
        return true;
    }
    return eventThreadName(jvmti, jni, thread, t, ev.lock, ev.thread);
}

}  // namespace

void JNICALL mutexLockProfiler::VMInit(jvmtiEnv*, JNIEnv*, jthread) {
    VX_ENTER_OR_RETURN();
    try {
        mutexLockProfiler* p = activeProfiler();
        if (!p) LOCK_TRACE(0, "Error", "VMInit", "Unable to get mutex profiler");
        else if (p->getProfilerStage() == mutex_stop)
            LOCK_TRACE(0, "Error", "VMInit", "profiler is already stopped");
    } catch (...) {
    }
}

void JNICALL mutexLockProfiler::MonitorContendedEnter(jvmtiEnv* jvmti_env, JNIEnv* jni_env,
                                                      jthread thread, jobject object) {
    VX_ENTER_OR_RETURN();
    try {
        mutexLockProfiler* p = openingProfiler();
        LockEvent ev;
        if (!p || !beginInterval(p, jvmti_env, jni_env, thread, object, kEnterTexts, ev)) return;
        if (ev.stage == mutex_detail) {
            if (p->wantsOwner(ev.lock))
                ev.hasOwner = monitorOwnerOf(jvmti_env, jni_env, object, ev.owner, ev.ownerUnnamed);
            ev.stack = stackTextOf(p, jvmti_env, jni_env, thread);
            ev.hasStack = true;
        }
        p->recordContendedEnter(ev);
    } catch (...) {
        clearPending(jni_env);
        LOCK_TRACE(0, "Error", "MonitorContendedEnter",
                   "Exception occured in mutexprofiler : MonitorContendedEnter");
    }
}

void JNICALL mutexLockProfiler::MonitorContendedEntered(jvmtiEnv* jvmti_env, JNIEnv* jni_env,
                                                        jthread thread, jobject object) {
    VX_ENTER_OR_RETURN();
    try {
        mutexLockProfiler* p = openingProfiler();
        LockEvent ev;
        if (!p || !endInterval(p, jvmti_env, jni_env, thread, object, kEnteredTexts, false, ev)) return;
        p->recordContendedEntered(ev);
    } catch (...) {
        clearPending(jni_env);
        LOCK_TRACE(0, "Error", "MonitorContendedEntered",
                   "Exception occured in  mutexprofiler : MonitorContendedEntered");
    }
}

void JNICALL mutexLockProfiler::MonitorWait(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread,
                                            jobject object, jlong) {
    VX_ENTER_OR_RETURN();
    try {
        mutexLockProfiler* p = openingProfiler();
        LockEvent ev;
        if (!p || !beginInterval(p, jvmti_env, jni_env, thread, object, kWaitTexts, ev)) return;
        if (ev.stage == mutex_detail) {
            ev.stack = stackTextOf(p, jvmti_env, jni_env, thread);
            ev.hasStack = true;
        }
        p->recordWait(ev);
    } catch (...) {
        clearPending(jni_env);
        LOCK_TRACE(0, "Error", "MonitorWait", "Exception occured in  mutexprofiler : MonitorWait");
    }
}

void JNICALL mutexLockProfiler::MonitorWaited(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread,
                                              jobject object, jboolean) {
    VX_ENTER_OR_RETURN();
    try {
        mutexLockProfiler* p = openingProfiler();
        LockEvent ev;
        // Only the detail stage counts ends of waits.
        if (!p || !endInterval(p, jvmti_env, jni_env, thread, object, kWaitedTexts, true, ev)) return;
        p->recordWaited(ev);
    } catch (...) {
        clearPending(jni_env);
        LOCK_TRACE(0, "Error", "MonitorWaited", "Exception occured in  mutexprofiler : MonitorWaited");
    }
}
