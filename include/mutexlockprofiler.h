#ifndef TRESSEL_MUTEXLOCKPROFILER_H
#define TRESSEL_MUTEXLOCKPROFILER_H

#include "profiler.h"

class mutexLockProfiler : public profiler {
public:
    mutexLockProfiler();
    ~mutexLockProfiler() override;
};

#endif
