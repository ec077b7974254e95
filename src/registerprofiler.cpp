#include "registerprofiler.h"

#include <cstring>

#include "exceptionprofiler.h"
#include "memoryprofiler.h"
#include "mutexlockprofiler.h"

registerProfiler* registerProfiler::rpInst = nullptr;

registerProfiler::registerProfiler() : jvmti(nullptr) {
    std::memset(&capabilities, 0, sizeof capabilities);
    std::memset(&callbacks, 0, sizeof callbacks);
}
registerProfiler::~registerProfiler() {}
registerProfiler* registerProfiler::getRPInst() {
    if (!rpInst) rpInst = new registerProfiler();
    return rpInst;
}
void registerProfiler::setJvmEnv(jvmtiEnv* env) { jvmti = env; }
jvmtiEnv* registerProfiler::getJvmEnv() { return jvmti; }
jvmtiCapabilities& registerProfiler::getCapabilities() { return capabilities; }
jvmtiEventCallbacks& registerProfiler::getCallbacks() { return callbacks; }
