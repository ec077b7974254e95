#ifndef TRESSEL_EXCEPTIONPROFILER_H
#define TRESSEL_EXCEPTIONPROFILER_H

#include "profiler.h"

class exceptionProfiler : public profiler {
public:
    exceptionProfiler();
    ~exceptionProfiler() override;
};

#endif
