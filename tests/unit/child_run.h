// Runs a piece of a test in a child process of its own, so that it may enter
// a private mount namespace, mount file systems, change its umask or act as
// another user without touching the test program or the host. The child
// sends back what it found wrong as text; a child that blocks is ended by a
// watchdog. Blocked means that neither it nor any process it started has
// run or waited for a CPU for a while: a loaded machine slows a child down
// as much as it likes, but never makes it look blocked.
#ifndef TRESSEL_TESTS_CHILD_RUN_H
#define TRESSEL_TESTS_CHILD_RUN_H

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "run_queue.h"

// What the process `root` and the processes below it have done so far: the
// CPU time they used (clock ticks, the reaped children's included), whether
// one of them is running, waiting for a CPU or in a disk wait, whether
// `root` itself has ended, and their ids.
struct ProcessTreeActivity {
    unsigned long long ticks = 0;
    bool busy = false;
    bool rootEnded = true;
    std::vector<pid_t> pids;
};

inline ProcessTreeActivity processTreeActivity(pid_t root) {
    struct Stat {
        pid_t ppid;
        char state;
        unsigned long long ticks;
    };
    std::map<pid_t, Stat> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (struct dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end) continue;
            const std::vector<std::string> f =
                procStatFields(std::string("/proc/") + e->d_name + "/stat", 15);
            if (f.size() < 15) continue;
            all[static_cast<pid_t>(pid)] = {
                static_cast<pid_t>(std::stol(f[1])), f[0][0],
                std::stoull(f[11]) + std::stoull(f[12]) + std::stoull(f[13]) + std::stoull(f[14])};
        }
        ::closedir(proc);
    }
    ProcessTreeActivity a;
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : all)
            if (!tree.count(p.first) && tree.count(p.second.ppid))
                grew = tree.insert(p.first).second;
    }
    for (pid_t pid : tree) {
        auto it = all.find(pid);
        if (it == all.end()) continue;
        a.pids.push_back(pid);
        a.ticks += it->second.ticks;
        if (it->second.state == 'R' || it->second.state == 'D') a.busy = true;
        if (pid == root) a.rootEnded = it->second.state == 'Z';
    }
    return a;
}

// `body` returns what it found wrong ("" when all was well). The result is
// that text, plus a line when the child did not end normally. The watchdog
// ends a child that has stayed blocked for `watchdogSeconds`.
inline std::string runInChild(const std::function<std::string()>& body,
                              unsigned watchdogSeconds = 20) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        ::close(fds[0]);
        const std::string found = body();
        const ssize_t n = ::write(fds[1], found.data(), found.size());
        ::_exit(n == static_cast<ssize_t>(found.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string found;
    char buf[4096];
    using Clock = std::chrono::steady_clock;
    ProcessTreeActivity last = processTreeActivity(pid);
    Clock::time_point stillSince = Clock::now();
    bool ended = false;
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, 1000);
        if (ready > 0) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0) {
                found.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || errno != EINTR) break;
            continue;
        }
        if (ready < 0 && errno != EINTR) break;
        if (ended) continue;  // killed: waiting for the pipe's other holders
        const ProcessTreeActivity now = processTreeActivity(pid);
        if (now.busy || now.ticks != last.ticks || now.rootEnded) {
            last = now;
            stillSince = Clock::now();
        } else if (Clock::now() - stillSince >= std::chrono::seconds(watchdogSeconds)) {
            for (pid_t each : now.pids) ::kill(each, SIGKILL);
            ended = true;
            found += "child blocked for " + std::to_string(watchdogSeconds) +
                     " s without running, ended by the watchdog\n";
        }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) found += "child ended abnormally\n";
    return found;
}

// For a child: a mount namespace of its own, whose mounts never reach the
// host. False when it cannot be had.
inline bool enterPrivateMounts() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Mounts a tmpfs of the given size (mount option text, e.g. "size=1m") at
// `at`, made when missing.
inline bool mountTmpfs(const std::string& at, const char* size) {
    ::mkdir(at.c_str(), 0755);
    return ::mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
}

// For a child in a private mount namespace: makes a file system in a new
// image file `image` of `kib` KiB with `mkfs` (a command and its options,
// such as "mkfs.ext3 -q -F -m 0") and mounts it on a loop device at `at`
// (made when missing), with the mount options `options` besides "loop"
// (such as "resuid=1234"). "" when it is mounted, else what failed (a tool
// or loop devices the machine lacks). The loop device goes with the
// namespace.
inline std::string mountImage(const std::string& image, const std::string& at,
                              const std::string& mkfs, unsigned kib,
                              const std::string& options = "") {
    const std::string quiet = " >/dev/null 2>&1";
    if (std::system(("truncate -s " + std::to_string(kib) + "K '" + image + "'" + quiet).c_str()) !=
        0)
        return "cannot make the image " + image;
    if (std::system((mkfs + " '" + image + "'" + quiet).c_str()) != 0)
        return "cannot run " + mkfs + " (e2fsprogs missing?)";
    ::mkdir(at.c_str(), 0755);
    const std::string opts = options.empty() ? "loop" : "loop," + options;
    if (std::system(("mount -o " + opts + " '" + image + "' '" + at + "'" + quiet).c_str()) != 0)
        return "cannot mount " + image + " on a loop device";
    return "";
}

#endif
