// The process-wide registry of profilers: owns them, holds the JVMTI
// environment, the one capability record and the one callback table.
#ifndef TRESSEL_REGISTERPROFILER_H
#define TRESSEL_REGISTERPROFILER_H

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <map>
#include <mutex>

#include "agenttypes.h"
#include "profiler.h"
#include "stoptimebudget.h"

class mutexLockProfiler;
class memoryProfiler;
class exceptionProfiler;

class registerProfiler {
public:
    static registerProfiler* getRPInst();
    static void destroyInstance();

    void setJvmEnv(jvmtiEnv* env);
    jvmtiEnv* getJvmEnv();
    jvmtiCapabilities& getCapabilities();
    jvmtiEventCallbacks& getCallbacks();
    void registercapabilityonload();

    void enablefeature(featuretype kind);
    void registercallbackondemand(featuretype kind, bool on);
    void registerEvent(featuretype kind, bool on);
    void unregistercallback(featuretype kind);

    profiler* getProfilePtr(featuretype kind);
    mutexLockProfiler* getMutexProfiler();
    memoryProfiler* getMemoryProfiler();
    exceptionProfiler* getExceptionProfiler();
    // The one stop-time budget of the agent: the stops of the application its
    // event handlers cause (value reads, owner searches) are let start and
    // charged here; the memory stop's heap walk and a forced collection,
    // which a user asks for outright, are not.
    stopTimeBudget& getStopBudget() { return stopBudget; }

    jint setProfilerStage(featuretype kind, profilingstage stage);
    void setProfilerCaptureObjectType(featuretype kind, int value);
    void setProfilerCaptureObjectDepth(featuretype kind, int value);
    void setProfilerCaptureSTDepth(featuretype kind, int value);
    jint setProfileData(void* record, featuretype kind);
    void sortData(featuretype kind);
    jint dumpJsonObjectFromMapDS(JNIEnv* env, jstring filepath, featuretype kind);
    jstring scanJavaHeap(JNIEnv* env, jstring filepath, featuretype kind);

private:
    registerProfiler();
    ~registerProfiler();
    registerProfiler(const registerProfiler&) = delete;
    // Switches every event off and installs an empty callback table.
    void silenceEvents();
    registerProfiler& operator=(const registerProfiler&) = delete;

    jvmtiEnv* jvmti;
    std::map<featuretype, profiler*> profilers;
    jvmtiCapabilities capabilities;
    jvmtiEventCallbacks callbacks;
    // Guards the callback table while it is rebuilt. The table is handed to
    // the VM outside the lock (see registercallbackondemand).
    std::mutex rebuildLock;
    unsigned long long builtGeneration;
    // Set (under the instance lock) by the one destroyInstance that tears
    // this instance down; cleared again when that call has to leave it in
    // place.
    bool tearingDown;
    stopTimeBudget stopBudget;

    static std::atomic<registerProfiler*> rpInst;
};

#endif
