// The kinds the agent's units share: which profiler, the stage it is in, and
// which captured objects the exception profiler expands into fields.
#ifndef TRESSEL_AGENTTYPES_H
#define TRESSEL_AGENTTYPES_H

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

#endif
