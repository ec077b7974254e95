// Entry points of the agent library: the control natives and their plain
// helpers. The load steps are in agentload.h, the shared kinds in agenttypes.h.
#ifndef TRESSEL_JAGENT_H
#define TRESSEL_JAGENT_H

#include <jni.h>
#include <jvmti.h>

#include <string>
#include <vector>

#include "agenttypes.h"

// ---- control natives: helpers and exported entries ----

// The exception black list as the control class passes it, "[a,b,...]":
// lower-cased (ASCII letters only, so other UTF-8 bytes stay intact), the
// last and the first character dropped, the rest split with tokenizer
// (agentload.h). A text shorter than two characters gives no entries.
std::vector<std::string> prepareExceptionBlackList(const std::string& text);

// Number of per-minute graph entries of a lock session: the duration in
// seconds taken as a 32-bit signed number, divided by 60, truncated toward 0.
int lockGraphSize(jlong duration);

// The static natives of the control class, bound by the VM through these
// exported names.
extern "C" {
JNIEXPORT jint JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_startMutexLockProfilingSession(
    JNIEnv* env, jclass cls, jlong id, jstring name, jlong duration, jint topNmutexlocks,
    jint maxlockcount, jint maxthreadperlockcount, jint maxthreadcount, jint maxstacktracecount,
    jint maxstacktracecountperthread, jstring stackfilepath);
JNIEXPORT jint JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_startMutexLockSummarySession(
    JNIEnv* env, jclass cls, jlong id);
JNIEXPORT jint JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_startMutexLockDetailSession(
    JNIEnv* env, jclass cls, jlong id);
JNIEXPORT jint JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_stopMutexLockSummarySession(
    JNIEnv* env, jclass cls, jlong id);
JNIEXPORT jint JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_stopMutexLockDetailSession(JNIEnv* env,
                                                                                        jclass cls,
                                                                                        jlong id);
JNIEXPORT jint JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_stopMutexLockProfilingSession(
    JNIEnv* env, jclass cls, jlong id, jstring filepath);
JNIEXPORT void JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_forceGarbageCollection(JNIEnv* env,
                                                                                    jclass cls);
JNIEXPORT jint JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_enableCaptureVariableinException(
    JNIEnv* env, jclass cls, jboolean enableException, jboolean isClassVaribale,
    jboolean isMethodArgs, jboolean isLocalVaribale, jboolean isThreadlocals, jint ratecount,
    jint depth, jstring exceptionblackList);
JNIEXPORT jint JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_startMemoryLeaksProfileSession(
    JNIEnv* env, jclass cls, jboolean isMemoryLeakEnable, jlong duration, jint sessionID,
    jstring sessionName, jint topNcount, jstring blackListFqcs, jstring blackListPackag,
    jstring whiteListFqcs, jstring whiteListPackag);
JNIEXPORT jstring JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_stopMemoryLeaksProfileSession(
    JNIEnv* env, jclass cls, jlong sessionID, jstring filepath);
JNIEXPORT void JNICALL Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_setObjectTag(
    JNIEnv* env, jclass cls, jobject obj);
JNIEXPORT jstring JNICALL
Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_getExtendedMatricesFromNative(
    JNIEnv* env, jclass cls, jstring hostname, jint portnum);
}  // extern "C"

#endif
