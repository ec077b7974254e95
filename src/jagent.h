// Entry points of the agent library and the types shared by all its units.
#ifndef TRESSEL_JAGENT_H
#define TRESSEL_JAGENT_H

#include <jni.h>
#include <jvmti.h>

#include <string>
#include <vector>

// Kind of profiler; key of the registry.
enum featuretype {
    feature_mutexprofiling = 0,
    feature_memoryprofiling = 1,
    feature_exceptionprofiling = 2
};

// Stage a profiler is in.
enum profilingstage {
    stage_unknown = 0,
    mutex_stop = 1,
    mutex_start = 2,
    mutex_summary = 3,
    mutex_detail = 4,
    memoryprofiling_start = 5,
    memoryprofiling_stop = 6,
    exceptionprofiler_start = 7,
    exceptionprofiler_stop = 8
};

// Bit set of the capture kinds whose object values are expanded into fields.
enum captureobjecttype {
    OBJTYPE_LOCAL_ARGS = 1,
    OBJTYPE_CLASS_VARS = 2,
    OBJTYPE_LOCAL_ARGS_CLASS_VARS = 3,
    OBJTYPE_THREAD_LOCALS = 4
};

// ---- load: option string, settings and old-log clean-up ----

class registerProfiler;

// One profiler to make at load, in option order; applyCapture also hands the
// exception profiler the capture settings read up to that point.
struct agentLoadAction {
    featuretype feature;
    bool applyCapture;
    int objDepth;
    int objType;
    int stDepth;
};

// What the agent option string sets. The start values stand for "not given".
struct agentLoadSettings {
    std::string vxHome = "/opt/quorvane/orvindal";
    int logLevel = 3;
    int objDepth = -1;
    int objType = 0;
    int stDepth = 0;
    std::vector<agentLoadAction> actions;
};

// Reads the option string (null or empty allowed) into settings and the
// ordered list of profilers to make, the all-features rule included.
agentLoadSettings parseAgentOptions(const char* options);
// Makes the profilers of the list through the registry, in order.
void applyAgentLoadActions(registerProfiler* rp, const std::vector<agentLoadAction>& actions);
// Hands the exception profiler those capture settings that are in range.
void applyCaptureSettings(registerProfiler* rp, int objDepth, int objType, int stDepth);

// True when toMatch stands at the start of mainStr, ASCII case ignored.
bool startsWithCaseInsensitive(std::string mainStr, std::string toMatch);
// True when the file date (YYYYMMDD in its first eight characters) is five
// or more days before the date y2-m2-d2, or later than it. A date text that
// does not begin with eight digits is never old.
bool compareDate(int y2, int m2, int d2, std::string currFileDate);
// Deletes the agent's old trace-log files in the directory path, against the
// date currentdate (YYYYMMDDHHMMSS); stops at the first old file it cannot delete.
void remove_directory(const char* path, char* currentdate);

// ---- control natives: helpers and exported entries ----

// Copies the modified UTF-8 characters of a Java string and releases them at
// once, on every path. False for a null string, and when the VM cannot hand
// the characters out (its OutOfMemoryError is then cleared and logged).
bool copyJavaString(JNIEnv* env, jstring str, std::string& out);

// Splits a text at every ",": pieces are not trimmed, an empty piece between
// two commas (or before a leading comma) is kept, a trailing comma adds no
// empty last piece, and an empty text gives no pieces.
std::vector<std::string> tokenizer(const std::string& str);

// The exception black list as the control class passes it, "[a,b,...]":
// lower-cased (ASCII letters only, so other UTF-8 bytes stay intact), the
// last and the first character dropped, the rest split with tokenizer. A
// text shorter than two characters gives no entries.
std::vector<std::string> prepareExceptionBlackList(const std::string& text);

// Number of per-minute graph entries of a lock session: the duration in
// seconds taken as a 32-bit signed number, divided by 60, truncated toward 0.
int lockGraphSize(jlong duration);

// The static natives of the control class, bound by the VM through these
// exported names.
extern "C" {
JNIEXPORT jint JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_startMutexLockProfilingSession(
    JNIEnv* env, jclass cls, jlong id, jstring name, jlong duration, jint topNmutexlocks,
    jint maxlockcount, jint maxthreadperlockcount, jint maxthreadcount, jint maxstacktracecount,
    jint maxstacktracecountperthread, jstring stackfilepath);
JNIEXPORT jint JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_startMutexLockSummarySession(
    JNIEnv* env, jclass cls, jlong id);
JNIEXPORT jint JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_startMutexLockDetailSession(
    JNIEnv* env, jclass cls, jlong id);
JNIEXPORT jint JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_stopMutexLockSummarySession(
    JNIEnv* env, jclass cls, jlong id);
JNIEXPORT jint JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_stopMutexLockDetailSession(
    JNIEnv* env, jclass cls, jlong id);
JNIEXPORT jint JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_stopMutexLockProfilingSession(
    JNIEnv* env, jclass cls, jlong id, jstring filepath);
JNIEXPORT void JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_forceGarbageCollection(
    JNIEnv* env, jclass cls);
JNIEXPORT jint JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_enableCaptureVariableinException(
    JNIEnv* env, jclass cls, jboolean enableException, jboolean isClassVaribale,
    jboolean isMethodArgs, jboolean isLocalVaribale, jboolean isThreadlocals, jint ratecount,
    jint depth, jstring exceptionblackList);
JNIEXPORT jint JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_startMemoryLeaksProfileSession(
    JNIEnv* env, jclass cls, jboolean isMemoryLeakEnable, jlong duration, jint sessionID,
    jstring sessionName, jint topNcount, jstring blackListFqcs, jstring blackListPackag,
    jstring whiteListFqcs, jstring whiteListPackag);
JNIEXPORT jstring JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_stopMemoryLeaksProfileSession(
    JNIEnv* env, jclass cls, jlong sessionID, jstring filepath);
JNIEXPORT void JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_setObjectTag(
    JNIEnv* env, jclass cls, jobject obj);
JNIEXPORT jstring JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_getExtendedMatricesFromNative(
    JNIEnv* env, jclass cls, jstring hostname, jint portnum);
}  // extern "C"

#endif
