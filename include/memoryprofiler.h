#ifndef TRESSEL_MEMORYPROFILER_H
#define TRESSEL_MEMORYPROFILER_H

#include "profiler.h"

class memoryProfiler : public profiler {
public:
    memoryProfiler();
    ~memoryProfiler() override;
};

#endif
