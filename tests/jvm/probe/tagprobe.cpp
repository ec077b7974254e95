// Test-only native: the JVMTI tag an object bears in the agent's own
// environment, so a Java scenario can see whether a tag it set holds.
#include <jni.h>
#include <jvmti.h>

#include "registerprofiler.h"

static jlong tagOf(jobject obj) {
    registerProfiler* rp = registerProfiler::getRPInst();
    jvmtiEnv* jvmti = rp ? rp->getJvmEnv() : nullptr;
    jlong tag = -1;
    if (!jvmti || !obj || jvmti->GetTag(obj, &tag) != JVMTI_ERROR_NONE) return -1;
    return tag;
}

extern "C" JNIEXPORT jlong JNICALL Java_tressel_memleak_TagsDuringScan_tagOf(JNIEnv*, jclass,
                                                                             jobject obj) {
    return tagOf(obj);
}

extern "C" JNIEXPORT jlong JNICALL Java_tressel_memleak_CountedCycles_tagOf(JNIEnv*, jclass,
                                                                            jobject obj) {
    return tagOf(obj);
}

extern "C" JNIEXPORT jlong JNICALL Java_tressel_memleak_ClassTagsDuringStop_tagOf(JNIEnv*, jclass,
                                                                                  jobject obj) {
    return tagOf(obj);
}

extern "C" JNIEXPORT jlong JNICALL Java_tressel_memleak_SuspendedTagger_tagOf(JNIEnv*, jclass,
                                                                              jobject obj) {
    return tagOf(obj);
}

extern "C" JNIEXPORT jlong JNICALL Java_tressel_memleak_StopUnderCheckJni_tagOf(JNIEnv*, jclass,
                                                                                jobject obj) {
    return tagOf(obj);
}
