#include "memoryprofiler.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "agentenv.h"
#include "callbackguard.h"
#include "filewriter.h"
#include "jvmtikit.h"
#include "minijson.h"
#include "registerprofiler.h"
#include "vxAprLog.h"

memoryProfiler::ClassQueue decend_pq;
std::string FQC;

extern "C" JNIEXPORT jint JNICALL objectCountingCallback(jlong, jlong, jlong*, jint,
                                                         void* user_data) {
    ++*static_cast<jint*>(user_data);
    return JVMTI_VISIT_OBJECTS;
}

// ---- heap walk tally ----

HeapTally::HeapTally(jint currentCycle, const std::vector<jlong>* savedTags)
    : current(currentCycle),
      saved(savedTags),
      tagged(0),
      lastKey(0),
      lastCell(nullptr),
      unmarkedCount(0),
      unmarkedSize(0) {}

void HeapTally::visit(jlong classTag, jlong size, jlong tag) {
    if (isClassTag(tag)) {
        // A class object marked for the walk: what counts is the tag it had.
        size_t idx = classIndex(tag);
        tag = (saved && idx < saved->size()) ? (*saved)[idx] : 0;
    }
    if (tag <= 0 || isClassTag(tag)) return;
    ++tagged;
    if (tag >= current) return;  // not yet through a collection
    const jint cycle = static_cast<jint>(tag);
    if (!isClassTag(classTag)) {
        ++unmarkedCount;
        unmarkedSize += static_cast<size_t>(size);
        return;
    }
    const uint64_t key =
        (static_cast<uint64_t>(classIndex(classTag)) << 32) | static_cast<uint32_t>(cycle);
    // Objects allocated together usually lie together in the heap, so the
    // previous cell is most often the one wanted.
    if (!lastCell || key != lastKey) {
        lastCell = &table[key];  // node-based: the pointer survives rehashing
        lastKey = key;
    }
    lastCell->count += 1;
    lastCell->size += static_cast<size_t>(size);
}

std::map<std::pair<size_t, jint>, HeapTally::Cell> HeapTally::cells() const {
    std::map<std::pair<size_t, jint>, Cell> out;
    for (const auto& e : table) {
        out[{static_cast<size_t>(e.first >> 32), static_cast<jint>(e.first & 0xffffffffu)}] =
            e.second;
    }
    return out;
}

std::string UnnamedSurvivors::describe(bool vmEnding) const {
    return "Could not read the names of " + std::to_string(classes) +
           (classes == 1 ? " class" : " classes") + " of surviving objects (" +
           std::to_string(objects) + " objects, " + std::to_string(bytes) + " bytes; " +
           (vmEnding ? "the VM is ending" : "the VM refused their class signatures") +
           "): no memory report is written for this session";
}

std::string UnnamedSurvivors::describeLeftOut() const {
    return "Left out of the memory report " + std::to_string(objects) +
           (objects == 1 ? " object" : " objects") + " (" + std::to_string(bytes) +
           " bytes) whose class objects lost the stop's marks again and again while it ran "
           "(tagged by the application, or unloaded)";
}

int64_t NamingPlan::queryCostNs(size_t survivorClasses, size_t tableEntries) {
    return static_cast<int64_t>(survivorClasses) * static_cast<int64_t>(tableEntries) * compareNs;
}

bool NamingPlan::useLookups(size_t survivorClasses, size_t tableEntries, size_t loadedClasses) {
    return survivorClasses > 0 && static_cast<int64_t>(loadedClasses) * lookupNs + leastSavingNs <
                                      queryCostNs(survivorClasses, tableEntries);
}

bool NamingPlan::turnedSlow(size_t calls, size_t slowCalls) {
    return slowCalls >= 3 && slowCalls * 16 > calls;
}

// ---- tags ----

void memoryProfiler::tagObject(jvmtiEnv* jvmti, jobject obj) {
    const jlong tag = static_cast<jlong>(gc_count.load(std::memory_order_relaxed));
    // The application's hot path: no write to anything shared. A thread
    // that reads the flag just before a stop raises it is the stop's to
    // notice (a mark it replaces is mended by a recount).
    if (!stopping.load(std::memory_order_relaxed)) {
        jvmti->SetTag(obj, tag);
        return;
    }
    tagDuringStop(jvmti, obj, tag);
}

void memoryProfiler::tagDuringStop(jvmtiEnv* jvmti, jobject obj, jlong tag) {
    // A class object bearing the stop's mark keeps it: the tag is held for
    // the stop to put on with the marks off. The mark is looked at again
    // after the tag is held, since it may have gone meanwhile (put back by
    // the stop, or replaced by a thread that had not seen the stop begin);
    // then the tag goes on as any other. A few rounds at most.
    for (int round = 0; round < 3; ++round) {
        jlong now = 0;
        if (jvmti->GetTag(obj, &now) != JVMTI_ERROR_NONE || !HeapTally::isClassTag(now)) break;
        {
            std::lock_guard<std::mutex> lock(heldLock);
            if (!marksOn.load()) break;
            heldClassTags[HeapTally::classIndex(now)] = tag;
        }
        jlong after = 0;
        if (jvmti->GetTag(obj, &after) == JVMTI_ERROR_NONE && after == now) return;
    }
    jvmti->SetTag(obj, tag);
}

std::unordered_map<size_t, jlong> memoryProfiler::endMarks() {
    std::lock_guard<std::mutex> lock(heldLock);
    marksOn.store(false);
    std::unordered_map<size_t, jlong> out;
    out.swap(heldClassTags);
    return out;
}

// ---- construction, capabilities, callbacks, events, session record ----

memoryProfiler::memoryProfiler()
    : memoryconfig(nullptr),
      gc_count(0),
      scanRecord(nullptr),
      scanning(false),
      stopping(false),
      marksOn(false) {
    setProfilerStage(memoryprofiling_stop);
}

memoryProfiler::~memoryProfiler() { delete memoryconfig.exchange(nullptr); }

void memoryProfiler::registercapability() {
    registerProfiler* rp = agentRegistry();
    if (!rp) return;
    jvmtiCapabilities& caps = rp->getCapabilities();
    caps.can_tag_objects = 1;
    caps.can_generate_garbage_collection_events = 1;
}

void memoryProfiler::registercallbackmethods() {
    registerProfiler* rp = agentRegistry();
    if (!rp) return;
    jvmtiEventCallbacks& cb = rp->getCallbacks();
    cb.VMInit = &memoryProfiler::VMInit;
    cb.GarbageCollectionFinish = &memoryProfiler::gc_finish;
}

void memoryProfiler::unregistercallbackmethods() {}

void memoryProfiler::setProfilerEventMode(bool enable) {
    jvmtiEnv* jvmti = agentJvmti();
    if (!jvmti) return;
    const jvmtiEventMode mode = enable ? JVMTI_ENABLE : JVMTI_DISABLE;
    if (enable) setProfilerStage(memoryprofiling_start);
    jvmtiError err =
        jvmti->SetEventNotificationMode(mode, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, nullptr);
    VX_TRACE(2, "Trace", "*jvmti status: %d", static_cast<int>(err));
    jvmti->SetEventNotificationMode(mode, JVMTI_EVENT_VM_INIT, nullptr);
    jvmti->SetEventNotificationMode(mode, JVMTI_EVENT_VM_DEATH, nullptr);
}

jint memoryProfiler::setProfileData(void* record) {
    if (!record) return 0;
    MemoryProfConfig* cfg = static_cast<MemoryProfConfig*>(record);
    // The record it replaces is released; the same record handed over again
    // replaces nothing and stays.
    MemoryProfConfig* old = memoryconfig.exchange(cfg);
    if (old != cfg) delete old;
    try {
        VX_TRACE_MSG(2, "Trace",
                     "*************Enabling Memory Leak Profiler features:Memory Leak Enable:" +
                         std::to_string(cfg->isMemoryLeakEnable ? 1 : 0) +
                         "|Duration :" + std::to_string(cfg->duration) + "|Session ID :" +
                         std::to_string(cfg->sessionID) + "|SessionName :" + cfg->sessionName +
                         "|Number of top N Class :" + std::to_string(cfg->topNCount));
        return 1;
    } catch (...) {
        VX_TRACE(0, "Error", "Exception occured in  memoryprofiler : setProfileData");
        return 0;
    }
}

void JNICALL memoryProfiler::VMInit(jvmtiEnv*, JNIEnv*, jthread) {
    VX_ENTER_OR_RETURN();
    try {
        registerProfiler* rp = registerProfiler::getRPInst();
        if (rp) rp->getMemoryProfiler();
    } catch (...) {
        VX_TRACE(0, "Error", "Exception occured in  memoryprofiler : VMInit");
    }
}

void JNICALL memoryProfiler::gc_finish(jvmtiEnv*) {
    VX_ENTER_OR_RETURN();
    try {
        registerProfiler* rp = registerProfiler::getRPInst();
        memoryProfiler* mp = rp ? rp->getMemoryProfiler() : nullptr;
        if (!mp || !mp->memoryconfig.load()) return;
        if (mp->getProfilerStage() == memoryprofiling_stop) return;
        const jint now = mp->gc_count.fetch_add(1) + 1;
        VX_TRACE(3, "Trace", "*GC Finish CallBack is Called, :GC_Counter/GC_Cycle Value is: %d",
                 static_cast<int>(now));
    } catch (...) {
        VX_TRACE(0, "Error", "Exception occured in  memoryprofiler : gc_finish");
    }
}

// ---- bookkeeping ----

std::string memoryProfiler::packageOf(const std::string& className) {
    const size_t dot = className.rfind('.');
    return dot == std::string::npos ? std::string() : className.substr(0, dot);
}

bool memoryProfiler::addSurvivors(const MemoryProfConfig& lists, const std::string& className,
                                  jint cycle, jint count, size_t size) {
    if (count <= 0) return false;
    // The lists are single texts searched for the whole name or package.
    if (lists.blackListFqcs.find(className) != std::string::npos) return false;
    if (className.find('.') == std::string::npos) return false;
    if (lists.blackListPackages.find(packageOf(className)) != std::string::npos) return false;
    TaggedObject& cls = taggedObject[className];
    TaggedObjectBean& bean = cls.taggedObjectBean[cycle];
    bean.count += count;
    bean.size += size;
    cls.totalCount += count;
    cls.totalLeakedSize += size;
    return true;
}

void memoryProfiler::pickClasses(const MemoryProfConfig& lists) {
    // A negative N reads as a huge unsigned number: no limit.
    const uint64_t limit = static_cast<uint32_t>(lists.topNCount);
    ClassQueue smallestFirst{Sort(false)};
    auto whiteListed = [&lists](const std::string& name) {
        return lists.whiteListFqcs.find(name) != std::string::npos ||
               lists.whiteListPackages.find(packageOf(name)) != std::string::npos;
    };
    for (auto& entry : taggedObject) {
        if (smallestFirst.size() >= limit) break;
        if (entry.second.totalLeakedSize != 0 && whiteListed(entry.first)) {
            smallestFirst.emplace(entry.first, &entry.second);
        }
    }
    if (smallestFirst.size() < limit) {
        for (auto& entry : taggedObject) {
            if (entry.second.totalLeakedSize == 0 || whiteListed(entry.first)) continue;
            if (smallestFirst.size() < limit) {
                smallestFirst.emplace(entry.first, &entry.second);
            } else if (entry.second.totalLeakedSize > smallestFirst.top().second->totalLeakedSize) {
                smallestFirst.pop();
                smallestFirst.emplace(entry.first, &entry.second);
            }
        }
    }
    decend_pq = ClassQueue();
    while (!smallestFirst.empty()) {
        decend_pq.push(smallestFirst.top());
        smallestFirst.pop();
    }
}

std::string memoryProfiler::buildReport(jint sessionID) {
    std::string text;
    FQC.clear();
    try {
        minijson::object_writer top(text);
        top.write("sessionname", "memoryLeak");
        top.write("sessionid", sessionID);
        minijson::object_writer classes = top.nested_object("topNMemoryleakClass");
        while (!decend_pq.empty()) {
            const auto& picked = decend_pq.top();
            const TaggedObject& cls = *picked.second;
            FQC += picked.first;
            FQC += ',';
            minijson::object_writer member = classes.nested_object(picked.first);
            minijson::array_writer cycles = member.nested_array("gcsurvived");
            for (const auto& cycle : cls.taggedObjectBean) {
                minijson::object_writer entry = cycles.nested_object();
                entry.write("GCCounter", cycle.first);
                entry.write("count", cycle.second.count);
                entry.write("size", std::to_string(cycle.second.size));
                entry.close();
            }
            cycles.close();
            member.write("totalCount", cls.totalCount);
            member.write("totalSize", std::to_string(cls.totalLeakedSize));
            member.close();
            decend_pq.pop();
        }
        classes.close();
        top.close();
    } catch (...) {
        decend_pq = ClassQueue();
        FQC.clear();
        throw;
    }
    if (!FQC.empty()) FQC.pop_back();
    return text;
}

bool memoryProfiler::writeReportFile(const std::string& path, const std::string& text) {
    const fileWriter::outcome o = fileWriter::writeWhole(path, text);
    if (!o.ok()) {
        VX_TRACE_MSG(0, "Error",
                     "Could not write the memory report to " + path + " (" + o.describe() + ")");
    }
    return o.ok();
}

void memoryProfiler::clearScanTables() {
    decend_pq = ClassQueue();
    taggedObject.clear();
}

// ---- report and heap scan (JVMTI glue) ----

// The class list (FQC) is made with the report text, before the path is
// read, so a report that cannot be written still leaves the list of the
// classes it would have named for the scan to return.
jint memoryProfiler::dumpJsonObjectFromMapDS(JNIEnv* env, jstring filepath) {
    jint written = 0;
    try {
        registerProfiler* rp = registerProfiler::getRPInst();
        if (rp && rp->getMemoryProfiler()) {
            if (decend_pq.empty()) {
                VX_TRACE(0, "warn",
                         "Agent was not able to find any tagged data  for memory to report "
                         "genuinely as no problem occurred");
            }
            const MemoryProfConfig* rec = scanRecord ? scanRecord : memoryconfig.load();
            const std::string text = buildReport(rec ? rec->sessionID : 1);
            std::string path;
            if (jvmtikit::copyJavaString(env, filepath, path, clearPendingException))
                written = writeReportFile(path, text) ? 1 : 0;
            else
                VX_TRACE(0, "Error", "No path given for the memory report");
        }
    } catch (...) {
        VX_TRACE(0, "Error", "Exception occured in  memoryprofiler : dumpJsonObjectFromMapDS");
        FQC.clear();
    }
    // Its pointers refer into the class table, which the scan clears next.
    decend_pq = ClassQueue();
    return written;
}

namespace {

using jvmtikit::JvmtiBuffer;
using jvmtikit::LocalRef;

// Whether the VM is ending: a call refused for its phase, or a phase other
// than the live one. Its tags and classes end with it, so what it refuses
// then is no error of the agent's.
bool vmEnding(jvmtiEnv* jvmti, jvmtiError err) {
    if (err == JVMTI_ERROR_WRONG_PHASE) return true;
    jvmtiPhase phase = JVMTI_PHASE_LIVE;
    return jvmti->GetPhase(&phase) == JVMTI_ERROR_NONE && phase != JVMTI_PHASE_LIVE;
}

// The class objects' marks for the heap walk: HeapTally::classTagBase plus
// an index. Marking and taking the marks off are heap walks over the
// instances of java.lang.Class (each one stop of the application, whose tag
// work the VM does once), not a tag call per class: after a collection the
// first tag call may clean and rehash the whole tag table, so with
// collections running meanwhile a call per class would pay a pass over the
// table per class. The loaded classes are listed (and held until the stop
// ends) only where the names are read by look-ups; a class unloaded during
// the stop is not found by its mark, and the recount that follows reports
// what is alive.
//
// The application's tags never wait for the stop. A tag given to a marked
// class object is held by the profiler and put on when the marks come off.
// A tag that a thread began before it saw the stop may still replace a mark:
// the count then meets objects whose class bears no mark, or a name is not
// found by its mark; the class objects without a mark are marked anew and
// the heap is counted again.
class ClassMarks {
public:
    ClassMarks(jvmtiEnv* j, JNIEnv* e, memoryProfiler& p)
        : jvmti(j), env(e), mp(p), classClass(e, nullptr), loaded(j) {}
    ~ClassMarks() {
        restore();
        loaded.reset();
        frame.pop();
    }
    ClassMarks(const ClassMarks&) = delete;
    ClassMarks& operator=(const ClassMarks&) = delete;

    // Holds every loaded class in a local frame of its own (freed at once
    // when the frame goes, without a call per reference), its capacity
    // raised to what it holds.
    jvmtiError holdLoaded() {
        if (frame.pushed()) return JVMTI_ERROR_NONE;
        if (!frame.push(env, 16)) return JVMTI_ERROR_OUT_OF_MEMORY;
        jvmtiError err = jvmti->GetLoadedClasses(&loadedCount, loaded.out());
        if (err != JVMTI_ERROR_NONE) {
            loadedCount = 0;
            return err;
        }
        // The references exist already; this tells the VM how many the
        // frame holds (a VM that cannot promise the room has made them all
        // the same).
        if (env->EnsureLocalCapacity(loadedCount + 16) != JNI_OK) jvmtikit::clearPending(env);
        return err;
    }

    // Marks every class object.
    jvmtiError mark() {
        classClass.reset(env->FindClass("java/lang/Class"));
        if (!classClass.get()) {
            jvmtikit::clearPending(env);
            return JVMTI_ERROR_INVALID_CLASS;
        }
        mp.setMarksOn(true);
        return walk(&markCallback);
    }

    // Marks the class objects that bear no mark: those whose mark a tag
    // replaced, and classes loaded since the marking.
    jvmtiError markAgain() { return walk(&markAgainCallback); }

    // Puts back the tags the marked class objects had, or the tags the
    // application gave them since; false when the VM refused the walk (the
    // marks then stay, and the trace log says so, unless the VM is ending:
    // its tags end with it). A class object that bears a tag of the
    // application's instead of its mark keeps it.
    bool restore() {
        if (!classClass.get()) return true;
        held = mp.endMarks();
        jvmtiError err = saved.empty() ? JVMTI_ERROR_NONE : walk(&restoreCallback);
        saved.clear();
        held.clear();
        classClass.reset();
        if (err == JVMTI_ERROR_NONE) return true;
        if (!vmEnding(jvmti, err)) {
            VX_TRACE(0, "Error",
                     "Could not put back the tags of the class objects after a memory scan, "
                     "jvmti error: %d",
                     static_cast<int>(err));
        }
        return false;
    }

    const std::vector<jlong>& savedTags() const { return saved; }
    size_t markedClasses() const { return saved.size(); }

    // Reads the names of the classes at `indexes` (ascending) that have
    // none yet, over a tag table of about `tableEntries`. A class whose
    // signature the VM refuses is kept in `refused`; one found neither by a
    // look-up nor by a query has lost its mark (or is gone).
    jvmtiError readNames(const std::vector<size_t>& indexes, size_t tableEntries) {
        std::vector<size_t> ask, rest;
        for (size_t idx : indexes) {
            if (!names.count(idx) && !refused.count(idx)) ask.push_back(idx);
        }
        if (ask.empty()) return JVMTI_ERROR_NONE;
        // The marked class objects are about as many as the loaded classes;
        // the classes are listed (and held) only where the look-ups serve.
        if (NamingPlan::useLookups(ask.size(), tableEntries, markedClasses()) &&
            holdLoaded() == JVMTI_ERROR_NONE) {
            jvmtiError err = lookUp(ask, NamingPlan::queryCostNs(ask.size(), tableEntries), rest);
            if (err != JVMTI_ERROR_NONE) return err;
        } else {
            rest.swap(ask);
        }
        return query(rest);
    }

    // Dotted name of the class at `idx`; null when it has none.
    const std::string* nameOf(size_t idx) const {
        auto it = names.find(idx);
        return it == names.end() ? nullptr : &it->second;
    }
    // Whether the VM refused the signature of the class at `idx`.
    bool wasRefused(size_t idx) const { return refused.count(idx) != 0; }

    // The dotted name of `cls` into `name` (empty for an array of a
    // primitive type); false when the VM refuses the signature.
    static bool readName(jvmtiEnv* jvmti, jclass cls, std::string& name) {
        JvmtiBuffer<char> sig(jvmti);
        if (!cls || jvmti->GetClassSignature(cls, sig.out(), nullptr) != JVMTI_ERROR_NONE ||
            !sig.get()) {
            return false;
        }
        name = jvmtikit::dottedClassName(sig.get());
        return true;
    }

private:
    void name(size_t idx, jclass cls) {
        std::string text;
        if (readName(jvmti, cls, text))
            names[idx] = std::move(text);
        else
            refused.insert(idx);
    }

    // The mark of each held class, looked up one class at a time, names the
    // classes at `indexes`; those it does not reach go to `rest`. The
    // look-ups give way to the queries as soon as they turn slow
    // (collections make the calls wait), and once they have taken
    // `budgetNs`, what the queries were estimated to cost.
    jvmtiError lookUp(const std::vector<size_t>& indexes, int64_t budgetNs,
                      std::vector<size_t>& rest) {
        std::vector<char> wanted(saved.size(), 0);
        for (size_t idx : indexes) wanted[idx] = 1;
        size_t left = indexes.size();
        size_t calls = 0, slowCalls = 0;
        const auto start = std::chrono::steady_clock::now();
        auto last = start;
        for (jint i = 0; i < loadedCount && left > 0; ++i) {
            jlong tag = 0;
            jvmtiError err = jvmti->GetTag(loaded[i], &tag);
            // Looked at after every call: one that waited for a collection
            // may alone have taken the budget.
            const auto now = std::chrono::steady_clock::now();
            ++calls;
            if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count() >
                NamingPlan::slowLookupNs) {
                ++slowCalls;
            }
            last = now;
            if (err == JVMTI_ERROR_WRONG_PHASE) return err;
            if (err == JVMTI_ERROR_NONE && HeapTally::isClassTag(tag)) {
                const size_t idx = HeapTally::classIndex(tag);
                if (idx < wanted.size() && wanted[idx]) {
                    wanted[idx] = 0;
                    --left;
                    name(idx, loaded[i]);
                }
            }
            if (NamingPlan::turnedSlow(calls, slowCalls) ||
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() >
                    budgetNs) {
                break;
            }
        }
        for (size_t idx : indexes) {
            if (wanted[idx]) rest.push_back(idx);
        }
        return JVMTI_ERROR_NONE;
    }

    // Names the classes at `indexes` by tag queries, a group at a time.
    jvmtiError query(const std::vector<size_t>& indexes) {
        for (size_t first = 0; first < indexes.size(); first += NamingPlan::classesPerQuery) {
            std::vector<jlong> tags;
            for (size_t i = first; i < indexes.size() && i < first + NamingPlan::classesPerQuery;
                 ++i) {
                tags.push_back(HeapTally::classTagBase + static_cast<jlong>(indexes[i]));
            }
            jvmtikit::LocalRefArray<jobject> objs(jvmti, env);
            JvmtiBuffer<jlong> objTags(jvmti);
            jvmtiError err = jvmti->GetObjectsWithTags(static_cast<jint>(tags.size()), tags.data(),
                                                       objs.countOut(), objs.out(), objTags.out());
            if (err != JVMTI_ERROR_NONE) return err;
            for (jint i = 0; i < objs.count(); ++i) {
                name(HeapTally::classIndex(objTags[i]), static_cast<jclass>(objs[i]));
            }
        }
        return JVMTI_ERROR_NONE;
    }

    jvmtiError walk(jvmtiHeapIterationCallback cb) {
        jvmtiHeapCallbacks callbacks;
        std::memset(&callbacks, 0, sizeof callbacks);
        callbacks.heap_iteration_callback = cb;
        return jvmti->IterateThroughHeap(0, classClass.cls(), &callbacks, this);
    }

    // These run inside a heap walk: no JNI, no JVMTI, only the tag slot.
    // A new mark for the class object at `tag_ptr`, keeping the tag it bore.
    jint markOne(jlong* tag_ptr) {
        try {
            // A mark left by a scan that could not put its tags back is no tag.
            saved.push_back(HeapTally::isClassTag(*tag_ptr) ? 0 : *tag_ptr);
            *tag_ptr = HeapTally::classTagBase + static_cast<jlong>(saved.size() - 1);
            return JVMTI_VISIT_OBJECTS;
        } catch (...) {
            return JVMTI_VISIT_ABORT;  // the classes not marked are marked at a recount
        }
    }
    static jint JNICALL markCallback(jlong, jlong, jlong* tag_ptr, jint, void* user_data) {
        return static_cast<ClassMarks*>(user_data)->markOne(tag_ptr);
    }
    static jint JNICALL markAgainCallback(jlong, jlong, jlong* tag_ptr, jint, void* user_data) {
        ClassMarks* self = static_cast<ClassMarks*>(user_data);
        if (HeapTally::isClassTag(*tag_ptr) &&
            HeapTally::classIndex(*tag_ptr) < self->saved.size()) {
            return JVMTI_VISIT_OBJECTS;  // bears its mark of this stop
        }
        return self->markOne(tag_ptr);
    }
    static jint JNICALL restoreCallback(jlong, jlong, jlong* tag_ptr, jint, void* user_data) {
        ClassMarks* self = static_cast<ClassMarks*>(user_data);
        if (HeapTally::isClassTag(*tag_ptr)) {
            const size_t idx = HeapTally::classIndex(*tag_ptr);
            auto given = self->held.find(idx);
            if (given != self->held.end())
                *tag_ptr = given->second;
            else
                *tag_ptr = idx < self->saved.size() ? self->saved[idx] : 0;
        }
        return JVMTI_VISIT_OBJECTS;
    }

    jvmtiEnv* jvmti;
    JNIEnv* env;
    memoryProfiler& mp;
    LocalRef<jclass> classClass;
    jvmtikit::LocalFrame frame;
    jint loadedCount = 0;
    JvmtiBuffer<jclass> loaded;
    std::vector<jlong> saved;
    std::unordered_map<size_t, jlong> held;
    std::unordered_map<size_t, std::string> names;
    std::set<size_t> refused;
};

struct WalkContext {
    HeapTally* tally;
    bool failed;
    bool cut;  // ended early by the agent's unload: the tally is partial
};

jint JNICALL tallyCallback(jlong class_tag, jlong size, jlong* tag_ptr, jint, void* user_data) {
    // Runs once per object inside the heap scan's native, which is counted
    // in already; at unload the walk is only cut short.
    WalkContext* ctx = static_cast<WalkContext*>(user_data);
    if (callbackGuard::closed()) {
        ctx->cut = true;
        return JVMTI_VISIT_ABORT;
    }
    try {
        ctx->tally->visit(class_tag, size, *tag_ptr);
        return JVMTI_VISIT_OBJECTS;
    } catch (...) {
        ctx->failed = true;
        return JVMTI_VISIT_ABORT;
    }
}

// Clears the flag that keeps two scans apart when the scan ends.
struct ScanGate {
    std::atomic<bool>& flag;
    ~ScanGate() { flag.store(false); }
};

// Tells tagObject that a stop runs, from before the marks go on until after
// they are off (declared before the marks, so it outlives them).
class StopRunning {
public:
    explicit StopRunning(memoryProfiler& p) : mp(p) { mp.setStopping(true); }
    ~StopRunning() { mp.setStopping(false); }
    StopRunning(const StopRunning&) = delete;
    StopRunning& operator=(const StopRunning&) = delete;

private:
    memoryProfiler& mp;
};

// A call the VM refused during the stop: an Error line, unless the VM is
// ending (then only a Trace line: nobody is left to read the report).
void refused(jvmtiEnv* jvmti, jvmtiError err, const char* what) {
    if (vmEnding(jvmti, err)) {
        VX_TRACE_AS("scanJavaHeap", 2, "Trace",
                    "The VM is ending during the memory stop: no memory report is written for "
                    "this session");
    } else {
        VX_TRACE_AS("scanJavaHeap", 0, "Error", "%s, jvmti error: %d", what, static_cast<int>(err));
    }
}

}  // namespace

jstring memoryProfiler::scanJavaHeap(JNIEnv* env, jstring filepath) {
    registerProfiler* rp = nullptr;
    jvmtiEnv* jvmti = agentJvmti(rp);
    if (!jvmti || !rp->getMemoryProfiler() || !env) return nullptr;
    bool idle = false;
    if (!scanning.compare_exchange_strong(idle, true)) {
        VX_TRACE(0, "Error", "A memory heap scan is already running; this stop is ignored");
        return nullptr;
    }
    ScanGate gate{scanning};
    FQC.clear();
    clearScanTables();
    // The scan owns the record from here: a session started meanwhile keeps its own.
    std::unique_ptr<MemoryProfConfig> record(memoryconfig.exchange(nullptr));
    if (!record) {
        VX_TRACE(0, "Error", "No memory profiling session to stop");
        return nullptr;
    }
    try {
        const MemoryProfConfig& lists = *record;
        const jint current = gc_count.load();
        UnnamedSurvivors unnamed;
        UnnamedSurvivors leftOut;
        {
            StopRunning running(*this);
            ClassMarks marks(jvmti, env, *this);
            jvmtiError err = marks.mark();
            if (err != JVMTI_ERROR_NONE) {
                refused(jvmti, err, "Could not mark the class objects");
                clearScanTables();
                return nullptr;
            }
            // The last count's surviving objects per (class index, cycle).
            std::map<std::pair<size_t, jint>, HeapTally::Cell> cells;
            for (int recount = 0;; ++recount) {
                HeapTally tally(current, &marks.savedTags());
                WalkContext ctx{&tally, false, false};
                jvmtiHeapCallbacks callbacks;
                std::memset(&callbacks, 0, sizeof callbacks);
                callbacks.heap_iteration_callback = &tallyCallback;
                err = jvmti->IterateThroughHeap(JVMTI_HEAP_FILTER_UNTAGGED, nullptr, &callbacks,
                                                &ctx);
                if (ctx.cut) {
                    // Part of the heap was never seen: a report of the rest
                    // would be short without a word.
                    VX_TRACE(0, "Error",
                             "The memory heap walk was cut short by the agent's unload: no "
                             "memory report is written for this session");
                    clearScanTables();
                    return nullptr;
                }
                if (recount == 0) {
                    if (tally.taggedCount() == 0) {
                        VX_TRACE(0, "warn",
                                 "Agent was not able to find any heap data to report genuinely "
                                 "as no problem occurred");
                    }
                    VX_TRACE(2, "Trace", "*jvmti status: %d", static_cast<int>(err));
                }
                if (err != JVMTI_ERROR_NONE || ctx.failed) {
                    if (err != JVMTI_ERROR_NONE)
                        refused(jvmti, err, "The memory heap walk failed");
                    else
                        VX_TRACE(0, "Error", "The memory heap walk failed");
                    clearScanTables();
                    return nullptr;
                }
                cells = tally.cells();
                if (tally.taggedCount() == 0) break;
                if (recount == 0 && current == 0) {
                    VX_TRACE(0, "warn",
                             "Agent was not able to find any gccount to report genuinely as no "
                             "problem occurred");
                }
                std::vector<size_t> survivorClasses;  // cells come ordered by class
                for (const auto& cell : cells) {
                    if (survivorClasses.empty() || survivorClasses.back() != cell.first.first)
                        survivorClasses.push_back(cell.first.first);
                }
                err = marks.readNames(survivorClasses, static_cast<size_t>(tally.taggedCount()) +
                                                           marks.markedClasses());
                if (err != JVMTI_ERROR_NONE) {
                    refused(jvmti, err, "The memory tag query failed");
                    clearScanTables();
                    return nullptr;
                }
                // Classes whose mark was not found: a tag replaced it (or the
                // class is gone, its objects with it).
                size_t lost = 0;
                for (size_t cls : survivorClasses) {
                    if (!marks.nameOf(cls) && !marks.wasRefused(cls)) ++lost;
                }
                if (lost == 0 && tally.unmarkedObjects() == 0) break;
                if (recount == NamingPlan::recounts) {
                    // Marks lost at every count: what their objects were is
                    // not known, so they are left out, and said.
                    size_t lastClass = SIZE_MAX;
                    for (const auto& cell : cells) {
                        const size_t cls = cell.first.first;
                        if (marks.nameOf(cls) || marks.wasRefused(cls)) continue;
                        leftOut.add(cls != lastClass, cell.second.count, cell.second.size);
                        lastClass = cls;
                    }
                    leftOut.add(false, tally.unmarkedObjects(), tally.unmarkedBytes());
                    break;
                }
                VX_TRACE(2, "Trace",
                         "Class objects lost the memory stop's marks while it ran (%d objects "
                         "counted without their class, %d classes not found by their mark): "
                         "marking them again and counting again",
                         static_cast<int>(tally.unmarkedObjects()), static_cast<int>(lost));
                err = marks.markAgain();
                if (err != JVMTI_ERROR_NONE) {
                    refused(jvmti, err, "Could not mark the class objects");
                    clearScanTables();
                    return nullptr;
                }
            }
            size_t lastClass = SIZE_MAX;
            for (const auto& cell : cells) {
                const size_t cls = cell.first.first;
                const bool newClass = cls != lastClass;
                lastClass = cls;
                if (const std::string* name = marks.nameOf(cls)) {
                    addSurvivors(lists, *name, cell.first.second, cell.second.count,
                                 cell.second.size);
                } else if (marks.wasRefused(cls)) {
                    unnamed.add(newClass, cell.second.count, cell.second.size);
                }
            }
        }
        if (unnamed.any()) {
            // A report without these classes would rank the others as if
            // they were all there is: the session fails instead.
            if (vmEnding(jvmti, JVMTI_ERROR_NONE)) {
                VX_TRACE_MSG(2, "Trace", unnamed.describe(true));
            } else {
                VX_TRACE_MSG(0, "Error", unnamed.describe(false));
            }
            clearScanTables();
            return nullptr;
        }
        if (leftOut.any()) VX_TRACE_MSG(0, "warn", leftOut.describeLeftOut());
        pickClasses(lists);
        scanRecord = record.get();
        // A report that could not be written is traced; the class list is
        // still the session's result.
        dumpJsonObjectFromMapDS(env, filepath);
        scanRecord = nullptr;
        clearScanTables();
        jstring result = env->NewStringUTF(FQC.c_str());
        if (!result) jvmtikit::clearPending(env);
        return result;
    } catch (...) {
        VX_TRACE(0, "Error", "Exception occured in  memoryprofiler : scanJavaHeap");
        scanRecord = nullptr;
        clearScanTables();
        FQC.clear();
        return nullptr;
    }
}
