// Session settings records built by the control natives and owned by the
// profilers, and the records of collected lock data.
#ifndef TRESSEL_LOCKSTRUCTURE_H
#define TRESSEL_LOCKSTRUCTURE_H

#include <jni.h>

#include <string>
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

// Settings of exception capture. The class reference is a global reference.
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

    ExceptionConfig(bool enableException, bool isClassVaribale, bool isMethodArgs,
                    bool isLocalVaribale, bool isThreadlocals, jint ratecount, jint depth,
                    std::vector<std::string> exceptionblackLists, jclass controlClass,
                    jmethodID getobjectValue, jmethodID onExceptionOccuredid)
        : enableException(enableException), isClassVaribale(isClassVaribale),
          isMethodArgs(isMethodArgs), isLocalVaribale(isLocalVaribale),
          isThreadlocals(isThreadlocals), ratecount(ratecount), depth(depth),
          exceptionblackLists(std::move(exceptionblackLists)), VXVeviveZidivProfiling(controlClass),
          getobjectValue(getobjectValue), onExceptionOccuredid(onExceptionOccuredid) {}
};

// ---- Records of collected lock data (lock profiler) ----

#endif
