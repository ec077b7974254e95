// Load and unload entries of the agent, and the control natives that the
// Java control class calls.
#include "jagent.h"

#include <cstdio>

#include "registerprofiler.h"
#include "vxAprLog.h"

// ---- load and unload ----

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM*, char*, void*) {
    std::printf("Starting Java Native Agent \n");
    std::fflush(stdout);
    return 0;
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {}

// ---- control natives ----
