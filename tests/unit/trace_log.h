// Reads back what the agent's trace log wrote under a test's home folder.
#ifndef TRESSEL_TESTS_TRACE_LOG_H
#define TRESSEL_TESTS_TRACE_LOG_H

#include <stdio.h>

#include <cstdio>
#include <string>

#include "temp_dir.h"

// Everything the trace log of `home` holds (both of its files).
inline std::string traceOf(TempDir& home) {
    std::string trace;
    for (const char* ending : {"_0", "_1"}) {
        std::string cmd = "cat " + (home / "logs") + "/*.log" + ending + " 2>/dev/null";
        if (FILE* f = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) trace.append(buf, n);
            ::pclose(f);
        }
    }
    return trace;
}

#endif
