// The time a thread spent waiting for a CPU, as the kernel counts it: what a
// loaded machine adds to a wait. A wall-clock span less this is what the
// thread itself spent running or sleeping in it, which load does not stretch.
// Also what /proc says of a thread or a process: its state and its times.
#ifndef TRESSEL_TESTS_RUN_QUEUE_H
#define TRESSEL_TESTS_RUN_QUEUE_H

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Nanoseconds the calling thread has waited on a run queue since it began;
// -1 where the kernel does not keep the count.
inline int64_t runQueueWaitNs() {
    std::ifstream in("/proc/thread-self/schedstat");
    long long onCpu = 0, waiting = -1;
    if (!(in >> onCpu >> waiting)) return -1;
    return waiting;
}

// The calling thread's id, as the kernel names it.
inline pid_t ownThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The first `most` fields of the /proc stat file `path` that follow the
// name in brackets (the state first); fewer where it cannot be read.
inline std::vector<std::string> procStatFields(const std::string& path, size_t most) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string line = text.str();
    std::vector<std::string> fields;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 1));
    for (std::string w; fields.size() < most && rest >> w;) fields.push_back(w);
    return fields;
}

// Whether the thread `tid` of this process is running or waiting for a CPU
// (not asleep, as one blocked on a lock is). False too when it is gone.
inline bool threadRunnable(pid_t tid) {
    const std::vector<std::string> f =
        procStatFields("/proc/self/task/" + std::to_string(tid) + "/stat", 1);
    return !f.empty() && f[0] == "R";
}

// A span on the calling thread: its wall-clock time, and that time less what
// the thread waited for a CPU in it.
class AwakeSpan {
public:
    // The run-queue count is read before the clock at the start and after it
    // at the end, so that a wait between the two readings is never taken
    // for time the thread was awake (the awake time may come out below the
    // true one, even below zero, never above it).
    AwakeSpan() : queuedFrom(runQueueWaitNs()), wallFrom(std::chrono::steady_clock::now()) {}

    std::chrono::nanoseconds wall() const { return std::chrono::steady_clock::now() - wallFrom; }

    // Whether the kernel keeps the run-queue times the awake time needs.
    bool known() const { return queuedFrom >= 0; }

    // Call on the thread that made the span, once known().
    std::chrono::nanoseconds awake() const {
        const std::chrono::nanoseconds w = wall();
        const int64_t queuedTo = runQueueWaitNs();
        return w - std::chrono::nanoseconds(queuedTo - queuedFrom);
    }

private:
    int64_t queuedFrom;
    std::chrono::steady_clock::time_point wallFrom;
};

#endif
