// Load and unload entries of the agent, and the control natives that the
// Java control class calls.
#include "jagent.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentenv.h"
#include "agentload.h"
#include "callbackguard.h"
#include "exceptionprofiler.h"
#include "jvmtikit.h"
#include "lockstructure.h"
#include "memoryprofiler.h"
#include "mutexlockprofiler.h"
#include "registerprofiler.h"
#include "vxAprLib.h"
#include "ss.h"
#include "vxAprLog.h"
#include "vxAprUtility.h"

// ---- load and unload ----

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    try {
        std::printf("Starting Java Native Agent \n");
        std::fflush(stdout);
        jvmtiEnv* jvmti = nullptr;
        if (!vm || vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0) != JNI_OK ||
            !jvmti) {
            return 0;
        }
        registerProfiler* rp = registerProfiler::getRPInst();
        if (!rp) return 0;
        rp->setJvmEnv(jvmti);

        const agentLoadSettings settings = parseAgentOptions(options);
        applyAgentLoadActions(rp, settings.actions);
        rp->registercapabilityonload();

        const std::string logDir = settings.vxHome + "/logs";
        remove_directory(logDir.c_str(), vxAprUtility::vxlb_get_cur_date_time());

        vxAprLib* lib = vxAprLib::getAprLibInstance();
        if (!lib->vx_apr_initilize()) {
            VX_TRACE(0, "Error", "Could not initialize apr library");
            return 1;
        }
        if (!lib->vx_apr_log_initialize(settings.vxHome.c_str(), settings.logLevel)) {
            std::printf("Failed to initialize apr log \n");
            std::fflush(stdout);
            return 1;
        }
        return 0;
    } catch (...) {
        // Nothing may leave the agent towards the VM; what was set up stays.
        return 0;
    }
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {
    try {
        registerProfiler::destroyInstance();
    } catch (...) {
    }
}

// ---- control natives ----
//
// Each native reaches the profilers only through the registry, by kind. A
// native never raises a Java exception and never lets a C++ exception out:
// failures become a 0 or null result and a trace line. Each native that
// reaches the registry counts itself inside the agent first, so that unload
// does not free the registry under it (callbackguard.h); once unload has
// begun it returns its failure result at once.

// Exported name of a static native of the control class.
#define VX_NATIVE(ret, name) \
    JNIEXPORT ret JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_##name

// Closes the try block of a native: logs the operation that failed. The log
// call is guarded too, so nothing at all escapes into the VM.
#define VX_NATIVE_CATCH(operation)                                   \
    catch (...) {                                                    \
        try {                                                        \
            VX_TRACE(0, "Error", "Exception occured in " operation); \
        } catch (...) {                                              \
        }                                                            \
    }

namespace {

const char* const kControlClassName = "com/quorvane/vxutils/vevivezidiv/VXVeviveZidivProfiling";

// Copies the text of a Java string for a native; a refusal of the VM is
// cleared and reported.
bool copyJavaString(JNIEnv* env, jstring str, std::string& out) {
    return jvmtikit::copyJavaString(env, str, out, clearPendingException);
}

// Hands a session record to the profiler of `kind`, which owns it from then
// on. Whether the record was handed over is decided by looking the profiler
// up first, never from setProfileData's result: a profiler may keep the
// record and still answer 0. With no profiler of that kind the record is
// released here (by the unique_ptr).
template <typename Record>
jint handOverRecord(registerProfiler* rp, std::unique_ptr<Record> record, featuretype kind) {
    if (!rp || !rp->getProfilePtr(kind)) return 0;
    return rp->setProfileData(record.release(), kind);
}

// The common steps of the four lock stage natives.
void switchLockStage(bool sortFirst, bool eventsOn, profilingstage stage) {
    registerProfiler* rp = registerProfiler::getRPInst();
    if (!rp) return;
    if (sortFirst) rp->sortData(feature_mutexprofiling);
    rp->registerEvent(feature_mutexprofiling, eventsOn);
    rp->setProfilerStage(feature_mutexprofiling, stage);
    // The detail stage is over: what its owner searches left out is said now.
    if (stage == mutex_stop)
        if (mutexLockProfiler* p = rp->getMutexProfiler())
            p->tellOwnersLeftOut("stopMutexLockDetailSession");
}

// A global reference held until a session record takes it over.
struct GlobalRefGuard {
    JNIEnv* env;
    jobject ref;
    ~GlobalRefGuard() {
        if (ref) env->DeleteGlobalRef(ref);
    }
    jobject release() {
        jobject r = ref;
        ref = nullptr;
        return r;
    }
};

}  // namespace

std::vector<std::string> prepareExceptionBlackList(const std::string& text) {
    if (text.size() < 2) return {};
    return tokenizer(jvmtikit::lowerAscii(text.substr(1, text.size() - 2)));
}

int lockGraphSize(jlong duration) {
    // Keep the low 32 bits as a signed number, as a 32-bit int would hold it.
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(duration));
    std::int32_t seconds;
    std::memcpy(&seconds, &low, sizeof seconds);
    return seconds / 60;
}

extern "C" {

VX_NATIVE(jint, startMutexLockProfilingSession)
(JNIEnv* env, jclass, jlong id, jstring name, jlong duration, jint topNmutexlocks,
 jint maxlockcount, jint maxthreadperlockcount, jint maxthreadcount, jint maxstacktracecount,
 jint maxstacktracecountperthread, jstring stackfilepath) {
    VX_ENTER_OR_RETURN(0);
    jint result = 0;
    try {
        VX_TRACE(2, "Trace", "Initializing Lock Profiling Session Id -> %lld",
                 static_cast<long long>(id));
        std::string nameText, pathText;
        if (!copyJavaString(env, name, nameText) || !copyJavaString(env, stackfilepath, pathText)) {
            VX_TRACE(0, "Error",
                     "Session name or stack file path missing: lock session not started");
        } else {
            auto record = std::make_unique<Globaldata>(
                id, nameText, duration, topNmutexlocks, maxlockcount, maxthreadperlockcount,
                maxthreadcount, maxstacktracecount, maxstacktracecountperthread, pathText,
                lockGraphSize(duration));
            if (registerProfiler* rp = registerProfiler::getRPInst()) {
                rp->registercallbackondemand(feature_mutexprofiling, true);
                result = handOverRecord(rp, std::move(record), feature_mutexprofiling);
            }
        }
    }
    VX_NATIVE_CATCH("startMutexLockProfilingSession")
    clearPendingException(env);
    return result;
}

VX_NATIVE(jint, startMutexLockSummarySession)(JNIEnv*, jclass, jlong id) {
    VX_ENTER_OR_RETURN(0);
    try {
        VX_TRACE(0, "Trace", "Initializing Lock Summary Session Id -> %lld",
                 static_cast<long long>(id));
        switchLockStage(false, true, mutex_summary);
    }
    VX_NATIVE_CATCH("startMutexLockSummarySession")
    return 0;
}

VX_NATIVE(jint, startMutexLockDetailSession)(JNIEnv*, jclass, jlong id) {
    VX_ENTER_OR_RETURN(0);
    try {
        VX_TRACE(0, "Trace", "Initializing Lock Detail Session Id -> %lld",
                 static_cast<long long>(id));
        switchLockStage(true, true, mutex_detail);
    }
    VX_NATIVE_CATCH("startMutexLockDetailSession")
    return 0;
}

VX_NATIVE(jint, stopMutexLockSummarySession)(JNIEnv*, jclass, jlong id) {
    VX_ENTER_OR_RETURN(0);
    try {
        VX_TRACE(0, "Trace", "Stopping Lock Summary Session Id -> %lld",
                 static_cast<long long>(id));
        switchLockStage(false, false, mutex_start);
    }
    VX_NATIVE_CATCH("stopMutexLockSummarySession")
    return 0;
}

VX_NATIVE(jint, stopMutexLockDetailSession)(JNIEnv*, jclass, jlong id) {
    VX_ENTER_OR_RETURN(0);
    try {
        VX_TRACE(0, "Trace", "Stopping Lock Detail Session Id -> %lld", static_cast<long long>(id));
        switchLockStage(false, false, mutex_stop);
    }
    VX_NATIVE_CATCH("stopMutexLockDetailSession")
    return 0;
}

VX_NATIVE(jint, stopMutexLockProfilingSession)(JNIEnv* env, jclass, jlong id, jstring filepath) {
    VX_ENTER_OR_RETURN(0);
    jint result = 0;
    try {
        VX_TRACE(0, "Trace", "Stopping Lock Profiling Session Id -> %lld",
                 static_cast<long long>(id));
        if (!filepath) {
            VX_TRACE(0, "Error", "Report path missing: lock session not stopped");
        } else if (registerProfiler* rp = registerProfiler::getRPInst()) {
            rp->registercallbackondemand(feature_mutexprofiling, false);
            result = rp->dumpJsonObjectFromMapDS(env, filepath, feature_mutexprofiling);
        }
    }
    VX_NATIVE_CATCH("stopMutexLockProfilingSession")
    clearPendingException(env);
    return result;
}

VX_NATIVE(void, forceGarbageCollection)(JNIEnv*, jclass) {
    VX_ENTER_OR_RETURN();
    try {
        if (jvmtiEnv* jvmti = agentJvmti()) jvmti->ForceGarbageCollection();
    }
    VX_NATIVE_CATCH("forceGarbageCollection")
}

VX_NATIVE(jint, enableCaptureVariableinException)
(JNIEnv* env, jclass, jboolean enableException, jboolean isClassVaribale, jboolean isMethodArgs,
 jboolean isLocalVaribale, jboolean isThreadlocals, jint ratecount, jint depth,
 jstring exceptionblackList) {
    VX_ENTER_OR_RETURN(0);
    jint result = 0;
    try {
        std::string listText;
        if (!copyJavaString(env, exceptionblackList, listText)) {
            VX_TRACE(0, "Error", "Exception black list missing: capture settings not changed");
            return 0;
        }
        const bool on = enableException != JNI_FALSE;
        std::vector<std::string> blackList = prepareExceptionBlackList(listText);

        // The control class and its two static methods. A failed lookup
        // leaves its Java error pending: it is cleared and reported here.
        // Capture is not switched on without them; switching it off needs
        // neither, so that still goes ahead with a record that names none.
        jvmtikit::LocalRef<jclass> local(env, env->FindClass(kControlClassName));
        jmethodID getValue = nullptr;
        jmethodID onException = nullptr;
        const char* missing = nullptr;
        if (!local.get() || env->ExceptionCheck()) {
            missing = "the class";
        } else {
            getValue = env->GetStaticMethodID(local.get(), "getobjectValue",
                                              "(Ljava/lang/Object;)Ljava/lang/String;");
            if (!getValue || env->ExceptionCheck()) {
                missing = "static method getobjectValue";
            } else {
                onException = env->GetStaticMethodID(local.get(), "onExceptionOccured",
                                                     "(Ljava/lang/String;Ljava/lang/Object;)V");
                if (!onException || env->ExceptionCheck())
                    missing = "static method onExceptionOccured";
            }
        }
        jvmtikit::clearPending(env);
        GlobalRefGuard global{env, nullptr};
        JavaVM* jvm = nullptr;
        if (!missing) {
            global.ref = env->NewGlobalRef(local.get());
            if (!global.ref || env->GetJavaVM(&jvm) != JNI_OK || !jvm)
                missing = "a global reference";
        }
        local.reset();
        if (missing) {
            VX_TRACE(0, "Error", "Unable to get %s of the control class %s; exception capture %s",
                     missing, kControlClassName,
                     on ? "not switched on" : "switched off without it");
            if (on) return 0;
            if (global.ref) env->DeleteGlobalRef(global.release());
            getValue = nullptr;
            onException = nullptr;
            jvm = nullptr;
        }
        auto record = std::make_unique<ExceptionConfig>(
            on, isClassVaribale != JNI_FALSE, isMethodArgs != JNI_FALSE,
            isLocalVaribale != JNI_FALSE, isThreadlocals != JNI_FALSE, ratecount, depth,
            std::move(blackList), static_cast<jclass>(global.ref), getValue, onException, jvm);
        global.release();  // the record owns the reference now
        registerProfiler* rp = registerProfiler::getRPInst();
        jvmtiError refused = JVMTI_ERROR_NONE;
        if (rp) {
            rp->registercallbackondemand(feature_exceptionprofiling, on);
            rp->registerEvent(feature_exceptionprofiling, on);
            if (exceptionProfiler* ep = rp->getExceptionProfiler())
                refused = ep->getEventModeError();
        }
        // The record is taken over either way: the exception road follows
        // its switch whenever events do arrive.
        const jint taken = handOverRecord(rp, std::move(record), feature_exceptionprofiling);
        result = missing ? 0 : taken;
        if (refused != JVMTI_ERROR_NONE) {
            jvmtiEnv* jvmti = rp->getJvmEnv();
            jvmtikit::JvmtiBuffer<char> name(jvmti);
            if (jvmti) jvmti->GetErrorName(refused, name.out());
            VX_TRACE(0, "Error",
                     "The VM refused the exception events (%s, error %d): exception capture %s",
                     name.get() ? name.get() : "", static_cast<int>(refused),
                     on ? "not switched on" : "not switched off");
            result = 0;
        }
    }
    VX_NATIVE_CATCH("enableCaptureVariableinException")
    clearPendingException(env);
    return result;
}

VX_NATIVE(jint, startMemoryLeaksProfileSession)
(JNIEnv* env, jclass, jboolean isMemoryLeakEnable, jlong duration, jint sessionID,
 jstring sessionName, jint topNcount, jstring blackListFqcs, jstring blackListPackag,
 jstring whiteListFqcs, jstring whiteListPackag) {
    VX_ENTER_OR_RETURN(0);
    jint result = 0;
    try {
        VX_TRACE(2, "Trace", "******Starting memory Profiling Session Id -> %d",
                 static_cast<int>(sessionID));
        std::string name, blackFqcs, blackPackages, whiteFqcs, whitePackages;
        if (!copyJavaString(env, sessionName, name) ||
            !copyJavaString(env, blackListFqcs, blackFqcs) ||
            !copyJavaString(env, blackListPackag, blackPackages) ||
            !copyJavaString(env, whiteListFqcs, whiteFqcs) ||
            !copyJavaString(env, whiteListPackag, whitePackages)) {
            VX_TRACE(0, "Error", "Session name or class list missing: memory session not started");
        } else {
            auto record = std::make_unique<MemoryProfConfig>(
                isMemoryLeakEnable != JNI_FALSE, duration, sessionID, name, topNcount, blackFqcs,
                blackPackages, whiteFqcs, whitePackages);
            if (registerProfiler* rp = registerProfiler::getRPInst()) {
                rp->registercallbackondemand(feature_memoryprofiling, true);
                rp->registerEvent(feature_memoryprofiling, true);
                result = handOverRecord(rp, std::move(record), feature_memoryprofiling);
            }
        }
    }
    VX_NATIVE_CATCH("startMemoryLeaksProfileSession")
    clearPendingException(env);
    return result;
}

VX_NATIVE(jstring, stopMemoryLeaksProfileSession)
(JNIEnv* env, jclass, jlong sessionID, jstring filepath) {
    VX_ENTER_OR_RETURN(nullptr);
    jstring result = nullptr;
    try {
        VX_TRACE(2, "Trace", "******Stopping memory Profiling Session Id -> %lld",
                 static_cast<long long>(sessionID));
        registerProfiler* rp = registerProfiler::getRPInst();
        if (!rp || !rp->getProfilePtr(feature_memoryprofiling)) {
            // No memory profiler: nothing to stop.
        } else if (!filepath) {
            VX_TRACE(0, "Error", "Report path missing: memory session not stopped");
        } else {
            rp->registercallbackondemand(feature_memoryprofiling, false);
            rp->registerEvent(feature_memoryprofiling, false);
            result = rp->scanJavaHeap(env, filepath, feature_memoryprofiling);
        }
    }
    VX_NATIVE_CATCH("stopMemoryLeaksProfileSession")
    if (clearPendingException(env) && result) {
        env->DeleteLocalRef(result);
        result = nullptr;
    }
    return result;
}

// Marks the object with the memory profiler's current collection cycle (a
// count of 0 leaves it untagged); errors of JVMTI are not reported.
VX_NATIVE(void, setObjectTag)(JNIEnv*, jclass, jobject obj) {
    VX_ENTER_OR_RETURN();
    try {
        registerProfiler* rp = nullptr;
        jvmtiEnv* jvmti = agentJvmti(rp);
        memoryProfiler* mp = jvmti ? rp->getMemoryProfiler() : nullptr;
        if (!mp || !obj) return;
        mp->tagObject(jvmti, obj);
    }
    VX_NATIVE_CATCH("setObjectTag")
}

VX_NATIVE(jstring, getExtendedMatricesFromNative)
(JNIEnv* env, jclass, jstring hostname, jint portnum) {
    // The host text is copied and released at once; the query itself runs
    // without any JNI call (gettcpdata serialises concurrent callers).
    jstring text = nullptr;
    try {
        char result[250] = {};
        std::string host;
        if (hostname != nullptr && !copyJavaString(env, hostname, host)) {
            VX_TRACE(0, "Error", "Could not read the host name of the connection metrics request");
            return nullptr;
        }
        int count = gettcpdata(hostname != nullptr ? host.data() : nullptr, portnum, result);
        if (count != 0) {
            text = env->NewStringUTF(result);
            if (text == nullptr) {
                jvmtikit::clearPending(env);
                VX_TRACE(0, "Error", "Could not create the connection metrics text %s", result);
            }
        }
    }
    VX_NATIVE_CATCH("getExtendedMatricesFromNative")
    if (clearPendingException(env) && text) {
        env->DeleteLocalRef(text);
        text = nullptr;
    }
    return text;
}

}  // extern "C"
