#include "exceptionprofiler.h"

exceptionProfiler::exceptionProfiler() {}
exceptionProfiler::~exceptionProfiler() {}
