// Load and unload entries of the agent, and the control natives that the
// Java control class calls.
#include "jagent.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "callbackguard.h"
#include "exceptionprofiler.h"
#include "lockstructure.h"
#include "memoryprofiler.h"
#include "registerprofiler.h"
#include "vxAprLib.h"
#include "ss.h"
#include "vxAprLog.h"
#include "vxAprUtility.h"

// ---- load and unload ----

namespace {

// The option keys, matched case-insensitively at the start of an item. A
// key's value starts one character after the key (normally after "=").
const char kKeyLogLevel[] = "logLevel";
const char kKeyVxHome[] = "vxHome";
const char kKeyObjDepth[] = "captureObjDepth";
const char kKeyObjType[] = "captureObjType";
const char kKeySTDepth[] = "captureSTDepth";
const char kKeyFeatures[] = "features";

// Start of a trace-log file name of this agent, and the shortest such name
// the clean-up looks at.
const char kTraceFilePrefix[] = "vx_VeviveZidiv_";
const size_t kTraceFileMinName = 31;

size_t valueStart(const char* key) { return std::strlen(key) + 1; }

// Reads a signed decimal from the value of an item: white space first, a
// sign, then digits up to the first other character. At most `limit`
// characters are looked at. False (value untouched) when there is no digit
// or the number does not fit an int.
bool readOptionNumber(const std::string& item, size_t start, size_t limit, int& value) {
    if (start > item.size()) return false;
    const std::string text = item.substr(start, limit);
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t firstDigit = i;
    long long number = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        number = number * 10 + (text[i] - '0');
        if (number > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (i == firstDigit) return false;
    if (negative) number = -number;
    if (number > INT_MAX || number < INT_MIN) return false;
    value = static_cast<int>(number);
    return true;
}

std::vector<std::string> splitAll(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        pieces.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return pieces;
        from = at + 1;
    }
}

agentLoadAction makeAction(featuretype feature, bool applyCapture, const agentLoadSettings& s) {
    return agentLoadAction{feature, applyCapture, s.objDepth, s.objType, s.stDepth};
}

bool startsWithEightDigits(const std::string& text) {
    if (text.size() < 8) return false;
    for (size_t i = 0; i < 8; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

int dateField(const std::string& text, size_t from, size_t count) {
    return std::atoi(text.substr(from, count).c_str());
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

agentLoadSettings parseAgentOptions(const char* options) {
    agentLoadSettings s;
    const std::string all = options ? options : "";
    if (!all.empty()) {
        for (const std::string& item : splitAll(all, ',')) {
            const size_t equals = item.find('=');
            // Only as many characters of a number are looked at as the key
            // part before the first "=" is long.
            const size_t limit = equals;
            if (startsWithCaseInsensitive(item, kKeyLogLevel)) {
                readOptionNumber(item, valueStart(kKeyLogLevel), limit, s.logLevel);
            } else if (startsWithCaseInsensitive(item, kKeyVxHome)) {
                if (item.size() >= valueStart(kKeyVxHome)) s.vxHome = item.substr(valueStart(kKeyVxHome));
            } else if (startsWithCaseInsensitive(item, kKeyObjDepth)) {
                readOptionNumber(item, valueStart(kKeyObjDepth), limit, s.objDepth);
            } else if (startsWithCaseInsensitive(item, kKeyObjType)) {
                readOptionNumber(item, valueStart(kKeyObjType), limit, s.objType);
            } else if (startsWithCaseInsensitive(item, kKeySTDepth)) {
                readOptionNumber(item, valueStart(kKeySTDepth), limit, s.stDepth);
            } else if (startsWithCaseInsensitive(item, kKeyFeatures)) {
                const std::string words = equals == std::string::npos ? item : item.substr(equals + 1);
                for (const std::string& word : splitAll(words, '_')) {
                    if (word == "mutexprofiling") {
                        s.actions.push_back(makeAction(feature_mutexprofiling, false, s));
                    } else if (word == "memoryprofiling") {
                        s.actions.push_back(makeAction(feature_memoryprofiling, false, s));
                    } else if (word == "exceptionprofiling") {
                        s.actions.push_back(makeAction(feature_exceptionprofiling, true, s));
                    }
                }
            }
        }
    }
    // All three profilers when the string says nothing of features, or asks
    // for all of them; both tests are exact and look at the whole string.
    if (all.empty() || all.find("features=ALL") != std::string::npos ||
        all.find("features=") == std::string::npos) {
        s.actions.push_back(makeAction(feature_mutexprofiling, false, s));
        s.actions.push_back(makeAction(feature_memoryprofiling, false, s));
        s.actions.push_back(makeAction(feature_exceptionprofiling, true, s));
    }
    return s;
}

void applyCaptureSettings(registerProfiler* rp, int objDepth, int objType, int stDepth) {
    if (objDepth >= 0 && objDepth <= 5) rp->setProfilerCaptureObjectDepth(feature_exceptionprofiling, objDepth);
    if (objType >= 1 && objType <= 7) rp->setProfilerCaptureObjectType(feature_exceptionprofiling, objType);
    if (stDepth >= 4 && stDepth <= 20) rp->setProfilerCaptureSTDepth(feature_exceptionprofiling, stDepth);
}

void applyAgentLoadActions(registerProfiler* rp, const std::vector<agentLoadAction>& actions) {
    for (const agentLoadAction& action : actions) {
        rp->enablefeature(action.feature);
        if (action.applyCapture) applyCaptureSettings(rp, action.objDepth, action.objType, action.stDepth);
    }
}

bool startsWithCaseInsensitive(std::string mainStr, std::string toMatch) {
    auto lower = [](std::string& text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    };
    lower(mainStr);
    lower(toMatch);
    return mainStr.compare(0, toMatch.size(), toMatch) == 0;
}

bool compareDate(int y2, int m2, int d2, std::string currFileDate) {
    if (!startsWithEightDigits(currFileDate)) return false;
    const int y1 = dateField(currFileDate, 0, 4);
    const int m1 = dateField(currFileDate, 4, 2);
    const int d1 = dateField(currFileDate, 6, 2);
    if (d2 < d1) {
        // Borrow the days of the month before m2.
        int borrowed = 31;
        if (m2 == 3) {
            borrowed = isLeapYear(y2) ? 29 : 28;
        } else if (m2 == 5 || m2 == 7 || m2 == 10 || m2 == 12) {
            borrowed = 30;
        }
        d2 += borrowed;
        m2 -= 1;
    }
    if (m2 < m1) {
        m2 += 12;
        y2 -= 1;
    }
    return d2 - d1 > 4 || m2 != m1 || y2 != y1;
}

void remove_directory(const char* path, char* currentdate) {
    if (!path || !currentdate) return;
    const std::string today = currentdate;
    // Without a readable date of today nothing can be judged old.
    if (!startsWithEightDigits(today)) return;
    const int year = dateField(today, 0, 4);
    const int month = dateField(today, 4, 2);
    const int day = dateField(today, 6, 2);

    DIR* dir = opendir(path);
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.size() < kTraceFileMinName || !startsWithCaseInsensitive(name, kTraceFilePrefix)) continue;
        const std::string fileDate = name.substr(std::strlen(kTraceFilePrefix), name.size() - 27);
        if (!compareDate(year, month, day, fileDate)) continue;
        const std::string full = std::string(path) + "/" + name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || unlink(full.c_str()) != 0) break;
    }
    closedir(dir);
}

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    try {
        std::printf("Starting Java Native Agent \n");
        std::fflush(stdout);
        jvmtiEnv* jvmti = nullptr;
        if (!vm || vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0) != JNI_OK || !jvmti) {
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
#define VX_NATIVE_CATCH(operation)                                          \
    catch (...) {                                                           \
        try {                                                               \
            VX_TRACE(0, "Error", "Exception occured in " operation);        \
        } catch (...) {                                                     \
        }                                                                   \
    }

namespace {

const char* const kControlClassName = "com/quorvane/vxutils/vevivezidiv/VXVeviveZidivProfiling";

// Clears a Java exception left pending on `env`, so that none reaches the
// VM on return from a native. True when one was pending.
bool clearPendingException(JNIEnv* env) {
    if (!env || !env->ExceptionCheck()) return false;
    env->ExceptionClear();
    VX_TRACE(0, "Error", "A pending Java exception was cleared before returning to Java");
    return true;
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

bool copyJavaString(JNIEnv* env, jstring str, std::string& out) {
    if (!env || !str) return false;
    const char* chars = env->GetStringUTFChars(str, nullptr);
    if (!chars) {
        clearPendingException(env);
        return false;
    }
    struct Release {
        JNIEnv* env;
        jstring str;
        const char* chars;
        ~Release() { env->ReleaseStringUTFChars(str, chars); }
    } release{env, str, chars};
    out.assign(chars);
    return true;
}

std::vector<std::string> tokenizer(const std::string& str) {
    std::vector<std::string> pieces;
    std::istringstream in(str);
    std::string piece;
    while (std::getline(in, piece, ',')) pieces.push_back(piece);
    return pieces;
}

std::vector<std::string> prepareExceptionBlackList(const std::string& text) {
    if (text.size() < 2) return {};
    std::string lowered(text, 1, text.size() - 2);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return tokenizer(lowered);
}

int lockGraphSize(jlong duration) {
    // Keep the low 32 bits as a signed number, as a 32-bit int would hold it.
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(duration));
    std::int32_t seconds;
    std::memcpy(&seconds, &low, sizeof seconds);
    return seconds / 60;
}

extern "C" {

VX_NATIVE(jint, startMutexLockProfilingSession)(JNIEnv* env, jclass, jlong id, jstring name,
                                               jlong duration, jint topNmutexlocks,
                                               jint maxlockcount, jint maxthreadperlockcount,
                                               jint maxthreadcount, jint maxstacktracecount,
                                               jint maxstacktracecountperthread,
                                               jstring stackfilepath) {
    VX_ENTER_OR_RETURN(0);
    jint result = 0;
    try {
        VX_TRACE(2, "Trace", "Initializing Lock Profiling Session Id -> %lld",
                 static_cast<long long>(id));
        std::string nameText, pathText;
        if (!copyJavaString(env, name, nameText) || !copyJavaString(env, stackfilepath, pathText)) {
            VX_TRACE(0, "Error", "Session name or stack file path missing: lock session not started");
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
        VX_TRACE(0, "Trace", "Stopping Lock Summary Session Id -> %lld", static_cast<long long>(id));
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
        registerProfiler* rp = registerProfiler::getRPInst();
        if (jvmtiEnv* jvmti = rp ? rp->getJvmEnv() : nullptr) jvmti->ForceGarbageCollection();
    }
    VX_NATIVE_CATCH("forceGarbageCollection")
}

VX_NATIVE(jint, enableCaptureVariableinException)(JNIEnv* env, jclass, jboolean enableException,
                                                 jboolean isClassVaribale, jboolean isMethodArgs,
                                                 jboolean isLocalVaribale, jboolean isThreadlocals,
                                                 jint ratecount, jint depth,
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
        jclass local = env->FindClass(kControlClassName);
        jmethodID getValue = nullptr;
        jmethodID onException = nullptr;
        const char* missing = nullptr;
        if (!local || env->ExceptionCheck()) {
            missing = "the class";
        } else {
            getValue = env->GetStaticMethodID(local, "getobjectValue",
                                              "(Ljava/lang/Object;)Ljava/lang/String;");
            if (!getValue || env->ExceptionCheck()) {
                missing = "static method getobjectValue";
            } else {
                onException = env->GetStaticMethodID(local, "onExceptionOccured",
                                                     "(Ljava/lang/String;Ljava/lang/Object;)V");
                if (!onException || env->ExceptionCheck()) missing = "static method onExceptionOccured";
            }
        }
        env->ExceptionClear();
        GlobalRefGuard global{env, nullptr};
        JavaVM* jvm = nullptr;
        if (!missing) {
            global.ref = env->NewGlobalRef(local);
            if (!global.ref || env->GetJavaVM(&jvm) != JNI_OK || !jvm) missing = "a global reference";
        }
        if (local) env->DeleteLocalRef(local);
        if (missing) {
            VX_TRACE(0, "Error", "Unable to get %s of the control class %s; exception capture %s",
                     missing, kControlClassName, on ? "not switched on" : "switched off without it");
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
            if (exceptionProfiler* ep = rp->getExceptionProfiler()) refused = ep->getEventModeError();
        }
        // The record is taken over either way: the exception road follows
        // its switch whenever events do arrive.
        const jint taken = handOverRecord(rp, std::move(record), feature_exceptionprofiling);
        result = missing ? 0 : taken;
        if (refused != JVMTI_ERROR_NONE) {
            char* name = nullptr;
            jvmtiEnv* jvmti = rp->getJvmEnv();
            if (jvmti && jvmti->GetErrorName(refused, &name) != JVMTI_ERROR_NONE) name = nullptr;
            VX_TRACE(0, "Error", "The VM refused the exception events (%s, error %d): exception capture %s",
                     name ? name : "", static_cast<int>(refused), on ? "not switched on" : "not switched off");
            if (name) jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
            result = 0;
        }
    }
    VX_NATIVE_CATCH("enableCaptureVariableinException")
    clearPendingException(env);
    return result;
}

VX_NATIVE(jint, startMemoryLeaksProfileSession)(JNIEnv* env, jclass, jboolean isMemoryLeakEnable,
                                               jlong duration, jint sessionID,
                                               jstring sessionName, jint topNcount,
                                               jstring blackListFqcs, jstring blackListPackag,
                                               jstring whiteListFqcs, jstring whiteListPackag) {
    VX_ENTER_OR_RETURN(0);
    jint result = 0;
    try {
        VX_TRACE(2, "Trace", "******Starting memory Profiling Session Id -> %d",
                 static_cast<int>(sessionID));
        std::string name, blackFqcs, blackPackages, whiteFqcs, whitePackages;
        if (!copyJavaString(env, sessionName, name) || !copyJavaString(env, blackListFqcs, blackFqcs) ||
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

VX_NATIVE(jstring, stopMemoryLeaksProfileSession)(JNIEnv* env, jclass, jlong sessionID,
                                                  jstring filepath) {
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
        registerProfiler* rp = registerProfiler::getRPInst();
        jvmtiEnv* jvmti = rp ? rp->getJvmEnv() : nullptr;
        memoryProfiler* mp = jvmti ? rp->getMemoryProfiler() : nullptr;
        if (!mp || !obj) return;
        mp->tagObject(jvmti, obj);
    }
    VX_NATIVE_CATCH("setObjectTag")
}

VX_NATIVE(jstring, getExtendedMatricesFromNative)(JNIEnv* env, jclass, jstring hostname, jint portnum) {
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
                env->ExceptionClear();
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
