// Base class of the lock-contention, memory-leak and exception profilers.
#ifndef TRESSEL_PROFILER_H
#define TRESSEL_PROFILER_H

#include <jni.h>
#include <jvmti.h>

#include <atomic>

#include "agenttypes.h"

class profiler {
public:
    virtual ~profiler();
    virtual void registercallbackmethods();
    virtual void unregistercallbackmethods();
    virtual void registercapability();
    virtual jint setProfileData(void* record);
    virtual void setProfilerEventMode(bool on);
    virtual void sortData();
    virtual jint dumpJsonObjectFromMapDS(JNIEnv* env, jstring filepath);
    virtual jstring scanJavaHeap(JNIEnv* env, jstring filepath);

    jint setProfilerStage(profilingstage stage);
    profilingstage getProfilerStage();
    void setProfilerCaptureObjectType(int value);
    void setProfilerCaptureObjectDepth(int value);
    void setProfilerCaptureSTDepth(int value);
    captureobjecttype getProfilerCaptureObjectType();
    int getProfilerCaptureObjectDepth();
    int getProfilerCaptureSTDepth();
    void SetStatus(bool active);
    bool GetStatus();

protected:
    profiler();

    // The stage and the active flag are written by the control natives while
    // event handlers on other threads read them.
    std::atomic<profilingstage> pStage;
    captureobjecttype captureObjType;
    int captureObjDepth;
    int captureSTDepth;
    std::atomic<bool> statusActive;
};

#endif
