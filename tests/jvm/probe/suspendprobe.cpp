// Test-only natives: suspend and resume a Java thread through JVMTI, as a
// debugger or a tool does, on VMs where Thread.suspend is gone (JDK 20 on).
// They use a JVMTI environment of their own with can_suspend, made at the
// first call, so the agent's environment keeps only the capabilities the
// agent asks for.
#include <jni.h>
#include <jvmti.h>

#include <cstring>
#include <mutex>

namespace {

std::mutex envLock;
jvmtiEnv* suspendEnv = nullptr;  // set once, under envLock
jint envError = JVMTI_ERROR_NONE;

// The environment with can_suspend, or null with the reason in `err`.
jvmtiEnv* environment(JNIEnv* env, jint& err) {
    std::lock_guard<std::mutex> lock(envLock);
    if (suspendEnv || envError != JVMTI_ERROR_NONE) {
        err = envError;
        return suspendEnv;
    }
    JavaVM* vm = nullptr;
    jvmtiEnv* jvmti = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK ||
        vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK || !jvmti) {
        envError = JVMTI_ERROR_INTERNAL;
    } else {
        jvmtiCapabilities caps;
        std::memset(&caps, 0, sizeof caps);
        caps.can_suspend = 1;
        envError = jvmti->AddCapabilities(&caps);
        if (envError == JVMTI_ERROR_NONE) {
            suspendEnv = jvmti;
        } else {
            jvmti->DisposeEnvironment();
        }
    }
    err = envError;
    return suspendEnv;
}

}  // namespace

// Both return the JVMTI error code (0 when the thread was suspended or
// resumed).
extern "C" JNIEXPORT jint JNICALL
Java_tressel_memleak_SuspendedTagger_suspendThread(JNIEnv* env, jclass, jthread thread) {
    jint err = JVMTI_ERROR_NONE;
    jvmtiEnv* jvmti = environment(env, err);
    return jvmti ? jvmti->SuspendThread(thread) : err;
}

extern "C" JNIEXPORT jint JNICALL
Java_tressel_memleak_SuspendedTagger_resumeThread(JNIEnv* env, jclass, jthread thread) {
    jint err = JVMTI_ERROR_NONE;
    jvmtiEnv* jvmti = environment(env, err);
    return jvmti ? jvmti->ResumeThread(thread) : err;
}
