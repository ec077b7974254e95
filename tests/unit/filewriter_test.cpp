// The writer of the agent's whole files (the lock and memory reports) and of
// the stack-file appends, against the real file system: links, modes, owners,
// folders the process may not write, bind-mounted files and full file systems.
//
// Each case runs in a child process of its own, so that it may enter a
// private mount namespace, mount a tiny tmpfs or a bind mount, change its
// umask or act as another user without touching the test program or the host.
#include "filewriter.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "temp_dir.h"

namespace {

constexpr uid_t kOther = 65534;  // nobody

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string text;
    char buf[65536];
    while (f.read(buf, sizeof buf) || f.gcount() > 0)
        text.append(buf, static_cast<size_t>(f.gcount()));
    return text;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    { std::ofstream(path, std::ios::binary) << text; }
    ::chmod(path.c_str(), mode);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What a child finds wrong, sent back to the test.
struct Findings {
    std::string text;
    void expect(bool ok, const std::string& what) {
        if (!ok) text += what + "\n";
    }
    void equal(const std::string& got, const std::string& want, const std::string& what) {
        if (got != want)
            text += what + ": got [" + got.substr(0, 80) + "] want [" + want.substr(0, 80) + "]\n";
    }
    void equal(long got, long want, const std::string& what) {
        if (got != want)
            text += what + ": got " + std::to_string(got) + " want " + std::to_string(want) + "\n";
    }
};

struct Scene {
    std::string dir;   // the case's own folder
    std::string path;  // the path handed to the writer
    std::string text = "\n{\n    \"sessionid\": 7\n}";
    // Free bytes of the file system and blocks of the report before the
    // write, where a case compares them after it.
    long long freeBefore = -1;
    long long blocksBefore = -1;
};

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool isLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder "shared" of the given mode and owner holding the link
// "report.json", owned by `linkOwner`, to a private file "secret/victim.conf"
// (mode 0600, text "secret"). Returns the link's path.
std::string plantLink(Scene& s, Findings& f, uid_t linkOwner, uid_t folderOwner, mode_t mode) {
    ::chmod(s.dir.c_str(), 0755);
    const std::string secret = s.dir + "/secret", shared = s.dir + "/shared";
    ::mkdir(secret.c_str(), 0700);
    writeFile(secret + "/victim.conf", "secret", 0600);
    ::mkdir(shared.c_str(), 0755);
    f.expect(::chown(shared.c_str(), folderOwner, folderOwner) == 0 &&
                 ::chmod(shared.c_str(), mode) == 0,
             "prepare the shared folder");
    const std::string link = shared + "/report.json";
    f.expect(::symlink((secret + "/victim.conf").c_str(), link.c_str()) == 0 &&
                 ::lchown(link.c_str(), linkOwner, linkOwner) == 0,
             "plant the link");
    return link;
}

// A folder "shared" of the given mode, owned by root, holding the link
// "out", owned by `linkOwner`, to root's private folder "victim" (mode
// 0700). Returns the path of "report.json" through the link.
std::string plantFolderLink(Scene& s, Findings& f, uid_t linkOwner, mode_t mode) {
    ::chmod(s.dir.c_str(), 0755);
    const std::string victim = s.dir + "/victim", shared = s.dir + "/shared";
    f.expect(::mkdir(victim.c_str(), 0700) == 0 && ::mkdir(shared.c_str(), 0755) == 0 &&
                 ::chmod(shared.c_str(), mode) == 0,
             "prepare the folders");
    const std::string link = shared + "/out";
    f.expect(::symlink(victim.c_str(), link.c_str()) == 0 &&
                 ::lchown(link.c_str(), linkOwner, linkOwner) == 0,
             "plant the folder link");
    return link + "/report.json";
}

// A folder "shared" of the given mode and owner holding "report.json",
// empty and of mode 0600, made first by `fileOwner`. Returns its path.
std::string madeFirst(Scene& s, Findings& f, uid_t fileOwner, uid_t folderOwner, mode_t mode) {
    ::chmod(s.dir.c_str(), 0755);
    const std::string shared = s.dir + "/shared", file = shared + "/report.json";
    f.expect(::mkdir(shared.c_str(), 0755) == 0 &&
                 ::chown(shared.c_str(), folderOwner, folderOwner) == 0 &&
                 ::chmod(shared.c_str(), mode) == 0,
             "prepare the shared folder");
    writeFile(file, "", 0600);
    f.expect(::chown(file.c_str(), fileOwner, fileOwner) == 0, "chown the file");
    return file;
}

// The file made first is as its maker left it: empty, 0600, its maker's.
void untouched(const std::string& file, uid_t owner, Findings& f) {
    struct stat st;
    f.expect(::stat(file.c_str(), &st) == 0, "stat " + file);
    f.equal(st.st_size, 0, "size of the file made first");
    f.equal(st.st_uid, owner, "owner of the file made first");
    f.equal(st.st_mode & 07777, 0600, "mode of the file made first");
}

// Gives the case's folder "shared" to the group of the other user, as a
// folder a team shares is.
void sharedWithTheOthersGroup(Scene& s, Findings& f) {
    f.expect(::chown((s.dir + "/shared").c_str(), static_cast<uid_t>(-1), kOther) == 0,
             "chgrp the shared folder");
}

// The descriptor that "/proc/self/fd/N" names.
int heldDescriptor(const std::string& path) { return std::atoi(path.c_str() + 14); }

// What the file a descriptor holds has, read through that descriptor.
std::string readHeld(int fd) {
    std::string text;
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// "/proc/self/fd/N" for a descriptor of "del.json" in the case's folder,
// deleted while it is held open.
std::string heldDeleted(Scene& s, Findings& f) {
    const std::string file = s.dir + "/del.json";
    writeFile(file, "old", 0644);
    const int fd = ::open(file.c_str(), O_RDONLY);
    f.expect(fd >= 0 && ::unlink(file.c_str()) == 0, "open and delete del.json");
    return "/proc/self/fd/" + std::to_string(fd);
}

// "/proc/self/fd/N" for a descriptor that holds `file` open for reading.
std::string heldOpen(const std::string& file, Findings& f) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    f.expect(fd >= 0, "open " + file);
    return "/proc/self/fd/" + std::to_string(fd);
}

// "/proc/self/fd/N" for "report.json" in a tmpfs mounted at "m" in the
// case's folder (not sticky), made by `owner` with the text `text` and
// held open while the mount is detached: the link's text then names no
// folder of this mount namespace that holds the file.
std::string heldOnADetachedMount(Scene& s, Findings& f, uid_t owner, const std::string& text) {
    const std::string m = s.dir + "/m", file = m + "/report.json";
    f.expect(mountTmpfs(m, "size=1m"), "tmpfs");
    writeFile(file, text, 0600);
    f.expect(::chown(file.c_str(), owner, owner) == 0, "chown the file");
    const std::string path = heldOpen(file, f);
    f.expect(::umount2(m.c_str(), MNT_DETACH) == 0, "detach the mount");
    return path;
}

// The file behind a descriptor link as its maker left it: empty, its maker's.
void heldUntouched(const std::string& path, uid_t owner, Findings& f) {
    struct stat st;
    f.expect(::fstat(heldDescriptor(path), &st) == 0, "fstat the held file");
    f.equal(st.st_size, 0, "size of the held file");
    f.equal(st.st_uid, owner, "owner of the held file");
}

struct Case {
    const char* name;
    bool privateMounts;  // runs in a private mount namespace
    bool asOther;        // writes as another user than root
    mode_t mask;
    std::function<void(Scene&, Findings&)> setup;
    bool ok;
    int err;      // errno of a failure
    int inPlace;  // 1 written in place, 0 renamed, -1 either
    std::function<void(const Scene&, Findings&)> check;
    // What the case does; a whole write of the scene's text when empty.
    std::function<fileWriter::outcome(const Scene&)> act = nullptr;
};

// Runs one case in a child process and returns what it found wrong.
std::string runCase(const Case& c, const std::string& dir) {
    return runInChild([&c, &dir] {
        Findings f;
        Scene s;
        s.dir = dir;
        if (c.privateMounts) {
            f.expect(enterPrivateMounts(), "private mount namespace");
        }
        if (f.text.empty()) c.setup(s, f);
        if (f.text.empty()) {
            ::umask(c.mask);
            if (c.asOther) {
                f.expect(::setgroups(0, nullptr) == 0 && ::setresgid(kOther, kOther, 0) == 0 &&
                             ::setresuid(kOther, kOther, 0) == 0,
                         "become another user");
            }
            const fileWriter::outcome o = c.act ? c.act(s) : fileWriter::writeWhole(s.path, s.text);
            if (c.asOther) {
                f.expect(::setresuid(0, 0, 0) == 0 && ::setresgid(0, 0, 0) == 0, "back to root");
            }
            f.expect(o.ok() == c.ok, std::string("result ") + o.describe());
            if (!c.ok) f.equal(o.err, c.err, "errno (" + o.describe() + ")");
            if (c.ok && c.inPlace >= 0) f.equal(o.inPlace ? 1 : 0, c.inPlace, "written in place");
            c.check(s, f);
        }
        return f.text;
    });
}

std::string big(size_t n, char c) { return std::string(n, c); }

// Free bytes of the file system holding `path`.
long long freeBytes(const std::string& path) {
    struct statvfs v;
    return ::statvfs(path.c_str(), &v) == 0 ? static_cast<long long>(v.f_bfree * v.f_frsize) : -1;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"new file under umask 022", false, false, 022,
         [](Scene& s, Findings&) { s.path = s.dir + "/report.json"; }, true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.path), s.text, "content");
             f.equal(modeOf(s.path), 0644, "mode");
             f.equal(entries(s.dir).size(), 1, "files in the folder");
         }},
        {"new file under umask 077", false, false, 077,
         [](Scene& s, Findings&) { s.path = s.dir + "/report.json"; }, true, 0, 0,
         [](const Scene& s, Findings& f) { f.equal(modeOf(s.path), 0600, "mode"); }},
        {"existing longer file is replaced", false, false, 022,
         [](Scene& s, Findings&) {
             s.path = s.dir + "/report.json";
             writeFile(s.path, big(5000, 'o'), 0644);
         },
         true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.path), s.text, "content");
             f.equal(entries(s.dir).size(), 1, "files in the folder");
         }},
        {"0600 report keeps its mode", false, false, 022,
         [](Scene& s, Findings&) {
             s.path = s.dir + "/report.json";
             writeFile(s.path, "old", 0600);
         },
         true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.path), s.text, "content");
             f.equal(modeOf(s.path), 0600, "mode");
         }},
        {"report of another owner keeps owner and mode", false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = s.dir + "/report.json";
             writeFile(s.path, "old", 0640);
             f.expect(::chown(s.path.c_str(), kOther, kOther) == 0, "chown");
         },
         true, 0, -1,
         [](const Scene& s, Findings& f) {
             struct stat st;
             f.expect(::stat(s.path.c_str(), &st) == 0, "stat");
             f.equal(st.st_uid, kOther, "owner");
             f.equal(st.st_gid, kOther, "group");
             f.equal(st.st_mode & 07777, 0640, "mode");
             f.equal(readFile(s.path), s.text, "content");
         }},
        {"link to a file: the link stays, its target is written", false, false, 022,
         [](Scene& s, Findings& f) {
             ::mkdir((s.dir + "/real").c_str(), 0755);
             writeFile(s.dir + "/real/report.json", "old", 0640);
             s.path = s.dir + "/report.json";
             f.expect(::symlink((s.dir + "/real/report.json").c_str(), s.path.c_str()) == 0,
                      "symlink");
         },
         true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.expect(isLink(s.path), "the path is still a link");
             f.equal(readFile(s.dir + "/real/report.json"), s.text, "target content");
             f.equal(modeOf(s.dir + "/real/report.json"), 0640, "target mode");
             f.equal(entries(s.dir + "/real").size(), 1, "files beside the target");
         }},
        {"relative links in a chain", false, false, 022,
         [](Scene& s, Findings& f) {
             ::mkdir((s.dir + "/a").c_str(), 0755);
             ::mkdir((s.dir + "/b").c_str(), 0755);
             writeFile(s.dir + "/b/real.json", "old", 0644);
             f.expect(::symlink("../b/real.json", (s.dir + "/a/hop.json").c_str()) == 0,
                      "symlink 1");
             s.path = s.dir + "/report.json";
             f.expect(::symlink("a/hop.json", s.path.c_str()) == 0, "symlink 2");
         },
         true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.expect(isLink(s.path) && isLink(s.dir + "/a/hop.json"), "both links stay");
             f.equal(readFile(s.dir + "/b/real.json"), s.text, "target content");
         }},
        {"link to a missing file: the file is made where it points", false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = s.dir + "/report.json";
             f.expect(::symlink("made.json", s.path.c_str()) == 0, "symlink");
         },
         true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.expect(isLink(s.path), "the path is still a link");
             f.equal(readFile(s.dir + "/made.json"), s.text, "target content");
             f.equal(modeOf(s.dir + "/made.json"), 0644, "target mode");
         }},
        {"links in a loop", false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = s.dir + "/a";
             f.expect(
                 ::symlink("b", s.path.c_str()) == 0 && ::symlink("a", (s.dir + "/b").c_str()) == 0,
                 "symlinks");
         },
         false, ELOOP, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir).size(), 2, "files in the folder");
         }},
        {"writable file in a folder the writer may not write", false, true, 022,
         [](Scene& s, Findings& f) {
             ::chmod(s.dir.c_str(), 0755);
             const std::string ro = s.dir + "/ro";
             ::mkdir(ro.c_str(), 0755);
             s.path = ro + "/report.json";
             writeFile(s.path, big(3000, 'o'), 0644);
             f.expect(::chown(s.path.c_str(), kOther, kOther) == 0 &&
                          ::chown(ro.c_str(), kOther, kOther) == 0 &&
                          ::chmod(ro.c_str(), 0555) == 0,
                      "prepare the folder");
         },
         true, 0, 1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.path), s.text, "content");
             f.equal(modeOf(s.path), 0644, "mode");
             f.equal(entries(s.dir + "/ro").size(), 1, "files in the folder");
         }},
        {"new file in a folder the writer may not write", false, true, 022,
         [](Scene& s, Findings&) {
             ::chmod(s.dir.c_str(), 0755);
             s.path = s.dir + "/report.json";
         },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir).size(), 0, "files in the folder");
         }},
        {"bind-mounted file", true, false, 022,
         [](Scene& s, Findings& f) {
             writeFile(s.dir + "/source.json", "old", 0640);
             s.path = s.dir + "/report.json";
             writeFile(s.path, "", 0644);
             f.expect(::mount((s.dir + "/source.json").c_str(), s.path.c_str(), nullptr, MS_BIND,
                              nullptr) == 0,
                      std::string("bind mount: ") + std::strerror(errno));
         },
         true, 0, 1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.path), s.text, "content through the mount");
             f.equal(readFile(s.dir + "/source.json"), s.text, "content of the mounted file");
             f.equal(modeOf(s.path), 0640, "mode");
             f.equal(entries(s.dir).size(), 2, "files in the folder");
         }},
        {"folder that does not exist", false, false, 022,
         [](Scene& s, Findings&) { s.path = s.dir + "/missing/report.json"; }, false, ENOENT, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir).size(), 0, "files in the folder");
         }},
        {"a folder at the path", false, false, 022,
         [](Scene& s, Findings&) {
             s.path = s.dir + "/report.json";
             ::mkdir(s.path.c_str(), 0755);
         },
         false, EISDIR, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.path).size(), 0, "files in the folder");
         }},
        {"a pipe at the path is left alone", false, false, 022,
         [](Scene& s, Findings&) {
             s.path = s.dir + "/report.json";
             ::mkfifo(s.path.c_str(), 0600);
         },
         false, EINVAL, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir).size(), 1, "files in the folder");
         }},
        {"full file system: no room beside the report, the old report stays", true, false, 022,
         [](Scene& s, Findings& f) {
             f.expect(mountTmpfs(s.dir + "/small", "size=65536"), "tmpfs");
             s.path = s.dir + "/small/report.json";
             writeFile(s.path, big(40000, 'o'), 0644);
             s.text = big(40000, 'n');
         },
         false, ENOSPC, -1,
         [](const Scene& s, Findings& f) {
             f.expect(readFile(s.path) == big(40000, 'o'), "old content whole");
             f.equal(entries(s.dir + "/small").size(), 1, "files on the file system");
         }},
        {"full file system: a small old report is not emptied for a longer one", true, false, 022,
         [](Scene& s, Findings& f) {
             f.expect(mountTmpfs(s.dir + "/small", "size=65536"), "tmpfs");
             s.path = s.dir + "/small/report.json";
             writeFile(s.path, "{\"sessionid\": 1, \"lockmap\": {}}", 0644);
             writeFile(s.dir + "/small/filler", big(70000, 'f'), 0644);
             s.text = big(20000, 'n');
         },
         false, ENOSPC, -1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.path), "{\"sessionid\": 1, \"lockmap\": {}}", "old content");
             f.equal(entries(s.dir + "/small").size(), 2, "files on the file system");
         }},
        {"full file system: no room for a report written in place, the old one stays", true, true,
         022,
         [](Scene& s, Findings& f) {
             const std::string fs = s.dir + "/small";
             f.expect(mountTmpfs(fs, "size=65536"), "tmpfs");
             ::chmod(s.dir.c_str(), 0755);
             s.path = fs + "/report.json";
             writeFile(s.path, "old report", 0644);
             writeFile(fs + "/filler", big(70000, 'f'), 0644);
             f.expect(::chown(s.path.c_str(), kOther, kOther) == 0 &&
                          ::chown(fs.c_str(), kOther, kOther) == 0 &&
                          ::chmod(fs.c_str(), 0555) == 0,
                      "prepare the folder");
             s.text = big(20000, 'n');
         },
         false, ENOSPC, -1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.path), "old report", "old content");
             f.equal(entries(s.dir + "/small").size(), 2, "files on the file system");
         }},
        {"hard-linked report: both names get the new text", false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = s.dir + "/report.json";
             writeFile(s.path, big(3000, 'o'), 0640);
             f.expect(::link(s.path.c_str(), (s.dir + "/archive.json").c_str()) == 0, "link");
         },
         true, 0, 1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.path), s.text, "content");
             f.equal(readFile(s.dir + "/archive.json"), s.text, "content under the other name");
             struct stat a, b;
             f.expect(::stat(s.path.c_str(), &a) == 0 &&
                          ::stat((s.dir + "/archive.json").c_str(), &b) == 0 &&
                          a.st_ino == b.st_ino && a.st_nlink == 2,
                      "one file of two names");
             f.equal(a.st_mode & 07777, 0640, "mode");
             f.equal(entries(s.dir).size(), 2, "files in the folder");
         }},
        {"hard-linked report on a full file system keeps its old text", true, false, 022,
         [](Scene& s, Findings& f) {
             const std::string fs = s.dir + "/small";
             f.expect(mountTmpfs(fs, "size=65536"), "tmpfs");
             s.path = fs + "/report.json";
             writeFile(s.path, "old report", 0644);
             f.expect(::link(s.path.c_str(), (fs + "/archive.json").c_str()) == 0, "link");
             writeFile(fs + "/filler", big(70000, 'f'), 0644);
             s.text = big(20000, 'n');
         },
         false, ENOSPC, -1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.path), "old report", "old content");
             f.equal(readFile(s.dir + "/small/archive.json"), "old report", "the other name");
         }},
        {"full file system: no room at all", true, false, 022,
         [](Scene& s, Findings& f) {
             f.expect(mountTmpfs(s.dir + "/small", "size=65536"), "tmpfs");
             writeFile(s.dir + "/small/filler", big(60000, 'f'), 0644);
             s.path = s.dir + "/small/report.json";
             s.text = big(20000, 'n');
         },
         false, ENOSPC, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir + "/small").size(), 1, "files on the file system");
         }},
        {"link planted by another user in a sticky shared folder is not followed", false, false,
         022, [](Scene& s, Findings& f) { s.path = plantLink(s, f, kOther, 0, 01777); }, false,
         EACCES, -1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/secret/victim.conf"), "secret", "the victim");
             f.equal(modeOf(s.dir + "/secret/victim.conf"), 0600, "the victim's mode");
             f.expect(isLink(s.path), "the link stays");
             f.equal(entries(s.dir + "/secret").size(), 1, "files beside the victim");
             f.equal(entries(s.dir + "/shared").size(), 1, "files in the shared folder");
         }},
        {"own link in a sticky shared folder is followed", false, false, 022,
         [](Scene& s, Findings& f) { s.path = plantLink(s, f, 0, 0, 01777); }, true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/secret/victim.conf"), s.text, "the target");
             f.expect(isLink(s.path), "the link stays");
         }},
        {"link of the sticky shared folder's owner is followed", false, false, 022,
         [](Scene& s, Findings& f) { s.path = plantLink(s, f, kOther, kOther, 01777); }, true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/secret/victim.conf"), s.text, "the target");
         }},
        {"another user's link in a sticky folder only its owner may write is followed", false,
         false, 022, [](Scene& s, Findings& f) { s.path = plantLink(s, f, kOther, 0, 01755); },
         true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/secret/victim.conf"), s.text, "the target");
         }},
        {"link another member of the group planted in a sticky group-shared folder is not followed",
         false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = plantLink(s, f, kOther, 0, 01770);
             sharedWithTheOthersGroup(s, f);
         },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/secret/victim.conf"), "secret", "the victim");
             f.expect(isLink(s.path), "the link stays");
             f.equal(entries(s.dir + "/shared").size(), 1, "files in the shared folder");
         }},
        {"another user's link in a sticky folder its group may write is not followed", false, false,
         022, [](Scene& s, Findings& f) { s.path = plantLink(s, f, kOther, 0, 01775); }, false,
         EACCES, -1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/secret/victim.conf"), "secret", "the victim");
         }},
        {"folder link planted by another user in a sticky shared folder is not followed", false,
         false, 022, [](Scene& s, Findings& f) { s.path = plantFolderLink(s, f, kOther, 01777); },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir + "/victim").size(), 0, "files in the victim folder");
             f.equal(entries(s.dir + "/shared").size(), 1, "files in the shared folder");
         }},
        {"folder link planted in a sticky group-shared folder is not followed", false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = plantFolderLink(s, f, kOther, 01770);
             sharedWithTheOthersGroup(s, f);
         },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir + "/victim").size(), 0, "files in the victim folder");
         }},
        {"folder link planted deeper in the path is not followed either", false, false, 022,
         [](Scene& s, Findings& f) {
             plantFolderLink(s, f, kOther, 01777);
             ::mkdir((s.dir + "/victim/logs").c_str(), 0700);
             // Reached through an allowed link first: the rule holds at
             // every link the walk meets, wherever it stands.
             f.expect(::symlink("shared/out/logs", (s.dir + "/hop").c_str()) == 0, "symlink");
             s.path = s.dir + "/hop/report.json";
         },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir + "/victim/logs").size(), 0, "files in the victim folder");
         }},
        {"own folder link in a sticky shared folder is followed", false, false, 022,
         [](Scene& s, Findings& f) { s.path = plantFolderLink(s, f, 0, 01777); }, true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/victim/report.json"), s.text, "the report");
             f.expect(isLink(s.dir + "/shared/out"), "the link stays");
         }},
        {"another user's folder link outside sticky folders is followed, .. after it too", false,
         false, 022,
         [](Scene& s, Findings& f) {
             plantFolderLink(s, f, kOther, 0755);
             ::mkdir((s.dir + "/victim/sub").c_str(), 0755);
             // ".." after a link leads to the parent of the link's target.
             s.path = s.dir + "/shared/out/sub/../report.json";
         },
         true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/victim/report.json"), s.text, "the report");
         }},
        {"report name of the longest length a folder takes", false, false, 022,
         [](Scene& s, Findings&) {
             s.path = s.dir + "/" + big(250, 'r') + ".json";
             writeFile(s.path, "old", 0644);
         },
         true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.path), s.text, "content");
             f.equal(entries(s.dir).size(), 1, "files in the folder");
         }},
        {"file another user made first in a sticky shared folder is refused", false, false, 022,
         [](Scene& s, Findings& f) { s.path = madeFirst(s, f, kOther, 0, 01777); }, false, EACCES,
         -1,
         [](const Scene& s, Findings& f) {
             untouched(s.path, kOther, f);
             f.equal(entries(s.dir + "/shared").size(), 1, "files in the shared folder");
         }},
        {"file another user made first and linked twice in a sticky shared folder is refused",
         false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = madeFirst(s, f, kOther, 0, 01777);
             f.expect(::link(s.path.c_str(), (s.dir + "/shared/archive.json").c_str()) == 0,
                      "link");
         },
         false, EACCES, -1, [](const Scene& s, Findings& f) { untouched(s.path, kOther, f); }},
        {"file the sticky shared folder's owner made first is written", false, false, 022,
         [](Scene& s, Findings& f) { s.path = madeFirst(s, f, kOther, kOther, 01777); }, true, 0,
         -1, [](const Scene& s, Findings& f) { f.equal(readFile(s.path), s.text, "content"); }},
        {"own file made first in a sticky shared folder is written", false, false, 022,
         [](Scene& s, Findings& f) { s.path = madeFirst(s, f, 0, kOther, 01777); }, true, 0, -1,
         [](const Scene& s, Findings& f) { f.equal(readFile(s.path), s.text, "content"); }},
        {"another user's file in a sticky folder only its owner may write is written", false, false,
         022, [](Scene& s, Findings& f) { s.path = madeFirst(s, f, kOther, 0, 01755); }, true, 0,
         -1, [](const Scene& s, Findings& f) { f.equal(readFile(s.path), s.text, "content"); }},
        {"file another member of the group made first in a sticky group-shared folder is refused",
         false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = madeFirst(s, f, kOther, 0, 01770);
             sharedWithTheOthersGroup(s, f);
         },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) {
             untouched(s.path, kOther, f);
             f.equal(entries(s.dir + "/shared").size(), 1, "files in the shared folder");
         }},
        {"file the sticky group-shared folder's owner made first is written", false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = madeFirst(s, f, kOther, kOther, 01770);
             sharedWithTheOthersGroup(s, f);
         },
         true, 0, -1,
         [](const Scene& s, Findings& f) { f.equal(readFile(s.path), s.text, "content"); }},
        {"descriptor link to a deleted file makes no file", false, false, 022,
         [](Scene& s, Findings& f) { s.path = heldDeleted(s, f); }, false, ENOENT, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir).size(), 0, "files in the folder");
         }},
        {"descriptor link to a file that is there writes that very file", false, false, 022,
         [](Scene& s, Findings& f) {
             writeFile(s.dir + "/live.json", big(5000, 'o'), 0640);
             const int fd = ::open((s.dir + "/live.json").c_str(), O_RDONLY);
             f.expect(fd >= 0, "open live.json");
             s.path = "/proc/self/fd/" + std::to_string(fd);
         },
         true, 0, 1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/live.json"), s.text, "content");
             // The file the descriptor holds, not a new one at its name.
             f.equal(readHeld(heldDescriptor(s.path)), s.text, "content through the descriptor");
             f.equal(modeOf(s.dir + "/live.json"), 0640, "mode");
             f.equal(entries(s.dir).size(), 1, "files in the folder");
         }},
        {"descriptor link to a file another user made first in a sticky shared folder is "
         "refused, as the file's name is",
         false, false, 022,
         [](Scene& s, Findings& f) { s.path = heldOpen(madeFirst(s, f, kOther, 0, 01777), f); },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) {
             untouched(s.dir + "/shared/report.json", kOther, f);
             f.equal(entries(s.dir + "/shared").size(), 1, "files in the shared folder");
         }},
        {"descriptor link to a file another member of the group made first in a sticky "
         "group-shared folder is refused",
         false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = heldOpen(madeFirst(s, f, kOther, 0, 01770), f);
             sharedWithTheOthersGroup(s, f);
         },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) { untouched(s.dir + "/shared/report.json", kOther, f); }},
        {"descriptor link to another user's file renamed since into a sticky shared folder is "
         "refused: the name it has now counts",
         false, false, 022,
         [](Scene& s, Findings& f) {
             const std::string plain = s.dir + "/plain";
             ::mkdir(plain.c_str(), 0755);
             writeFile(plain + "/report.json", "", 0600);
             f.expect(::chown((plain + "/report.json").c_str(), kOther, kOther) == 0, "chown");
             s.path = heldOpen(plain + "/report.json", f);
             ::mkdir((s.dir + "/shared").c_str(), 0755);
             f.expect(::chmod((s.dir + "/shared").c_str(), 01777) == 0 &&
                          ::rename((plain + "/report.json").c_str(),
                                   (s.dir + "/shared/report.json").c_str()) == 0,
                      "move the file into the shared folder");
         },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) { untouched(s.dir + "/shared/report.json", kOther, f); }},
        {"descriptor link to own file in a sticky shared folder writes that very file", false,
         false, 022,
         [](Scene& s, Findings& f) { s.path = heldOpen(madeFirst(s, f, 0, kOther, 01777), f); },
         true, 0, 1,
         [](const Scene& s, Findings& f) {
             f.equal(readHeld(heldDescriptor(s.path)), s.text, "content through the descriptor");
             f.equal(readFile(s.dir + "/shared/report.json"), s.text, "content");
             f.equal(entries(s.dir + "/shared").size(), 1, "files in the shared folder");
         }},
        {"descriptor link to a file the sticky shared folder's owner made first writes it", false,
         false, 022,
         [](Scene& s, Findings& f) {
             s.path = heldOpen(madeFirst(s, f, kOther, kOther, 01777), f);
         },
         true, 0, 1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/shared/report.json"), s.text, "content");
         }},
        {"descriptor link to another user's file on a detached mount (no folder known) is refused",
         true, false, 022,
         [](Scene& s, Findings& f) { s.path = heldOnADetachedMount(s, f, kOther, ""); }, false,
         EACCES, -1, [](const Scene& s, Findings& f) { heldUntouched(s.path, kOther, f); }},
        {"descriptor link to own file on a detached mount writes that very file", true, false, 022,
         [](Scene& s, Findings& f) { s.path = heldOnADetachedMount(s, f, 0, "old"); }, true, 0, 1,
         [](const Scene& s, Findings& f) {
             f.equal(readHeld(heldDescriptor(s.path)), s.text, "content through the descriptor");
         }},
        {"descriptor link to a folder renamed since: the report goes into that folder", false,
         false, 022,
         [](Scene& s, Findings& f) {
             ::mkdir((s.dir + "/out").c_str(), 0755);
             const int fd = ::open((s.dir + "/out").c_str(), O_RDONLY | O_DIRECTORY);
             f.expect(
                 fd >= 0 && ::rename((s.dir + "/out").c_str(), (s.dir + "/moved").c_str()) == 0,
                 "open and rename the folder");
             s.path = "/proc/self/fd/" + std::to_string(fd) + "/report.json";
         },
         true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/moved/report.json"), s.text, "content");
             f.equal(entries(s.dir).size(), 1, "files in the folder");
         }},
        {"descriptor link to a deleted folder makes no file", false, false, 022,
         [](Scene& s, Findings& f) {
             ::mkdir((s.dir + "/out").c_str(), 0755);
             const int fd = ::open((s.dir + "/out").c_str(), O_RDONLY | O_DIRECTORY);
             f.expect(fd >= 0 && ::rmdir((s.dir + "/out").c_str()) == 0, "open and remove");
             s.path = "/proc/self/fd/" + std::to_string(fd) + "/report.json";
         },
         false, ENOENT, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir).size(), 0, "files in the folder");
         }},
        {"descriptor link to a folder as the whole path is refused as a folder", false, false, 022,
         [](Scene& s, Findings& f) {
             const int fd = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY);
             f.expect(fd >= 0, "open the folder");
             s.path = "/proc/self/fd/" + std::to_string(fd);
         },
         false, EISDIR, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir).size(), 0, "files in the folder");
         }},
        {"descriptor link to a pipe is refused, not waited on", false, false, 022,
         [](Scene& s, Findings& f) {
             int fds[2];
             f.expect(::pipe(fds) == 0, "pipe");
             s.path = "/proc/self/fd/" + std::to_string(fds[1]);
         },
         false, EINVAL, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir).size(), 0, "files in the folder");
         }},
        {"empty path", false, false, 022, [](Scene& s, Findings&) { s.path = ""; }, false, ENOENT,
         -1, [](const Scene&, Findings&) {}},
    };
    return all;
}

TEST(FileWriterWhole, TableOfTargets) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts, owners and other users need root";
    for (const Case& c : cases()) {
        TempDir dir("tressel-writer");
        EXPECT_EQ(runCase(c, dir.path()), "") << c.name;
    }
}

TEST(FileWriterAppend, Appends) {
    TempDir dir("tressel-writer");
    const std::string path = dir / "stacks.txt";
    ASSERT_TRUE(fileWriter::append(path, "1=[a]\n").ok());
    ASSERT_TRUE(fileWriter::append(path, "2=[b]\n").ok());
    EXPECT_EQ(readFile(path), "1=[a]\n2=[b]\n");
    // A folder that does not exist: a failure that leaves nothing.
    const fileWriter::outcome o = fileWriter::append(dir / "missing/stacks.txt", "x\n");
    EXPECT_EQ(o.err, ENOENT);
    EXPECT_EQ(o.leftBytes, 0u);
}

// An append that fails midway (a file-size limit) leaves what it wrote and
// says where; the next append first ends the line it left.
TEST(FileWriterAppend, AFailedAppendLeavesWhatItWroteAndTheNextStartsALine) {
    TempDir dir("tressel-writer");
    const std::string path = dir / "stacks.txt";
    writeFile(path, "0=[before]\n", 0644);
    const std::string found = runInChild([&path] {
        Findings f;
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {16, RLIM_INFINITY};
        f.expect(::setrlimit(RLIMIT_FSIZE, &lim) == 0, "setrlimit");
        const fileWriter::outcome o = fileWriter::append(path, "1=[aaaa]\n2=[bbbb]\n");
        f.equal(o.err, EFBIG, "errno (" + o.describe() + ")");
        f.equal(o.leftAt, 11, "offset of what the failed append left");
        f.equal(static_cast<long>(o.leftBytes), 5, "bytes the failed append left");
        f.equal(readFile(path), "0=[before]\n1=[aa", "after the failed append");
        lim.rlim_cur = RLIM_INFINITY;
        f.expect(::setrlimit(RLIMIT_FSIZE, &lim) == 0, "setrlimit");
        f.expect(fileWriter::append(path, "1=[aaaa]\n2=[bbbb]\n").ok(), "the retry");
        f.equal(readFile(path), "0=[before]\n1=[aa\n1=[aaaa]\n2=[bbbb]\n", "after the retry");
        return f.text;
    });
    EXPECT_EQ(found, "");
}

// Appends to what is not a plain file of the writer's: each must come back
// at once with a failure and leave everything as it was, or (a link that may
// be followed) append to the file the link names.
TEST(FileWriterAppend, TableOfTargets) {
    if (::geteuid() != 0) GTEST_SKIP() << "owners and other users need root";
    auto appendLine = [](const Scene& s) { return fileWriter::append(s.path, "1=[a]\n"); };
    static int reader = -1;
    const std::vector<Case> appends = {
        {"a pipe without a reader is refused, not waited on", false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = s.dir + "/stacks.txt";
             f.expect(::mkfifo(s.path.c_str(), 0600) == 0, "mkfifo");
         },
         false, EINVAL, -1, [](const Scene&, Findings&) {}, appendLine},
        {"a pipe with a reader gets nothing", false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = s.dir + "/stacks.txt";
             f.expect(::mkfifo(s.path.c_str(), 0600) == 0, "mkfifo");
             reader = ::open(s.path.c_str(), O_RDONLY | O_NONBLOCK);
             f.expect(reader >= 0, "open the reader");
         },
         false, EINVAL, -1,
         [](const Scene&, Findings& f) {
             char c;
             f.expect(::read(reader, &c, 1) <= 0, "nothing in the pipe");
         },
         appendLine},
        {"a device", false, false, 022, [](Scene& s, Findings&) { s.path = "/dev/null"; }, false,
         EINVAL, -1, [](const Scene&, Findings&) {}, appendLine},
        {"a folder", false, false, 022, [](Scene& s, Findings&) { s.path = s.dir; }, false, EISDIR,
         -1, [](const Scene&, Findings&) {}, appendLine},
        {"link planted by another user in a sticky shared folder is not followed", false, false,
         022, [](Scene& s, Findings& f) { s.path = plantLink(s, f, kOther, 0, 01777); }, false,
         EACCES, -1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/secret/victim.conf"), "secret", "the victim");
         },
         appendLine},
        {"folder link planted by another user in a sticky shared folder is not followed", false,
         false, 022,
         [](Scene& s, Findings& f) {
             s.path = plantFolderLink(s, f, kOther, 01777);
             s.path = s.path.substr(0, s.path.rfind('/')) + "/stacks.txt";
         },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir + "/victim").size(), 0, "files in the victim folder");
         },
         appendLine},
        {"a stack file another user made first in a sticky shared folder is refused", false, false,
         022, [](Scene& s, Findings& f) { s.path = madeFirst(s, f, kOther, 0, 01777); }, false,
         EACCES, -1, [](const Scene& s, Findings& f) { untouched(s.path, kOther, f); }, appendLine},
        {"a stack file another member of the group made first in a sticky group-shared folder "
         "is refused",
         false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = madeFirst(s, f, kOther, 0, 01770);
             sharedWithTheOthersGroup(s, f);
         },
         false, EACCES, -1, [](const Scene& s, Findings& f) { untouched(s.path, kOther, f); },
         appendLine},
        {"link another member of the group planted in a sticky group-shared folder is not "
         "followed",
         false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = plantLink(s, f, kOther, 0, 01770);
             sharedWithTheOthersGroup(s, f);
         },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/secret/victim.conf"), "secret", "the victim");
         },
         appendLine},
        {"a stack file the sticky shared folder's owner made first is appended to", false, false,
         022, [](Scene& s, Findings& f) { s.path = madeFirst(s, f, kOther, kOther, 01777); }, true,
         0, -1,
         [](const Scene& s, Findings& f) { f.equal(readFile(s.path), "1=[a]\n", "content"); },
         appendLine},
        {"descriptor link to a deleted stack file makes no file", false, false, 022,
         [](Scene& s, Findings& f) { s.path = heldDeleted(s, f); }, false, ENOENT, -1,
         [](const Scene& s, Findings& f) {
             f.equal(entries(s.dir).size(), 0, "files in the folder");
         },
         appendLine},
        {"descriptor link to a stack file renamed since appends to that file", false, false, 022,
         [](Scene& s, Findings& f) {
             writeFile(s.dir + "/stacks.txt", "0=[z]\n", 0644);
             const int fd = ::open((s.dir + "/stacks.txt").c_str(), O_RDONLY);
             f.expect(fd >= 0 && ::rename((s.dir + "/stacks.txt").c_str(),
                                          (s.dir + "/moved.txt").c_str()) == 0,
                      "open and rename the stack file");
             s.path = "/proc/self/fd/" + std::to_string(fd);
         },
         true, 0, -1,
         [](const Scene& s, Findings& f) {
             f.equal(readHeld(heldDescriptor(s.path)), "0=[z]\n1=[a]\n", "the held file");
             f.equal(entries(s.dir).size(), 1, "files in the folder");
         },
         appendLine},
        {"descriptor link to a stack file another user made first in a sticky shared folder is "
         "refused",
         false, false, 022,
         [](Scene& s, Findings& f) { s.path = heldOpen(madeFirst(s, f, kOther, 0, 01777), f); },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) { untouched(s.dir + "/shared/report.json", kOther, f); },
         appendLine},
        {"descriptor link to a stack file another member of the group made first in a sticky "
         "group-shared folder is refused",
         false, false, 022,
         [](Scene& s, Findings& f) {
             s.path = heldOpen(madeFirst(s, f, kOther, 0, 01770), f);
             sharedWithTheOthersGroup(s, f);
         },
         false, EACCES, -1,
         [](const Scene& s, Findings& f) { untouched(s.dir + "/shared/report.json", kOther, f); },
         appendLine},
        {"descriptor link to own stack file in a sticky shared folder appends to it", false, false,
         022,
         [](Scene& s, Findings& f) { s.path = heldOpen(madeFirst(s, f, 0, kOther, 01777), f); },
         true, 0, -1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/shared/report.json"), "1=[a]\n", "content");
         },
         appendLine},
        {"descriptor link to another user's stack file on a detached mount (no folder known) is "
         "refused",
         true, false, 022,
         [](Scene& s, Findings& f) { s.path = heldOnADetachedMount(s, f, kOther, ""); }, false,
         EACCES, -1, [](const Scene& s, Findings& f) { heldUntouched(s.path, kOther, f); },
         appendLine},
        {"descriptor link to a pipe is refused, not waited on", false, false, 022,
         [](Scene& s, Findings& f) {
             int fds[2];
             f.expect(::pipe(fds) == 0, "pipe");
             s.path = "/proc/self/fd/" + std::to_string(fds[1]);
         },
         false, EINVAL, -1, [](const Scene&, Findings&) {}, appendLine},
        {"link elsewhere is followed", false, false, 022,
         [](Scene& s, Findings& f) { s.path = plantLink(s, f, kOther, 0, 0755); }, true, 0, -1,
         [](const Scene& s, Findings& f) {
             // The file ended without a line feed: the appended line starts one of its own.
             f.equal(readFile(s.dir + "/secret/victim.conf"), "secret\n1=[a]\n", "the target");
             f.expect(isLink(s.path), "the link stays");
         },
         appendLine},
    };
    for (const Case& c : appends) {
        TempDir dir("tressel-writer");
        EXPECT_EQ(runCase(c, dir.path()), "") << c.name;
    }
}

TEST(FileWriterAppend, AFullFileSystemFailsTheAppendBeforeItWrites) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir dir("tressel-writer");
    Case c{"append on a full file system",
           true,
           false,
           022,
           [](Scene& s, Findings& f) {
               f.expect(mountTmpfs(s.dir + "/small", "size=65536"), "tmpfs");
               s.path = s.dir + "/small/stacks.txt";
               writeFile(s.path, "1=[a]\n", 0644);
               // The room is checked before anything is written.
               const fileWriter::outcome o = fileWriter::append(s.path, big(100000, 's'));
               f.equal(o.err, ENOSPC, "append errno");
               f.equal(static_cast<long>(o.leftBytes), 0, "bytes left");
               f.equal(readFile(s.path), "1=[a]\n", "stack file after the failed append");
               s.path = s.dir + "/small/report.json";  // the whole write below must still work
           },
           true,
           0,
           -1,
           [](const Scene&, Findings&) {}};
    EXPECT_EQ(runCase(c, dir.path()), "");
}

// The agent's appends fail midway, 40 times, under a file-size limit, while
// another process appends a numbered line every 30 us: each line the other
// writer saw written is there once, whatever the failures left, and each of
// the agent's later appends starts on a line of its own.
TEST(FileWriterAppend, AFailedAppendBesideAnotherAppenderLosesNoneOfItsLines) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir dir("tressel-writer");
    const std::string found = runInChild(
        [&dir] {
            Findings f;
            f.expect(enterPrivateMounts(), "private mount namespace");
            f.expect(mountTmpfs(dir / "fs", "size=256m"), "tmpfs");
            if (!f.text.empty()) return f.text;
            const std::string path = dir / "fs/stacks.txt";
            writeFile(path, "0=[before]\n", 0644);
            int stop[2], count[2];
            if (::pipe(stop) != 0 || ::pipe(count) != 0) return std::string("pipe");
            const pid_t other = ::fork();
            if (other == 0) {
                ::close(stop[1]);
                ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
                const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                long n = 0;
                char c;
                while (fd >= 0 && ::read(stop[0], &c, 1) < 0 && errno == EAGAIN) {
                    const std::string line = "<other " + std::to_string(n) + ">\n";
                    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
                        ++n;
                    // A short spin rather than a sleep: the lines keep
                    // coming at a steady pace on a busy machine too.
                    const auto next =
                        std::chrono::steady_clock::now() + std::chrono::microseconds(30);
                    while (std::chrono::steady_clock::now() < next) {
                    }
                }
                ::_exit(::write(count[1], &n, sizeof n) == sizeof n ? 0 : 1);
            }
            ::close(stop[0]);
            ::close(count[1]);
            // The rounds begin once the other writer is under way.
            for (struct stat st; ::stat(path.c_str(), &st) == 0 && st.st_size <= 11;)
                ::usleep(1000);
            // The file-size limit makes each 4 MiB append stop about halfway.
            ::signal(SIGXFSZ, SIG_IGN);
            std::string lines;
            for (int i = 0; lines.size() < (4u << 20); ++i)
                lines += std::to_string(100000 + i) + "=[at a.B.c(),at d.E.f()]\n";
            for (int round = 0; round < 40; ++round) {
                struct stat st;
                ::stat(path.c_str(), &st);
                struct rlimit lim = {static_cast<rlim_t>(st.st_size) + (2u << 20), RLIM_INFINITY};
                ::setrlimit(RLIMIT_FSIZE, &lim);
                const fileWriter::outcome o = fileWriter::append(path, lines);
                lim.rlim_cur = RLIM_INFINITY;
                ::setrlimit(RLIMIT_FSIZE, &lim);
                f.equal(o.err, EFBIG, "round " + std::to_string(round) + ": the append's errno");
                f.expect(o.leftBytes > 0 && o.leftAt >= st.st_size,
                         "round " + std::to_string(round) + ": what the append left");
                f.expect(fileWriter::append(path, "retry " + std::to_string(round) + "\n").ok(),
                         "round " + std::to_string(round) + ": the retry");
            }
            ::close(stop[1]);
            long written = -1;
            const bool counted = ::read(count[0], &written, sizeof written) == sizeof written;
            ::waitpid(other, nullptr, 0);
            f.expect(counted && written > 0, "the other writer's count");
            const std::string text = readFile(path);
            // How often each of the other writer's lines is there, whole.
            std::vector<int> seen(static_cast<size_t>(std::max(written, 0L)), 0);
            for (size_t at = text.find("<other "); at != std::string::npos;
                 at = text.find("<other ", at + 1)) {
                char* end = nullptr;
                const long i = std::strtol(text.c_str() + at + 7, &end, 10);
                if (i >= 0 && i < written && end[0] == '>' && end[1] == '\n') ++seen[i];
            }
            const long lost = std::count(seen.begin(), seen.end(), 0);
            const long twice = std::count_if(seen.begin(), seen.end(), [](int n) { return n > 1; });
            f.equal(lost, 0, "lines of the other writer lost (of " + std::to_string(written) + ")");
            f.equal(twice, 0, "lines of the other writer there twice");
            for (int round = 0; round < 40; ++round)
                f.expect(text.find("\nretry " + std::to_string(round) + "\n") != std::string::npos,
                         "round " + std::to_string(round) + ": the retry starts a line");
            f.expect(text.compare(0, 11, "0=[before]\n") == 0, "the file's first line");
            return f.text;
        },
        120);
    EXPECT_EQ(found, "");
}

// For a child: "a.log" in `folder`, held open as `held`, is renamed back and
// forth between "a.log" and "b.log" by a thread of its own while `write(i)`
// runs for i = 0, 1, ...: at least `writes` times, and on until the thread
// has renamed the file `renames` times (at most 20 times `writes` in all, so
// that a thread that never gets to run ends the loop too). No rename
// replaces a file: one that finds a file made at the other name fails, and
// is noted in `f` as any failed rename is. Returns how many renames there
// were.
long besideARenameLoop(const std::string& folder, long writes, long renames,
                       const std::function<void(long)>& write, Findings& f) {
    std::atomic<bool> done{false};
    std::atomic<long> count{0};
    std::atomic<int> failed{0};
    std::thread renamer([&] {
        const std::string a = folder + "/a.log", b = folder + "/b.log";
        for (long i = 0; !done.load(); ++i) {
            if (::renameat2(AT_FDCWD, (i % 2 ? b : a).c_str(), AT_FDCWD, (i % 2 ? a : b).c_str(),
                            RENAME_NOREPLACE) != 0) {
                failed = errno;
                break;
            }
            ++count;
        }
    });
    // The writes start once the renames are under way.
    while (count.load() == 0 && failed.load() == 0) std::this_thread::yield();
    for (long i = 0; i < 20 * writes && (i < writes || count.load() < renames) && !failed.load();
         ++i)
        write(i);
    done = true;
    renamer.join();
    if (failed.load() == EEXIST)
        f.expect(false, "a file was made at the name the held file had left");
    else if (failed.load())
        f.expect(false, std::string("a rename: ") + std::strerror(failed.load()));
    return count.load();
}

// The folder holds one file, the one `held` holds, under one of its two names.
void onlyTheHeldFile(const std::string& folder, int held, Findings& f) {
    const std::vector<std::string> names = entries(folder);
    struct stat a, b;
    f.expect(names.size() == 1, "files in the folder: " + std::to_string(names.size()));
    f.expect(::fstat(held, &a) == 0 && a.st_nlink == 1 && !names.empty() &&
                 ::stat((folder + "/" + names[0]).c_str(), &b) == 0 && a.st_ino == b.st_ino,
             "the file in the folder is the held one");
}

// Runs `body` in a child process, in a private tmpfs `folder` holding the
// file a.log (with `initial` in it) open as descriptor `held`, which `path`
// (/proc/self/fd/N) names; what it found wrong, "" for nothing.
std::string withHeldFile(const std::string& initial,
                         const std::function<void(const std::string& folder, int held,
                                                  const std::string& path, Findings& f)>& body) {
    TempDir dir("tressel-writer");
    return runInChild(
        [&] {
            Findings f;
            f.expect(enterPrivateMounts() && mountTmpfs(dir / "fs", "size=64m"), "tmpfs");
            if (!f.text.empty()) return f.text;
            const std::string folder = dir / "fs";
            writeFile(folder + "/a.log", initial, 0644);
            const int held = ::open((folder + "/a.log").c_str(), O_RDONLY);
            body(folder, held, "/proc/self/fd/" + std::to_string(held), f);
            onlyTheHeldFile(folder, held, f);
            return f.text;
        },
        300);
}

// Failed writes: how many, and what the first said.
struct Failures {
    long count = 0;
    std::string first;
    void add(const fileWriter::outcome& o) {
        if (count++ == 0) first = o.describe();
    }
};

// Appends through /proc/self/fd/N while another thread renames the file
// that descriptor holds: no append makes a file at a name the link's text
// gave, and every append reported done is in the held file, once.
TEST(FileWriterAppend, ThroughADescriptorLinkBesideARenameLoop) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    EXPECT_EQ(
        withHeldFile(
            "",
            [](const std::string& folder, int held, const std::string& path, Findings& f) {
                std::vector<long> done;
                Failures failures;
                const long renames = besideARenameLoop(
                    folder, 20000, 20000,
                    [&](long i) {
                        const fileWriter::outcome o =
                            fileWriter::append(path, "line " + std::to_string(i) + "\n");
                        if (o.ok())
                            done.push_back(i);
                        else
                            failures.add(o);
                    },
                    f);
                // How often each append is in the held file.
                std::vector<int> seen(done.empty() ? 0 : static_cast<size_t>(done.back()) + 1, 0);
                std::istringstream lines(readHeld(held));
                for (std::string line; std::getline(lines, line);) {
                    const long i = line.rfind("line ", 0) == 0 ? std::atol(line.c_str() + 5) : -1;
                    if (i >= 0 && i < static_cast<long>(seen.size()))
                        ++seen[static_cast<size_t>(i)];
                }
                long lost = 0, twice = 0;
                for (const long i : done) {
                    lost += seen[static_cast<size_t>(i)] == 0;
                    twice += seen[static_cast<size_t>(i)] > 1;
                }
                f.equal(lost, 0,
                        "appends reported done but not in the held file (of " +
                            std::to_string(done.size()) + ", beside " + std::to_string(renames) +
                            " renames)");
                f.equal(twice, 0, "appends in the held file twice");
                f.equal(failures.count, 0L,
                        "appends that failed (the first: " + failures.first + ")");
            }),
        "");
}

// Whole writes through /proc/self/fd/N while another thread renames the
// file that descriptor holds: each goes into the held file, none makes a
// file or puts a new one in the held file's place.
TEST(FileWriterWhole, ThroughADescriptorLinkBesideARenameLoop) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    EXPECT_EQ(withHeldFile(
                  "old",
                  [](const std::string& folder, int held, const std::string& path, Findings& f) {
                      auto text = [](long i) { return "report " + std::to_string(i) + "\n"; };
                      long last = -1;
                      Failures failures;
                      besideARenameLoop(
                          folder, 2000, 2000,
                          [&](long i) {
                              const fileWriter::outcome o = fileWriter::writeWhole(path, text(i));
                              if (o.ok())
                                  last = i;
                              else
                                  failures.add(o);
                          },
                          f);
                      f.equal(failures.count, 0L,
                              "writes that failed (the first: " + failures.first + ")");
                      f.equal(readHeld(held), last < 0 ? "old" : text(last), "the held file");
                  }),
              "");
}

// Mounts a small file system of the kind named at `at`: "tmpfs" or "ext4"
// (which reserve room with fallocate) or "ext3" (whose block-mapped files
// cannot have room reserved, fallocate answering EOPNOTSUPP); no blocks
// kept for root, so the free room is the room the writer may use. "" or
// why not.
std::string mountSmall(const std::string& kind, const std::string& dir, const std::string& at) {
    if (kind == "tmpfs") return mountTmpfs(at, "size=1m") ? "" : "cannot mount a tmpfs";
    return mountImage(dir + "/" + kind + ".img", at, "mkfs." + kind + " -q -F -m 0", 4096);
}

// Whether an ext3 image can be made and loop-mounted here; why not, else "".
std::string ext3Missing() {
    TempDir dir("tressel-writer");
    return runInChild([&dir] {
        if (!enterPrivateMounts()) return std::string("no private mount namespace");
        return mountSmall("ext3", dir.path(), dir / "fs");
    });
}

// A write in place made ready and then given up (a hard-linked report whose
// stop fails after it) gives back the room it reserved: the file system has
// as much free room as before, and the report its old text and blocks; on a
// file system that reserves with fallocate and on one that cannot.
TEST(FileWriterWhole, AGivenUpWriteInPlaceGivesBackItsRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting file systems needs root";
    const std::string noExt3 = ext3Missing();
    for (const std::string kind : {"tmpfs", "ext3", "ext4"}) {
        if (kind != "tmpfs" && !noExt3.empty()) {
            std::cout << "[  SKIPPED ] on " << kind << ": " << noExt3 << "\n";
            continue;
        }
        TempDir dir("tressel-writer");
        const std::string found = runInChild([&dir, &kind] {
            Findings f;
            f.expect(enterPrivateMounts(), "private mount namespace");
            f.equal(mountSmall(kind, dir.path(), dir / "small"), "", "mount");
            if (!f.text.empty()) return f.text;
            const std::string report = dir / "small/report.json";
            writeFile(report, "old report", 0644);
            f.expect(::link(report.c_str(), (dir / "small/archive.json").c_str()) == 0, "link");
            struct stat before, after;
            ::stat(report.c_str(), &before);
            const long long freeBefore = freeBytes(report);
            {
                fileWriter::pendingWhole p;
                const fileWriter::outcome o = fileWriter::prepareWhole(report, big(300000, 'n'), p);
                f.expect(o.ok() && o.inPlace, "prepared in place: " + o.describe());
                if (kind != "ext3")
                    f.expect(freeBytes(report) < freeBefore - 290000,
                             "the room is reserved meanwhile");
            }
            ::stat(report.c_str(), &after);
            f.equal(freeBytes(report), freeBefore, "free bytes after the write was given up");
            f.equal(after.st_blocks, before.st_blocks, "the report's blocks");
            f.equal(readFile(report), "old report", "the report");
            return f.text;
        });
        EXPECT_EQ(found, "") << kind;
    }
}

// Fills the file system of `fs` with "filler" until no block is left, then
// frees `leave` bytes of it again.
void fillUpTo(const std::string& fs, off_t leave, Findings& f) {
    const std::string filler = fs + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string chunk(1024, 'f');
    while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    struct stat st;
    f.expect(fd >= 0 && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0 &&
                 ::ftruncate(fd, st.st_size > leave ? st.st_size - leave : 0) == 0 &&
                 ::fsync(fd) == 0 && ::close(fd) == 0,
             "fill the file system");
}

// Notes the free room and the report's blocks before the write.
void noteRoom(Scene& s) {
    struct stat st;
    s.freeBefore = freeBytes(s.path);
    s.blocksBefore = ::stat(s.path.c_str(), &st) == 0 ? st.st_blocks : -1;
}

// The report has its old text and blocks, the file system its free room.
void keptAsItWas(const Scene& s, const std::string& old, Findings& f) {
    struct stat st;
    f.expect(::stat(s.path.c_str(), &st) == 0, "stat the report");
    f.equal(st.st_size, static_cast<long>(old.size()), "the report's length");
    f.equal(readFile(s.path), old, "the report's text");
    f.equal(st.st_blocks, s.blocksBefore, "the report's blocks");
    f.equal(freeBytes(s.path), s.freeBefore, "free bytes of the file system");
}

// A hard-linked report (written in place) on a file system that cannot
// reserve room without writing: ext3, on a loop device in a private mount
// namespace. The room is checked instead, and a write given up leaves the
// old text, its length and the file system's free room as they were. The
// same on ext4, which reserves the room (and may hold part of it when the
// reservation fails for want of room).
TEST(FileWriterWhole, InPlaceOnExt3AndExt4) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    const std::string noExt3 = ext3Missing();
    if (!noExt3.empty()) GTEST_SKIP() << "no ext3 here: " << noExt3;
    static std::string kind;
    auto onImage = [](Scene& s, Findings& f, const std::string& old) {
        f.equal(mountSmall(kind, s.dir, s.dir + "/fs"), "", "mount");
        s.path = s.dir + "/fs/report.json";
        writeFile(s.path, old, 0640);
        f.expect(::link(s.path.c_str(), (s.dir + "/fs/archive.json").c_str()) == 0, "link");
    };
    auto replaced = [](const Scene& s, Findings& f) {
        f.equal(readFile(s.path), s.text, "content");
        f.equal(readFile(s.dir + "/fs/archive.json"), s.text, "content under the other name");
        struct stat st;
        f.expect(::stat(s.path.c_str(), &st) == 0 && st.st_nlink == 2, "one file of two names");
        f.equal(st.st_mode & 07777, 0640, "mode");
    };
    const std::vector<Case> rows = {
        {"8 KB report replaced by a shorter one", true, false, 022,
         [&](Scene& s, Findings& f) { onImage(s, f, big(8192, 'o')); }, true, 0, 1, replaced},
        {"8 KB report replaced by a longer one", true, false, 022,
         [&](Scene& s, Findings& f) {
             onImage(s, f, big(8192, 'o'));
             s.text = big(50000, 'n');
         },
         true, 0, 1, replaced},
        {"nearly full: a report that does not fit, the empty file stays empty", true, false, 022,
         [&](Scene& s, Findings& f) {
             onImage(s, f, "");
             fillUpTo(s.dir + "/fs", 3072, f);
             s.text = big(20000, 'n');
             noteRoom(s);
         },
         false, ENOSPC, -1, [](const Scene& s, Findings& f) { keptAsItWas(s, "", f); }},
        {"nearly full: a 6 KB report stays whole", true, false, 022,
         [&](Scene& s, Findings& f) {
             onImage(s, f, big(6000, 'o'));
             fillUpTo(s.dir + "/fs", 3072, f);
             s.text = big(3000000, 'n');
             noteRoom(s);
         },
         false, ENOSPC, -1, [](const Scene& s, Findings& f) { keptAsItWas(s, big(6000, 'o'), f); }},
        // A file-size limit the new text would pass: the write is not
        // begun, and the old report keeps its text, length and blocks.
        {"a write that stops midway is given up whole", true, false, 022,
         [&](Scene& s, Findings& f) {
             onImage(s, f, "old report");
             s.text = big(300000, 'n');
             noteRoom(s);
             ::signal(SIGXFSZ, SIG_IGN);
             struct rlimit lim = {100000, RLIM_INFINITY};
             f.expect(::setrlimit(RLIMIT_FSIZE, &lim) == 0, "setrlimit");
         },
         false, EFBIG, -1, [](const Scene& s, Findings& f) { keptAsItWas(s, "old report", f); }},
    };
    for (const std::string k : {"ext3", "ext4"}) {
        kind = k;
        for (const Case& c : rows) {
            TempDir dir("tressel-writer");
            EXPECT_EQ(runCase(c, dir.path()), "") << kind << ": " << c.name;
        }
    }
}

// A hard-linked report made ready to be written in place, and then, before
// it is put in place, the disk fills up to 8 KB. On ext3, where the room was
// only checked, the write stops midway for want of blocks and is given up:
// the report keeps its old text, length and blocks, and the blocks the
// write took are free again. On ext4 the room was reserved, and the report
// is written whole.
TEST(FileWriterWhole, ADiskThatFillsBeforeAWriteInPlaceIsPutInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    const std::string noExt3 = ext3Missing();
    if (!noExt3.empty()) GTEST_SKIP() << "no ext3 here: " << noExt3;
    for (const std::string kind : {"ext3", "ext4"}) {
        TempDir dir("tressel-writer");
        const std::string found = runInChild([&dir, &kind] {
            Findings f;
            f.expect(enterPrivateMounts(), "private mount namespace");
            f.equal(mountSmall(kind, dir.path(), dir / "fs"), "", "mount");
            if (!f.text.empty()) return f.text;
            Scene s;
            s.path = dir / "fs/report.json";
            writeFile(s.path, "old report", 0644);
            f.expect(::link(s.path.c_str(), (dir / "fs/archive.json").c_str()) == 0, "link");
            const std::string text = big(300000, 'n');
            fileWriter::pendingWhole p;
            const fileWriter::outcome ready = fileWriter::prepareWhole(s.path, text, p);
            f.expect(ready.ok() && ready.inPlace, "made ready in place: " + ready.describe());
            fillUpTo(dir / "fs", 8192, f);
            noteRoom(s);
            const fileWriter::outcome o = fileWriter::commitWhole(p);
            if (kind == "ext3") {
                f.equal(o.err, ENOSPC, "errno (" + o.describe() + ")");
                keptAsItWas(s, "old report", f);
            } else {
                f.expect(o.ok(), "result " + o.describe());
                f.expect(readFile(s.path) == text, "the new report is all there");
            }
            return f.text;
        });
        EXPECT_EQ(found, "") << kind;
    }
}

// A report written whole in place whose flush fails stays in the file: the
// write is a failure, but the text is the new report, not nothing. The
// flush fails for real: an ext2 file system on a loop device whose image
// lies on a full tmpfs takes the text into its cache and cannot write it out.
TEST(FileWriterWhole, AReportWrittenWholeWhoseFlushFailsStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    TempDir dir("tressel-writer");
    const std::string found = runInChild([&dir] {
        Findings f;
        if (!enterPrivateMounts()) return std::string("SKIP no private mount namespace");
        f.expect(mountTmpfs(dir / "back", "size=2m"), "tmpfs");
        const std::string missing =
            mountImage(dir / "back/ext2.img", dir / "fs", "mkfs.ext2 -q -F -m 0", 8192);
        if (!missing.empty()) return "SKIP " + missing;
        fillUpTo(dir / "back", 0, f);
        const std::string report = dir / "fs/report.json";
        writeFile(report, "old report", 0644);
        f.expect(::link(report.c_str(), (dir / "fs/archive.json").c_str()) == 0, "link");
        const std::string text = big(300000, 'n');
        const fileWriter::outcome o = fileWriter::writeWhole(report, text);
        f.expect(!o.ok() && std::string(o.step) == "flush", "a failed flush: " + o.describe());
        f.expect(readFile(report) == text, "the new report stays whole");
        return f.text;
    });
    if (found.rfind("SKIP ", 0) == 0) GTEST_SKIP() << found.substr(5);
    EXPECT_EQ(found, "");
}

// As another user, on ext4 with blocks kept for root: once that user has
// all but filled the disk, an append that only the kept blocks could hold
// fails before it writes anything.
TEST(FileWriterAppend, TheBlocksKeptForRootDoNotCountForAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop mounts and other users need root";
    TempDir dir("tressel-writer");
    const std::string found = runInChild([&dir] {
        Findings f;
        if (!enterPrivateMounts()) return std::string("SKIP no private mount namespace");
        const std::string missing =
            mountImage(dir / "ext4.img", dir / "fs", "mkfs.ext4 -q -F -m 10", 8192);
        if (!missing.empty()) return "SKIP " + missing;
        const std::string out = dir / "fs/out", path = out + "/stacks.txt";
        ::chmod(dir.path().c_str(), 0755);
        ::mkdir(out.c_str(), 0755);
        writeFile(path, "1=[a]\n", 0644);
        f.expect(
            ::chown(out.c_str(), kOther, kOther) == 0 && ::chown(path.c_str(), kOther, kOther) == 0,
            "prepare the folder");
        f.expect(::setgroups(0, nullptr) == 0 && ::setresgid(kOther, kOther, 0) == 0 &&
                     ::setresuid(kOther, kOther, 0) == 0,
                 "become another user");
        if (!f.text.empty()) return f.text;
        // A few blocks stay usable, as on a disk that is all but full.
        fillUpTo(out, 16384, f);
        struct statvfs v;
        ::statvfs(path.c_str(), &v);
        const unsigned long long usable = v.f_bavail * v.f_frsize, kept = v.f_bfree * v.f_frsize;
        f.expect(usable > 0 && usable < 65536 && kept > 262144,
                 "kept blocks only: usable " + std::to_string(usable) + ", free " +
                     std::to_string(kept));
        const fileWriter::outcome o = fileWriter::append(path, big(131072, 's'));
        f.equal(o.err, ENOSPC, "append errno (" + o.describe() + ")");
        f.equal(static_cast<long>(o.leftBytes), 0, "bytes left");
        f.equal(readFile(path), "1=[a]\n", "stack file after the failed append");
        return f.text;
    });
    if (found.rfind("SKIP ", 0) == 0) GTEST_SKIP() << found.substr(5);
    EXPECT_EQ(found, "");
}

// Whether SIGXFSZ, held blocked by the case, was raised: a write that went
// past the file-size limit raises it, and it ends a process that neither
// ignores nor catches it.
bool sizeSignalRaised() {
    sigset_t pending;
    return ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGXFSZ) == 1;
}

// Blocks SIGXFSZ (so that a write past the limit is seen, not fatal) and
// sets the file-size limit to `bytes`.
void limitFileSize(rlim_t bytes, Findings& f) {
    sigset_t size;
    ::sigemptyset(&size);
    ::sigaddset(&size, SIGXFSZ);
    struct rlimit lim = {bytes, RLIM_INFINITY};
    f.expect(::sigprocmask(SIG_BLOCK, &size, nullptr) == 0 && ::setrlimit(RLIMIT_FSIZE, &lim) == 0,
             "block SIGXFSZ and set the file-size limit");
}

// A write under a file-size limit (4 KiB, as `ulimit -f 4` sets) smaller
// than the new text fails before it writes anything: the old report keeps
// its text and length, however the text is written (in place for a
// hard-linked report, through a temporary file otherwise), and no SIGXFSZ
// is raised. A text within the limit still replaces a report longer than
// the limit.
TEST(FileWriterWhole, AFileSizeLimitFailsTheWriteBeforeItBegins) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string old = big(30000, 'o');
    auto report = [old](Scene& s, Findings& f, bool linked) {
        f.expect(mountTmpfs(s.dir + "/fs", "size=1m"), "tmpfs");
        s.path = s.dir + "/fs/report.json";
        writeFile(s.path, old, 0644);
        if (linked)
            f.expect(::link(s.path.c_str(), (s.dir + "/fs/archive.json").c_str()) == 0, "link");
        noteRoom(s);
    };
    auto keptWhole = [old](const Scene& s, Findings& f) {
        keptAsItWas(s, old, f);
        f.expect(!sizeSignalRaised(), "the write raised SIGXFSZ");
        // No temporary file is left beside the report.
        for (const std::string& name : entries(s.dir + "/fs"))
            f.expect(name == "report.json" || name == "archive.json", "a file left: " + name);
    };
    // The report (hard-linked or not), a new text of `size` bytes and a
    // file-size limit of `limit` bytes.
    auto under = [report](bool linked, size_t size, rlim_t limit) {
        return [report, linked, size, limit](Scene& s, Findings& f) {
            report(s, f, linked);
            s.text = big(size, 'n');
            limitFileSize(limit, f);
        };
    };
    const std::vector<Case> rows = {
        {"hard-linked 30 KB report, 8 KB report", true, false, 022, under(true, 8192, 4096), false,
         EFBIG, -1, keptWhole},
        {"hard-linked 30 KB report, 40 KB report", true, false, 022, under(true, 40000, 4096),
         false, EFBIG, -1, keptWhole},
        {"30 KB report of one name, 8 KB report", true, false, 022, under(false, 8192, 4096), false,
         EFBIG, -1, keptWhole},
        {"hard-linked 30 KB report, the limit lowered between making ready and putting in place",
         true, false, 022, under(true, 8192, RLIM_INFINITY), false, EFBIG, -1, keptWhole,
         [](const Scene& s) {
             fileWriter::pendingWhole p;
             fileWriter::outcome o = fileWriter::prepareWhole(s.path, s.text, p);
             if (!o.ok()) return o;
             struct rlimit lim = {4096, RLIM_INFINITY};
             ::setrlimit(RLIMIT_FSIZE, &lim);
             return fileWriter::commitWhole(p);
         }},
        {"hard-linked 30 KB report, 3 KB report within the limit", true, false, 022,
         under(true, 3000, 4096), true, 0, 1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.path), s.text, "content");
             f.equal(readFile(s.dir + "/fs/archive.json"), s.text, "content under the other name");
             f.expect(!sizeSignalRaised(), "the write raised SIGXFSZ");
         }},
    };
    for (const Case& c : rows) {
        TempDir dir("tressel-writer");
        EXPECT_EQ(runCase(c, dir.path()), "") << c.name;
    }
}

// Whether the calling thread may raise CAP_SYS_RESOURCE (it is in its
// permitted set); with `effective` 0 or 1, drops it from or raises it in
// the effective set. False when that cannot be done.
bool sysResource(int effective) {
    __user_cap_header_struct head{};
    head.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &head, data) != 0) return false;
    const int i = CAP_TO_INDEX(CAP_SYS_RESOURCE);
    const __u32 bit = CAP_TO_MASK(CAP_SYS_RESOURCE);
    if (effective == 0) {
        data[i].effective &= ~bit;
        return ::syscall(SYS_capset, &head, data) == 0;
    }
    if (!(data[i].permitted & bit)) return false;
    data[i].effective |= bit;
    return ::syscall(SYS_capset, &head, data) == 0;
}

// Runs `write` in a child process that enters a user namespace of its own,
// whose maps this process writes to give every id ("0 0 4294967295", as
// the first namespace's maps read) and in which the child holds every
// capability, as a container's root does. Its outcome; where no such
// namespace can be had, one whose step is "namespace", with why in
// `step`. Otherwise `step` holds the text the outcome's step points to.
fileWriter::outcome inUserNamespaceMappingEveryId(const std::function<fileWriter::outcome()>& write,
                                                  std::string& step) {
    fileWriter::outcome o;
    auto fail = [&o, &step](const std::string& why) {
        step = why;
        o.err = EPERM;
        o.step = "namespace";
        return o;
    };
    int ready[2], go[2], result[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(result) != 0) return fail("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) return fail("fork");
    if (pid == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        ::close(result[0]);
        const char made = ::unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
        char mapped = 'n';
        if (::write(ready[1], &made, 1) != 1 || made != 'y' || ::read(go[0], &mapped, 1) != 1 ||
            mapped != 'y')
            ::_exit(1);
        std::string text;
        const std::string map = readFile("/proc/self/uid_map");
        if (map.find("4294967295") == std::string::npos || ::geteuid() != 0) {
            text = "namespace\nthe maps read " + map;
        } else {
            const fileWriter::outcome got = write();
            text = std::string(got.step) + "\n" + std::to_string(got.err) + " " +
                   std::to_string(got.leftBytes) + " " + (got.inPlace ? "1" : "0");
        }
        const ssize_t n = ::write(result[1], text.data(), text.size());
        ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 2);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(result[1]);
    char made = 'n';
    const bool entered = ::read(ready[0], &made, 1) == 1 && made == 'y';
    const std::string every = "0 0 4294967295\n", proc = "/proc/" + std::to_string(pid);
    bool mapped = false;
    if (entered) {
        std::ofstream(proc + "/uid_map") << every;
        std::ofstream(proc + "/gid_map") << every;
        mapped = readFile(proc + "/uid_map").find("4294967295") != std::string::npos &&
                 readFile(proc + "/gid_map").find("4294967295") != std::string::npos;
    }
    const char answer = mapped ? 'y' : 'n';
    const bool told = ::write(go[1], &answer, 1) == 1;
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(result[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    for (int fd : {ready[0], go[1], result[0]}) ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!entered) return fail("unshare(CLONE_NEWUSER) refused");
    if (!mapped || !told) return fail("cannot write the maps");
    const size_t line = text.find('\n');
    if (line == std::string::npos) return fail("the child ended without an outcome");
    step = text.substr(0, line);
    if (step == "namespace") return fail(text.substr(line + 1));
    unsigned long long left = 0;
    int inPlace = 0;
    std::istringstream(text.substr(line + 1)) >> o.err >> left >> inPlace;
    o.leftBytes = static_cast<size_t>(left);
    o.inPlace = inPlace != 0;
    o.step = step.c_str();
    return o;
}

// Free and usable blocks of the file system holding `path`.
std::string roomText(const std::string& path) {
    struct statvfs v;
    if (::statvfs(path.c_str(), &v) != 0) return "no statvfs";
    return std::to_string(v.f_bfree) + " free, " + std::to_string(v.f_bavail) + " usable (" +
           std::to_string(v.f_frsize) + "-byte blocks)";
}

// On ext4 and ext3 whose free blocks are all kept back (20% of the file
// system, filled up by another user), a write takes the kept blocks where
// the kernel would let the writing process have them, and only there: with
// CAP_SYS_RESOURCE, as the reserved user (root by default) or a member of
// the reserved group; the same for an append, a report written in place
// (hard-linked) and a new report. Where the kernel would not, the write
// fails before it writes anything. The blocks ext4 holds back for its own
// records count for no one.
TEST(FileWriterRoom, TheBlocksKeptBackCountWhereTheKernelLetsTheProcessUseThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop mounts and other users need root";
    const std::string noExt3 = ext3Missing();
    if (!noExt3.empty()) GTEST_SKIP() << "no ext3 here: " << noExt3;
    constexpr uid_t kReservedUser = 1234, kUser = 5000;
    constexpr gid_t kReservedGroup = 4321;
    // Who writes, on a file system mounted with `options`.
    struct Writer {
        const char* name;
        const char* options;
        uid_t uid;
        gid_t gid;
        gid_t group;      // a supplementary group besides (0: none)
        int sysResource;  // -1 as it is, 0 dropped, 1 raised (skipped where it cannot be)
        bool ok;
        // Writes from a user namespace of its own that maps every id, with
        // every capability there (as a container's root).
        bool nested = false;
    };
    const std::vector<Writer> writers = {
        {"root (the reserved user by default)", "", 0, 0, 0, -1, true},
        {"the reserved user", "resuid=1234", kReservedUser, kUser, 0, -1, true},
        {"a member of the reserved group", "resgid=4321", kUser, kUser, kReservedGroup, -1, true},
        {"a user whose group is the reserved group", "resgid=4321", kUser, kReservedGroup, 0, -1,
         true},
        {"another user", "resuid=1234,resgid=4321", kUser, kUser, 0, -1, false},
        {"root without CAP_SYS_RESOURCE, another reserved user", "resuid=1234", 0, 0, 0, 0, false},
        {"root with CAP_SYS_RESOURCE, another reserved user", "resuid=1234", 0, 0, 0, 1, true},
        // The capability held there is not one the kernel asks about; the
        // maps read as the first namespace's own all the same.
        {"root of a user namespace mapping every id, another reserved user", "resuid=1234", 0, 0, 0,
         -1, false, true},
        {"root of a user namespace mapping every id (the reserved user by default)", "", 0, 0, 0,
         -1, true, true},
    };
    enum class Write { append, inPlace, newFile };
    struct Row {
        Writer who;
        Write write;
        long kib;  // the text's size; 0: all free blocks but 4
    };
    std::vector<Row> rows;
    for (Write w : {Write::append, Write::inPlace})
        for (const Writer& who : writers) rows.push_back({who, w, 64});
    rows.push_back({writers[0], Write::newFile, 64});
    rows.push_back(
        {{"root, all free blocks but 4: more than ext4's own pool leaves", "", 0, 0, 0, -1, false},
         Write::append,
         0});
    for (const std::string kind : {"ext4", "ext3"}) {
        for (const Row& r : rows) {
            if (r.kib == 0 && kind != "ext4") continue;  // ext3 keeps no pool of its own
            const char* what = r.write == Write::append    ? "append"
                               : r.write == Write::inPlace ? "in place"
                                                           : "new file";
            const Writer& who = r.who;
            const std::string label = kind + ", " + what + ": " + who.name;
            TempDir dir("tressel-writer");
            const std::string found = runInChild(
                [&] {
                    Findings f;
                    f.expect(enterPrivateMounts(), "private mount namespace");
                    const std::string fs = dir / "fs";
                    f.equal(mountImage(dir / "fs.img", fs, "mkfs." + kind + " -q -F -m 20", 8192,
                                       who.options),
                            "", "mount");
                    if (!f.text.empty()) return f.text;
                    ::chmod(dir.path().c_str(), 0755);
                    ::chmod(fs.c_str(), 0777);
                    const std::string stacks = fs + "/stacks.txt", report = fs + "/report.json";
                    writeFile(stacks, "1=[a]\n", 0666);
                    writeFile(report, "old report", 0666);
                    f.expect(::link(report.c_str(), (fs + "/archive.json").c_str()) == 0, "link");
                    // Another user takes every block that is free for everyone.
                    f.expect(
                        ::setresgid(kOther, kOther, 0) == 0 && ::setresuid(kOther, kOther, 0) == 0,
                        "become another user");
                    fillUpTo(fs, 0, f);
                    f.expect(::setresuid(0, 0, 0) == 0 && ::setresgid(0, 0, 0) == 0,
                             "back to root");
                    ::sync();
                    struct statvfs v;
                    f.expect(::statvfs(fs.c_str(), &v) == 0 && v.f_bavail * v.f_frsize < 16384 &&
                                 v.f_bfree * v.f_frsize > 1000000,
                             "the kept blocks only: " + roomText(fs));
                    if (!f.text.empty()) return f.text;
                    const size_t size = r.kib > 0 ? static_cast<size_t>(r.kib) * 1024
                                                  : static_cast<size_t>(v.f_bfree - 4) * v.f_frsize;
                    const long long freeBefore = freeBytes(fs);
                    // Who writes.
                    if (who.sysResource == 1 && !sysResource(1))
                        return std::string("SKIP CAP_SYS_RESOURCE is not in the permitted set");
                    if (who.sysResource == 0) f.expect(sysResource(0), "drop CAP_SYS_RESOURCE");
                    if (who.uid != 0 || who.gid != 0)
                        f.expect(::setgroups(who.group ? 1 : 0, &who.group) == 0 &&
                                     ::setresgid(who.gid, who.gid, 0) == 0 &&
                                     ::setresuid(who.uid, who.uid, 0) == 0,
                                 "become the writer");
                    if (!f.text.empty()) return f.text;
                    const std::string text = big(size, 'n');
                    const std::string target = r.write == Write::append    ? stacks
                                               : r.write == Write::inPlace ? report
                                                                           : fs + "/new.json";
                    auto write = [&] {
                        return r.write == Write::append ? fileWriter::append(target, text)
                                                        : fileWriter::writeWhole(target, text);
                    };
                    std::string step;
                    const fileWriter::outcome o =
                        who.nested ? inUserNamespaceMappingEveryId(write, step) : write();
                    if (who.nested && o.step == std::string("namespace"))
                        return "SKIP no user namespace mapping every id: " + step;
                    f.expect(::setresuid(0, 0, 0) == 0 && ::setresgid(0, 0, 0) == 0 &&
                                 ::setgroups(0, nullptr) == 0,
                             "back to root");
                    const std::string before = r.write == Write::append    ? "1=[a]\n"
                                               : r.write == Write::inPlace ? "old report"
                                                                           : "";
                    if (who.ok) {
                        f.expect(o.ok(), "result " + o.describe() + "; " + roomText(fs));
                        f.expect(
                            readFile(target) == (r.write == Write::append ? before + text : text),
                            "the text is all there");
                    } else {
                        f.equal(o.err, ENOSPC,
                                "errno (" + o.describe() + "; " + roomText(fs) + ")");
                        f.equal(static_cast<long>(o.leftBytes), 0, "bytes left");
                        // Refused by the room check, before anything is written.
                        f.equal(o.step, r.write == Write::append ? "room" : "reserve",
                                "the step that failed");
                        f.equal(readFile(target), before, "the file after the failed write");
                        f.equal(freeBytes(fs), freeBefore, "free bytes of the file system");
                    }
                    return f.text;
                },
                60);
            if (found.rfind("SKIP ", 0) == 0) {
                // Said plainly: the other rows ran, so the test is no skip.
                std::cout << "row not run (" << label << "): " << found.substr(5) << "\n";
                continue;
            }
            EXPECT_EQ(found, "") << label;
        }
    }
}

// Fills the file system at `fs` until not one block is free, then frees
// exactly `blocks` blocks again: as many one-block files, made before the
// fill and removed after it. "" or what went wrong.
std::string leaveFreeBlocks(const std::string& fs, unsigned blocks) {
    struct statvfs v;
    if (::statvfs(fs.c_str(), &v) != 0) return "statvfs";
    const std::string block(v.f_frsize, 's');
    ::mkdir((fs + "/spare").c_str(), 0755);
    ::mkdir((fs + "/dust").c_str(), 0755);
    for (unsigned i = 0; i < blocks; ++i)
        writeFile(fs + "/spare/" + std::to_string(i), block, 0644);
    Findings f;
    fillUpTo(fs, 0, f);
    // What the filler could not take (a data block without room for the
    // map block above it) goes to one-block files.
    for (int i = 0;; ++i) {
        const std::string dust = fs + "/dust/" + std::to_string(i);
        const int fd = ::open(dust.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bool whole = fd >= 0 && ::write(fd, block.data(), block.size()) ==
                                          static_cast<ssize_t>(block.size());
        if (fd >= 0) ::close(fd);
        if (!whole) {
            ::unlink(dust.c_str());
            break;
        }
    }
    ::sync();
    if (::statvfs(fs.c_str(), &v) != 0 || v.f_bfree != 0) return "after the fill: " + roomText(fs);
    for (unsigned i = 0; i < blocks; ++i) ::unlink((fs + "/spare/" + std::to_string(i)).c_str());
    ::sync();
    if (::statvfs(fs.c_str(), &v) != 0 || v.f_bfree != blocks || v.f_bavail != blocks)
        return "after freeing " + std::to_string(blocks) + " blocks: " + roomText(fs);
    return f.text;
}

// On ext3 with 1 KiB blocks a file is mapped block by block: 12 blocks
// named in the inode, then an indirect block for the next 256, then a
// double-indirect one. A write that grows a file past such an edge needs
// the map blocks besides its data; with one block too few it fails before
// it writes anything (an append leaves nothing, a report written in place
// is refused before its room is taken), and with just enough it is written
// whole.
TEST(FileWriterRoom, OnExt3AWriteAtTheEdgeOfTheDirectBlocksFitsWholeOrFailsBeforeItWrites) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    const std::string noExt3 = ext3Missing();
    if (!noExt3.empty()) GTEST_SKIP() << "no ext3 here: " << noExt3;
    struct Row {
        const char* name;
        off_t size;     // the file's length before the write
        unsigned free;  // blocks free
        bool inPlace;   // a hard-linked report written whole, else an append
        size_t bytes;   // what is appended, or the new report's length
        bool ok;
    };
    const std::vector<Row> rows = {
        {"12 KB file, 9 KB append: 9 data blocks and an indirect one", 12288, 9, false, 9216,
         false},
        {"12 KB file, 9 KB append", 12288, 10, false, 9216, true},
        {"11.7 KB file (its last block partly used), 9.3 KB append", 12000, 9, false, 9504, false},
        {"11.7 KB file (its last block partly used), 9.3 KB append", 12000, 10, false, 9504, true},
        {"268 KB file (direct and indirect blocks full), 8 KB append: a double-indirect and an "
         "indirect block besides",
         274432, 9, false, 8192, false},
        {"268 KB file (direct and indirect blocks full), 8 KB append", 274432, 10, false, 8192,
         true},
        {"hard-linked 12 KB report, 21 KB report in place", 12288, 9, true, 21504, false},
        {"hard-linked 12 KB report, 21 KB report in place", 12288, 10, true, 21504, true},
    };
    for (const Row& r : rows) {
        const std::string label =
            std::string(r.name) + ", " + std::to_string(r.free) + " blocks free";
        TempDir dir("tressel-writer");
        const std::string found = runInChild(
            [&] {
                Findings f;
                f.expect(enterPrivateMounts(), "private mount namespace");
                const std::string fs = dir / "fs";
                f.equal(mountImage(dir / "ext3.img", fs, "mkfs.ext3 -q -F -b 1024 -m 0", 4096), "",
                        "mount");
                if (!f.text.empty()) return f.text;
                const std::string path = fs + "/file";
                // Ending a line, so that an append adds nothing before its text.
                const std::string old = big(static_cast<size_t>(r.size) - 1, 'o') + "\n";
                writeFile(path, old, 0644);
                if (r.inPlace)
                    f.expect(::link(path.c_str(), (fs + "/archive").c_str()) == 0, "link");
                f.equal(leaveFreeBlocks(fs, r.free), "", "free blocks");
                if (!f.text.empty()) return f.text;
                Scene s;
                s.path = path;
                noteRoom(s);
                const std::string text = big(r.bytes, 'n');
                const fileWriter::outcome o =
                    r.inPlace ? fileWriter::writeWhole(path, text) : fileWriter::append(path, text);
                if (r.ok) {
                    f.expect(o.ok(), "result " + o.describe() + "; " + roomText(fs));
                    f.expect(readFile(path) == (r.inPlace ? text : old + text),
                             "the text is all there");
                } else {
                    f.equal(o.err, ENOSPC, "errno (" + o.describe() + ")");
                    f.equal(static_cast<long>(o.leftBytes), 0, "bytes left");
                    if (r.inPlace) f.equal(o.step, "reserve", "the step that failed");
                    keptAsItWas(s, old, f);
                }
                return f.text;
            },
            60);
        EXPECT_EQ(found, "") << label;
    }
}

}  // namespace
