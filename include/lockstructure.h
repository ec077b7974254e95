// Session settings records built by the control natives and owned by the
// profilers, and the records of collected lock data.
#ifndef TRESSEL_LOCKSTRUCTURE_H
#define TRESSEL_LOCKSTRUCTURE_H

#include <jni.h>

#include <string>
#include <utility>
#include <vector>

// Settings of one lock-contention session.
struct Globaldata {
    jlong id;
    std::string name;
    jlong duration;
    jint topNmutexlocks;
    jint maxlockcount;
    jint maxthreadperlockcount;
    jint maxthreadcount;
    jint maxthreadcountDup;
    jint maxstacktracecount;
    jint maxstacktracecountperthread;
    std::string stackfilepath;
    int size;

    Globaldata(jlong id, const std::string& name, jlong duration, jint topNmutexlocks,
               jint maxlockcount, jint maxthreadperlockcount, jint maxthreadcount,
               jint maxstacktracecount, jint maxstacktracecountperthread,
               const std::string& stackfilepath, int size)
        : id(id), name(name), duration(duration), topNmutexlocks(topNmutexlocks),
          maxlockcount(maxlockcount), maxthreadperlockcount(maxthreadperlockcount),
          maxthreadcount(maxthreadcount), maxthreadcountDup(maxthreadcount),
          maxstacktracecount(maxstacktracecount),
          maxstacktracecountperthread(maxstacktracecountperthread), stackfilepath(stackfilepath),
          size(size) {}
};

// Settings of one memory-leak session.
struct MemoryProfConfig {
    bool isMemoryLeakEnable;
    jlong duration;
    jint sessionID;
    std::string sessionName;
    jint topNCount;
    std::string blackListFqcs;
    std::string blackListPackages;
    std::string whiteListFqcs;
    std::string whiteListPackages;

    MemoryProfConfig(bool isMemoryLeakEnable, jlong duration, jint sessionID,
                     const std::string& sessionName, jint topNCount,
                     const std::string& blackListFqcs, const std::string& blackListPackages,
                     const std::string& whiteListFqcs, const std::string& whiteListPackages)
        : isMemoryLeakEnable(isMemoryLeakEnable), duration(duration), sessionID(sessionID),
          sessionName(sessionName), topNCount(topNCount), blackListFqcs(blackListFqcs),
          blackListPackages(blackListPackages), whiteListFqcs(whiteListFqcs),
          whiteListPackages(whiteListPackages) {}
};

// Settings of exception capture.
//
// The control class is held as a global reference so that every thread may
// use it in later exception events. The record owns that reference: it is
// deleted exactly once, when the record is destroyed, through the JavaVM the
// record was built with (the record keeps no JNIEnv, which belongs to one
// thread). Whoever frees the record therefore releases the reference too, and
// nobody else deletes it. The record is not copyable, so the reference cannot
// end up owned twice.
struct ExceptionConfig {
    bool enableException;
    bool isClassVaribale;
    bool isMethodArgs;
    bool isLocalVaribale;
    bool isThreadlocals;
    jint ratecount;
    jint depth;
    std::vector<std::string> exceptionblackLists;
    jclass VXVeviveZidivProfiling;
    jmethodID getobjectValue;
    jmethodID onExceptionOccuredid;
    // The VM the class reference belongs to; null when the record holds no
    // global reference of its own to delete.
    JavaVM* jvm;

    ExceptionConfig(bool enableException, bool isClassVaribale, bool isMethodArgs,
                    bool isLocalVaribale, bool isThreadlocals, jint ratecount, jint depth,
                    std::vector<std::string> exceptionblackLists, jclass controlClass,
                    jmethodID getobjectValue, jmethodID onExceptionOccuredid,
                    JavaVM* jvm = nullptr)
        : enableException(enableException), isClassVaribale(isClassVaribale),
          isMethodArgs(isMethodArgs), isLocalVaribale(isLocalVaribale),
          isThreadlocals(isThreadlocals), ratecount(ratecount), depth(depth),
          exceptionblackLists(std::move(exceptionblackLists)), VXVeviveZidivProfiling(controlClass),
          getobjectValue(getobjectValue), onExceptionOccuredid(onExceptionOccuredid), jvm(jvm) {}

    ExceptionConfig(const ExceptionConfig&) = delete;
    ExceptionConfig& operator=(const ExceptionConfig&) = delete;

    ~ExceptionConfig() { releaseControlClass(); }

    // Deletes the global reference of the control class through the JavaVM,
    // with the calling thread's JNIEnv; afterwards the record holds none.
    // Records are freed on Java threads (natives, exception events, unload),
    // which are attached to the VM. On a thread that is not, there is no
    // JNIEnv to delete with: the reference is then left to the VM.
    void releaseControlClass() noexcept {
        jclass ref = VXVeviveZidivProfiling;
        VXVeviveZidivProfiling = nullptr;
        if (!ref || !jvm) return;
        JNIEnv* env = nullptr;
        if (jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK && env)
            env->DeleteGlobalRef(ref);
    }
};

// ---- Records of collected lock data (lock profiler) ----

#endif
