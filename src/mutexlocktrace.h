// The trace line of the lock profiler's sources.
#ifndef TRESSEL_MUTEXLOCKTRACE_H
#define TRESSEL_MUTEXLOCKTRACE_H

#include "vxAprLog.h"

// A trace line whose function column names the operation it belongs to (the
// JVMTI callbacks hand their work to helpers of other names). The text is
// written verbatim.
#define LOCK_TRACE(threshold, severity, fname, text) \
    VX_TRACE_MSG_AS(fname, threshold, severity, text)

#endif
