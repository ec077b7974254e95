// The memory-leak profiler: counts the garbage collections that finish while a
// memory session runs, lets the control class tag objects with the current
// count, and at the end of the session finds the tagged objects that lived
// through a later collection, totals them per class and per tagging cycle and
// reports the worst classes.
//
// Two layers: the bookkeeping (class table, list tests, top-N choice, report
// text and file) is plain C++ that takes plain values; the JVMTI glue (event
// handlers, heap walk, tag queries) reads what the VM offers and hands it on.
#ifndef TRESSEL_MEMORYPROFILER_H
#define TRESSEL_MEMORYPROFILER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lockstructure.h"
#include "profiler.h"

// Objects of one class tagged in one cycle.
struct TaggedObjectBean {
    size_t size;
    jint count;
    TaggedObjectBean() : size(0), count(0) {}
};

// Surviving tagged objects of one class, in total and per tagging cycle.
struct TaggedObject {
    jint totalCount;
    size_t totalLeakedSize;
    std::map<int, TaggedObjectBean> taggedObjectBean;
    TaggedObject() : totalCount(0), totalLeakedSize(0) {}
    TaggedObject(const TaggedObject&) = default;
    TaggedObject& operator=(const TaggedObject&) = default;
};

// Per-(class, cycle) tally of one heap walk. The walk's callback may call
// neither JNI nor JVMTI, so it identifies classes by the tags the scan gives
// to the class objects for the duration of the walk: such a tag is
// classTagBase plus an index the marking gave, far above any cycle number.
// A class object that already bore a cycle tag keeps that tag in savedTags
// while it is marked, and counts as a tagged object with it.
class HeapTally {
public:
    static const jlong classTagBase = jlong(1) << 62;
    static bool isClassTag(jlong tag) { return tag >= classTagBase; }
    static size_t classIndex(jlong tag) { return static_cast<size_t>(tag - classTagBase); }

    struct Cell {
        jint count = 0;
        size_t size = 0;
    };

    // currentCycle: objects tagged in it (or later) have not yet lived
    // through a collection and are left out. savedTags: the tags the marked
    // class objects bore before the walk, by class index.
    HeapTally(jint currentCycle, const std::vector<jlong>* savedTags);

    // One tagged object of the walk: its class's tag, its size, its tag.
    void visit(jlong classTag, jlong size, jlong tag);

    // Tagged objects seen (every cycle, the current one included).
    jint taggedCount() const { return tagged; }
    // Surviving objects per (class index, cycle).
    std::map<std::pair<size_t, jint>, Cell> cells() const;
    // Surviving objects whose class object bore no mark in the walk (it lost
    // its mark to a tag the application set meanwhile, or was loaded after
    // the marking): how many objects and bytes. The stop marks those class
    // objects anew and counts again.
    jint unmarkedObjects() const { return unmarkedCount; }
    size_t unmarkedBytes() const { return unmarkedSize; }

private:
    struct KeyHash {
        size_t operator()(uint64_t k) const { return std::hash<uint64_t>()(k); }
    };
    jint current;
    const std::vector<jlong>* saved;
    jint tagged;
    std::unordered_map<uint64_t, Cell, KeyHash> table;
    uint64_t lastKey;
    Cell* lastCell;
    jint unmarkedCount;
    size_t unmarkedSize;
};

// Surviving objects counted by class: those whose class name the VM would
// not give, and those of classes unloaded while the stop ran. Neither is
// left out without a word.
struct UnnamedSurvivors {
    jint classes = 0;
    jint objects = 0;
    size_t bytes = 0;

    bool any() const { return classes > 0 || objects > 0; }
    // One class more (newClass) or one more cell of a class already counted.
    void add(bool newClass, jint count, size_t size) {
        if (newClass) ++classes;
        objects += count;
        bytes += size;
    }
    // The Error line of a stop that meets names it cannot read: no report
    // is written, since one without these classes would rank the others as
    // if they were all there is. `vmEnding`: the VM refused them because it
    // is ending.
    std::string describe(bool vmEnding) const;
    // The warn line of objects left out because the stop could not keep a
    // mark on their class objects through its last count (the application
    // kept tagging them from threads that had not yet seen the stop begin,
    // or the class was unloaded, its objects with it).
    std::string describeLeftOut() const;
};

// How the stop finds the names of the classes with survivors from the marks
// it gave their class objects. A tag query is one pass over the VM's whole
// tag table in which every entry is compared with every tag asked for; a
// look-up of the mark on each loaded class (the classes are held by the stop
// anyway) is one call per class. Whichever is estimated to cost less
// serves: the queries where the tagged objects are few beside the loaded
// classes, the look-ups where many classes have survivors or the table is
// large. Look-ups that turn slow (collections make the calls wait: on some
// VMs the first tag call after a collection cleans the whole table) give way
// to the queries at once rather than after spending the queries' estimate.
struct NamingPlan {
    // Classes a tag query asks for at most.
    static const size_t classesPerQuery = 64;
    // What a look-up costs and what a query costs per tag-table entry and
    // tag asked, in nanoseconds (measured on JDK 17 and 25: under a
    // nanosecond a compare, well under a microsecond a look-up while no
    // collection runs).
    static const int64_t lookupNs = 1000;
    static const int64_t compareNs = 1;
    // A look-up that took longer than this waited for something (most
    // often a collection and the table's clean-up after it).
    static const int64_t slowLookupNs = 1000000;

    // The estimated cost of the queries for `survivorClasses` classes over a
    // tag table of `tableEntries`, in nanoseconds.
    static int64_t queryCostNs(size_t survivorClasses, size_t tableEntries);
    // What the look-ups must save at least: where collections come one after
    // the other, the first look-up may wait a whole collection and the
    // table's clean-up after it, so a saving of a few milliseconds is not
    // worth it.
    static const int64_t leastSavingNs = 20000000;
    // Whether the look-ups over `loadedClasses` should serve.
    static bool useLookups(size_t survivorClasses, size_t tableEntries, size_t loadedClasses);
    // Whether look-ups, `calls` of them so far of which `slowCalls` waited,
    // have turned slow: a few waited and they are more than one in sixteen
    // (on JDK 17 beside back-to-back collections every call waits for one).
    // Odd waits among many quick calls (a collection, and the table's
    // clean-up after it, now and then, as on JDK 25 beside the same
    // collections) keep them on.
    static bool turnedSlow(size_t calls, size_t slowCalls);
    // Times the stop counts again after class objects lost their marks,
    // before it leaves their objects out.
    static const int recounts = 3;
};

class memoryProfiler : public profiler {
public:
    // Orders (class name, record) pairs by surviving bytes; max_heap true
    // puts the largest on top of a priority queue, false the smallest.
    class Sort {
    public:
        explicit Sort(const bool& maxHeap = true) : max_heap(maxHeap) {}
        bool operator()(const std::pair<std::string, TaggedObject*>& a,
                        const std::pair<std::string, TaggedObject*>& b) const {
            return max_heap ? a.second->totalLeakedSize < b.second->totalLeakedSize
                            : a.second->totalLeakedSize > b.second->totalLeakedSize;
        }
        bool max_heap;
    };
    using ClassQueue =
        std::priority_queue<std::pair<std::string, TaggedObject*>,
                            std::vector<std::pair<std::string, TaggedObject*>>, Sort>;

    memoryProfiler();
    ~memoryProfiler() override;

    void registercallbackmethods() override;
    void unregistercallbackmethods() override;
    void registercapability() override;
    jint setProfileData(void* record) override;
    void setProfilerEventMode(bool enable) override;
    jint dumpJsonObjectFromMapDS(JNIEnv* env, jstring filepath) override;
    jstring scanJavaHeap(JNIEnv* env, jstring filepath) override;

    std::map<std::string, TaggedObject>& getTaggedObjectMap() { return taggedObject; }
    MemoryProfConfig* getMemoryProfConfig() { return memoryconfig.load(); }
    jint getGCCount() { return gc_count.load(); }
    // Tags `obj` with the current cycle (0: untagged). JVMTI errors are not
    // reported. While no stop runs this is the one JVMTI call and a read of
    // a flag that only a stop writes. While a stop runs, a class object
    // that bears the stop's mark keeps it, and the tag it is given is kept
    // for the stop to put on when it takes its marks off. A tag never waits
    // for the stop; one that a thread began before it saw the stop (a thread
    // suspended or descheduled there) may still replace a mark, which the
    // stop notices and mends by marking and counting again.
    void tagObject(jvmtiEnv* jvmti, jobject obj);

    // ---- the stop's side ----
    // From before the marks go on until they are off again.
    void setStopping(bool on) { stopping.store(on); }
    // Whether the class objects bear the stop's marks.
    void setMarksOn(bool on) { marksOn.store(on); }
    // Ends the marks: the tags given to marked class objects since they went
    // on, by class index; no tag is held from then on.
    std::unordered_map<size_t, jlong> endMarks();
    void setGCCount(jint v) { gc_count.store(v + 1); }

    static void JNICALL VMInit(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);
    static void JNICALL gc_finish(jvmtiEnv* jvmti);

    // ---- bookkeeping, plain values only ----

    // The class name up to its last ".", without the dot.
    static std::string packageOf(const std::string& className);
    // Adds `count` surviving objects of `className`, tagged in `cycle`, of
    // `size` bytes together, unless the black lists of `lists` exclude the
    // class or it has no package. Returns whether they were added.
    bool addSurvivors(const MemoryProfConfig& lists, const std::string& className, jint cycle,
                      jint count, size_t size);
    // Picks at most lists.topNCount classes of the class table into
    // decend_pq: white-listed ones first, then those with the most bytes.
    void pickClasses(const MemoryProfConfig& lists);
    // The memory report text from decend_pq, which it empties; sets FQC to
    // the picked names joined by ",".
    static std::string buildReport(jint sessionID);
    // Writes `text` to `path` with the agent's file writer. False (and an
    // Error trace line) when the path cannot be written at all.
    static bool writeReportFile(const std::string& path, const std::string& text);
    // Empties decend_pq and the class table.
    void clearScanTables();

private:
    std::map<std::string, TaggedObject> taggedObject;
    std::atomic<MemoryProfConfig*> memoryconfig;
    std::atomic<jint> gc_count;
    // The record of the session being scanned (owned by the scan), read by
    // the report writer for its session id.
    MemoryProfConfig* scanRecord;
    // Set while one stop native runs the scan; a second one at the same time
    // is turned away instead of sharing the tables.
    std::atomic<bool> scanning;
    // A tag given while a stop runs (the slow side of tagObject).
    void tagDuringStop(jvmtiEnv* jvmti, jobject obj, jlong tag);

    // Read by every tag; written only by a stop. No lock is held across a
    // call into the VM.
    std::atomic<bool> stopping;
    std::atomic<bool> marksOn;
    std::mutex heldLock;
    std::unordered_map<size_t, jlong> heldClassTags;  // under heldLock
};

// Classes picked for the memory report, largest surviving bytes on top; its
// pointers refer into the class table, so it is emptied before that is cleared.
extern memoryProfiler::ClassQueue decend_pq;
// The picked class names of the last memory report, joined by ",".
extern std::string FQC;

// JVMTI heap-iteration callback that counts the objects it is shown in the
// 32-bit integer that user_data points to.
extern "C" JNIEXPORT jint JNICALL objectCountingCallback(jlong class_tag, jlong size,
                                                         jlong* tag_ptr, jint length,
                                                         void* user_data);

#endif
