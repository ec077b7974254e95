// Benchmark-only JVMTI agent (never part of libtressel): the floor of the
// setObjectTag native. It counts collections from the start of a memory
// session, as the memory-leak profiler does, and its setObjectTag sets the
// object's tag to that count and does nothing else. The session start and
// the forced collection are the only other natives the tag benchmark calls.
// bench/tag_throughput.py holds the agent against it.
#include <jvmti.h>

#include <atomic>
#include <cstring>

namespace {

jvmtiEnv* agentEnv = nullptr;
std::atomic<bool> counting{false};
std::atomic<jlong> cycle{0};

void JNICALL gcFinish(jvmtiEnv*) {
    if (counting.load()) cycle.fetch_add(1);
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
    jvmtiCapabilities caps;
    std::memset(&caps, 0, sizeof caps);
    caps.can_tag_objects = 1;
    caps.can_generate_garbage_collection_events = 1;
    if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return JNI_ERR;
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.GarbageCollectionFinish = &gcFinish;
    if (jvmti->SetEventCallbacks(&callbacks, sizeof callbacks) != JVMTI_ERROR_NONE ||
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH,
                                        nullptr) != JVMTI_ERROR_NONE)
        return JNI_ERR;
    agentEnv = jvmti;
    return JNI_OK;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_startMemoryLeaksProfileSession(
    JNIEnv*, jclass, jboolean, jlong, jint, jstring, jint, jstring, jstring, jstring, jstring) {
    counting.store(true);
    return 0;
}

extern "C" JNIEXPORT void JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_forceGarbageCollection(JNIEnv*,
                                                                                    jclass) {
    agentEnv->ForceGarbageCollection();
}

extern "C" JNIEXPORT void JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_setObjectTag(JNIEnv*, jclass,
                                                                          jobject obj) {
    if (obj) agentEnv->SetTag(obj, cycle.load());
}
