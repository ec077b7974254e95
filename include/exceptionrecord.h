// The exception record and the decisions of the exception road, in plain
// values: the percent-token markers, the texts of items, blocks and frame
// entries, the value texts of the Java types, the class-name forms, the
// catch-site and frame filters, the black list, the per-class rate limit,
// the slot window of the variable walk, the line of a location and the
// nesting level of a captured object. The JVMTI glue (exceptionprofiler.cpp
// and exceptioncapture.cpp) reads the VM and hands its values to these
// functions.
#ifndef TRESSEL_EXCEPTIONRECORD_H
#define TRESSEL_EXCEPTIONRECORD_H

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agenttypes.h"
#include "lockstructure.h"

// Rate table: lower-case dotted exception class name -> (events let through
// in the current window, window start in seconds since the epoch).
typedef std::map<std::string, std::pair<int32_t, int64_t>> exceptionRateMap;

// The slot window of one frame's variable walk.
struct exceptionSlotWindow {
    bool present;
    int loopstart;
    int loopends;
};

// One entry of a method's line-number table.
struct exceptionLineEntry {
    int64_t start;
    int line;
};

// One entry of a method's local-variable table, copied out of the VM.
struct exceptionLocalVariable {
    int64_t start;
    int64_t length;
    std::string name;
    std::string signature;
    bool hasSignature;
    int slot;
};

// What the frame walk reads of one method: its line-number table, its slot
// counts and its local-variable table, each with the JVMTI result of its
// read (0 when it succeeded), so a refused read is reported again on every
// frame of the method without asking the VM again.
struct exceptionMethodTables {
    // The method the tables were read for (exceptionRecord::methodIdentity):
    // a method id reused by the VM for another method, or one whose class was
    // redefined since, no longer matches.
    std::string identity;
    int lineError = 0;
    std::vector<exceptionLineEntry> lines;
    int maxLocalsError = 0;
    int maxlocals = 0;
    int argumentsError = 0;
    int argumentsSize = 0;
    int tableError = 0;
    std::vector<exceptionLocalVariable> variables;
};

// Method tables by method id, read once per method and shared by every
// event thread. The mutex covers the map only: entries are immutable and
// handed out as shared handles, and the VM is never called under it. When
// the cache reaches its capacity it starts again empty, so methods of
// unloaded classes cannot pile up.
class exceptionMethodCache {
public:
    static const size_t DEFAULT_CAPACITY = 4096;
    explicit exceptionMethodCache(size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}
    // The tables of the method when held for the same identity, else null.
    std::shared_ptr<const exceptionMethodTables> find(const void* method,
                                                      const std::string& identity) const;
    // Holds the tables of the method, replacing what was held for it.
    void insert(const void* method, std::shared_ptr<const exceptionMethodTables> tables);
    size_t size() const;

private:
    mutable std::mutex mtx_;
    size_t capacity_;
    std::unordered_map<const void*, std::shared_ptr<const exceptionMethodTables>> map_;
};

// Which frame of an event the stop-time budget serves as its top: the first
// frame whose values the walk reads. The budget gives an event's first read
// and the further reads of its top frame priority over the reads of frames
// below, so that under load the stop time gives many records their top
// values. A frame that carries no values (a class compiled without
// local-variable tables, a native method, an excluded package, nothing in
// the slot window) makes no read and so takes none of that priority: the
// application frame beneath a library compiled without tables is served as
// the top would be. Frames are walked from the top down, each frame's reads
// one after another.
class exceptionValueTop {
public:
    // The distance below the top of a read about to be made in frame
    // `frame`; the first frame that reads becomes the top.
    int depthOf(int frame) {
        if (top_ < 0) top_ = frame;
        return frame - top_;
    }
    // The top frame, or -1 while no read was made.
    int top() const { return top_; }

private:
    int top_ = -1;
};

class exceptionRecord {
public:
    // Markers of the record.
    static const char* const FRAME_SEP;     // "%7C" between two frame entries
    static const char* const HEAD_END1;     // "%40"
    static const char* const HEAD_END2;     // "%41"
    static const char* const ARGS_OPEN;     // "%42"
    static const char* const LOCALS_OPEN;   // "%43"
    static const char* const TLOCALS_OPEN;  // "%44"
    static const char* const COLON;         // "%3A" between name, code and value
    static const char* const COMMA;         // "%2C" ends an item or a block
    static const char* const BLOCK;         // "!%23" opens and closes a block

    // Value type codes.
    enum typecode {
        TC_BOOLEAN = 0,
        TC_CHAR = 1,
        TC_BYTE = 2,
        TC_SHORT = 3,
        TC_INT = 4,
        TC_LONG = 5,
        TC_DOUBLE = 6,
        TC_STRING = 7,
        TC_STRINGBUILDER = 8,
        TC_FLOAT = 9,
        TC_OBJECT = 10,
        TC_NONE = -1
    };

    // Longest String or StringBuilder value copied into the record, in bytes.
    static const size_t MAX_VALUE_BYTES = 256;
    // Tables of this many entries or more give no arguments or locals.
    static const int MAX_TABLE_ENTRIES = 100;
    // Level at which a captured object expands nothing.
    static const int NO_NESTING_LEVEL = 5;

    // Bound on the value reads of one event. Every read of a local variable
    // (and of `this`) is a VM operation at a global safepoint that stops every
    // thread of the application. One event makes at most MAX_VALUE_READS of
    // them, frame after frame from the top of the stack as deep as they go;
    // the frames below keep their names and lines, without values. Across
    // events and threads the reads share the stop-time budget of
    // stopTimeBudget.
    static const int MAX_VALUE_READS = 100;

    // ---- class names and filters ----

    // True when the class of a catch method drops the event.
    static bool isExcludedCatchClass(const std::string& catchclass);
    // True when a frame's values are never captured.
    static bool isExcludedFrame(const std::string& fqm);
    // The black-list entries that occur in the lower-case dotted class name,
    // in list order, one per match (an empty entry occurs in every name).
    static std::vector<std::string> blackListMatches(const std::string& className,
                                                     const std::vector<std::string>& blackList);
    // The per-class rate limit: true when the event goes on. Updates the table.
    // A class whose count has reached the limit (or passed it, when the limit
    // was lowered) waits for its window to end. The caller holds the table's
    // mutex.
    static bool rateLimitAllows(exceptionRateMap& table, const std::string& className,
                                int32_t ratecount, int64_t now);

    // ---- value texts ----

    // Type code of a variable or field by its JNI signature (String and
    // StringBuilder by the exact signatures, other L and [ signatures 10).
    static typecode typeCodeForSignature(const char* signature);
    // True for the codes of the eight primitive types.
    static bool isPrimitive(typecode code);
    // Value text of a primitive. widenedToInt: boolean, char, byte and short
    // arrive in the int member (as JVMTI reads locals of those types).
    static std::string primitiveText(typecode code, const jvalue& value, bool widenedToInt = false);
    static std::string booleanText(bool value);
    static std::string integerText(int64_t value);
    // "%f" of the value (float values are widened first by the caller).
    static std::string doubleText(double value);
    // At most MAX_VALUE_BYTES bytes of a modified UTF-8 text, never ending
    // inside a character: a cut that would split one stops before it, and a
    // character outside the basic plane (a surrogate pair, two three-byte
    // sequences) is kept or left out whole.
    static std::string cutValue(const char* text);
    // A name or value as the record holds it: every "%" written as "%25".
    // Every marker holds a "%", so no application text can spell one, and
    // decoding the percent codes of a text gives it back exactly.
    static std::string escapeText(const std::string& text);

    // ---- items and blocks ----

    // Names, values and frame heads below are escaped (escapeText).
    // name %3A code %3A value %2C (variable item or field item)
    static std::string valueItem(const std::string& name, int code, const std::string& value);
    // name %3A 10 %3A NULL%2C (null object field)
    static std::string nullFieldItem(const std::string& name);
    // !%23 name %3A 10 %3A NULL!%23%2C (null object variable)
    static std::string nullObjectBlock(const std::string& name);
    // !%23 name %3A 10 %3A contents !%23%2C
    static std::string objectBlock(const std::string& name, const std::string& contents);
    // !%23ThreadLocals index %3A 10 %3A fields !%23%2C
    static std::string threadLocalBlock(int index, const std::string& fields);
    // Removes the last 3 characters (the separator after the last item) when
    // the text is longer than 3 characters.
    static void dropLastSeparator(std::string& text);

    // ---- frames ----

    // FQM ( fileName : lineNum ) %40 %41
    static std::string frameHead(const std::string& fqm, const std::string& fileName, int lineNum);
    // head clvar %42 methparm %43 locvar %44 threadlocalVars %7C
    static std::string frameEntry(const std::string& head, const std::string& clvar,
                                  const std::string& methparm, const std::string& locvar,
                                  const std::string& threadlocalVars);
    // The record handed over: the frame entries without the last "%7C".
    // False when no frame gave an entry (nothing to hand over).
    static bool finishRecord(std::string& record);
    // Which slots a frame's variable walk visits.
    static exceptionSlotWindow slotWindow(bool isLocalVaribale, bool isMethodArgs, int size,
                                          int maxlocals);
    // True when a table entry is visited: slot inside the window and the
    // location inside the variable's scope (start .. start + length).
    static bool variableVisited(const exceptionSlotWindow& window, int slot, int64_t start,
                                int64_t length, int64_t location);
    // What a method's cached tables are checked against: its class signature,
    // name, signature, code length and its class's redefinition count.
    static std::string methodIdentity(const std::string& classSig, const std::string& name,
                                      const std::string& signature, int64_t codeEnd,
                                      int32_t redefinitions);
    // Source line of a location by a line-number table, or -1.
    static int lineForLocation(const std::vector<exceptionLineEntry>& table, int64_t location);

    // ---- nesting ----

    // Starting level of a captured object: 0 when its kind's bit is set in
    // captureObjType and its table position is below captureSTDepth, else 5.
    static int startLevel(int obtype, int captureObjType, int position, int captureSTDepth);

    // ---- settings ----

    // The text of the trace line written when capture is switched on.
    static std::string settingsText(const ExceptionConfig& config);
};

#endif
