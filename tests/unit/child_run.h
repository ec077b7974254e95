// Runs a piece of a test in a child process of its own, so that it may enter
// a private mount namespace, mount file systems, change its umask or act as
// another user without touching the test program or the host. The child
// sends back what it found wrong as text; a child that blocks is ended by a
// watchdog.
#ifndef TRESSEL_TESTS_CHILD_RUN_H
#define TRESSEL_TESTS_CHILD_RUN_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

// `body` returns what it found wrong ("" when all was well). The result is
// that text, plus a line when the child did not end normally.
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
        ::alarm(watchdogSeconds);
        const std::string found = body();
        const ssize_t n = ::write(fds[1], found.data(), found.size());
        ::_exit(n == static_cast<ssize_t>(found.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string found;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) found.append(buf, static_cast<size_t>(n));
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
