/*
 * Turns the agent's option string into settings and an ordered list of profiler actions, applies
 * those actions to a registerProfiler, and deletes this agent's old trace-log files from a
 * directory. parseAgentOptions splits the string on commas, matches each item's key by
 * case-insensitive prefix, and reads numbers and the features words. applyAgentLoadActions then
 * enables each feature in list order and, for exception profiling, sets the capture values the
 * action carries. remove_directory judges a file old by the eight-digit date in its name, through
 * compareDate.
 */
#include "agentload.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "jvmtikit.h"
#include "registerprofiler.h"

namespace {

// The option keys, matched case-insensitively at the start of an item. A
// key's value starts one character after the key (normally after "=").
const char kKeyLogLevel[] = "logLevel";
const char kKeyVxHome[] = "vxHome";
const char kKeyObjDepth[] = "captureObjDepth";
const char kKeyObjType[] = "captureObjType";
const char kKeySTDepth[] = "captureSTDepth";
const char kKeyFeatures[] = "features";

// Start of a trace-log file name of this agent, and the shortest such name
// the clean-up looks at.
const char kTraceFilePrefix[] = "vx_VeviveZidiv_";
const size_t kTraceFileMinName = 31;

// For "logLevel" this is 9, the index just past "logLevel=" in "logLevel=3".
size_t valueStart(const char* key) { return std::strlen(key) + 1; }

// Reads a signed decimal from the value of an item: white space first, a
// sign, then digits up to the first other character. At most `limit`
// characters are looked at. False (value untouched) when there is no digit
// or the number does not fit an int.
bool readOptionNumber(const std::string& item, size_t start, size_t limit, int& value) {
    if (start > item.size()) return false;
    const std::string text = item.substr(start, limit);
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t firstDigit = i;
    long long number = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        number = number * 10 + (text[i] - '0');
        // Stops as soon as the magnitude passes INT_MAX + 1, so the long long cannot overflow;
        // INT_MAX + 1 itself is allowed through so that "-2147483648" still fits after negation.
        if (number > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (i == firstDigit) return false;
    if (negative) number = -number;
    if (number > INT_MAX || number < INT_MIN) return false;
    value = static_cast<int>(number);
    return true;
}

// Unlike tokenizer, keeps empty pieces: "a,,b," gives "a", "", "b", "", and an empty text gives
// one empty piece.
std::vector<std::string> splitAll(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        pieces.push_back(
            text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return pieces;
        from = at + 1;
    }
}

// The action copies the capture values parsed so far, so a capture item placed after the features
// item is not in these actions; the default actions added at the end see every item.
agentLoadAction makeAction(featuretype feature, bool applyCapture, const agentLoadSettings& s) {
    return agentLoadAction{feature, applyCapture, s.objDepth, s.objType, s.stDepth};
}

bool startsWithEightDigits(const std::string& text) {
    if (text.size() < 8) return false;
    for (size_t i = 0; i < 8; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

int dateField(const std::string& text, size_t from, size_t count) {
    return std::atoi(text.substr(from, count).c_str());
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

agentLoadSettings parseAgentOptions(const char* options) {
    agentLoadSettings s;
    const std::string all = options ? options : "";
    if (!all.empty()) {
        for (const std::string& item : splitAll(all, ',')) {
            const size_t equals = item.find('=');
            // Only as many characters of a number are looked at as the key
            // part before the first "=" is long.
            const size_t limit = equals;
            // In "logLevel=12" the "=" is at index 8, so at most 8 characters from index 9 are
            // read, giving 12.
            if (startsWithCaseInsensitive(item, kKeyLogLevel)) {
                readOptionNumber(item, valueStart(kKeyLogLevel), limit, s.logLevel);
            } else if (startsWithCaseInsensitive(item, kKeyVxHome)) {
                // An item of just "vxHome" leaves vxHome unset; "vxHome=" sets it to an empty
                // string.
                if (item.size() >= valueStart(kKeyVxHome))
                    s.vxHome = item.substr(valueStart(kKeyVxHome));
            } else if (startsWithCaseInsensitive(item, kKeyObjDepth)) {
                readOptionNumber(item, valueStart(kKeyObjDepth), limit, s.objDepth);
            } else if (startsWithCaseInsensitive(item, kKeyObjType)) {
                readOptionNumber(item, valueStart(kKeyObjType), limit, s.objType);
            } else if (startsWithCaseInsensitive(item, kKeySTDepth)) {
                readOptionNumber(item, valueStart(kKeySTDepth), limit, s.stDepth);
            } else if (startsWithCaseInsensitive(item, kKeyFeatures)) {
                const std::string words =
                    equals == std::string::npos ? item : item.substr(equals + 1);
                // Words are joined by "_"; an unknown word is skipped and a repeated word adds its
                // action again.
                for (const std::string& word : splitAll(words, '_')) {
                    if (word == "mutexprofiling") {
                        s.actions.push_back(makeAction(feature_mutexprofiling, false, s));
                    } else if (word == "memoryprofiling") {
                        s.actions.push_back(makeAction(feature_memoryprofiling, false, s));
                    } else if (word == "exceptionprofiling") {
                        s.actions.push_back(makeAction(feature_exceptionprofiling, true, s));
                    }
                }
            }
        }
    }
    // All three profilers when the string says nothing of features, or asks
    // for all of them; both tests are exact and look at the whole string.
    if (all.empty() || all.find("features=ALL") != std::string::npos ||
        all.find("features=") == std::string::npos) {
        // Because these tests are case-sensitive, "Features=memoryprofiling" adds the memory
        // action in the loop above and then all three here.
        s.actions.push_back(makeAction(feature_mutexprofiling, false, s));
        s.actions.push_back(makeAction(feature_memoryprofiling, false, s));
        s.actions.push_back(makeAction(feature_exceptionprofiling, true, s));
    }
    return s;
}

// Only the exception profiler gets capture values; a value outside its range (object depth 0 to 5,
// object type 1 to 7, stack depth 4 to 20) leaves that setting unset.
void applyCaptureSettings(registerProfiler* rp, int objDepth, int objType, int stDepth) {
    if (objDepth >= 0 && objDepth <= 5)
        rp->setProfilerCaptureObjectDepth(feature_exceptionprofiling, objDepth);
    if (objType >= 1 && objType <= 7)
        rp->setProfilerCaptureObjectType(feature_exceptionprofiling, objType);
    if (stDepth >= 4 && stDepth <= 20)
        rp->setProfilerCaptureSTDepth(feature_exceptionprofiling, stDepth);
}

// Actions run in list order, so a feature named twice is enabled twice.
void applyAgentLoadActions(registerProfiler* rp, const std::vector<agentLoadAction>& actions) {
    for (const agentLoadAction& action : actions) {
        rp->enablefeature(action.feature);
        if (action.applyCapture)
            applyCaptureSettings(rp, action.objDepth, action.objType, action.stDepth);
    }
}

// Both strings are copies, lower-cased whole with jvmtikit::lowerAscii; a main string shorter than
// the prefix never matches.
bool startsWithCaseInsensitive(std::string mainStr, std::string toMatch) {
    mainStr = jvmtikit::lowerAscii(std::move(mainStr));
    toMatch = jvmtikit::lowerAscii(std::move(toMatch));
    return mainStr.compare(0, toMatch.size(), toMatch) == 0;
}

// Subtracts the file date (YYYYMMDD from its first eight characters) from today (y2, m2, d2) by
// borrowing, and returns true when the day gap exceeds four or the months or years still differ;
// false when the text does not start with eight digits.
bool compareDate(int y2, int m2, int d2, std::string currFileDate) {
    if (!startsWithEightDigits(currFileDate)) return false;
    const int y1 = dateField(currFileDate, 0, 4);
    const int m1 = dateField(currFileDate, 4, 2);
    const int d1 = dateField(currFileDate, 6, 2);
    // Today 2024-03-05 against 20240228: 5 < 28, so February's 29 leap-year days are borrowed,
    // giving day 34 of month 2; 34 - 28 = 6 > 4, so the file is old. Against 20240302 the gap is 3
    // and the file is kept.
    if (d2 < d1) {
        // Borrow the days of the month before m2.
        int borrowed = 31;
        if (m2 == 3) {
            borrowed = isLeapYear(y2) ? 29 : 28;
        } else if (m2 == 5 || m2 == 7 || m2 == 10 || m2 == 12) {
            borrowed = 30;
        }
        d2 += borrowed;
        m2 -= 1;
    }
    // Puts a January today after a December file date: month 1 becomes 13 of the year before, so
    // the two years compare equal.
    if (m2 < m1) {
        m2 += 12;
        y2 -= 1;
    }
    return d2 - d1 > 4 || m2 != m1 || y2 != y1;
}

void remove_directory(const char* path, char* currentdate) {
    if (!path || !currentdate) return;
    const std::string today = currentdate;
    // Without a readable date of today nothing can be judged old.
    if (!startsWithEightDigits(today)) return;
    const int year = dateField(today, 0, 4);
    const int month = dateField(today, 4, 2);
    const int day = dateField(today, 6, 2);

    DIR* dir = opendir(path);
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.size() < kTraceFileMinName || !startsWithCaseInsensitive(name, kTraceFilePrefix))
            continue;
        // The date text starts right after the prefix and is name.size() - 27 characters long;
        // compareDate reads only its first eight characters and skips a name whose text is
        // shorter.
        const std::string fileDate = name.substr(std::strlen(kTraceFilePrefix), name.size() - 27);
        if (!compareDate(year, month, day, fileDate)) continue;
        const std::string full = std::string(path) + "/" + name;
        struct stat st;
        // The first entry that cannot be stat'ed, is a directory, or cannot be unlinked ends the
        // whole sweep, so later entries are not looked at.
        if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || unlink(full.c_str()) != 0) break;
    }
    closedir(dir);
}

// Unlike splitAll, getline yields nothing for an empty string and no empty last piece after a
// trailing comma: "a,,b," gives "a", "", "b".
std::vector<std::string> tokenizer(const std::string& str) {
    std::vector<std::string> pieces;
    std::istringstream in(str);
    std::string piece;
    while (std::getline(in, piece, ',')) pieces.push_back(piece);
    return pieces;
}
