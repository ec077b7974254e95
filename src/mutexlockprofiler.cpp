#include "mutexlockprofiler.h"

mutexLockProfiler::mutexLockProfiler() {}
mutexLockProfiler::~mutexLockProfiler() {}
