// Load and unload entries of the agent, and the control natives that the
// Java control class calls.
#include "jagent.h"

#include <cstdio>

#include "registerprofiler.h"
#include "ss.h"
#include "vxAprLog.h"

// ---- load and unload ----

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM*, char*, void*) {
    std::printf("Starting Java Native Agent \n");
    std::fflush(stdout);
    return 0;
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {}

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

VX_NATIVE(void, setObjectTag)(JNIEnv*, jclass, jobject) {}

VX_NATIVE(jstring, getExtendedMatricesFromNative)(JNIEnv* env, jclass, jstring hostname, jint portnum) {
    // The host text is copied and released at once; the query itself runs
    // without any JNI call (gettcpdata serialises concurrent callers).
    char result[250] = {};
    std::string host;
    if (hostname != nullptr) {
        const char* chars = env->GetStringUTFChars(hostname, nullptr);
        if (chars == nullptr) {
            env->ExceptionClear();
            VX_TRACE(0, "Error", "Could not read the host name of the connection metrics request");
            return nullptr;
        }
        host.assign(chars);
        env->ReleaseStringUTFChars(hostname, chars);
    }

    int count = gettcpdata(hostname != nullptr ? host.data() : nullptr, portnum, result);
    if (count == 0) return nullptr;

    jstring text = env->NewStringUTF(result);
    if (text == nullptr) {
        env->ExceptionClear();
        VX_TRACE(0, "Error", "Could not create the connection metrics text %s", result);
    }
    return text;
}

}  // extern "C"
