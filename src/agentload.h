// What the agent does at load before any profiler runs: reading the option
// string into settings, making the profilers it names, and deleting the
// agent's old trace-log files. Plain C++ apart from the registry calls.
#ifndef TRESSEL_AGENTLOAD_H
#define TRESSEL_AGENTLOAD_H

#include <string>
#include <vector>

#include "agenttypes.h"

class registerProfiler;

// One profiler to make at load, in option order; applyCapture also hands the
// exception profiler the capture settings read up to that point.
struct agentLoadAction {
    featuretype feature;
    bool applyCapture;
    int objDepth;
    int objType;
    int stDepth;
};

// What the agent option string sets. The start values stand for "not given".
struct agentLoadSettings {
    std::string vxHome = "/opt/quorvane/orvindal";
    int logLevel = 3;
    int objDepth = -1;
    int objType = 0;
    int stDepth = 0;
    std::vector<agentLoadAction> actions;
};

// Reads the option string (null or empty allowed) into settings and the
// ordered list of profilers to make, the all-features rule included.
agentLoadSettings parseAgentOptions(const char* options);
// Makes the profilers of the list through the registry, in order.
void applyAgentLoadActions(registerProfiler* rp, const std::vector<agentLoadAction>& actions);
// Hands the exception profiler those capture settings that are in range.
void applyCaptureSettings(registerProfiler* rp, int objDepth, int objType, int stDepth);

// True when toMatch stands at the start of mainStr, ASCII case ignored.
bool startsWithCaseInsensitive(std::string mainStr, std::string toMatch);
// True when the file date (YYYYMMDD in its first eight characters) is five
// or more days before the date y2-m2-d2, or later than it. A date text that
// does not begin with eight digits is never old.
bool compareDate(int y2, int m2, int d2, std::string currFileDate);
// Deletes the agent's old trace-log files in the directory path, against the
// date currentdate (YYYYMMDDHHMMSS); stops at the first old file it cannot delete.
void remove_directory(const char* path, char* currentdate);

// Splits a text at every ",": pieces are not trimmed, an empty piece between
// two commas (or before a leading comma) is kept, a trailing comma adds no
// empty last piece, and an empty text gives no pieces.
std::vector<std::string> tokenizer(const std::string& str);

#endif
