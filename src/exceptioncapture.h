// The exception profiler's frame walk and value capture, shared by its two
// sources: exceptionprofiler.cpp (the profiler, its settings, the event
// gates, filters and rate limit) hands each stack frame of an event to
// captureFrame in exceptioncapture.cpp, which reads the frame's method, its
// variables, the fields of the objects they hold and the thread locals.
#ifndef TRESSEL_EXCEPTIONCAPTURE_H
#define TRESSEL_EXCEPTIONCAPTURE_H

#include <jni.h>
#include <jvmti.h>

#include <string>

#include "exceptionprofiler.h"
#include "exceptionrecord.h"
#include "vxAprLog.h"

// A trace line written under a given function name: the frame walk and the
// value capture run inside the Exception event and report as its handler.
#define EXC_TRACE(fn, threshold, severity, ...) VX_TRACE_AS(fn, threshold, severity, __VA_ARGS__)

namespace exceptioncapture {

// The function name the event's trace lines carry.
constexpr const char* kCallback = "ExceptionCallback";

// What one event carries through its frames.
struct captureEvent {
    jvmtiEnv* jvmti;
    JNIEnv* env;
    jthread thread;
    std::string thname;
    exceptionProfiler* prof;
    const ExceptionConfig* cfg;
    jclass controlClass;
    jmethodID getobjectValue;
    jmethodID onExceptionOccuredid;
    // Value reads left to this event (exceptionRecord::MAX_VALUE_READS).
    int readsLeft;
    // Set when the stop-time budget refused a read, or other threads' reads
    // kept the turn too long: no more are tried.
    bool budgetSpent;
    // The frame the budget serves as the event's top (the first that reads).
    exceptionValueTop valueTop;
};

enum frameOutcome { FRAME_DONE, FRAME_ABSENT, EVENT_ENDS };

// Builds the entry of frame i and appends it to the record; FRAME_ABSENT
// when the frame gives no entry, EVENT_ENDS when a read fails.
frameOutcome captureFrame(captureEvent& ev, const jvmtiFrameInfo& frame, jint i,
                          std::string& strfinl2);

// Writes the warn line for the exceptions that lost values since the last
// such line, if any, under the function name `fn`: the line is otherwise
// written only when a later loss comes in a new second, so what is pending
// when the capture settings change is said then.
void traceValuesPending(const char* fn);

}  // namespace exceptioncapture

#endif
