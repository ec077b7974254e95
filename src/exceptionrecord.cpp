/*
 * Builds the text record of an exception event and the decisions made along its road: which catch
 * sites and frames are left out, the per-class rate limit, black-list matching, type codes and the
 * text of primitive values, and the percent-escaped separators that join names, codes and values
 * into items, blocks and frame entries. It also holds the slot windows for variables, the
 * line-table lookup, and a bounded cache of method tables keyed by method pointer and checked
 * against an identity string, so tables built before a class redefinition are not reused.
 */
#include "exceptionrecord.h"

#include <charconv>
#include <cstring>
#include <utility>

#include "agentload.h"

// escapeText turns every '%' in a name or value into "%25", so a value holding one of these
// sequences, such as "%7C", comes out as "%257C" and never reads as a separator.
const char* const exceptionRecord::FRAME_SEP = "%7C";
const char* const exceptionRecord::HEAD_END1 = "%40";
const char* const exceptionRecord::HEAD_END2 = "%41";
const char* const exceptionRecord::ARGS_OPEN = "%42";
const char* const exceptionRecord::LOCALS_OPEN = "%43";
const char* const exceptionRecord::TLOCALS_OPEN = "%44";
const char* const exceptionRecord::COLON = "%3A";
const char* const exceptionRecord::COMMA = "%2C";
const char* const exceptionRecord::BLOCK = "!%23";

namespace {

// Handlers in these classes drop the event: the agent's own classes, the
// JDK's internals and the class-loading machinery.
const char* const kExcludedCatchPrefixes[] = {"com.quorvane.vx", "com.quorvane.qrvagent",
                                              "com.quorvane.commons", "sun.", "java.lang.class"};

// Frames of these classes are listed without values.
const char* const kExcludedFramePrefixes[] = {"com.quorvane.vx", "sun.", "com.quorvane.commons",
                                              "com.sun."};

// Seconds a rate window lasts before a limited class is let through again.
const int64_t kRateWindowSeconds = 60;

// N comes from the array's own length, so adding a prefix to either list needs no count kept in
// step.
template <size_t N>
bool startsWithAny(const std::string& text, const char* const (&prefixes)[N]) {
    for (const char* prefix : prefixes) {
        // The same test as the agent's option parser uses.
        if (startsWithCaseInsensitive(text, prefix)) return true;
    }
    return false;
}

}  // namespace

// A prefix test, not an exact match: "sun." does not catch "com.sun.", which the frame list names
// on its own.
bool exceptionRecord::isExcludedCatchClass(const std::string& catchclass) {
    return startsWithAny(catchclass, kExcludedCatchPrefixes);
}

bool exceptionRecord::isExcludedFrame(const std::string& fqm) {
    return startsWithAny(fqm, kExcludedFramePrefixes);
}

// A substring test on the dotted, lower-cased class name, not a prefix test; every matching entry
// is returned, and an empty entry matches every class.
std::vector<std::string> exceptionRecord::blackListMatches(
    const std::string& className, const std::vector<std::string>& blackList) {
    std::vector<std::string> matched;
    for (const std::string& entry : blackList) {
        if (className.find(entry) != std::string::npos) matched.push_back(entry);
    }
    return matched;
}

// The caller holds the profiler mutex around this call. With ratecount 3, the first three events
// of a class pass (counts 1, 2, 3). The fourth is refused until more than 60 seconds have passed
// since the window began, and then the count restarts at 1. The window start is set only on first
// sight or on a reset.
bool exceptionRecord::rateLimitAllows(exceptionRateMap& table, const std::string& className,
                                      int32_t ratecount, int64_t now) {
    auto it = table.find(className);
    if (it == table.end()) {
        table.emplace(className, std::make_pair(int32_t{1}, now));
        return true;
    }
    std::pair<int32_t, int64_t>& entry = it->second;
    if (ratecount > 0 && entry.first >= ratecount) {
        if (now - entry.second > kRateWindowSeconds) {
            entry = std::make_pair(int32_t{1}, now);
            return true;
        }
        return false;
    }
    // A limit of 0 or below never holds a class back; the count stops short
    // of overflowing while it grows.
    if (entry.first < INT32_MAX) ++entry.first;
    return true;
}

// Only the first character decides, except for the two string classes; arrays count as objects,
// and 'V' or anything unknown gives TC_NONE.
exceptionRecord::typecode exceptionRecord::typeCodeForSignature(const char* signature) {
    if (!signature || !*signature) return TC_NONE;
    switch (signature[0]) {
        case 'Z': return TC_BOOLEAN;
        case 'C': return TC_CHAR;
        case 'B': return TC_BYTE;
        case 'S': return TC_SHORT;
        case 'I': return TC_INT;
        case 'J': return TC_LONG;
        case 'D': return TC_DOUBLE;
        case 'F': return TC_FLOAT;
        case 'L':
            if (std::strcmp(signature, "Ljava/lang/String;") == 0) return TC_STRING;
            if (std::strcmp(signature, "Ljava/lang/StringBuilder;") == 0) return TC_STRINGBUILDER;
            return TC_OBJECT;
        case '[': return TC_OBJECT;
        default: return TC_NONE;
    }
}

bool exceptionRecord::isPrimitive(typecode code) {
    return code != TC_NONE && code != TC_STRING && code != TC_STRINGBUILDER && code != TC_OBJECT;
}

// widenedToInt means the value sits in value.i and is narrowed back here: a byte read as int -1
// gives "-1", and a char 65 gives "65", a number rather than a letter.
std::string exceptionRecord::primitiveText(typecode code, const jvalue& value, bool widenedToInt) {
    switch (code) {
        case TC_BOOLEAN: return booleanText(widenedToInt ? value.i != 0 : value.z != JNI_FALSE);
        case TC_CHAR: return integerText(widenedToInt ? static_cast<jchar>(value.i) : value.c);
        case TC_BYTE: return integerText(widenedToInt ? static_cast<jbyte>(value.i) : value.b);
        case TC_SHORT: return integerText(widenedToInt ? static_cast<jshort>(value.i) : value.s);
        case TC_INT: return integerText(value.i);
        case TC_LONG: return integerText(value.j);
        case TC_DOUBLE: return doubleText(value.d);
        case TC_FLOAT: return doubleText(static_cast<double>(value.f));
        default: return std::string();
    }
}

std::string exceptionRecord::booleanText(bool value) { return value ? "1" : "0"; }

std::string exceptionRecord::integerText(int64_t value) { return std::to_string(value); }

std::string exceptionRecord::doubleText(double value) {
    // Fixed notation, six digits after a point: the text "%f" gives in the C
    // locale, whatever locale the process runs under. The largest double
    // takes 309 digits before the point.
    char text[400];
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    // A failed conversion gives an empty value rather than a partial one.
    if (r.ec != std::errc()) return std::string();
    return std::string(text, r.ptr);
}

std::string exceptionRecord::cutValue(const char* text) {
    if (!text) return std::string();
    size_t len = std::strlen(text);
    // MAX_VALUE_BYTES counts bytes, not characters. If a three-byte character spans cut-1 ..
    // cut+1, the loop stops at its lead byte, which is then left out with the rest.
    if (len <= MAX_VALUE_BYTES) return std::string(text, len);
    size_t cut = MAX_VALUE_BYTES;
    // text[cut] is the first byte left out; a continuation byte there means
    // the character it belongs to started before the cut: leave it out whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // A first half of a surrogate pair (ED A0..AF xx) just before the cut
    // goes with its second half.
    if (cut >= 3 && static_cast<unsigned char>(text[cut - 3]) == 0xED &&
        (static_cast<unsigned char>(text[cut - 2]) & 0xF0) == 0xA0)
        cut -= 3;
    return std::string(text, cut);
}

// Only '%' is escaped; "50%" becomes "50%25".
std::string exceptionRecord::escapeText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

// The item's shape is name, COLON, type code, COLON, value, COMMA; name and value are escaped, the
// code is the typecode's number.
std::string exceptionRecord::valueItem(const std::string& name, int code,
                                       const std::string& value) {
    return escapeText(name) + COLON + std::to_string(code) + COLON + escapeText(value) + COMMA;
}

// The null field item, both object blocks and the thread-local block all carry code 10.
std::string exceptionRecord::nullFieldItem(const std::string& name) {
    return escapeText(name) + COLON + "10" + COLON + "NULL" + COMMA;
}

std::string exceptionRecord::nullObjectBlock(const std::string& name) {
    return std::string(BLOCK) + escapeText(name) + COLON + "10" + COLON + "NULL" + BLOCK + COMMA;
}

// contents are not escaped again: they are items already built and escaped.
std::string exceptionRecord::objectBlock(const std::string& name, const std::string& contents) {
    return std::string(BLOCK) + escapeText(name) + COLON + "10" + COLON + contents + BLOCK + COMMA;
}

std::string exceptionRecord::threadLocalBlock(int index, const std::string& fields) {
    return std::string(BLOCK) + "ThreadLocals" + std::to_string(index) + COLON + "10" + COLON +
           fields + BLOCK + COMMA;
}

// Removes the trailing three-character separator, such as the last COMMA; text of three bytes or
// fewer is left as it is.
void exceptionRecord::dropLastSeparator(std::string& text) {
    if (text.size() > 3) text.erase(text.size() - 3);
}

// For example: "a.B.m(B.java:12)%40%41", with the name and file name escaped.
std::string exceptionRecord::frameHead(const std::string& fqm, const std::string& fileName,
                                       int lineNum) {
    return escapeText(fqm) + "(" + escapeText(fileName) + ":" + std::to_string(lineNum) + ")" +
           HEAD_END1 + HEAD_END2;
}

// The order is fixed: head, class variables, then arguments, locals and thread locals, each opened
// by its own marker, then FRAME_SEP.
std::string exceptionRecord::frameEntry(const std::string& head, const std::string& clvar,
                                        const std::string& methparm, const std::string& locvar,
                                        const std::string& threadlocalVars) {
    return head + clvar + ARGS_OPEN + methparm + LOCALS_OPEN + locvar + TLOCALS_OPEN +
           threadlocalVars + FRAME_SEP;
}

// Strips the last FRAME_SEP. An empty record returns false, so the caller hands nothing to the
// control class.
bool exceptionRecord::finishRecord(std::string& record) {
    if (record.empty()) return false;
    record.erase(record.size() >= 3 ? record.size() - 3 : 0);
    return true;
}

// With size 2 and maxlocals 5: both switches on give slots 0 .. 5, locals only 2 .. 5, arguments
// only 0 .. 1, neither an absent window.
exceptionSlotWindow exceptionRecord::slotWindow(bool isLocalVaribale, bool isMethodArgs, int size,
                                                int maxlocals) {
    if (isLocalVaribale && isMethodArgs) return {true, 0, maxlocals};
    if (isLocalVaribale) return {true, size, maxlocals};
    // Arguments alone: slots 0 .. size - 1. A method whose arguments take one
    // slot gives the window 0 .. 0, which is walked like any other, so a
    // static method of one argument shows it as it does with both switches on.
    if (isMethodArgs && size > 0) return {true, 0, size - 1};
    return {false, 0, -1};
}

// Both ranges are inclusive: a location equal to start + length still counts as inside the
// variable's scope.
bool exceptionRecord::variableVisited(const exceptionSlotWindow& window, int slot, int64_t start,
                                      int64_t length, int64_t location) {
    return window.present && slot >= window.loopstart && slot <= window.loopends &&
           start <= location && location <= start + length;
}

// For example: "LA; m(I)V 42 #0". A changed code end or redefinition count makes a cached entry
// miss.
std::string exceptionRecord::methodIdentity(const std::string& classSig, const std::string& name,
                                            const std::string& signature, int64_t codeEnd,
                                            int32_t redefinitions) {
    return classSig + " " + name + signature + " " + std::to_string(codeEnd) + " #" +
           std::to_string(redefinitions);
}

int exceptionRecord::lineForLocation(const std::vector<exceptionLineEntry>& table,
                                     int64_t location) {
    if (location == -1 || table.empty()) return -1;
    if (table.size() == 1) return table[0].line;
    for (size_t i = 1; i < table.size(); ++i) {
        if (table[i - 1].start <= location && location < table[i].start) return table[i - 1].line;
    }
    if (location >= table.back().start) return table.back().line;
    return -1;
}

// Nesting starts at level 0 only when the object's type bits meet the captured types and the frame
// lies within the captured depth.
int exceptionRecord::startLevel(int obtype, int captureObjType, int position, int captureSTDepth) {
    return ((obtype & captureObjType) != 0 && position < captureSTDepth) ? 0 : NO_NESTING_LEVEL;
}

// Switches are written as "1" or "0" through booleanText.
std::string exceptionRecord::settingsText(const ExceptionConfig& config) {
    std::string text =
        "********Enabling Exception Capture feature : \n\t\tClass variales capturing status : ";
    text += booleanText(config.isClassVaribale);
    text += "\n\t\tMethod arguments capturing Status :";
    text += booleanText(config.isMethodArgs);
    text += "\n\t\tLocal variable capturing status :";
    text += booleanText(config.isLocalVaribale);
    text += "\n\t\tThread Local capturing status :";
    text += booleanText(config.isThreadlocals);
    text += "\n\t\tException capturing Rate:";
    text += std::to_string(config.ratecount);
    text += "\n\t\tStackTrace depth:";
    text += std::to_string(config.depth);
    return text;
}

// A stale identity yields nullptr but leaves the entry in place; a later insert for the same
// method replaces it.
std::shared_ptr<const exceptionMethodTables> exceptionMethodCache::find(
    const void* method, const std::string& identity) const {
    std::lock_guard<std::mutex> lock(mtx_);
    auto it = map_.find(method);
    if (it == map_.end() || it->second->identity != identity) return nullptr;
    return it->second;
}

// When the cache is full and the method is new, the whole map is swapped out before the insert. A
// known method only has its tables replaced, with no clearing.
void exceptionMethodCache::insert(const void* method,
                                  std::shared_ptr<const exceptionMethodTables> tables) {
    std::unordered_map<const void*, std::shared_ptr<const exceptionMethodTables>> dropped;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (map_.size() >= capacity_ && map_.find(method) == map_.end()) dropped.swap(map_);
        map_[method] = std::move(tables);
    }
    // The dropped tables are freed here, outside the lock.
}

// Taken under the lock, so the size is consistent with concurrent inserts, though it may change
// right after.
size_t exceptionMethodCache::size() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return map_.size();
}
