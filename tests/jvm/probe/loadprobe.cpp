// Test-only agent library: the agent's own code (Agent_OnLoad included) plus
// one native that tells a Java scenario what the load left in the registry.
// It is never part of libtressel.so.
#include <jni.h>

#include <string>

#include "registerprofiler.h"
#include "vxAprLog.h"

extern "C" JNIEXPORT jstring JNICALL Java_tressel_scenarios_LoadProbe_describe(JNIEnv* env,
                                                                               jclass) {
    registerProfiler* rp = registerProfiler::getRPInst();
    std::string text = "profilers=";
    const char* names[] = {"mutex", "memory", "exception"};
    bool any = false;
    for (int k = 0; k < 3; ++k) {
        if (!rp->getProfilePtr(static_cast<featuretype>(k))) continue;
        text += any ? "," : "";
        text += names[k];
        any = true;
    }
    if (profiler* ex = rp->getProfilePtr(feature_exceptionprofiling)) {
        text += " objDepth=" + std::to_string(ex->getProfilerCaptureObjectDepth());
        text += " objType=" + std::to_string(static_cast<int>(ex->getProfilerCaptureObjectType()));
        text += " stDepth=" + std::to_string(ex->getProfilerCaptureSTDepth());
    }
    text += " level=" + std::to_string(vxAprLog::getLevel());
    text += rp->getJvmEnv() ? " env=1" : " env=0";
    return env->NewStringUTF(text.c_str());
}
