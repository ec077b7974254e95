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

// The same native, declared by each scenario class that reads tags back.
#define TRESSEL_TAG_OF(cls)                                                                  \
    extern "C" JNIEXPORT jlong JNICALL Java_tressel_memleak_##cls##_tagOf(JNIEnv*, jclass, \
                                                                        jobject obj) {     \
        return tagOf(obj);                                                                 \
    }

TRESSEL_TAG_OF(TagsDuringScan)
TRESSEL_TAG_OF(CountedCycles)
TRESSEL_TAG_OF(ClassTagsDuringStop)
TRESSEL_TAG_OF(SuspendedTagger)
TRESSEL_TAG_OF(StopUnderCheckJni)
