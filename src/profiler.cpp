/*
 * Base profiler holding per-feature settings (stage, capture object type and depth, stack depth)
 * and an active flag; its hooks do nothing and return zero or null. registerProfiler reaches each
 * feature through this type and installs callbacks only for profilers whose status is on.
 */
#include "profiler.h"

// Starts inactive, so callback rebuilds skip it until SetStatus(true).
profiler::profiler()
    : pStage(stage_unknown),
      captureObjType(OBJTYPE_LOCAL_ARGS_CLASS_VARS),
      captureObjDepth(1),
      captureSTDepth(3),
      statusActive(false) {}

profiler::~profiler() {}

void profiler::registercallbackmethods() {}
void profiler::unregistercallbackmethods() {}
void profiler::registercapability() {}
jint profiler::setProfileData(void*) { return 0; }
void profiler::setProfilerEventMode(bool) {}
void profiler::sortData() {}
// Zero here matches the registry's result when no profiler of the kind exists.
jint profiler::dumpJsonObjectFromMapDS(JNIEnv*, jstring) { return 0; }
jstring profiler::scanJavaHeap(JNIEnv*, jstring) { return nullptr; }

jint profiler::setProfilerStage(profilingstage stage) {
    pStage = stage;
    return 0;
}
profilingstage profiler::getProfilerStage() { return pStage; }
void profiler::setProfilerCaptureObjectType(int value) {
    // No range check: any int is cast and stored as is.
    captureObjType = static_cast<captureobjecttype>(value);
}
void profiler::setProfilerCaptureObjectDepth(int value) { captureObjDepth = value; }
void profiler::setProfilerCaptureSTDepth(int value) { captureSTDepth = value; }
captureobjecttype profiler::getProfilerCaptureObjectType() { return captureObjType; }
int profiler::getProfilerCaptureObjectDepth() { return captureObjDepth; }
int profiler::getProfilerCaptureSTDepth() { return captureSTDepth; }
void profiler::SetStatus(bool active) { statusActive = active; }
bool profiler::GetStatus() { return statusActive; }
