// Load and unload entries of the agent, and the control natives that the
// Java control class calls.
#include "jagent.h"

#include <cstdio>

#include "memoryprofiler.h"
#include "registerprofiler.h"
#include "vxAprLog.h"

// ---- load and unload ----

// Interim load: all three profilers, no option parsing yet.
extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
    std::printf("Starting Java Native Agent \n");
    std::fflush(stdout);
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0) != JNI_OK || !jvmti) return 0;
    registerProfiler* rp = registerProfiler::getRPInst();
    if (!rp) return 0;
    rp->setJvmEnv(jvmti);
    rp->enablefeature(feature_mutexprofiling);
    rp->enablefeature(feature_memoryprofiling);
    rp->enablefeature(feature_exceptionprofiling);
    rp->registercapabilityonload();
    return 0;
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) { registerProfiler::destroyInstance(); }

// ---- control natives ----

// Exported name of a static native of the control class.
#define VX_NATIVE(ret, name) \
    JNIEXPORT ret JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_##name

extern "C" {

VX_NATIVE(jint, startMutexLockProfilingSession)(JNIEnv*, jclass, jlong, jstring, jlong, jint, jint,
                                               jint, jint, jint, jint, jstring) {
    return 0;
}

VX_NATIVE(jint, startMutexLockSummarySession)(JNIEnv*, jclass, jlong) { return 0; }
VX_NATIVE(jint, startMutexLockDetailSession)(JNIEnv*, jclass, jlong) { return 0; }
VX_NATIVE(jint, stopMutexLockSummarySession)(JNIEnv*, jclass, jlong) { return 0; }
VX_NATIVE(jint, stopMutexLockDetailSession)(JNIEnv*, jclass, jlong) { return 0; }
VX_NATIVE(jint, stopMutexLockProfilingSession)(JNIEnv*, jclass, jlong, jstring) { return 0; }

VX_NATIVE(void, forceGarbageCollection)(JNIEnv*, jclass) {}

VX_NATIVE(jint, enableCaptureVariableinException)(JNIEnv*, jclass, jboolean, jboolean, jboolean,
                                                 jboolean, jboolean, jint, jint, jstring) {
    return 0;
}

VX_NATIVE(jint, startMemoryLeaksProfileSession)(JNIEnv*, jclass, jboolean, jlong, jint, jstring,
                                               jint, jstring, jstring, jstring, jstring) {
    return 0;
}

VX_NATIVE(jstring, stopMemoryLeaksProfileSession)(JNIEnv*, jclass, jlong, jstring) { return nullptr; }

// Marks the object with the memory profiler's current collection cycle (a
// count of 0 leaves it untagged); errors of JVMTI are not reported.
VX_NATIVE(void, setObjectTag)(JNIEnv*, jclass, jobject obj) {
    registerProfiler* rp = registerProfiler::getRPInst();
    jvmtiEnv* jvmti = rp ? rp->getJvmEnv() : nullptr;
    memoryProfiler* mp = jvmti ? rp->getMemoryProfiler() : nullptr;
    if (!mp || !obj) return;
    jvmti->SetTag(obj, static_cast<jlong>(mp->getGCCount()));
}

VX_NATIVE(jstring, getExtendedMatricesFromNative)(JNIEnv*, jclass, jstring, jint) { return nullptr; }

}  // extern "C"
