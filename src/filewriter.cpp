#include "filewriter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr int kMaxLinkHops = 40;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Writes the `size` bytes at `data` to `fd` (at `offset`, or where the
// descriptor writes when it is negative); 0 or the errno. `written` counts
// the bytes that went, `firstAt` tells where the first of them went.
int writeAll(int fd, const char* data, size_t size, off_t offset = -1, size_t* written = nullptr,
             off_t* firstAt = nullptr) {
    size_t done = 0;
    int err = 0;
    while (done < size) {
        const ssize_t n =
            offset < 0 ? ::write(fd, data + done, size - done)
                       : ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) {
            err = EIO;
            break;
        }
        // An append moves the descriptor's offset to the end of what it wrote.
        if (done == 0 && firstAt)
            *firstAt = offset < 0 ? ::lseek(fd, 0, SEEK_CUR) - static_cast<off_t>(n) : offset;
        done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return err;
}

// Flushes `fd`; 0 or the errno (file systems that keep nothing to flush
// answer EINVAL or EROFS, which is no failure).
int flush(int fd) {
    if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
    return errno;
}

fileWriter::outcome failed(int err, const char* step) {
    fileWriter::outcome o;
    o.err = err;
    o.step = step;
    return o;
}

// The folder refuses a new file or the rename over the target: writing the
// target in place can get round it. A full disk, an exhausted quota or an
// I/O error cannot be got round and must not cost the old text.
bool inPlaceHelps(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == EBUSY || err == EXDEV;
}

// The rule the kernel applies to links and to existing files in shared
// folders: in a sticky folder that its group or all others may write (such
// as /tmp, or a 01770 folder a team shares), a link is followed, and a file
// another user made first is written, only when it belongs to the process's
// effective user or to the folder's owner. 0 or EACCES. (The kernel's own
// switches draw the line at world-writable folders for links and let the
// administrator extend it to group-writable ones for files; a member of the
// group can plant either, so both are judged alike here.)
int sharedFolderAllows(const struct stat& folder, const struct stat& entry) {
    const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & (S_IWGRP | S_IWOTH));
    if (!shared || entry.st_uid == ::geteuid() || entry.st_uid == folder.st_uid) return 0;
    return EACCES;
}

// The same rule for an existing file `file` in the folder `dir`.
int mayWriteExisting(int dir, const struct stat& file) {
    struct stat folder;
    if (::fstat(dir, &folder) != 0) return errno;
    return sharedFolderAllows(folder, file);
}

bool onProc(int dir) {
    struct statfs fs;
    return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The file a link of /proc led to when the path was walked.
struct heldFile {
    dev_t dev = 0;
    ino_t ino = 0;
};

// Where a path leads: its final folder, held open, and the name in it.
struct place {
    int dir = -1;
    std::string name;
    // The name is a link of /proc that stands for a regular file a process
    // holds (/proc/self/fd/N): that file is opened through the link itself,
    // never by a path, and never made.
    bool held = false;
    heldFile file;
    place() = default;
    place(const place&) = delete;
    place& operator=(const place&) = delete;
    ~place() {
        if (dir >= 0) ::close(dir);
    }
    // Hands the folder over to the caller.
    int release() {
        const int d = dir;
        dir = -1;
        return d;
    }
};

// A link of /proc may stand for what a process holds (a descriptor, its
// working folder, a mapped file) rather than for a path: its text only tells
// where that was ("/a/b.json (deleted)", "pipe:[42]"), and the file may have
// been renamed or deleted since, or be renamed while the text is walked. So
// the text is never walked: the kernel follows such a link straight to the
// file it holds. `name` in the /proc folder `dir` is opened so, as a path
// only (which neither blocks on a pipe nor changes anything), and judged by
// what was opened: a folder some path still leads to is handed back in
// `folder` (to walk on from), a regular file some path still leads to leaves
// its status in `st`; else ENOENT (deleted: no path leads to it any more) or
// EINVAL (a pipe, a socket, a device).
int throughProcLink(int dir, const std::string& name, struct stat& st, int& folder) {
    folder = -1;
    const int fd = ::openat(dir, name.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) err = EINVAL;
    if (err == 0 && st.st_nlink == 0) err = ENOENT;
    if (err == 0 && S_ISDIR(st.st_mode)) {
        folder = fd;
        return 0;
    }
    ::close(fd);
    return err;
}

// Walks `path` one part at a time from a folder held open (`start`, or the
// root or the working folder when it is negative), following each symbolic
// link in user space, so no link is followed that the walk did not check; a
// link the shared-folder rule forbids stops the walk with EACCES, whatever
// part of the path it stands for. A link of /proc is followed by the kernel
// to what it holds (throughProcLink); as the last part it is left as it is,
// marked as held. The last part is left unfollowed when it is no link (a
// missing file is created where the path leads). `hops` counts the links
// followed. 0 and the place, or the errno.
int walkFrom(int start, const std::string& path, place& out, int& hops) {
    // The parts still to walk, the next one last.
    std::vector<std::string> todo;
    auto push = [&todo](const std::string& text) {
        // A trailing slash asks for a folder: "." stands for it.
        if (!text.empty() && text.back() == '/') todo.push_back(".");
        size_t end = text.size();
        while (end > 0) {
            const size_t slash = text.rfind('/', end - 1);
            const size_t begin = slash == std::string::npos ? 0 : slash + 1;
            if (end > begin) todo.push_back(text.substr(begin, end - begin));
            if (slash == std::string::npos) break;
            end = slash;
        }
        if (todo.empty()) todo.push_back(".");
    };
    push(path);
    int dir = start >= 0 ? ::fcntl(start, F_DUPFD_CLOEXEC, 0)
                         : ::open(path[0] == '/' ? "/" : ".", kFolderFlags);
    if (dir < 0) return errno;
    int err = 0;
    for (;;) {
        const std::string part = todo.back();
        todo.pop_back();
        const bool last = todo.empty();
        struct stat st;
        if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
            // A missing last part is made where the path leads.
            if (err == ENOENT && last) {
                err = 0;
                out.name = part;
            }
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat folder;
            if (++hops > kMaxLinkHops) {
                err = ELOOP;
                break;
            }
            if (::fstat(dir, &folder) != 0) {
                err = errno;
                break;
            }
            if ((err = sharedFolderAllows(folder, st)) != 0) break;
            if (onProc(dir)) {
                struct stat held;
                int next = -1;
                if ((err = throughProcLink(dir, part, held, next)) != 0) break;
                if (next < 0 && !last) {
                    err = ENOTDIR;
                    break;
                }
                if (next < 0) {
                    out.name = part;
                    out.held = true;
                    out.file.dev = held.st_dev;
                    out.file.ino = held.st_ino;
                    break;
                }
                // A held folder: the walk goes on from it ("." stands for
                // it when it is the last part, so that it is refused as a
                // folder at the path is).
                ::close(dir);
                dir = next;
                if (last) todo.push_back(".");
                continue;
            }
            std::vector<char> buf(PATH_MAX + 1);
            const ssize_t n = ::readlinkat(dir, part.c_str(), buf.data(), buf.size() - 1);
            if (n <= 0) {
                err = n < 0 ? errno : ENOENT;
                break;
            }
            const std::string target(buf.data(), static_cast<size_t>(n));
            push(target);
            if (target[0] == '/') {
                const int root = ::open("/", kFolderFlags);
                if (root < 0) {
                    err = errno;
                    break;
                }
                ::close(dir);
                dir = root;
            }
            continue;
        }
        if (last) {
            out.name = part;
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            err = ENOTDIR;
            break;
        }
        if (part == ".") continue;
        // O_NOFOLLOW: a folder swapped for a link since the check is refused.
        const int next = ::openat(dir, part.c_str(), kFolderFlags | O_NOFOLLOW);
        if (next < 0) {
            err = errno;
            break;
        }
        ::close(dir);
        dir = next;
    }
    if (err != 0) {
        ::close(dir);
        return err;
    }
    out.dir = dir;
    return 0;
}

int walk(const std::string& path, place& out) {
    int hops = 0;
    return walkFrom(-1, path, out, hops);
}

// ---- room ----

// Whether a file may grow to `end` bytes under the process's file-size
// limit (RLIMIT_FSIZE). A write past the limit fails with EFBIG once it gets
// there, and raises SIGXFSZ, which ends a process that neither ignores nor
// catches it; checked first, such a write is never begun.
bool withinSizeLimit(off_t end) {
    struct rlimit lim;
    return ::getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
           static_cast<unsigned long long>(end) <= lim.rlim_cur;
}

// Reads the small file `path` (of /proc or /sys) into `out`; false when it
// cannot be read.
bool readSmall(const char* path, std::string& out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    out.clear();
    char buf[8192];
    ssize_t n = 0;
    // The mount table of a crowded host runs to some hundreds of KiB.
    while (out.size() < (16u << 20) &&
           ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
}

// The id that `id` of the process's user namespace stands for in the first
// one, by the map `path` (/proc/self/uid_map or gid_map); false when it maps
// to none.
bool idOutside(const char* path, unsigned long id, unsigned long& out) {
    std::string map;
    if (!readSmall(path, map)) {
        // No map to read (no /proc): ids are taken as they are.
        out = id;
        return true;
    }
    const char* at = map.c_str();
    unsigned long inside, outside, count;
    int used = 0;
    while (std::sscanf(at, " %lu %lu %lu%n", &inside, &outside, &count, &used) == 3) {
        at += used;
        if (id >= inside && id - inside < count) {
            out = outside + (id - inside);
            return true;
        }
    }
    return false;
}

// Whether the process is in the first user namespace. Its maps cannot tell:
// a namespace made inside it may map every id to itself ("0 0 4294967295")
// just as the first one does. The namespace's own file can: the kernel
// gives the first user namespace a fixed inode number on its namespace file
// system, and every other one a number from a range above it. False where
// that cannot be read (no /proc): the process is then taken to be in
// another namespace.
bool inFirstUserNamespace() {
    constexpr ino_t kFirstUserNamespaceInode = 0xEFFFFFFDU;
    struct stat st;
    struct statfs fs;
    return ::stat("/proc/self/ns/user", &st) == 0 && ::statfs("/proc/self/ns/user", &fs) == 0 &&
           fs.f_type == NSFS_MAGIC && st.st_ino == kFirstUserNamespaceInode;
}

// Whether the calling thread holds CAP_SYS_RESOURCE where the kernel looks
// for it when a file system's kept blocks are asked for: in its effective
// set, in the first user namespace (a process in another one, such as root
// in a container with a user namespace of its own, holds it only there,
// however its maps read).
bool holdsSysResource() {
    __user_cap_header_struct head{};
    head.version = _LINUX_CAPABILITY_VERSION_3;
    head.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &head, data) != 0) return false;
    if (!(data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)))
        return false;
    return inFirstUserNamespace();
}

// What the mount table (/proc/self/mountinfo) says of the file system of
// device `dev`: its type and the user and group whose processes may use the
// blocks it keeps. The kernel shows them as "resuid=" and "resgid=" among
// the file system's options where they are not 0; what it shows is what it
// checks (a superblock may hold another group than the one the kernel took
// from it).
struct mountFacts {
    bool found = false;
    std::string type;
    unsigned long resuid = 0;
    unsigned long resgid = 0;
};

mountFacts mountOf(dev_t dev) {
    mountFacts m;
    std::string table;
    if (!readSmall("/proc/self/mountinfo", table)) return m;
    size_t line = 0;
    while (line < table.size()) {
        size_t end = table.find('\n', line);
        if (end == std::string::npos) end = table.size();
        const std::string text = table.substr(line, end - line);
        line = end + 1;
        // "36 35 98:0 /root /mnt rw master:1 - ext4 /dev/sda1 rw,resuid=..."
        unsigned devMajor = 0, devMinor = 0;
        if (std::sscanf(text.c_str(), "%*s %*s %u:%u", &devMajor, &devMinor) != 2 ||
            devMajor != major(dev) || devMinor != minor(dev))
            continue;
        const size_t dash = text.find(" - ");
        if (dash == std::string::npos) continue;
        std::vector<std::string> words;
        for (size_t at = dash + 3; at < text.size();) {
            const size_t space = std::min(text.find(' ', at), text.size());
            words.push_back(text.substr(at, space - at));
            at = space + 1;
        }
        if (words.size() < 3) continue;
        m.found = true;
        m.type = words[0];
        const std::string opts = "," + words[2] + ",";
        for (const auto& [name, value] :
             {std::pair<const char*, unsigned long*>{",resuid=", &m.resuid},
              {",resgid=", &m.resgid}}) {
            const size_t at = opts.find(name);
            if (at != std::string::npos)
                *value = std::strtoul(opts.c_str() + at + std::strlen(name), nullptr, 10);
        }
        return m;
    }
    return m;
}

// Whether the calling thread may use the blocks the ext2/3/4 file system of
// `mount` keeps back, by the kernel's own rule: with CAP_SYS_RESOURCE, or
// as its reserved user (file-system user id), or as a member of its
// reserved group when that is not group 0 (file-system group id or a
// supplementary group). Ids are compared as the kernel holds them, in the
// first user namespace. Where /proc cannot be read the kept blocks are not
// counted: a write then fails before it begins rather than midway.
bool mayUseKept(const mountFacts& mount) {
    if (holdsSysResource()) return true;
    if (!mount.found) return false;
    unsigned long id = 0;
    const uid_t fsuid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    if (idOutside("/proc/self/uid_map", fsuid, id) && id == mount.resuid) return true;
    if (mount.resgid == 0) return false;
    std::vector<gid_t> groups(1, static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))));
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        groups.resize(1 + static_cast<size_t>(n));
        const int got = ::getgroups(n, groups.data() + 1);
        groups.resize(1 + static_cast<size_t>(std::max(got, 0)));
    }
    for (gid_t g : groups)
        if (idOutside("/proc/self/gid_map", g, id) && id == mount.resgid) return true;
    return false;
}

// Blocks of the ext4 file system of device `dev` (`fs` its status) that
// nobody's data may take, not even a process that may use the kept blocks:
// the pool the kernel holds back for the file system's own records
// (/sys/fs/ext4/<device>/reserved_clusters). Where that cannot be read, the
// pool the kernel sets by default for a file system with extents (2% of its
// blocks, at most 4096) is assumed; ext2 and ext3 keep no such pool.
// (On a bigalloc file system the pool is counted in clusters; it is taken
// as blocks here.)
unsigned long long metadataPool(dev_t dev, const struct statfs& fs, const mountFacts& mount) {
    char link[PATH_MAX + 1];
    const std::string sysDev =
        "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    const ssize_t n = ::readlink(sysDev.c_str(), link, sizeof link - 1);
    if (n > 0) {
        link[n] = 0;
        const char* name = std::strrchr(link, '/');
        std::string count;
        if (readSmall(("/sys/fs/ext4/" + std::string(name ? name + 1 : link) + "/reserved_clusters")
                          .c_str(),
                      count))
            return std::strtoull(count.c_str(), nullptr, 10);
    }
    if (mount.found && mount.type != "ext4") return 0;
    return std::min<unsigned long long>(static_cast<unsigned long long>(fs.f_blocks) / 50, 4096);
}

// Blocks of map a block-mapped file (ext2, ext3, an ext4 file without
// extents) holds for its first `n` data blocks, `p` block numbers fitting in
// a map block: 12 data blocks are named in the inode, the next p by one
// indirect block, the next p*p by a double-indirect block and the indirect
// blocks under it, the rest by a triple-indirect one.
unsigned long long mapBlocks(unsigned long long n, unsigned long long p) {
    auto up = [](unsigned long long a, unsigned long long b) { return (a + b - 1) / b; };
    if (n <= 12) return 0;
    n -= 12;
    unsigned long long m = 1;
    if (n <= p) return m;
    n -= p;
    m += 1 + up(std::min(n, p * p), p);
    if (n <= p * p) return m;
    n -= p * p;
    return m + 1 + up(n, p * p) + up(n, p);
}

// Whether the file system of the open file `fd` (status `st`) lacks the
// room for a write that takes the file from `from` bytes to `to` (an
// append), or that writes its first `to` bytes anew where it held `from`
// (`whole`: holes in the old text take blocks too). What the write needs
// is counted in the file system's blocks: the data blocks past the old end
// (what is left of the last one is used first) and, for a block-mapped
// file of ext2/3/4, the map blocks it adds. The room is the blocks the
// process may use: those free for everyone, and on ext2/3/4 the blocks kept
// back too where the kernel would let this process have them (mayUseKept),
// less the pool ext4 holds for its own records. A file system that tells no
// room has room.
bool lacksRoom(int fd, const struct stat& st, off_t from, off_t to, bool whole) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0 || fs.f_blocks == 0) return false;
    const unsigned long long block = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    if (block == 0) return false;
    const bool ext = fs.f_type == EXT4_SUPER_MAGIC;
    int flags = 0;
    // A file of ext2/3/4 without extents is mapped block by block; a file
    // whose flags cannot be read is taken as such (it then needs more).
    const bool mapped =
        ext && (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || !(flags & FS_EXTENT_FL));
    const unsigned long long p = block / 4;
    auto blocks = [block](off_t bytes) {
        return (static_cast<unsigned long long>(std::max<off_t>(bytes, 0)) + block - 1) / block;
    };
    auto map = [mapped, p](unsigned long long n) { return mapped ? mapBlocks(n, p) : 0; };
    const unsigned long long oldData = blocks(from), newData = blocks(std::max(from, to));
    unsigned long long need = (newData - oldData) + (map(newData) - map(oldData));
    const unsigned long long held = static_cast<unsigned long long>(st.st_blocks) * 512 / block;
    if (whole) {
        // The write fills every hole of its range.
        const unsigned long long filled = blocks(to) + map(blocks(to));
        if (filled > held) need = std::max(need, filled - held);
    } else if (mapped && held < oldData + map(oldData)) {
        // A file with holes may lack the block its end lies in and the map
        // blocks above that block, one at each level.
        need += 4;
    }
    if (need <= fs.f_bavail) return false;
    if (!ext || fs.f_bfree <= fs.f_bavail) return true;
    const mountFacts mount = mountOf(st.st_dev);
    if (!mayUseKept(mount)) return true;
    const unsigned long long pool = metadataPool(st.st_dev, fs, mount);
    const unsigned long long free = fs.f_bfree;
    return free <= pool || need > free - pool;
}

// Reserves the blocks for `len` bytes from the start of the open file `fd`
// (of status `st`) without changing what it holds, where the file system
// can do so without writing (fallocate). Where it cannot (ext3, NFS before
// 4.2, many FUSE file systems), the C library's stand-in is no choice: it
// writes into every block and grows the file. There the room is checked
// as for an append (map blocks included), and the write itself takes the
// blocks past the old end first, so that a write that then finds no room
// after all (another process took the blocks meanwhile) is given up with
// the old text whole (commitWhole). 0 or the errno.
int reserveRoom(int fd, off_t len, const struct stat& st) {
    if (len <= 0) return 0;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, len) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    return lacksRoom(fd, st, st.st_size, len, true) ? ENOSPC : 0;
}

// Cuts the file `fd` that a write in place gave up to `to` bytes: to the
// old length, which drops what the write put past the old end and gives
// back the blocks reserved beyond it, or to nothing when the old text is no
// longer whole. Only while the file has the length this write left
// (`leftSize`), so that what another process appended after it is not cut.
// Linux has no cut that holds only while a file has a given length, so an
// append that lands between the look at the length and the cut is cut with
// it; this is the one place the writer cuts a file, and only a write in
// place given up (an I/O error, or no room after all where the room is
// checked rather than reserved) reaches it.
void cutBack(int fd, off_t to, off_t leftSize) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size == leftSize) {
        const int cut = ::ftruncate(fd, to);
        (void)cut;
    }
}

// Removes `name` in `dir` when it is still the file (device, inode) that is
// known to be empty and of the agent's making.
void removeIfSame(int dir, const std::string& name, dev_t dev, ino_t ino) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
        st.st_ino == ino && st.st_size == 0)
        ::unlinkat(dir, name.c_str(), 0);
}

// Writes `text` to a new temporary file in `dir` with the mode and owner
// the target should keep (`existing`), or the mode a plain create gives.
// 0 and its name in `tmp`, else the errno (nothing left behind).
int writeTemporary(int dir, const std::string& base, const struct stat* existing,
                   const std::string& text, std::string& tmp) {
    static std::atomic<unsigned> serial{0};
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The name's start only, so that a long report name leaves room for
        // the ending within the longest name a folder takes.
        tmp = "." + base.substr(0, 128) + "." + std::to_string(static_cast<long>(::getpid())) +
              "." + std::to_string(serial.fetch_add(1)) + ".tmp";
        // A new report gets 0666 less the umask, as a plain create would; a
        // replaced one starts private and then takes the target's mode.
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                      existing ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int err = 0;
    if (existing) {
        if ((existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) &&
            ::fchown(fd, existing->st_uid, existing->st_gid) != 0)
            err = errno;
        if (err == 0 && ::fchmod(fd, existing->st_mode & 07777) != 0) err = errno;
    }
    if (err == 0) err = writeAll(fd, text.data(), text.size());
    if (err == 0) err = flush(fd);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::unlinkat(dir, tmp.c_str(), 0);
    return err;
}

// The status of what is at `name` in `dir`, when it is a regular file; else
// the errno a write to it gets (ENOENT: nothing there).
int regularAt(int dir, const std::string& name, struct stat& st) {
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISREG(st.st_mode)) return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
}

// The shared-folder rule for the regular file `file` that the link of /proc
// `name` in `dir` holds (/proc/<pid>/fd/N): the file is judged by the
// folder it has its name in, as if it had been reached by that name. That
// folder is the one the link's text names, where that text still leads to
// the same file (device and inode); a text that leads nowhere or to
// another file (the file renamed or deleted meanwhile, a text made in
// another mount namespace or on a mount since detached) tells no folder.
// Where no folder is known, the file is written only when it belongs to
// the process's effective user, as in the strictest folder. 0 or EACCES.
int mayWriteHeld(int dir, const std::string& name, const struct stat& file) {
    if (file.st_uid == ::geteuid()) return 0;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0 || buf[0] != '/') return EACCES;
    const std::string text(buf.data(), static_cast<size_t>(n));
    const size_t slash = text.rfind('/');
    const std::string base = text.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return EACCES;
    // The folder is walked as any path is (the trailing slash asks for the
    // folder itself), so a link met on the way obeys the same rule.
    place folder;
    if (walk(text.substr(0, slash + 1), folder) != 0) return EACCES;
    struct stat there;
    if (::fstatat(folder.dir, base.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(there.st_mode) || there.st_dev != file.st_dev || there.st_ino != file.st_ino)
        return EACCES;
    return mayWriteExisting(folder.dir, file);
}

// Opens the regular file `name` in `dir` for writing without following a
// link and without blocking (a pipe put there meanwhile is refused, not
// waited on); made when missing, `created` telling so. With `held`, `name`
// is a link of /proc: it is opened through, nothing is made, and what it
// opened must be the file the walk found there. A descriptor and its status
// in `st`, or -1 with `err` and `step` set.
int openRegular(int dir, const std::string& name, int flags, struct stat& st, bool& created,
                int& err, const char*& step, const heldFile* held = nullptr) {
    created = false;
    // What is there already and is no regular file is not even opened:
    // opening a pipe would wake or end its other ends. (The walk judged a
    // held link by what it opened.)
    err = held ? 0 : regularAt(dir, name, st);
    if (err != 0 && err != ENOENT) {
        step = "target";
        return -1;
    }
    flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (held ? 0 : O_NOFOLLOW);
    int fd = held ? ::openat(dir, name.c_str(), flags) : -1;
    for (int attempt = 0; !held && attempt < 4 && fd < 0; ++attempt) {
        fd = ::openat(dir, name.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) break;
        fd = ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) created = true;
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        err = errno;
        step = "open";
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        err = errno;
        step = "stat";
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        step = "target";
        ::close(fd);
        return -1;
    }
    // The descriptor behind a held link may have been closed or given to
    // another file since the walk, or the file deleted: the link no longer
    // leads to the file the path named.
    if (held && (st.st_dev != held->dev || st.st_ino != held->ino || st.st_nlink == 0)) {
        err = ENOENT;
        step = "resolve";
        ::close(fd);
        return -1;
    }
    // A file another user made first in a shared folder is refused as a
    // link planted there would be (the file the descriptor holds is the
    // one judged, whatever stood at the name before). A held file is
    // judged by the folder it has its name in, not by the /proc folder
    // that holds its link.
    if (!created && (err = held ? mayWriteHeld(dir, name, st) : mayWriteExisting(dir, st)) != 0) {
        step = "resolve";
        ::close(fd);
        return -1;
    }
    err = 0;
    return fd;
}

}  // namespace

std::string fileWriter::outcome::describe() const {
    if (err == 0) return "done";
    return std::string(step) + ": " + std::strerror(err);
}

// ---- whole writes ----

fileWriter::pendingWhole::~pendingWhole() { discard(); }

void fileWriter::pendingWhole::discard() {
    if (!tmp.empty()) ::unlinkat(dir, tmp.c_str(), 0);
    if (fd >= 0) {
        struct stat st;
        if (created) {
            if (::fstat(fd, &st) == 0) removeIfSame(dir, name, st.st_dev, st.st_ino);
        } else {
            cutBack(fd, oldSize, oldSize);
        }
        ::close(fd);
    }
    if (dir >= 0) ::close(dir);
    ready_ = false;
    tmp.clear();
    fd = -1;
    dir = -1;
    created = false;
}

namespace {

// Opens `name` in `dir` (through it, with `held`: see openRegular) for
// writing in place and reserves the room for `text`; nothing of the old
// text changes.
fileWriter::outcome openInPlace(int dir, const std::string& name, const std::string& text,
                                int& fdOut, off_t& oldSize, bool& created,
                                const heldFile* held = nullptr) {
    int err = 0;
    const char* step = "";
    struct stat st;
    const int fd = openRegular(dir, name, O_WRONLY, st, created, err, step, held);
    if (fd < 0) return failed(err, step);
    oldSize = st.st_size;
    err = reserveRoom(fd, static_cast<off_t>(text.size()), st);
    if (err != 0) {
        // A reservation that failed partway may still hold some room.
        if (created)
            removeIfSame(dir, name, st.st_dev, st.st_ino);
        else
            cutBack(fd, oldSize, oldSize);
        ::close(fd);
        return failed(err, "reserve");
    }
    fdOut = fd;
    fileWriter::outcome o;
    o.inPlace = true;
    return o;
}

}  // namespace

fileWriter::outcome fileWriter::prepareWhole(const std::string& path, const std::string& text,
                                             pendingWhole& p) {
    p.discard();
    if (path.empty()) return failed(ENOENT, "path");
    place at;
    int err = walk(path, at);
    if (err != 0) return failed(err, "resolve");
    struct stat st;
    // Only a regular file is replaced: a folder, a pipe or a device is left
    // alone (opening a pipe could block the caller). The walk judged a held
    // link of /proc already.
    err = at.held ? 0 : regularAt(at.dir, at.name, st);
    if (err != 0 && err != ENOENT) return failed(err, err == ELOOP ? "resolve" : "target");
    const bool existing = err == 0;
    // A file another user made first in a shared folder is refused before
    // anything is written; a rename over it would hand that user the report.
    if (existing && !at.held && (err = mayWriteExisting(at.dir, st)) != 0)
        return failed(err, "resolve");
    // Nor is a text begun that the file-size limit would stop: written in
    // place, it would have overwritten part of the old text by then.
    if (!withinSizeLimit(static_cast<off_t>(text.size()))) return failed(EFBIG, "limit");
    p.dir = at.release();
    p.name = at.name;
    p.text = text;
    // A file with other names keeps them only when written in place; a
    // rename would leave them on the old text. The file a /proc link holds
    // is written in place too: it is the file the path stands for, whatever
    // its name now, and a temporary file renamed to a name its link's text
    // gave could land on another file or make a new one.
    if (!at.held && (!existing || st.st_nlink <= 1)) {
        std::string tmp;
        err = writeTemporary(p.dir, p.name, existing ? &st : nullptr, text, tmp);
        if (err == 0) {
            p.tmp = tmp;
            p.ready_ = true;
            return outcome();
        }
        if (!inPlaceHelps(err)) {
            p.discard();
            return failed(err, "temporary file");
        }
    }
    outcome o = openInPlace(p.dir, p.name, p.text, p.fd, p.oldSize, p.created,
                            at.held ? &at.file : nullptr);
    if (o.ok())
        p.ready_ = true;
    else
        p.discard();
    return o;
}

fileWriter::outcome fileWriter::commitWhole(pendingWhole& p) {
    if (!p.ready_) return failed(EINVAL, "commit");
    if (!p.tmp.empty()) {
        const int renamed = ::renameat(p.dir, p.tmp.c_str(), p.dir, p.name.c_str());
        const int err = renamed == 0 ? 0 : errno;
        if (renamed == 0) p.tmp.clear();
        if (err == 0 || !inPlaceHelps(err)) {
            p.discard();
            return err == 0 ? outcome() : failed(err, "rename");
        }
        ::unlinkat(p.dir, p.tmp.c_str(), 0);
        p.tmp.clear();
        const outcome o = openInPlace(p.dir, p.name, p.text, p.fd, p.oldSize, p.created);
        if (!o.ok()) {
            p.discard();
            return o;
        }
    }
    // The part of the new text past the old end goes first: it takes the
    // blocks the reservation holds, or, where none could be reserved, the
    // blocks the room check found. When it fails the file is cut back to
    // its old length, so the old text stays whole and every block the write
    // took is given back. Then the old text is overwritten from the start
    // (its blocks are there already) and the file cut to the new length.
    // Whatever fails before the first byte of the old text is overwritten
    // leaves the old text whole; a limit known beforehand (the file-size
    // limit, lowered since the write was made ready) fails it before it
    // writes anything.
    const off_t len = static_cast<off_t>(p.text.size());
    struct stat now;
    int err = ::fstat(p.fd, &now) == 0 ? 0 : errno;
    const char* step = err ? "stat" : "write";
    const off_t cur = err ? 0 : now.st_size;
    off_t left = cur;     // the length this write left the file at
    bool spoilt = false;  // the old text is no longer whole
    if (err == 0 && !withinSizeLimit(len)) {
        err = EFBIG;
        step = "limit";
    }
    if (err == 0 && len > cur) {
        size_t done = 0;
        err = writeAll(p.fd, p.text.data() + cur, static_cast<size_t>(len - cur), cur, &done);
        left = cur + static_cast<off_t>(done);
    }
    if (err == 0) {
        size_t done = 0;
        err = writeAll(p.fd, p.text.data(), static_cast<size_t>(std::min(len, cur)), 0, &done);
        spoilt = err == 0 || done > 0;
    }
    if (err == 0 && len < cur) {
        if (::ftruncate(p.fd, len) == 0) {
            left = len;
        } else {
            err = errno;
            step = "truncate";
        }
    }
    const bool whole = err == 0;  // the new text is all in the file
    if (err == 0 && (err = flush(p.fd)) != 0) step = "flush";
    // A write given up with the old text whole goes back to the old length;
    // one that overwrote part of it leaves neither text and is cut to
    // nothing (a file this write made goes again). A text written whole
    // whose flush failed stays: it is the best there is, and the failure is
    // told.
    if (err != 0 && !whole) cutBack(p.fd, spoilt ? 0 : cur, left);
    struct stat made;
    const bool madeKnown = ::fstat(p.fd, &made) == 0;
    const int fd = p.fd;
    p.fd = -1;
    if (::close(fd) != 0 && err == 0) {
        err = errno;
        step = "close";
    }
    if (err != 0 && !whole && p.created && madeKnown)
        removeIfSame(p.dir, p.name, made.st_dev, made.st_ino);
    p.discard();
    outcome o = failed(err, err ? step : "");
    o.inPlace = true;
    return o;
}

fileWriter::outcome fileWriter::writeWhole(const std::string& path, const std::string& text) {
    pendingWhole p;
    const outcome o = prepareWhole(path, text, p);
    if (!o.ok()) return o;
    return commitWhole(p);
}

// ---- appends ----

fileWriter::outcome fileWriter::append(const std::string& path, const std::string& text) {
    if (path.empty()) return failed(ENOENT, "path");
    place at;
    int err = walk(path, at);
    if (err != 0) return failed(err, "resolve");
    bool created = false;
    const char* step = "";
    // Read access lets the append see whether the file ends a line.
    struct stat st;
    bool readable = true;
    const heldFile* held = at.held ? &at.file : nullptr;
    int fd = openRegular(at.dir, at.name, O_RDWR | O_APPEND, st, created, err, step, held);
    if (fd < 0 && err == EACCES) {
        readable = false;
        fd = openRegular(at.dir, at.name, O_WRONLY | O_APPEND, st, created, err, step, held);
    }
    if (fd < 0) return failed(err, step);
    // Part of a line left by a failed append is ended first, so the new
    // lines start on lines of their own. (Another writer that appends
    // meanwhile ends its own lines: at worst a line stays empty.)
    char lastByte = '\n';
    if (readable && st.st_size > 0 && ::pread(fd, &lastByte, 1, st.st_size - 1) != 1)
        lastByte = '\n';
    std::string ended;
    if (lastByte != '\n') ended = "\n" + text;
    const std::string& out = ended.empty() ? text : ended;
    outcome o;
    size_t done = 0;
    off_t firstAt = st.st_size;
    if (lacksRoom(fd, st, st.st_size, st.st_size + static_cast<off_t>(out.size()), false)) {
        o = failed(ENOSPC, "room");
    } else {
        err = writeAll(fd, out.data(), out.size(), -1, &done, &firstAt);
        step = "write";
        if (err == 0 && (err = flush(fd)) != 0) step = "flush";
        if (err != 0) o = failed(err, step);
    }
    if (::close(fd) != 0 && o.ok()) o = failed(errno, "close");
    if (!o.ok()) {
        // What was written stays: another writer's bytes may follow it.
        o.leftBytes = done;
        o.leftAt = done > 0 ? firstAt : 0;
        if (created && done == 0) removeIfSame(at.dir, at.name, st.st_dev, st.st_ino);
    }
    return o;
}
