#include "registerprofiler.h"

#include <cstring>

#include "callbackguard.h"
#include "exceptionprofiler.h"
#include "memoryprofiler.h"
#include "mutexlockprofiler.h"
#include "vxAprLog.h"

std::atomic<registerProfiler*> registerProfiler::rpInst{nullptr};

namespace {
// How long unload waits for the threads inside the agent to leave. Long
// enough for a captured exception event or a heap-walk step to end, short
// enough not to hold up the end of the VM noticeably.
constexpr std::chrono::milliseconds kUnloadDrainBound{2000};

// Serialises making and destroying the instance; the fast path of getRPInst
// (every JVMTI event looks the registry up) takes no lock.
std::mutex& instanceLock() {
    static std::mutex m;
    return m;
}
}  // namespace

registerProfiler::registerProfiler() : jvmti(nullptr), builtGeneration(0), tearingDown(false) {
    std::memset(&capabilities, 0, sizeof capabilities);
    std::memset(&callbacks, 0, sizeof callbacks);
}

registerProfiler::~registerProfiler() { profilers.clear(); }

registerProfiler* registerProfiler::getRPInst() {
    registerProfiler* inst = rpInst.load(std::memory_order_acquire);
    if (inst) return inst;
    std::lock_guard<std::mutex> guard(instanceLock());
    inst = rpInst.load(std::memory_order_relaxed);
    if (!inst) {
        inst = new (std::nothrow) registerProfiler();
        rpInst.store(inst, std::memory_order_release);
        // A registry made after an unload that completed (a new load in the
        // same process) lets callers in again.
        if (inst) callbackGuard::reopen();
    }
    return inst;
}

void registerProfiler::destroyInstance() {
    // The instance is claimed under the lock and torn down outside it: the
    // profilers' clean-up may call into the VM, and no lock of the agent is
    // held across such a call. It stays reachable through getRPInst until it
    // is deleted, so that clean-up can still look the registry up. Only one
    // caller gets to tear it down.
    registerProfiler* inst = nullptr;
    {
        std::lock_guard<std::mutex> guard(instanceLock());
        inst = rpInst.load(std::memory_order_relaxed);
        if (!inst || inst->tearingDown) return;
        inst->tearingDown = true;
    }
    // Threads of the VM may still be inside an event or a native (daemon
    // threads run on while the VM ends). No new one is let in, no event is
    // delivered any more, and the ones inside are waited for: the profilers
    // and the registry are deleted only when none is left. If some are still
    // inside at the bound, everything stays allocated, as nothing they can
    // reach may be freed; a later call tries again.
    inst->silenceEvents();
    if (!callbackGuard::closeAndDrain(kUnloadDrainBound)) {
        VX_TRACE(
            0, "Error",
            "%ld threads were still inside the agent at unload; its profilers are left in place",
            callbackGuard::threadsInside());
        std::lock_guard<std::mutex> guard(instanceLock());
        inst->tearingDown = false;
        return;
    }
    inst->unregistercallback(feature_mutexprofiling);
    inst->unregistercallback(feature_memoryprofiling);
    inst->unregistercallback(feature_exceptionprofiling);
    inst->setJvmEnv(nullptr);
    {
        std::lock_guard<std::mutex> guard(instanceLock());
        rpInst.store(nullptr, std::memory_order_release);
    }
    delete inst;
}

void registerProfiler::silenceEvents() {
    // Errors are ignored: when the VM has already reached its end, these
    // calls are refused and no event is delivered anyway.
    jvmtiEnv* env = jvmti;
    if (!env) return;
    for (int e = JVMTI_MIN_EVENT_TYPE_VAL; e <= JVMTI_MAX_EVENT_TYPE_VAL; ++e) {
        env->SetEventNotificationMode(JVMTI_DISABLE, static_cast<jvmtiEvent>(e), nullptr);
    }
    jvmtiEventCallbacks none;
    std::memset(&none, 0, sizeof none);
    env->SetEventCallbacks(&none, static_cast<jint>(sizeof none));
}

void registerProfiler::setJvmEnv(jvmtiEnv* env) { jvmti = env; }
jvmtiEnv* registerProfiler::getJvmEnv() { return jvmti; }
jvmtiCapabilities& registerProfiler::getCapabilities() { return capabilities; }
jvmtiEventCallbacks& registerProfiler::getCallbacks() { return callbacks; }

void registerProfiler::registercapabilityonload() {
    if (jvmti && !profilers.empty()) jvmti->AddCapabilities(&capabilities);
}

void registerProfiler::enablefeature(featuretype kind) {
    profiler* made = nullptr;
    switch (kind) {
        case feature_mutexprofiling: made = new (std::nothrow) mutexLockProfiler(); break;
        case feature_memoryprofiling: made = new (std::nothrow) memoryProfiler(); break;
        case feature_exceptionprofiling: made = new (std::nothrow) exceptionProfiler(); break;
        default: return;
    }
    if (!made) return;
    made->registercapability();
    auto it = profilers.find(kind);
    if (it != profilers.end()) {
        profiler* old = it->second;
        it->second = made;
        delete old;
    } else {
        profilers[kind] = made;
    }
}

void registerProfiler::registercallbackondemand(featuretype kind, bool on) {
    // The table is rebuilt under rebuildLock and handed to the VM as a copy,
    // outside the lock. A rebuild that finds a newer table built meanwhile
    // installs that one too, so the table the VM holds at the end is always
    // the last one built, whatever order the installs ran in.
    jvmtiEventCallbacks table;
    unsigned long long generation;
    {
        std::lock_guard<std::mutex> guard(rebuildLock);
        auto it = profilers.find(kind);
        if (it != profilers.end()) it->second->SetStatus(on);
        std::memset(&callbacks, 0, sizeof callbacks);
        for (auto& entry : profilers) {
            if (entry.second->GetStatus()) entry.second->registercallbackmethods();
        }
        generation = ++builtGeneration;
        table = callbacks;
    }
    for (;;) {
        jvmtiEnv* env = jvmti;
        if (!env) return;
        env->SetEventCallbacks(&table, static_cast<jint>(sizeof(jvmtiEventCallbacks)));
        std::lock_guard<std::mutex> guard(rebuildLock);
        if (builtGeneration == generation) return;
        generation = builtGeneration;
        table = callbacks;
    }
}

void registerProfiler::registerEvent(featuretype kind, bool on) {
    if (profiler* p = getProfilePtr(kind)) p->setProfilerEventMode(on);
}

void registerProfiler::unregistercallback(featuretype kind) {
    auto it = profilers.find(kind);
    if (it == profilers.end()) return;
    profiler* p = it->second;
    p->unregistercallbackmethods();
    profilers.erase(it);
    delete p;
}

profiler* registerProfiler::getProfilePtr(featuretype kind) {
    auto it = profilers.find(kind);
    return it == profilers.end() ? nullptr : it->second;
}

mutexLockProfiler* registerProfiler::getMutexProfiler() {
    // enablefeature stores under each kind a profiler of that kind alone.
    return static_cast<mutexLockProfiler*>(getProfilePtr(feature_mutexprofiling));
}

memoryProfiler* registerProfiler::getMemoryProfiler() {
    return static_cast<memoryProfiler*>(getProfilePtr(feature_memoryprofiling));
}

exceptionProfiler* registerProfiler::getExceptionProfiler() {
    return static_cast<exceptionProfiler*>(getProfilePtr(feature_exceptionprofiling));
}

jint registerProfiler::setProfilerStage(featuretype kind, profilingstage stage) {
    if (profiler* p = getProfilePtr(kind)) p->setProfilerStage(stage);
    return 0;
}

void registerProfiler::setProfilerCaptureObjectType(featuretype kind, int value) {
    if (profiler* p = getProfilePtr(kind)) p->setProfilerCaptureObjectType(value);
}

void registerProfiler::setProfilerCaptureObjectDepth(featuretype kind, int value) {
    if (profiler* p = getProfilePtr(kind)) p->setProfilerCaptureObjectDepth(value);
}

void registerProfiler::setProfilerCaptureSTDepth(featuretype kind, int value) {
    if (profiler* p = getProfilePtr(kind)) p->setProfilerCaptureSTDepth(value);
}

jint registerProfiler::setProfileData(void* record, featuretype kind) {
    profiler* p = getProfilePtr(kind);
    return p ? p->setProfileData(record) : 0;
}

void registerProfiler::sortData(featuretype kind) {
    if (profiler* p = getProfilePtr(kind)) p->sortData();
}

jint registerProfiler::dumpJsonObjectFromMapDS(JNIEnv* env, jstring filepath, featuretype kind) {
    profiler* p = getProfilePtr(kind);
    return p ? p->dumpJsonObjectFromMapDS(env, filepath) : 0;
}

jstring registerProfiler::scanJavaHeap(JNIEnv* env, jstring filepath, featuretype kind) {
    profiler* p = getProfilePtr(kind);
    return p ? p->scanJavaHeap(env, filepath) : nullptr;
}
