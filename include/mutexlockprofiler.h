// The lock-contention profiler: finds the Java monitors on which application
// threads block and, for the most blocked of them, records which threads
// block, how often per minute, from which stack traces and which threads
// hold the monitor meanwhile; writes the lock report and the stack file.
//
// Two layers. The bookkeeping (tables, budgets, stages, top-N choice, minute
// slots, stack hashing; mutexlockprofiler.cpp) and the report with the stack
// file (mutexlockreport.cpp) take plain names, times and stack texts and are
// driven directly by unit tests. The static JVMTI callbacks
// (mutexlockevents.cpp) read what the VM offers (lock name, thread name,
// time, monitor owner, stack frames) without holding any lock of the
// profiler, then hand plain values to the bookkeeping.
//
// Events and session operations: each event holds the session lock shared
// while it works on the tables (never across a call into the VM); the session
// operations that replace the record, choose the top N, build the report or
// clear the tables hold it exclusively. An event carries the session epoch it
// started in; the session operations advance the epoch, and an event of an
// older epoch records nothing.
#ifndef TRESSEL_MUTEXLOCKPROFILER_H
#define TRESSEL_MUTEXLOCKPROFILER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "classnamecache.h"
#include "filewriter.h"
#include "lockownerhints.h"
#include "lockstructure.h"
#include "profiler.h"
#include "sessionrwlock.h"

// One monitor event in plain values, as the JVMTI layer hands it on.
struct LockEvent {
    std::string lock;         // lock name
    std::string thread;       // thread name
    jlong time = 0;           // event time, nanoseconds
    jlong start = 0;          // start slot read by entered and waited events; 0: none
    std::uint64_t epoch = 0;  // session epoch when the event began
    // Stage the event was prepared for (what was read from the VM depends on
    // it); an event whose stage changed meanwhile records nothing.
    // stage_unknown: take the stage current at recording.
    profilingstage stage = stage_unknown;
    bool hasOwner = false;      // contended enter on a chosen lock: the monitor owner is known
    bool ownerUnnamed = false;  // the VM named an owner but could not tell its thread name
    bool ownerLeftOut = false;  // the stop-time budget left the owner search out
    stopTimeBudget::startResult ownerLeftOutWhy = stopTimeBudget::BUDGET_SPENT;  // and why
    std::string owner;
    bool hasStack = false;  // detail stage: the stack text (hashed form) is known
    std::string stack;

    // Back to a fresh event; the texts keep their room for the next one.
    void reset() {
        lock.clear();
        thread.clear();
        time = 0;
        start = 0;
        epoch = 0;
        stage = stage_unknown;
        hasOwner = false;
        ownerUnnamed = false;
        ownerLeftOut = false;
        ownerLeftOutWhy = stopTimeBudget::BUDGET_SPENT;
        owner.clear();
        hasStack = false;
        stack.clear();
    }
};

class mutexLockProfiler : public profiler {
public:
    mutexLockProfiler();
    ~mutexLockProfiler() override;
    mutexLockProfiler(const mutexLockProfiler&) = delete;
    mutexLockProfiler& operator=(const mutexLockProfiler&) = delete;

    // ---- operations of profiler ----
    void registercallbackmethods() override;
    void unregistercallbackmethods() override;
    void registercapability() override;
    jint setProfileData(void* data) override;
    void setProfilerEventMode(bool enable) override;
    void sortData() override;
    jint dumpJsonObjectFromMapDS(JNIEnv* jni_env, jstring filepath) override;

    // ---- JVMTI callbacks ----
    static void JNICALL VMInit(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);
    static void JNICALL MonitorContendedEnter(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread,
                                              jobject object);
    static void JNICALL MonitorContendedEntered(jvmtiEnv* jvmti_env, JNIEnv* jni_env,
                                                jthread thread, jobject object);
    static void JNICALL MonitorWait(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread,
                                    jobject object, jlong timeout);
    static void JNICALL MonitorWaited(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread,
                                      jobject object, jboolean timed_out);

    // ---- bookkeeping on plain values ----

    // A session record is held: events may count.
    bool hasSession() const { return sessionHeld.load(std::memory_order_acquire); }
    std::uint64_t sessionEpoch() const { return epoch.load(std::memory_order_acquire); }
    // Time the current session's record was taken over (nanoseconds of the
    // clock the events use). Intervals that start before it are not counted.
    jlong getSessionStartTime() const { return sessionStart.load(std::memory_order_acquire); }
    void setSessionStartTime(jlong t) { sessionStart.store(t, std::memory_order_release); }

    // A contended enter on this lock needs the monitor's owner from the VM.
    bool wantsOwner(const std::string& lock);

    // Whether the VM's monitor-usage query (GetObjectMonitorUsage) may be
    // asked for a contended monitor's owner on a VM of this JVMTI version.
    // The VMs with virtual threads (JVMTI 19 on) walk their thread list in
    // that query without regard for threads still attaching, and crash when
    // a native thread attaches meanwhile; on them the owner is found among
    // the monitors each live thread owns instead. Read once, at load.
    static bool monitorUsageQuerySafe(jint jvmtiVersion);
    bool ownerFromThreads() const { return ownerByThreads.load(std::memory_order_relaxed); }
    void setOwnerFromThreads(bool on) { ownerByThreads.store(on, std::memory_order_relaxed); }

    // The likely owners of the chosen locks, and the owner searches left out
    // (counted as their enters are recorded, so the lines that say so sum
    // to the session's enters recorded without an owner for that reason).
    lockOwnerHints& getOwnerHints() { return ownerHints; }
    ownerSearchLedger& getOwnerLedger() { return ownerLedger; }
    // Writes the warn line of `n` owner searches left out, as function `fname`.
    void traceOwnersLeftOut(const ownerSearchLedger::counts& n, const char* fname);
    // Writes the owner searches left out still pending (once no event of
    // the session records any more, or with the events drained), so that
    // nothing left out goes unsaid when a stage or a session ends: called
    // at the detail stop and at the session stop.
    void tellOwnersLeftOut(const char* fname);

    void recordContendedEnter(const LockEvent& ev);
    void recordContendedEntered(const LockEvent& ev);
    void recordWait(const LockEvent& ev);
    void recordWaited(const LockEvent& ev);

    // Counts a stack (hashed form) for the thread on the lock, and for the
    // thread as a blocking thread of the lock when `update_blocking_thread`.
    // Called by the record operations with the session lock held shared.
    void updateStackTrace(const std::string& str, const std::string& thname,
                          const std::string& hashedText, int update_blocking_thread);

    // Stack file, report at `path`, then the reset. 1 when both files were
    // written; 0 otherwise, with the tables as they were and the report
    // untouched (see writeReport for the stack file).
    jint writeReport(const std::string& path);
    // The report text of the current tables (also sums the blocking threads).
    std::string buildReport();
    // Appends the pending stack texts to the stack file and takes them off
    // the pending ones; false when the file could not be written (the texts
    // stay pending).
    bool dumpStackInFile();
    void aggregateBlockingThreadInfo();
    void resetProfilingData();
    // Pause before the reset clears the tables (milliseconds).
    void setResetPause(int ms) { resetPauseMs = ms; }

    void setBaseTime(jlong time);
    jlong getBaseTime() const { return baseTime.load(std::memory_order_acquire); }
    jint currSlotNumber(jlong currTime) const;

    // The chosen locks, in the order of their block time at the choice.
    std::vector<std::string> getChosenLocks();
    jint lockBudgetLeft() const { return lockBudget.load(); }
    jint blockingThreadBudgetLeft() const { return blockingThreadBudget.load(); }

    // A copy of the tables, taken with the session lock held exclusively, so
    // it may be read at leisure while events run.
    struct tableSnapshot {
        std::map<std::string, LockBean> locks;
        std::map<size_t, std::string> stackTraces;  // hashes of the stacks seen
        std::map<size_t, std::string> stacks;       // stack texts not yet in the stack file
        std::map<std::string, BlockingLockBean> blockingLocks;
        std::map<std::string, BlockingThreadBean> aggBlockingThreads;
    };
    tableSnapshot snapshot() const;
    // Runs `edit(lockRecords, blockingLockRecords)` with the session lock held
    // exclusively: the one way to change the records from outside (tests
    // plant values with it).
    template <typename Edit>
    void editTables(Edit edit) {
        exclusiveHold x(sessionLock);
        tablesGen.store(nextGeneration(), std::memory_order_release);
        edit(lockMap, blockingLockMap);
    }
    const Globaldata* getGlobalData() const { return globalData; }

    // Names of the monitors' classes seen so far, for the events.
    classNameCache& getClassNames() { return classNames; }
    // Tells this profiler apart from every other one made in the process
    // (the event threads' own lookups remember whose tables they hold).
    std::uint64_t instanceIdentity() const { return instanceId; }

    // Stack hash of a text (MurmurHash64A, seed 0xc70f6907).
    static size_t stackHash(const std::string& text);
    // Stored form of a stack text: line feeds become commas, the last character goes.
    static std::string storedStackForm(const std::string& hashedText);

private:
    LockBean* findLock(const std::string& lock);
    // Makes a lock record for an unrecorded monitor within the session budget;
    // false when the event should end (record made by another thread meanwhile).
    bool addLockWithinBudget(const LockEvent& ev, profilingstage stage, const char* fname,
                             bool announce);
    bool countOnLock(const LockEvent& ev, profilingstage stage, const char* fname, bool announce);
    bool startUsable(jlong start) const;
    // The stage an event records under, or mutex_stop when it records nothing.
    profilingstage recordingStage(const LockEvent& ev) const;
    std::string buildReportLocked();
    void clearSessionTablesLocked();
    void countStack(std::map<size_t, StackTraceBean>& m, size_t hash);

    Globaldata* globalData;
    std::map<size_t, std::string> stackTraceMap;
    std::map<std::string, LockBean> lockMap;
    std::map<std::string, BlockingLockBean> blockingLockMap;
    std::map<std::string, BlockingThreadBean> aggBlockingThreadMap;
    std::map<size_t, std::string> stackMap;
    std::atomic<jlong> baseTime;
    std::mutex mtx;         // structure of lockMap
    std::mutex mtx_stkMap;  // stackTraceMap and stackMap

    mutable sessionRwLock sessionLock;
    // Serialises the session operations (start, top-N choice, report), so two
    // stop natives arriving at once write one report after the other and never
    // free or reset what the other still uses. Events never take it.
    std::mutex sessionOpMtx;
    std::atomic<std::uint64_t> epoch;
    std::atomic<bool> sessionHeld;
    std::atomic<jlong> sessionStart;
    std::atomic<jint> lockBudget;            // session budget of lock records
    std::atomic<jint> blockingThreadBudget;  // session budget of blocking-thread records
    std::vector<std::string> chosenLocks;    // chosen by sortData, in choice order
    std::atomic<bool> ownerByThreads;        // owner not asked of the monitor-usage query
    lockOwnerHints ownerHints;
    ownerSearchLedger ownerLedger;
    // Lets the owner hints of the session go (never with a lock of the profiler held).
    void releaseOwnerHints();
    // The event threads keep, each for itself, the lock records and stack
    // hashes they have found in the tables, so that an event finds a known
    // lock or stack without the profiler-wide mutexes. The records stay
    // where they are until the tables are cleared or edited, which sets a
    // new generation (never used before in the process, by any profiler):
    // a thread whose lookups belong to another generation starts afresh.
    std::atomic<std::uint64_t> tablesGen;
    const std::uint64_t instanceId;
    static std::uint64_t nextGeneration();
    classNameCache classNames;
    int resetPauseMs;

public:
    // Method id -> "class.method" texts of resolved frames (the JVM never
    // reuses a method id), so a stack is resolved with the VM once per method.
    struct frameCache {
        std::mutex m;
        std::unordered_map<const void*, std::string> names;
    };
    frameCache& getFrameCache() { return frames; }

private:
    frameCache frames;
};

#endif
