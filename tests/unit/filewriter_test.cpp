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
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "temp_dir.h"

namespace {

constexpr uid_t kOther = 65534;  // nobody

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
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
};

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool isLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool mountTmpfs(const std::string& at, const char* size) {
    ::mkdir(at.c_str(), 0755);
    return ::mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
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
            f.expect(::unshare(CLONE_NEWNS) == 0, "unshare -m");
            f.expect(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
                     "private /");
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
        {"another user's link in a sticky folder others may not write is followed", false, false,
         022, [](Scene& s, Findings& f) { s.path = plantLink(s, f, kOther, 0, 01775); }, true, 0, 0,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/secret/victim.conf"), s.text, "the target");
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

TEST(FileWriterAppend, AppendsAndUndoes) {
    TempDir dir("tressel-writer");
    const std::string path = dir / "stacks.txt";
    fileWriter::appendMark first, second;
    ASSERT_TRUE(fileWriter::append(path, "1=[a]\n", first).ok());
    ASSERT_TRUE(fileWriter::append(path, "2=[b]\n", second).ok());
    EXPECT_EQ(readFile(path), "1=[a]\n2=[b]\n");
    // Undoing the second append cuts it off; undoing the first removes the
    // file it made.
    EXPECT_TRUE(fileWriter::undoAppend(second));
    EXPECT_EQ(readFile(path), "1=[a]\n");
    EXPECT_TRUE(fileWriter::undoAppend(first));
    EXPECT_EQ(entries(dir.path()).size(), 0u);
    // A folder that does not exist: a failure, and nothing to undo.
    fileWriter::appendMark none;
    const fileWriter::outcome o = fileWriter::append(dir / "missing/stacks.txt", "x\n", none);
    EXPECT_EQ(o.err, ENOENT);
    EXPECT_FALSE(fileWriter::undoAppend(none));
}

// Appends to what is not a plain file of the writer's: each must come back
// at once with a failure and leave everything as it was, or (a link that may
// be followed) append to the file the link names.
TEST(FileWriterAppend, TableOfTargets) {
    if (::geteuid() != 0) GTEST_SKIP() << "owners and other users need root";
    auto appendLine = [](const Scene& s) {
        fileWriter::appendMark m;
        return fileWriter::append(s.path, "1=[a]\n", m);
    };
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
        {"link elsewhere is followed", false, false, 022,
         [](Scene& s, Findings& f) { s.path = plantLink(s, f, kOther, 0, 0755); }, true, 0, -1,
         [](const Scene& s, Findings& f) {
             f.equal(readFile(s.dir + "/secret/victim.conf"), "secret1=[a]\n", "the target");
             f.expect(isLink(s.path), "the link stays");
         },
         appendLine},
    };
    for (const Case& c : appends) {
        TempDir dir("tressel-writer");
        EXPECT_EQ(runCase(c, dir.path()), "") << c.name;
    }
}

// Undoing an append never takes what is not the append's: not when another
// writer appended after it, not when the file was replaced meanwhile.
TEST(FileWriterAppend, UndoLeavesWhatOthersWrote) {
    struct UndoCase {
        const char* name;
        std::function<void(const std::string& path)> meanwhile;
        std::string want;
    };
    const std::vector<UndoCase> cases = {
        {"another writer appended after it",
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
             const ssize_t n = ::write(fd, "other line\n", 11);
             (void)n;
             ::close(fd);
         },
         "0=[before]\n2=[agent]\nother line\n"},
        {"the file was replaced by a shorter one",
         [](const std::string& path) {
             const std::string tmp = path + ".new";
             writeFile(tmp, "x\n", 0644);
             ::rename(tmp.c_str(), path.c_str());
         },
         "x\n"},
        {"the file was replaced by a copy of the same text",
         [](const std::string& path) {
             const std::string tmp = path + ".new";
             writeFile(tmp, readFile(path), 0644);
             ::rename(tmp.c_str(), path.c_str());
         },
         "0=[before]\n2=[agent]\n"},
    };
    for (const UndoCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("tressel-writer");
        const std::string path = dir / "stacks.txt";
        writeFile(path, "0=[before]\n", 0644);
        fileWriter::appendMark m;
        ASSERT_TRUE(fileWriter::append(path, "2=[agent]\n", m).ok());
        c.meanwhile(path);
        EXPECT_FALSE(fileWriter::undoAppend(m));
        EXPECT_EQ(readFile(path), c.want);
    }
}

TEST(FileWriterAppend, AFullFileSystemKeepsNoHalfAppend) {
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
               fileWriter::appendMark m;
               const fileWriter::outcome o = fileWriter::append(s.path, big(100000, 's'), m);
               f.equal(o.err, ENOSPC, "append errno");
               f.equal(readFile(s.path), "1=[a]\n", "stack file after the failed append");
               s.path = s.dir + "/small/report.json";  // the whole write below must still work
           },
           true,
           0,
           -1,
           [](const Scene&, Findings&) {}};
    EXPECT_EQ(runCase(c, dir.path()), "");
}

}  // namespace
