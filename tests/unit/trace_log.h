// Reads back what the agent's trace log wrote under a test's home folder.
#ifndef TRESSEL_TESTS_TRACE_LOG_H
#define TRESSEL_TESTS_TRACE_LOG_H

#include <stdio.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "temp_dir.h"
#include "vxAprLib.h"
#include "vxAprLog.h"

// Opens the agent's trace log under `home` (its "logs" folder made first) at
// `level`; false when it does not open.
inline bool openTraceLog(TempDir& home, int level) {
    ::mkdir((home / "logs").c_str(), 0755);
    if (!vxAprLib::getAprLibInstance()->vx_apr_initilize()) return false;
    if (!vxAprLib::getAprLibInstance()->vx_apr_log_initialize(home.path().c_str(), level))
        return false;
    vxAprLog::setLevel(level);
    return true;
}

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

// The numbers that the lines beginning with `line` (e.g. "|warn|Lock owners
// left out: ") say, summed; `lines` counts those lines.
inline int64_t toldIn(const std::string& trace, const std::string& line, int* lines = nullptr) {
    int64_t sum = 0;
    int n = 0;
    for (size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1)) {
        sum += std::stoll(trace.substr(at + line.size(), 20));
        ++n;
    }
    if (lines) *lines = n;
    return sum;
}

#endif
