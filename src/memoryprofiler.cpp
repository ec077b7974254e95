#include "memoryprofiler.h"

memoryProfiler::memoryProfiler() {}
memoryProfiler::~memoryProfiler() {}
