// The lock profiler's report and stack file: the report text of the tables,
// the append of the pending stack texts, and the stop that writes both (or
// keeps the session for a retry), then clears the tables.
#include "mutexlockprofiler.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filewriter.h"
#include "jvmtikit.h"
#include "minijson.h"
#include "mutexlocktrace.h"

namespace {
constexpr jlong kNanosPerSecond = 1000000000LL;
}  // namespace

void mutexLockProfiler::aggregateBlockingThreadInfo() {
    // Summed afresh each time, so a report written twice counts once.
    aggBlockingThreadMap.clear();
    for (auto& lockEntry : blockingLockMap) {
        std::map<std::string, BlockingThreadBean> copy;
        {
            std::lock_guard<std::mutex> g(lockEntry.second.mtx);
            copy = lockEntry.second.blockingThreadDetails;
        }
        // Every lock's record, the first one too, goes through the record's
        // own sum, so no field is taken from the first lock alone.
        for (const auto& t : copy) aggBlockingThreadMap[t.first].addOtherLock(t.second);
    }
}

namespace {
void writeStackBeans(minijson::object_writer& parent, const std::map<size_t, StackTraceBean>& m) {
    minijson::object_writer beans = parent.nested_object("stacktracebean");
    for (const auto& e : m) {
        minijson::object_writer one = beans.nested_object(std::to_string(e.first));
        one.write("count", e.second.stackTraceCount);
        one.write("hashcode", std::to_string(e.second.stackTraceHashCode));
        one.close();
    }
    beans.close();
}
}  // namespace

std::string mutexLockProfiler::buildReport() {
    exclusiveHold x(sessionLock);
    aggregateBlockingThreadInfo();
    return buildReportLocked();
}

std::string mutexLockProfiler::buildReportLocked() {
    std::string text;
    minijson::object_writer top(text);
    top.write("sessionname", globalData ? globalData->name : std::string());
    top.write("sessionid", globalData ? globalData->id : static_cast<jlong>(0));
    const int graphSize = globalData ? std::min(globalData->size, kLockMinuteSlots) : 0;
    {
        minijson::object_writer lockmap = top.nested_object("lockmap");
        if (chosenLocks.empty())
            LOCK_TRACE(
                0, "warn", "dumpJsonObjectFromMapDS",
                "Agent was not able to find any lockBean data to report genuinely as no problem occurred");
        // The chosen locks in the order of their block time now, the greatest
        // first; equal ones keep the order of the choice.
        std::vector<std::pair<std::string, LockBean*>> order;
        for (const std::string& name : chosenLocks) {
            auto it = lockMap.find(name);
            if (it != lockMap.end()) order.emplace_back(name, &it->second);
        }
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
            return a.second->totalBlockTime > b.second->totalBlockTime;
        });
        for (auto& entry : order) {
            LockBean& lb = *entry.second;
            if (lb.lock_count == 0) continue;
            minijson::object_writer lock = lockmap.nested_object(entry.first);
            lock.write("id", lb.lock_name);
            lock.write("count", lb.lock_count);
            {
                minijson::array_writer graph = lock.nested_array("graph");
                for (int i = 0; i < graphSize; ++i) graph.write(lb.arrForCountPerMin[i]);
                graph.close();
            }
            lock.write("totalBlockTime", lb.totalBlockTime / kNanosPerSecond);
            lock.write("totalWaitTime", lb.totalWaitTime / kNanosPerSecond);
            minijson::object_writer threads = lock.nested_object("threadbean");
            if (lb.threadBeanMap.empty())
                LOCK_TRACE(0, "warn", "dumpJsonObjectFromMapDS",
                           "Agent was not able to find any threadBean data for " + entry.first +
                               " to report genuinely as no problem occurred");
            for (auto& t : lb.threadBeanMap) {
                minijson::object_writer th = threads.nested_object(t.first);
                th.write("name", t.second.thread_name);
                th.write("count", t.second.thread_count);
                th.write("totalBlockTime", t.second.totalBlockTime / kNanosPerSecond);
                th.write("totalWaitTime", t.second.totalWaitTime / kNanosPerSecond);
                writeStackBeans(th, t.second.stHashCodeMap);
                th.close();
            }
            threads.close();
            lock.close();
        }
        lockmap.close();
    }
    {
        minijson::object_writer stacks = top.nested_object("stacktracemap");
        for (auto& e : stackTraceMap) stacks.write(std::to_string(e.first), "");
        stacks.close();
    }
    {
        minijson::object_writer blocking = top.nested_object("blockingThreads");
        if (aggBlockingThreadMap.empty())
            LOCK_TRACE(
                0, "warn", "dumpJsonObjectFromMapDS",
                "Agent was not able to find any blocking thread data to report genuinely as no problem occurred");
        for (auto& t : aggBlockingThreadMap) {
            minijson::object_writer th = blocking.nested_object(t.first);
            th.write("name", t.first);
            th.write("blockingCount", t.second.blockingCount);
            th.write("blockCount", t.second.blockCount);
            th.write("totalBlockingTime", t.second.totalBlockingTime / kNanosPerSecond);
            writeStackBeans(th, t.second.blockingThreadSTmap);
            th.close();
        }
        blocking.close();
    }
    top.close();
    return text;
}

bool mutexLockProfiler::dumpStackInFile() {
    std::string text;
    std::string path;
    std::vector<size_t> written;
    {
        exclusiveHold x(sessionLock);
        if (stackMap.empty()) return true;
        written.reserve(stackMap.size());
        for (auto& e : stackMap) {
            text += std::to_string(e.first);
            text += "=[";
            text += minijson::normalize_utf8(e.second);
            text += "]\n";
            written.push_back(e.first);
        }
        if (globalData) path = globalData->stackfilepath;
    }
    LOCK_TRACE(3, "Debug", "dumpStackInFile",
               "StackMap size is : " + std::to_string(written.size()));
    if (path.empty()) {
        // A session that names no stack file wants none: its report is
        // written alone rather than held back for a file that cannot exist.
        LOCK_TRACE(1, "warn", "dumpStackInFile",
                   "No stack file named for the session: " + std::to_string(written.size()) +
                       " stack texts are not written");
    } else {
        const fileWriter::outcome o = fileWriter::append(path, text);
        if (!o.ok()) {
            // The texts stay pending for a retry. What the failed append
            // wrote stays in the file: another writer's lines may already
            // follow it, and cutting the file could cut them.
            LOCK_TRACE(0, "Error", "dumpStackInFile",
                       "Unable to write the stack file " + path + " (" + o.describe() + ")");
            if (o.leftBytes > 0)
                LOCK_TRACE(0, "warn", "dumpStackInFile",
                           "The failed append left " + std::to_string(o.leftBytes) + " bytes in " +
                               path + " at offset " + std::to_string(o.leftAt) +
                               "; the next append starts on a line of its own");
            return false;
        }
    }
    // Written once: a retry of the report does not append them again.
    exclusiveHold x(sessionLock);
    for (size_t hash : written) stackMap.erase(hash);
    return true;
}

void mutexLockProfiler::resetProfilingData() {
    // The pause lets events that were under way when the handlers were taken
    // out of the table end; no lock is held through it.
    if (resetPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(resetPauseMs));
    {
        exclusiveHold x(sessionLock);
        clearSessionTablesLocked();
        epoch.fetch_add(1);
    }
    releaseOwnerHints();
}

// The report is made ready first (a temporary file beside it, or its room
// reserved where it is written in place), then the stack texts are appended,
// then the report is put in place. Whatever fails before the append leaves
// both files as they were; a report that cannot be put in place after the
// append leaves the stack lines, which a retry does not append again and its
// report then names. An append that fails midway leaves what it wrote, and
// the retry appends all the texts again on a line of its own. So no report
// names a stack the stack file lacks, and nothing written by another process
// is ever cut. On any failure the tables stay for a retry.
jint mutexLockProfiler::writeReport(const std::string& path) {
    try {
        std::lock_guard<std::mutex> op(sessionOpMtx);
        {
            exclusiveHold x(sessionLock);
            if (!globalData) {
                LOCK_TRACE(0, "Error", "dumpJsonObjectFromMapDS",
                           "No lock profiling session to report");
                return 0;
            }
            // From here on no event records into this session's tables.
            epoch.fetch_add(1);
        }
        LOCK_TRACE(2, "Trace", "dumpJsonObjectFromMapDS", "File Path to dump json : " + path);
        const std::string report = buildReport();
        fileWriter::pendingWhole pending;
        fileWriter::outcome o = fileWriter::prepareWhole(path, report, pending);
        if (o.ok()) {
            if (!dumpStackInFile()) return 0;
            o = fileWriter::commitWhole(pending);
        }
        if (!o.ok()) {
            LOCK_TRACE(0, "Error", "dumpJsonObjectFromMapDS",
                       "Unable to write the lock report " + path + " (" + o.describe() + ")");
            return 0;
        }
        resetProfilingData();
        return 1;
    } catch (...) {
        LOCK_TRACE(0, "Error", "dumpJsonObjectFromMapDS",
                   "Exception occured in  mutexprofiler : dumpJsonObjectFromMapDS");
        return 0;
    }
}

jint mutexLockProfiler::dumpJsonObjectFromMapDS(JNIEnv* jni_env, jstring filepath) {
    if (!jni_env || !filepath) {
        LOCK_TRACE(0, "Error", "dumpJsonObjectFromMapDS", "No path given for the lock report");
        return 0;
    }
    std::string path;
    try {
        if (!jvmtikit::copyJavaString(jni_env, filepath, path)) return 0;
    } catch (...) {
        LOCK_TRACE(0, "Error", "dumpJsonObjectFromMapDS",
                   "Exception occured in  mutexprofiler : dumpJsonObjectFromMapDS");
        return 0;
    }
    return writeReport(path);
}
