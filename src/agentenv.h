// What the natives and the profilers read from the registry, and the one JNI
// step that reports to the agent's trace log: the registry's JVMTI
// environment, and clearing a pending Java exception with a trace line. The
// plain JNI/JVMTI holders and helpers they build on are in jvmtikit.h, which
// depends on none of the agent's own classes.
#ifndef TRESSEL_AGENTENV_H
#define TRESSEL_AGENTENV_H

#include <jni.h>
#include <jvmti.h>

#include "jvmtikit.h"
#include "registerprofiler.h"
#include "vxAprLog.h"

// ---- the registry's environment ----

// The registry's JVMTI environment, or null when there is no registry or it
// holds no environment (before load, after unload, in unit tests). The
// environment is read once; `registry` is set to the registry it was read
// from, or null with it, for a step that needs a profiler of the registry too.
inline jvmtiEnv* agentJvmti(registerProfiler*& registry) {
    registerProfiler* rp = registerProfiler::getRPInst();
    jvmtiEnv* jvmti = rp ? rp->getJvmEnv() : nullptr;
    registry = jvmti ? rp : nullptr;
    return jvmti;
}

inline jvmtiEnv* agentJvmti() {
    registerProfiler* rp = nullptr;
    return agentJvmti(rp);
}

// The registry when it holds a JVMTI environment, or null: the opening of
// the steps that fill the registry's capability record or callback table.
inline registerProfiler* agentRegistry() {
    registerProfiler* rp = nullptr;
    agentJvmti(rp);
    return rp;
}

// ---- pending Java exceptions, reported ----

// jvmtikit::clearPending, reported: a trace line says that an exception was
// cleared. The step of the natives (and of the reads they make) before they
// return; it also serves as the `clear` of jvmtikit::copyJavaString.
inline bool clearPendingException(JNIEnv* env) {
    if (!jvmtikit::clearPending(env)) return false;
    VX_TRACE(0, "Error", "A pending Java exception was cleared before returning to Java");
    return true;
}

#endif
