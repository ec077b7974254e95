// The lock profiler's JVMTI layer: the static callbacks read what the VM
// offers (lock name, thread name, time, monitor owner, stack frames) with no
// lock of the profiler held, and hand plain values to the bookkeeping.
#include "mutexlockprofiler.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "callbackguard.h"
#include "jvmtikit.h"
#include "mutexlocktrace.h"
#include "registerprofiler.h"
#include "stoptimebudget.h"
#include "vxAprLog.h"

// Each callback: find the profiler, take the time, keep or read the thread's
// start slot, read names (and in the detail stage the owner and the stack)
// from the VM with no lock of the profiler held, then record.

namespace {

constexpr jint kMaxFrames = 100;
// Local references an owner search makes besides those the VM hands it.
constexpr jint kOwnerFrameRefs = 8;
constexpr size_t kFrameCacheLimit = 1u << 18;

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

const NameTexts kEnterTexts{"MonitorContendedEnter",
                            "monitor object is NULL",
                            "Unable to get method id of class object",
                            "Unable to get method id for java/lang/string",
                            "object class is empty",
                            "object thread is NULL"};
const NameTexts kEnteredTexts{
    "MonitorContendedEntered",     "monitor entered object is NULL",
    "entered method is not found", "entered mid for java/lang/string not found",
    "enter class is empty",        "entered thread is NULL"};
const NameTexts kWaitTexts{"MonitorWait",
                           "wait object is NULL",
                           "wait method is is empty",
                           "wait mid for java/lang/string is empty",
                           "wait class is empty",
                           "wait thread is NULL"};
// The waited event makes its lock name silently.
const NameTexts kWaitedTexts{"MonitorWaited", nullptr, nullptr,
                             nullptr,         nullptr, "waited thread is NULL"};

using jvmtikit::clearPending;

void traceIf(const char* text, const char* fname) {
    if (text) LOCK_TRACE(1, "Error", fname, text);
}

// java.lang.Class.getName(); looked up once (a bootstrap class never unloads).
std::atomic<jmethodID> classGetName{nullptr};

// Lock name into `out`: the class name of `object` (Class.getName of its
// class object) and "@" and its JVMTI hash code. The name of a class seen
// before comes from the profiler's cache of names, without the Java call.
bool lockNameOf(mutexLockProfiler* p, jvmtiEnv* jvmti, JNIEnv* jni, jobject object,
                const NameTexts& t, std::string& out) {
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
    classNameCache& names = p->getClassNames();
    jint classHash = 0;
    const bool hashed = jvmti->GetObjectHashCode(clsObj.get(), &classHash) == JVMTI_ERROR_NONE;
    const std::string* known = hashed ? names.find(jni, classHash, clsObj.get()) : nullptr;
    if (known) {
        out.assign(*known);
    } else {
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
        jvmtikit::LocalRef<jstring> name(
            jni, static_cast<jstring>(jni->CallObjectMethod(clsObj.get(), getName)));
        if (!name.get() || jni->ExceptionCheck()) {
            clearPending(jni);
            return false;
        }
        if (!jvmtikit::copyJavaString(jni, name.get(), out)) return false;
        name.reset();
        if (hashed && !out.empty()) names.add(jni, classHash, clsObj.get(), out);
    }
    clsObj.reset();
    if (out.empty()) {
        traceIf(t.emptyClass, t.fname);
        return false;
    }
    jint hash = 0;
    if (jvmti->GetObjectHashCode(object, &hash) != JVMTI_ERROR_NONE) hash = 0;
    char digits[16];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, hash);
    out.push_back('@');
    out.append(digits, end.ptr);
    return true;
}

// ---- the owner of a contended monitor ----
//
// Every stop of the application an owner search causes is one turn of the
// agent's stop-time budget, charged for what it stops: each check of one
// likely owner and each step of the walk over the live threads is a
// handshake with that one thread (it takes no turn of the global stops and
// is charged at most what it can have kept that thread stopped for); the
// monitor-usage query is a global safepoint (it takes the turn, waiting for
// it while the budget has room, and is charged its whole time). A search the
// budget leaves out is recorded without an owner.

// The JavaVM, for giving held references back on whichever thread lets the
// last holder go.
std::atomic<JavaVM*> agentVm{nullptr};

// A global reference to `thread`, given back when the last handle goes
// (nothing is given back once the agent unloads: the VM is ending). An empty
// handle when the VM makes none.
lockOwnerHints::handle holdThread(JNIEnv* jni, jthread thread) {
    JavaVM* vm = agentVm.load(std::memory_order_acquire);
    if (!vm) {
        if (jni->GetJavaVM(&vm) != JNI_OK || !vm) return lockOwnerHints::handle();
        agentVm.store(vm, std::memory_order_release);
    }
    jobject ref = jni->NewGlobalRef(thread);
    if (!ref) {
        clearPending(jni);
        return lockOwnerHints::handle();
    }
    // On a failed allocation the deleter gives the reference back at once.
    return lockOwnerHints::handle(ref, [vm](jobject held) {
        if (callbackGuard::closed()) return;
        JNIEnv* env = nullptr;
        if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK && env)
            env->DeleteGlobalRef(held);
    });
}

// Whether `thread` owns `object`: its owned monitors, read in a handshake
// with that thread alone. The references stay in the search's local frame,
// whose capacity is raised at once to hold them (`held` counts them), so
// that no JNI call runs past it.
bool ownsMonitor(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jint& held) {
    jvmtikit::LocalRefArray<jobject> owned(jvmti, nullptr);
    if (jvmti->GetOwnedMonitorInfo(thread, owned.countOut(), owned.out()) != JVMTI_ERROR_NONE)
        return false;
    held += owned.count();
    if (jni->EnsureLocalCapacity(held + kOwnerFrameRefs) != 0) {
        clearPending(jni);
        return false;
    }
    for (jint k = 0; k < owned.count(); ++k) {
        if (jni->IsSameObject(owned[k], object) == JNI_TRUE) return true;
    }
    return false;
}

// The owner from the VM's monitor-usage query (a global safepoint).
jthread ownerFromQuery(jvmtiEnv* jvmti, JNIEnv* jni, jobject object, jint& held) {
    jvmtiMonitorUsage usage;
    std::memset(&usage, 0, sizeof usage);
    if (jvmti->GetObjectMonitorUsage(object, &usage) != JVMTI_ERROR_NONE) return nullptr;
    // The references inside are the frame's: only the arrays are given back here.
    jvmtikit::LocalRefArray<jthread> waiters(jvmti, nullptr);
    waiters.adopt(usage.waiters, usage.waiter_count);
    jvmtikit::LocalRefArray<jthread> notifyWaiters(jvmti, nullptr);
    notifyWaiters.adopt(usage.notify_waiters, usage.notify_waiter_count);
    held += waiters.count() + notifyWaiters.count() + 1;
    if (jni->EnsureLocalCapacity(held + kOwnerFrameRefs) != 0) {
        clearPending(jni);
        return nullptr;
    }
    return usage.owner;
}

// What one owner search learned.
struct ownerSearch {
    jthread owner = nullptr;           // the owner, a reference of the search's frame
    lockOwnerHints::handle ownerHint;  // the hint that named it, if one did
    bool leftOut = false;              // a stop it needed was left out
    stopTimeBudget::startResult why = stopTimeBudget::BUDGET_SPENT;  // and why

    void leaveOut(stopTimeBudget::startResult r) {
        leftOut = true;
        why = r;
    }
};

// The owner among the live threads: each one's owned monitors, read in a
// handshake with that thread alone, each a stop of its own within the
// budget, until the owner is found. The contending thread and the threads
// already asked are skipped.
void ownerFromThreads(jvmtiEnv* jvmti, JNIEnv* jni, jthread self, jobject object,
                      const lockOwnerHints::handle* asked, size_t askedCount,
                      stopTimeBudget& budget, jint& held, ownerSearch& found) {
    // The thread references are the frame's: only the array is given back here.
    jvmtikit::LocalRefArray<jthread> threads(jvmti, nullptr);
    if (jvmti->GetAllThreads(threads.countOut(), threads.out()) != JVMTI_ERROR_NONE) return;
    held += threads.count();
    if (jni->EnsureLocalCapacity(held + kOwnerFrameRefs) != 0) {
        clearPending(jni);
        return;
    }
    for (jint i = 0; i < threads.count(); ++i) {
        bool skip = jni->IsSameObject(threads[i], self) == JNI_TRUE;
        for (size_t a = 0; a < askedCount && !skip; ++a)
            skip = asked[a] && jni->IsSameObject(threads[i], asked[a].get()) == JNI_TRUE;
        if (skip) continue;
        stopTimeBudget::turn turn =
            budget.begin(stopTimeBudget::OWNER_SEARCH, stopTimeBudget::ONE_THREAD);
        if (!turn) {
            found.leaveOut(turn.result());
            return;
        }
        const bool owns = ownsMonitor(jvmti, jni, threads[i], object, held);
        turn.end();
        if (owns) {
            found.owner = threads[i];
            return;
        }
    }
}

// Whether `thread` is one of `among`.
bool isAmong(JNIEnv* jni, jthread thread, const std::vector<lockOwnerHints::handle>& among) {
    for (const lockOwnerHints::handle& h : among)
        if (h && jni->IsSameObject(h.get(), thread) == JNI_TRUE) return true;
    return false;
}

// The owner of the contended `object`, sought where it most likely is
// first: the lock's latest contended-entered thread, then the owner found
// last time, each asked alone. A hint whose check was slow (its thread did
// not reach a safepoint poll soon) is asked no more for that lock. Only when
// neither holds the lock is the VM asked (the monitor-usage query) or, on VMs
// where that query is unsafe, the live threads one after another. The owner
// found becomes the lock's hint for the next search.
void findOwner(mutexLockProfiler* p, jvmtiEnv* jvmti, JNIEnv* jni, jthread self, jobject object,
               LockEvent& ev) {
    if (!jni) return;
    lockOwnerHints& ownerHints = p->getOwnerHints();
    lockOwnerHints::handle hints[2];
    ownerHints.get(ev.lock, hints[0], hints[1]);
    stopTimeBudget& budget = registerProfiler::getRPInst()->getStopBudget();
    jvmtikit::LocalFrame frame(jni, kOwnerFrameRefs);
    if (!frame.pushed()) return;
    ownerSearch found;
    jint held = 0;
    std::vector<lockOwnerHints::handle> gone;
    for (int h = 0; h < 2 && !found.owner && !found.leftOut; ++h) {
        if (!hints[h] || jni->IsSameObject(hints[h].get(), self) == JNI_TRUE) continue;
        if (h == 1 && hints[0] && jni->IsSameObject(hints[0].get(), hints[1].get()) == JNI_TRUE)
            continue;
        stopTimeBudget::turn turn =
            budget.begin(stopTimeBudget::OWNER_CHECK, stopTimeBudget::ONE_THREAD);
        if (!turn) {
            found.leaveOut(turn.result());
            break;
        }
        const bool owns = ownsMonitor(jvmti, jni, hints[h].get(), object, held);
        const int64_t took = turn.end();
        if (turn.slow()) {
            ownerHints.markSlow(ev.lock, hints[h], gone);
            LOCK_TRACE(3, "Debug", "MonitorContendedEnter",
                       "Owner check on " + ev.lock + " waited " + std::to_string(took / 1000000) +
                           " ms for its thread to reach a safepoint poll: that thread is no "
                           "longer asked first for this lock");
        }
        if (owns) {
            found.owner = hints[h].get();
            found.ownerHint = hints[h];
        }
    }
    if (!found.owner && !found.leftOut) {
        if (p->ownerFromThreads()) {
            ownerFromThreads(jvmti, jni, self, object, hints, 2, budget, held, found);
        } else {
            stopTimeBudget::turn turn =
                budget.begin(stopTimeBudget::OWNER_SEARCH, stopTimeBudget::ALL_THREADS);
            if (turn) {
                found.owner = ownerFromQuery(jvmti, jni, object, held);
                turn.end();
            } else {
                found.leaveOut(turn.result());
            }
        }
    }
    lockOwnerHints::handle replaced;
    if (found.owner) {
        ev.hasOwner = jvmtikit::threadName(jvmti, nullptr, found.owner, ev.owner);
        ev.ownerUnnamed = !ev.hasOwner;
        if (!found.ownerHint || found.ownerHint != hints[1]) {
            std::vector<lockOwnerHints::handle> slow;
            ownerHints.slowOf(ev.lock, slow);
            if (!isAmong(jni, found.owner, slow)) {
                lockOwnerHints::handle kept =
                    found.ownerHint ? found.ownerHint : holdThread(jni, found.owner);
                if (kept) ownerHints.keepFound(ev.lock, std::move(kept), replaced);
            }
        }
    }
    ev.ownerLeftOut = found.leftOut && !found.owner;
    ev.ownerLeftOutWhy = found.why;
    frame.pop();
}

// The thread that took the contended `object` after waiting is the likely
// owner when the next thread contends for it: kept as the lock's hint.
void keepEnteredOwner(mutexLockProfiler* p, JNIEnv* jni, jthread thread, const std::string& lock) {
    if (!jni || !thread) return;
    lockOwnerHints::handle entered, found;
    p->getOwnerHints().get(lock, entered, found);
    if (entered && jni->IsSameObject(entered.get(), thread) == JNI_TRUE) return;
    std::vector<lockOwnerHints::handle> slow;
    p->getOwnerHints().slowOf(lock, slow);
    if (isAmong(jni, thread, slow)) return;
    lockOwnerHints::handle replaced;
    if (found && jni->IsSameObject(found.get(), thread) == JNI_TRUE) {
        p->getOwnerHints().keepEntered(lock, std::move(found), replaced);
        return;
    }
    lockOwnerHints::handle kept = holdThread(jni, thread);
    if (kept) p->getOwnerHints().keepEntered(lock, std::move(kept), replaced);
}

// Says once a second in the trace log that owner searches were left out
// (the lock profiler counts them as it records their enters).
void sayOwnersLeftOut(mutexLockProfiler* p) {
    if (vxAprLog::getLevel() <= 1) return;
    ownerSearchLedger::counts n;
    if (!p->getOwnerLedger().takeLine(stopTimeBudget::nowNs(), n)) return;
    p->traceOwnersLeftOut(n, "MonitorContendedEnter");
}

// "class.method" of a frame's method, or false when the VM cannot tell.
bool frameNameOf(jvmtiEnv* jvmti, JNIEnv* jni, jmethodID method, std::string& out) {
    jvmtikit::JvmtiBuffer<char> name(jvmti);
    if (jvmti->GetMethodName(method, name.out(), nullptr, nullptr) != JVMTI_ERROR_NONE ||
        !name.get())
        return false;
    jclass declaring = nullptr;
    if (jvmti->GetMethodDeclaringClass(method, &declaring) != JVMTI_ERROR_NONE || !declaring)
        return false;
    jvmtikit::LocalRef<jclass> klass(jni, declaring);
    jvmtikit::JvmtiBuffer<char> sig(jvmti);
    if (jvmti->GetClassSignature(klass.get(), sig.out(), nullptr) != JVMTI_ERROR_NONE || !sig.get())
        return false;
    out = jvmtikit::dottedClassName(sig.get()) + "." + name.get();
    return true;
}

// What this thread has looked up in one profiler's cache of frame names:
// method id -> its "class.method" text inside that cache (which keeps every
// text where it is for the profiler's life), so a known frame is named
// without the cache's mutex.
struct threadFrameNames {
    std::uint64_t profiler = 0;
    std::unordered_map<const void*, const std::string*> names;
};
thread_local threadFrameNames ownFrameNames;

// The hashed form of the thread's stack into `text`: one "at
// class.method()" line per frame, innermost first, at most 100 frames.
void stackTextOf(mutexLockProfiler* p, jvmtiEnv* jvmti, JNIEnv* jni, jthread thread,
                 std::string& text) {
    text.clear();
    jvmtiFrameInfo frames[kMaxFrames];
    jint count = 0;
    if (jvmti->GetStackTrace(thread, 0, kMaxFrames, frames, &count) != JVMTI_ERROR_NONE) count = 0;
    threadFrameNames& own = ownFrameNames;
    if (own.profiler != p->instanceIdentity()) {
        own.names.clear();
        own.profiler = p->instanceIdentity();
    }
    mutexLockProfiler::frameCache& cache = p->getFrameCache();
    for (jint i = 0; i < count; ++i) {
        const void* method = frames[i].method;
        const std::string* name = nullptr;
        auto mine = own.names.find(method);
        if (mine != own.names.end()) {
            name = mine->second;
        } else {
            {
                std::lock_guard<std::mutex> g(cache.m);
                auto it = cache.names.find(method);
                if (it != cache.names.end()) name = &it->second;  // stays valid: nothing is erased
            }
            if (!name) {
                std::string resolved;
                if (!frameNameOf(jvmti, jni, frames[i].method, resolved)) continue;
                std::lock_guard<std::mutex> g(cache.m);
                if (cache.names.size() < kFrameCacheLimit) {
                    name = &cache.names.emplace(method, std::move(resolved)).first->second;
                } else {
                    text += "at ";
                    text += resolved;
                    text += "()\n";
                    continue;
                }
            }
            if (own.names.size() < kFrameCacheLimit) own.names.emplace(method, name);
        }
        text += "at ";
        text += *name;
        text += "()\n";
    }
}

jlong eventTime(jvmtiEnv* jvmti) {
    jlong t = 0;
    if (jvmti->GetTime(&t) != JVMTI_ERROR_NONE) return 0;
    return t;
}

void keepStart(jvmtiEnv* jvmti, jthread thread, jlong time) {
    jvmti->SetThreadLocalStorage(thread,
                                 reinterpret_cast<const void*>(static_cast<intptr_t>(time)));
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
    LOCK_TRACE(3, "Debug", t.fname,
               "Current Thread is : " + thread + " , Curent lock name : " + lock);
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
    if (!lockNameOf(p, jvmti, jni, object, t, ev.lock)) return false;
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
bool endInterval(mutexLockProfiler* p, jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object,
                 const NameTexts& t, bool detailOnly, LockEvent& ev) {
    ev.epoch = p->sessionEpoch();
    ev.time = eventTime(jvmti);
    ev.start = takeStart(jvmti, thread);
    bool hasThread = false;
    const bool reused = reuseNames(ev, hasThread);
    lastNames.stamp = 0;
    ev.stage = p->getProfilerStage();
    if (detailOnly && ev.stage != mutex_detail) return false;
    if (!reused && !lockNameOf(p, jvmti, jni, object, t, ev.lock)) return false;
    if (!needsThreadName(ev, thread)) return true;
    if (hasThread) {
        traceCurrentThread(t, ev.thread, ev.lock);
        return true;
    }
    return eventThreadName(jvmti, jni, thread, t, ev.lock, ev.thread);
}

// This thread's event record, used again from event to event so that its
// texts keep their room. An event that begins while another one of the same
// thread is still under way (a Java call made for a name may itself contend
// for a monitor) gets a record of its own.
class eventRecord {
public:
    eventRecord() {
        Slot& s = slot();
        if (!s.busy) {
            s.busy = true;
            ev_ = &s.ev;
            ev_->reset();
        } else {
            ev_ = &own_;
        }
    }
    ~eventRecord() {
        if (ev_ != &own_) slot().busy = false;
    }
    eventRecord(const eventRecord&) = delete;
    eventRecord& operator=(const eventRecord&) = delete;
    LockEvent& get() { return *ev_; }

private:
    struct Slot {
        LockEvent ev;
        bool busy = false;
    };
    static Slot& slot() {
        thread_local Slot s;
        return s;
    }
    LockEvent own_;
    LockEvent* ev_;
};

}  // namespace

void JNICALL mutexLockProfiler::VMInit(jvmtiEnv*, JNIEnv*, jthread) {
    VX_ENTER_OR_RETURN();
    try {
        mutexLockProfiler* p = activeProfiler();
        if (!p)
            LOCK_TRACE(0, "Error", "VMInit", "Unable to get mutex profiler");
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
        eventRecord record;
        LockEvent& ev = record.get();
        if (!p || !beginInterval(p, jvmti_env, jni_env, thread, object, kEnterTexts, ev)) return;
        if (ev.stage == mutex_detail) {
            if (p->wantsOwner(ev.lock)) findOwner(p, jvmti_env, jni_env, thread, object, ev);
            stackTextOf(p, jvmti_env, jni_env, thread, ev.stack);
            ev.hasStack = true;
        }
        p->recordContendedEnter(ev);
        if (ev.ownerLeftOut) sayOwnersLeftOut(p);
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
        eventRecord record;
        LockEvent& ev = record.get();
        if (!p || !endInterval(p, jvmti_env, jni_env, thread, object, kEnteredTexts, false, ev))
            return;
        if (ev.stage == mutex_detail && p->wantsOwner(ev.lock))
            keepEnteredOwner(p, jni_env, thread, ev.lock);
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
        eventRecord record;
        LockEvent& ev = record.get();
        if (!p || !beginInterval(p, jvmti_env, jni_env, thread, object, kWaitTexts, ev)) return;
        if (ev.stage == mutex_detail) {
            stackTextOf(p, jvmti_env, jni_env, thread, ev.stack);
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
        eventRecord record;
        LockEvent& ev = record.get();
        // Only the detail stage counts ends of waits.
        if (!p || !endInterval(p, jvmti_env, jni_env, thread, object, kWaitedTexts, true, ev))
            return;
        p->recordWaited(ev);
    } catch (...) {
        clearPending(jni_env);
        LOCK_TRACE(0, "Error", "MonitorWaited",
                   "Exception occured in  mutexprofiler : MonitorWaited");
    }
}
