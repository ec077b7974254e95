// Session settings records built by the control natives and owned by the
// profilers, and the records of collected lock data.
#ifndef TRESSEL_LOCKSTRUCTURE_H
#define TRESSEL_LOCKSTRUCTURE_H

#include <jni.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Settings of one lock-contention session.
struct Globaldata {
    jlong id;
    std::string name;
    jlong duration;
    jint topNmutexlocks;
    jint maxlockcount;
    jint maxthreadperlockcount;
    jint maxthreadcount;
    jint maxthreadcountDup;
    jint maxstacktracecount;
    jint maxstacktracecountperthread;
    std::string stackfilepath;
    int size;

    Globaldata(jlong id, const std::string& name, jlong duration, jint topNmutexlocks,
               jint maxlockcount, jint maxthreadperlockcount, jint maxthreadcount,
               jint maxstacktracecount, jint maxstacktracecountperthread,
               const std::string& stackfilepath, int size)
        : id(id),
          name(name),
          duration(duration),
          topNmutexlocks(topNmutexlocks),
          maxlockcount(maxlockcount),
          maxthreadperlockcount(maxthreadperlockcount),
          maxthreadcount(maxthreadcount),
          maxthreadcountDup(maxthreadcount),
          maxstacktracecount(maxstacktracecount),
          maxstacktracecountperthread(maxstacktracecountperthread),
          stackfilepath(stackfilepath),
          size(size) {}
};

// Settings of one memory-leak session.
struct MemoryProfConfig {
    bool isMemoryLeakEnable;
    jlong duration;
    jint sessionID;
    std::string sessionName;
    jint topNCount;
    std::string blackListFqcs;
    std::string blackListPackages;
    std::string whiteListFqcs;
    std::string whiteListPackages;

    MemoryProfConfig(bool isMemoryLeakEnable, jlong duration, jint sessionID,
                     const std::string& sessionName, jint topNCount,
                     const std::string& blackListFqcs, const std::string& blackListPackages,
                     const std::string& whiteListFqcs, const std::string& whiteListPackages)
        : isMemoryLeakEnable(isMemoryLeakEnable),
          duration(duration),
          sessionID(sessionID),
          sessionName(sessionName),
          topNCount(topNCount),
          blackListFqcs(blackListFqcs),
          blackListPackages(blackListPackages),
          whiteListFqcs(whiteListFqcs),
          whiteListPackages(whiteListPackages) {}
};

// Settings of exception capture.
//
// The control class is held as a global reference so that every thread may
// use it in later exception events. The record owns that reference: it is
// deleted exactly once, when the record is destroyed, through the JavaVM the
// record was built with (the record keeps no JNIEnv, which belongs to one
// thread). Whoever frees the record therefore releases the reference too, and
// nobody else deletes it. The record is not copyable, so the reference cannot
// end up owned twice.
struct ExceptionConfig {
    bool enableException;
    bool isClassVaribale;
    bool isMethodArgs;
    bool isLocalVaribale;
    bool isThreadlocals;
    jint ratecount;
    jint depth;
    std::vector<std::string> exceptionblackLists;
    jclass VXVeviveZidivProfiling;
    jmethodID getobjectValue;
    jmethodID onExceptionOccuredid;
    // The VM the class reference belongs to; null when the record holds no
    // global reference of its own to delete.
    JavaVM* jvm;

    ExceptionConfig(bool enableException, bool isClassVaribale, bool isMethodArgs,
                    bool isLocalVaribale, bool isThreadlocals, jint ratecount, jint depth,
                    std::vector<std::string> exceptionblackLists, jclass controlClass,
                    jmethodID getobjectValue, jmethodID onExceptionOccuredid, JavaVM* jvm = nullptr)
        : enableException(enableException),
          isClassVaribale(isClassVaribale),
          isMethodArgs(isMethodArgs),
          isLocalVaribale(isLocalVaribale),
          isThreadlocals(isThreadlocals),
          ratecount(ratecount),
          depth(depth),
          exceptionblackLists(std::move(exceptionblackLists)),
          VXVeviveZidivProfiling(controlClass),
          getobjectValue(getobjectValue),
          onExceptionOccuredid(onExceptionOccuredid),
          jvm(jvm) {}

    ExceptionConfig(const ExceptionConfig&) = delete;
    ExceptionConfig& operator=(const ExceptionConfig&) = delete;

    ~ExceptionConfig() { releaseControlClass(); }

    // Deletes the global reference of the control class through the JavaVM,
    // with the calling thread's JNIEnv; afterwards the record holds none.
    // Records are freed on Java threads (natives, exception events, unload),
    // which are attached to the VM. On a thread that is not, there is no
    // JNIEnv to delete with: the reference is then left to the VM.
    void releaseControlClass() noexcept {
        jclass ref = VXVeviveZidivProfiling;
        VXVeviveZidivProfiling = nullptr;
        if (!ref || !jvm) return;
        JNIEnv* env = nullptr;
        if (jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK && env)
            env->DeleteGlobalRef(ref);
    }
};

// ---- Records of collected lock data (lock profiler) ----
//
// Each record is its value part (the plain fields, in a base struct of their
// own) and its mutexes beside it. The mutexes belong to the record: copies and
// assignments take the value part whole, through the compiler-written copy of
// the base, and leave the mutexes of the target as they are. A new field goes
// into the value part, so no copy can leave it out.

// One stack trace seen for one thread on one lock, keyed by its stack hash.
struct StackTraceBean {
    size_t stackTraceHashCode = 0;
    jint stackTraceCount = 1;
};

// The value part of a ThreadBean.
struct ThreadBeanData {
    std::string thread_name;
    jlong startTimeBlocking = 0;
    jlong startTimeWaiting = 0;
    jlong totalBlockTime = 0;
    jlong totalWaitTime = 0;
    jint thread_count = 1;
    std::map<size_t, StackTraceBean> stHashCodeMap;
};

// One thread on one lock, keyed by thread name.
struct ThreadBean : ThreadBeanData {
    std::mutex mtx;       // guards the four times
    std::mutex mtx_hash;  // guards stHashCodeMap

    ThreadBean() = default;
    ThreadBean(const ThreadBean& o) : ThreadBeanData(o) {}
    ThreadBean& operator=(const ThreadBean& o) {
        static_cast<ThreadBeanData&>(*this) = o;
        return *this;
    }

    // Adds one block interval; remembers where it started.
    void updateblocktime(jlong blockStartTime, jlong blockEndTime) {
        std::lock_guard<std::mutex> g(mtx);
        totalBlockTime += blockEndTime - blockStartTime;
        startTimeBlocking = blockStartTime;
    }
};

// Number of per-minute slots of a lock.
constexpr int kLockMinuteSlots = 300;

// The value part of a LockBean.
struct LockBeanData {
    std::string lock_name;
    jint lock_count = 1;
    jlong totalBlockTime = 0;
    jlong totalWaitTime = 0;
    jint maxthreadcount = 1;  // remaining budget of new thread records
    std::map<std::string, ThreadBean> threadBeanMap;
    int arrForCountPerMin[kLockMinuteSlots] = {};
};

// One monitor, keyed by lock name ("<class name>@<hash code>").
struct LockBean : LockBeanData {
    std::mutex mtx;  // guards every other field

    LockBean() = default;
    LockBean(const LockBean&) = delete;
    LockBean& operator=(const LockBean& o) {
        static_cast<LockBeanData&>(*this) = o;
        return *this;
    }

    // Zeroes the totals that the top-N choice read, so that the detail stage
    // counts events and block time afresh. The wait time, the thread budget,
    // the thread records and the minute slots keep their values.
    void resetTotals() {
        std::lock_guard<std::mutex> g(mtx);
        lock_count = 0;
        totalBlockTime = 0;
    }

    // Counts one event outside the detail stage.
    void incrementlockcount(const std::string& str) {
        std::lock_guard<std::mutex> g(mtx);
        ++lock_count;
        lock_name = str;
    }

    // Counts one event of thread `infoname` in minute `slot`. A thread not yet
    // recorded takes one unit of the lock's thread budget; with the budget
    // spent the event is not counted on this lock at all.
    void incrementallcount(const std::string& str, int slot, const std::string& infoname) {
        std::lock_guard<std::mutex> g(mtx);
        lock_name = str;
        if (slot < 0 || slot >= kLockMinuteSlots) slot = 0;
        auto it = threadBeanMap.find(infoname);
        if (it == threadBeanMap.end()) {
            if (maxthreadcount <= 0) return;
            --maxthreadcount;
            ThreadBean& tb = threadBeanMap[infoname];
            tb.thread_name = infoname;
            tb.thread_count = 1;
        } else {
            ++it->second.thread_count;
            it->second.thread_name = infoname;
        }
        ++lock_count;
        ++arrForCountPerMin[slot];
    }

    // Adds one block interval to the lock.
    void updateblocktime(jlong blockStartTime, jlong blockEndTime) {
        std::lock_guard<std::mutex> g(mtx);
        totalBlockTime += blockEndTime - blockStartTime;
    }
};

// The value part of a BlockingThreadBean.
struct BlockingThreadBeanData {
    jint blockCount = 0;          // found owning the monitor when another thread contended
    jint blockingCount = 0;       // entered the monitor while others waited
    jlong totalBlockingTime = 0;  // held it while others waited
    jlong startTimeBlocking = 0;  // start of the open interval; 0: none open
    std::map<size_t, StackTraceBean> blockingThreadSTmap;

    // Adds the record of the same thread on another lock, for the report's
    // total over all locks: counts and times summed, stacks merged (a stack
    // already here keeps its count). An open interval belongs to one lock
    // and is not carried.
    void addOtherLock(const BlockingThreadBeanData& o) {
        blockCount += o.blockCount;
        blockingCount += o.blockingCount;
        totalBlockingTime += o.totalBlockingTime;
        blockingThreadSTmap.insert(o.blockingThreadSTmap.begin(), o.blockingThreadSTmap.end());
    }
};

// The fields addOtherLock knows: a field added to the value part changes its
// size and must be given its rule there.
struct BlockingThreadBeanSummedFields {
    jint blockCount;
    jint blockingCount;
    jlong totalBlockingTime;
    jlong startTimeBlocking;
    std::map<size_t, StackTraceBean> blockingThreadSTmap;
};
static_assert(sizeof(BlockingThreadBeanData) == sizeof(BlockingThreadBeanSummedFields),
              "a field added to BlockingThreadBeanData must be summed in addOtherLock");

// A thread that held a contended monitor, or took it over while others waited.
struct BlockingThreadBean : BlockingThreadBeanData {
    std::mutex mtx_hash;  // guards blockingThreadSTmap

    BlockingThreadBean() = default;
    BlockingThreadBean(const BlockingThreadBean& o) : BlockingThreadBeanData(o) {}
    BlockingThreadBean& operator=(const BlockingThreadBean& o) {
        static_cast<BlockingThreadBeanData&>(*this) = o;
        return *this;
    }
};

// The value part of a BlockingLockBean.
struct BlockingLockBeanData {
    std::string currentBlockingThread;
    bool isAnyThreadBlocked = false;
    // Threads between their contended enter and their entry: their number,
    // and their names with the count of each. These are the threads really
    // blocked on entry (threads in Object.wait() are not among them).
    int blockedOnEntryCount = 0;
    std::map<std::string, int> blockedOnEntry;
    std::map<std::string, BlockingThreadBean> blockingThreadDetails;
};

// The blocking bookkeeping of one lock chosen for the detail stage.
struct BlockingLockBean : BlockingLockBeanData {
    std::mutex mtx;  // guards the value part and the counters of the records in its map

    BlockingLockBean() = default;
    BlockingLockBean(const BlockingLockBean&) = delete;
    BlockingLockBean& operator=(const BlockingLockBean& o) {
        static_cast<BlockingLockBeanData&>(*this) = o;
        return *this;
    }
};

// Holds `Record` to its value part `Data` and its `mutexes` mutexes: a field
// declared beside the mutexes, where no copy would take it, changes the size.
// The value part must end without padding, where a small field could hide.
template <typename Record, typename Data, std::size_t mutexes>
struct LockRecordLayout {
    struct Probe : Data {
        char extra;
    };
    static_assert(sizeof(Probe) > sizeof(Data),
                  "a lock record's value part must end without padding; reorder its fields");
    static_assert(sizeof(Record) == sizeof(Data) + mutexes * sizeof(std::mutex),
                  "a lock record holds its value part and its mutexes only; "
                  "declare the field in the value part");
    static constexpr bool checked = true;
};
static_assert(LockRecordLayout<ThreadBean, ThreadBeanData, 2>::checked, "");
static_assert(LockRecordLayout<LockBean, LockBeanData, 1>::checked, "");
static_assert(LockRecordLayout<BlockingThreadBean, BlockingThreadBeanData, 1>::checked, "");
static_assert(LockRecordLayout<BlockingLockBean, BlockingLockBeanData, 1>::checked, "");

#endif
