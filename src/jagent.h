// Entry points of the agent library and the types shared by all its units.
#ifndef TRESSEL_JAGENT_H
#define TRESSEL_JAGENT_H

#include <jni.h>
#include <jvmti.h>

#include <string>
#include <vector>

// Kind of profiler; key of the registry.
enum featuretype {
    feature_mutexprofiling = 0,
    feature_memoryprofiling = 1,
    feature_exceptionprofiling = 2
};

// Stage a profiler is in.
enum profilingstage {
    stage_unknown = 0,
    mutex_stop = 1,
    mutex_start = 2,
    mutex_summary = 3,
    mutex_detail = 4,
    memoryprofiling_start = 5,
    memoryprofiling_stop = 6,
    exceptionprofiler_start = 7,
    exceptionprofiler_stop = 8
};

// Bit set of the capture kinds whose object values are expanded into fields.
enum captureobjecttype {
    OBJTYPE_LOCAL_ARGS = 1,
    OBJTYPE_CLASS_VARS = 2,
    OBJTYPE_LOCAL_ARGS_CLASS_VARS = 3,
    OBJTYPE_THREAD_LOCALS = 4
};

// ---- load: option string, settings and old-log clean-up ----

class registerProfiler;

// One profiler to make at load, in option order; applyCapture also hands the
// exception profiler the capture settings read up to that point.
struct agentLoadAction {
    featuretype feature;
    bool applyCapture;
    int objDepth;
    int objType;
    int stDepth;
};

// What the agent option string sets. The start values stand for "not given".
struct agentLoadSettings {
    std::string vxHome = "/opt/quorvane/orvindal";
    int logLevel = 3;
    int objDepth = -1;
    int objType = 0;
    int stDepth = 0;
    std::vector<agentLoadAction> actions;
};

// Reads the option string (null or empty allowed) into settings and the
// ordered list of profilers to make, the all-features rule included.
agentLoadSettings parseAgentOptions(const char* options);
// Makes the profilers of the list through the registry, in order.
void applyAgentLoadActions(registerProfiler* rp, const std::vector<agentLoadAction>& actions);
// Hands the exception profiler those capture settings that are in range.
void applyCaptureSettings(registerProfiler* rp, int objDepth, int objType, int stDepth);

// True when toMatch stands at the start of mainStr, ASCII case ignored.
bool startsWithCaseInsensitive(std::string mainStr, std::string toMatch);
// True when the file date (YYYYMMDD in its first eight characters) is five
// or more days before the date y2-m2-d2, or later than it. A date text that
// does not begin with eight digits is never old.
bool compareDate(int y2, int m2, int d2, std::string currFileDate);
// Deletes the agent's old trace-log files in the directory path, against the
// date currentdate (YYYYMMDDHHMMSS); stops at the first old file it cannot delete.
void remove_directory(const char* path, char* currentdate);

#endif
