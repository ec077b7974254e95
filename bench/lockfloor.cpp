// Benchmark-only JVMTI agent (never part of libtressel): the floor of the
// lock profiler. On the four monitor events it makes the calls each event of
// a lock session must make and nothing else: the event time, the thread's
// start slot (thread-local storage), the class name through the Java calls
// getClass() and getName(), the identity hash code and, except at the end of
// a wait outside the detail stage (which ends once it has the lock name),
// the thread information; with the option "detail" also the stack of a
// contended enter or a wait (100 frames) and the owner of the contended
// monitor. Its results are thrown away. bench/lock_contention.py holds the
// agent against it.
//
// The owner is asked of GetObjectMonitorUsage on the VMs where the agent asks
// it (JVMTI before 19), and otherwise found as the agent finds it there:
// among the monitors the live threads own.
#include <jvmti.h>

#include <cstdint>
#include <cstring>

namespace {

bool detail = false;
bool ownerFromThreads = false;
jmethodID getClassId = nullptr;
jmethodID getNameId = nullptr;

jlong now(jvmtiEnv* jvmti) {
    jlong t = 0;
    jvmti->GetTime(&t);
    return t;
}

// getClass().getName() of the object and its hash code.
void lockName(jvmtiEnv* jvmti, JNIEnv* jni, jobject object) {
    if (!getClassId) {
        jclass objectClass = jni->FindClass("java/lang/Object");
        jclass classClass = jni->FindClass("java/lang/Class");
        if (objectClass && classClass) {
            getClassId = jni->GetMethodID(objectClass, "getClass", "()Ljava/lang/Class;");
            getNameId = jni->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
        }
        jni->DeleteLocalRef(objectClass);
        jni->DeleteLocalRef(classClass);
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        if (!getClassId || !getNameId) return;
    }
    jobject cls = jni->CallObjectMethod(object, getClassId);
    jstring name = cls ? static_cast<jstring>(jni->CallObjectMethod(cls, getNameId)) : nullptr;
    if (name) {
        const char* chars = jni->GetStringUTFChars(name, nullptr);
        if (chars) jni->ReleaseStringUTFChars(name, chars);
    }
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    jni->DeleteLocalRef(name);
    jni->DeleteLocalRef(cls);
    jint hash = 0;
    jvmti->GetObjectHashCode(object, &hash);
}

// The thread's name.
void threadName(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
    jvmtiThreadInfo info;
    std::memset(&info, 0, sizeof info);
    if (jvmti->GetThreadInfo(thread, &info) == JVMTI_ERROR_NONE) {
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
        jni->DeleteLocalRef(info.thread_group);
        jni->DeleteLocalRef(info.context_class_loader);
    }
}

void stack(jvmtiEnv* jvmti, jthread thread) {
    jvmtiFrameInfo frames[100];
    jint count = 0;
    jvmti->GetStackTrace(thread, 0, 100, frames, &count);
}

void owner(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object) {
    if (jni->PushLocalFrame(16) != 0) {
        jni->ExceptionClear();
        return;
    }
    jthread found = nullptr;
    if (!ownerFromThreads) {
        jvmtiMonitorUsage usage;
        std::memset(&usage, 0, sizeof usage);
        if (jvmti->GetObjectMonitorUsage(object, &usage) == JVMTI_ERROR_NONE) {
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(usage.waiters));
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(usage.notify_waiters));
            found = usage.owner;
        }
    } else {
        jint count = 0;
        jthread* threads = nullptr;
        if (jvmti->GetAllThreads(&count, &threads) == JVMTI_ERROR_NONE) {
            for (jint i = 0; i < count && !found; ++i) {
                if (jni->IsSameObject(threads[i], thread)) continue;
                jint n = 0;
                jobject* owned = nullptr;
                if (jvmti->GetOwnedMonitorInfo(threads[i], &n, &owned) != JVMTI_ERROR_NONE)
                    continue;
                for (jint k = 0; k < n; ++k) {
                    if (!found && jni->IsSameObject(owned[k], object)) found = threads[i];
                    jni->DeleteLocalRef(owned[k]);
                }
                jvmti->Deallocate(reinterpret_cast<unsigned char*>(owned));
            }
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
        }
    }
    if (found) {
        jvmtiThreadInfo info;
        std::memset(&info, 0, sizeof info);
        if (jvmti->GetThreadInfo(found, &info) == JVMTI_ERROR_NONE)
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
    }
    jni->PopLocalFrame(nullptr);
}

void names(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object) {
    lockName(jvmti, jni, object);
    threadName(jvmti, jni, thread);
}

void JNICALL onEnter(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object) {
    jvmti->SetThreadLocalStorage(thread,
                                 reinterpret_cast<const void*>(static_cast<intptr_t>(now(jvmti))));
    names(jvmti, jni, thread, object);
    if (!detail) return;
    owner(jvmti, jni, thread, object);
    stack(jvmti, thread);
}

void JNICALL onEntered(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object) {
    now(jvmti);
    void* start = nullptr;
    jvmti->GetThreadLocalStorage(thread, &start);
    names(jvmti, jni, thread, object);
}

void JNICALL onWait(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jlong) {
    jvmti->SetThreadLocalStorage(thread,
                                 reinterpret_cast<const void*>(static_cast<intptr_t>(now(jvmti))));
    names(jvmti, jni, thread, object);
    if (detail) stack(jvmti, thread);
}

void JNICALL onWaited(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jboolean) {
    now(jvmti);
    void* start = nullptr;
    jvmti->GetThreadLocalStorage(thread, &start);
    lockName(jvmti, jni, object);
    if (detail) threadName(jvmti, jni, thread);
}

}  // namespace

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    detail = options && std::strcmp(options, "detail") == 0;
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK || !jvmti)
        return 1;
    jint version = 0;
    jvmti->GetVersionNumber(&version);
    ownerFromThreads = ((version & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR) >= 19;
    jvmtiCapabilities caps;
    std::memset(&caps, 0, sizeof caps);
    caps.can_generate_monitor_events = 1;
    caps.can_get_monitor_info = 1;
    caps.can_get_owned_monitor_info = 1;
    if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return 1;
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.MonitorContendedEnter = &onEnter;
    callbacks.MonitorContendedEntered = &onEntered;
    callbacks.MonitorWait = &onWait;
    callbacks.MonitorWaited = &onWaited;
    if (jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) !=
        JVMTI_ERROR_NONE)
        return 1;
    const jvmtiEvent events[] = {JVMTI_EVENT_MONITOR_WAIT, JVMTI_EVENT_MONITOR_WAITED,
                                 JVMTI_EVENT_MONITOR_CONTENDED_ENTER,
                                 JVMTI_EVENT_MONITOR_CONTENDED_ENTERED};
    for (jvmtiEvent e : events) {
        if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, e, nullptr) != JVMTI_ERROR_NONE) return 1;
    }
    return 0;
}
