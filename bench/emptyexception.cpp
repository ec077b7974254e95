// Benchmark-only JVMTI agent (never part of libtressel): enables the
// Exception event with a callback that does nothing, so a run with it shows
// what the VM itself spends to post the event, the floor under any capture.
// With the option "held" it only holds the capabilities the exception
// profiler takes at load (exception events, local variables) and enables
// nothing: what holding them alone costs every throw.
#include <jvmti.h>

#include <cstring>

namespace {

void JNICALL onException(jvmtiEnv*, JNIEnv*, jthread, jmethodID, jlocation, jobject, jmethodID,
                         jlocation) {}

}  // namespace

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    const bool heldOnly = options && std::strcmp(options, "held") == 0;
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK || !jvmti)
        return 1;
    jvmtiCapabilities caps;
    std::memset(&caps, 0, sizeof caps);
    caps.can_generate_exception_events = 1;
    if (heldOnly) caps.can_access_local_variables = 1;
    if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return 1;
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.Exception = &onException;
    if (jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) !=
        JVMTI_ERROR_NONE)
        return 1;
    if (heldOnly) return 0;
    return jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_EXCEPTION, nullptr) ==
                   JVMTI_ERROR_NONE
               ? 0
               : 1;
}
