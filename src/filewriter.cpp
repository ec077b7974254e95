#include "filewriter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

constexpr int kMaxLinkHops = 40;

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes all of `text` to `fd` (at `offset`, or where the descriptor writes
// when it is negative); 0 or the errno. `written` counts the bytes that went.
int writeAll(int fd, const std::string& text, off_t offset = -1, size_t* written = nullptr) {
    size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        const ssize_t n = offset < 0 ? ::write(fd, text.data() + done, text.size() - done)
                                     : ::pwrite(fd, text.data() + done, text.size() - done,
                                                offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) {
            err = EIO;
            break;
        }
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

// The rule the kernel applies to links in shared folders: a link in a
// sticky, world-writable folder is followed only by its owner, or when it
// belongs to the folder's owner. 0 or EACCES (or the errno of the folder).
int mayFollow(const std::string& link, const struct stat& linkStat) {
    struct stat folder;
    if (::stat(folderOf(link).c_str(), &folder) != 0) return errno;
    const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    if (!shared) return 0;
    if (linkStat.st_uid == ::geteuid() || linkStat.st_uid == folder.st_uid) return 0;
    return EACCES;
}

// Reserves the blocks for `len` bytes from the start of `fd` without
// changing what the file holds; 0 or the errno. `grew` tells that the
// file's length grew (only where the file system can reserve no room
// beyond the end, and the C library writes zeros there instead).
int reserveRoom(int fd, off_t len, bool& grew) {
    grew = false;
    if (len <= 0) return 0;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, len) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    struct stat before;
    if (::fstat(fd, &before) != 0) return errno;
    const int err = ::posix_fallocate(fd, 0, len);
    grew = err == 0 && len > before.st_size;
    return err;
}

// Cuts `len` bytes at `start` off the file open at `fd`, but only when they
// are the file's last bytes and equal `data`: a byte another writer added
// after them, or a file replaced by another, is never cut.
bool cutOwnTail(int fd, off_t start, const char* data, size_t len) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size != start + static_cast<off_t>(len)) return false;
    std::vector<char> buf(65536);
    size_t seen = 0;
    while (seen < len) {
        const size_t want = std::min(buf.size(), len - seen);
        const ssize_t n = ::pread(fd, buf.data(), want, start + static_cast<off_t>(seen));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (std::memcmp(buf.data(), data + seen, static_cast<size_t>(n)) != 0) return false;
        seen += static_cast<size_t>(n);
    }
    return ::ftruncate(fd, start) == 0;
}

// Removes `path` when it is still the file (device, inode) that is known
// to be empty and of the agent's making.
void removeIfSame(const std::string& path, dev_t dev, ino_t ino) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino && st.st_size == 0)
        ::unlink(path.c_str());
}

// Writes `text` to a new temporary file in `folder` with the mode and owner
// the target should keep (`existing`), or the mode a plain create gives.
// 0 and its name in `tmp`, else the errno (nothing left behind).
int writeTemporary(const std::string& folder, const std::string& base, const struct stat* existing,
                   const std::string& text, std::string& tmp) {
    static std::atomic<unsigned> serial{0};
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The name's start only, so that a long report name leaves room for
        // the ending within the longest name a folder takes.
        tmp = folder + "/." + base.substr(0, 128) + "." +
              std::to_string(static_cast<long>(::getpid())) + "." +
              std::to_string(serial.fetch_add(1)) + ".tmp";
        // A new report gets 0666 less the umask, as a plain create would; a
        // replaced one starts private and then takes the target's mode.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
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
    if (err == 0) err = writeAll(fd, text);
    if (err == 0) err = flush(fd);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::unlink(tmp.c_str());
    return err;
}

// Opens a regular file for writing without following a link and without
// blocking (a pipe put there meanwhile is refused, not waited on); made
// when missing, `created` telling so. A descriptor and its status in `st`,
// or -1 with `err` and `step` set.
int openRegular(const std::string& path, int flags, struct stat& st, bool& created, int& err,
                const char*& step) {
    created = false;
    // What is there already and is no regular file is not even opened:
    // opening a pipe would wake or end its other ends.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        step = "target";
        return -1;
    }
    flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) break;
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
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
    return fd;
}

}  // namespace

std::string fileWriter::outcome::describe() const {
    if (err == 0) return "done";
    return std::string(step) + ": " + std::strerror(err);
}

bool fileWriter::resolveTarget(const std::string& path, std::string& target, int& err) {
    std::string cur = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st;
        if (::lstat(cur.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                err = errno;
                return false;
            }
            target = cur;  // a missing file: created where the path leads
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            target = cur;
            return true;
        }
        err = mayFollow(cur, st);
        if (err != 0) return false;
        std::vector<char> buf(PATH_MAX + 1);
        const ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) {
            err = errno;
            return false;
        }
        std::string next(buf.data(), static_cast<size_t>(n));
        if (next.empty()) {
            err = ENOENT;
            return false;
        }
        cur = next[0] == '/' ? next : folderOf(cur) + "/" + next;
    }
    err = ELOOP;
    return false;
}

// ---- whole writes ----

fileWriter::pendingWhole::~pendingWhole() { discard(); }

void fileWriter::pendingWhole::discard() {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    if (fd >= 0) {
        struct stat st;
        const bool known = ::fstat(fd, &st) == 0;
        if (created) {
            if (known) removeIfSame(target, st.st_dev, st.st_ino);
        } else if (known && st.st_size > oldSize) {
            // Zeros the reservation wrote past the old end.
            const int cut = ::ftruncate(fd, oldSize);
            (void)cut;
        }
        ::close(fd);
    }
    ready_ = false;
    tmp.clear();
    fd = -1;
    created = false;
}

namespace {

// Opens `target` for writing in place and reserves the room for `text`;
// nothing of the old text changes.
fileWriter::outcome openInPlace(const std::string& target, const std::string& text, int& fdOut,
                                off_t& oldSize, bool& created) {
    int err = 0;
    const char* step = "";
    struct stat st;
    const int fd = openRegular(target, O_WRONLY, st, created, err, step);
    if (fd < 0) return failed(err, step);
    oldSize = st.st_size;
    bool grew = false;
    err = reserveRoom(fd, static_cast<off_t>(text.size()), grew);
    if (err != 0) {
        if (grew) {
            const int cut = ::ftruncate(fd, oldSize);
            (void)cut;
        }
        if (created) removeIfSame(target, st.st_dev, st.st_ino);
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
    std::string target;
    int err = 0;
    if (!resolveTarget(path, target, err)) return failed(err, "resolve");
    struct stat st;
    bool existing = false;
    if (::stat(target.c_str(), &st) == 0) {
        // Only a regular file is replaced: a folder, a pipe or a device is
        // left alone (opening a pipe could block the caller).
        if (S_ISDIR(st.st_mode)) return failed(EISDIR, "target");
        if (!S_ISREG(st.st_mode)) return failed(EINVAL, "target");
        existing = true;
    } else if (errno != ENOENT) {
        return failed(errno, "stat");
    }
    p.target = target;
    p.text = text;
    // A file with other names keeps them only when written in place; a
    // rename would leave them on the old text.
    if (!existing || st.st_nlink <= 1) {
        std::string tmp;
        err = writeTemporary(folderOf(target), baseOf(target), existing ? &st : nullptr, text, tmp);
        if (err == 0) {
            p.tmp = tmp;
            p.ready_ = true;
            return outcome();
        }
        if (!inPlaceHelps(err)) return failed(err, "temporary file");
    }
    outcome o = openInPlace(p.target, p.text, p.fd, p.oldSize, p.created);
    if (o.ok()) p.ready_ = true;
    return o;
}

fileWriter::outcome fileWriter::commitWhole(pendingWhole& p) {
    if (!p.ready_) return failed(EINVAL, "commit");
    if (!p.tmp.empty()) {
        const int renamed = ::rename(p.tmp.c_str(), p.target.c_str());
        const int err = renamed == 0 ? 0 : errno;
        if (renamed == 0) p.tmp.clear();
        if (err == 0 || !inPlaceHelps(err)) {
            p.discard();
            return err == 0 ? outcome() : failed(err, "rename");
        }
        ::unlink(p.tmp.c_str());
        p.tmp.clear();
        const outcome o = openInPlace(p.target, p.text, p.fd, p.oldSize, p.created);
        if (!o.ok()) {
            p.discard();
            return o;
        }
    }
    // The room is reserved: the new text overwrites the old from the start,
    // then the file is cut to the new length.
    int err = writeAll(p.fd, p.text, 0);
    const char* step = "write";
    if (err == 0 && ::ftruncate(p.fd, static_cast<off_t>(p.text.size())) != 0) {
        err = errno;
        step = "truncate";
    }
    if (err == 0 && (err = flush(p.fd)) != 0) step = "flush";
    if (err != 0) {
        // Only an I/O error gets here: what is left is neither text, so no
        // half report stays behind (a file this write made goes again).
        const int cut = ::ftruncate(p.fd, 0);
        (void)cut;
        p.oldSize = 0;
    } else {
        p.created = false;
        p.oldSize = static_cast<off_t>(p.text.size());
    }
    const int fd = p.fd;
    p.fd = -1;
    if (::close(fd) != 0 && err == 0) {
        err = errno;
        step = "close";
    }
    if (err != 0 && p.created) ::unlink(p.target.c_str());
    p.created = false;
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

fileWriter::outcome fileWriter::append(const std::string& path, const std::string& text,
                                       appendMark& mark) {
    mark = appendMark();
    if (path.empty()) return failed(ENOENT, "path");
    std::string target;
    int err = 0;
    if (!resolveTarget(path, target, err)) return failed(err, "resolve");
    bool created = false;
    const char* step = "";
    // Read access lets a failed append check what it would take back.
    struct stat st;
    int fd = openRegular(target, O_RDWR | O_APPEND, st, created, err, step);
    if (fd < 0 && err == EACCES)
        fd = openRegular(target, O_WRONLY | O_APPEND, st, created, err, step);
    if (fd < 0) return failed(err, step);
    size_t done = 0;
    err = writeAll(fd, text, -1, &done);
    step = "write";
    if (err == 0 && (err = flush(fd)) != 0) step = "flush";
    // Where the appended bytes end: the descriptor's offset after its last
    // write (appends move it to the end of what they wrote).
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    outcome o;
    if (err != 0) {
        o = failed(err, step);
        // No half line stays behind, as long as the file still ends with it.
        if (done > 0 && (end < static_cast<off_t>(done) ||
                         !cutOwnTail(fd, end - static_cast<off_t>(done), text.data(), done)))
            o.leftBehind = true;
    }
    if (::close(fd) != 0 && err == 0) {
        o = failed(errno, "close");
        o.leftBehind = true;
    }
    if (!o.ok()) {
        if (created && !o.leftBehind) removeIfSame(target, st.st_dev, st.st_ino);
        return o;
    }
    mark.path = target;
    mark.dev = st.st_dev;
    mark.ino = st.st_ino;
    mark.size = end >= static_cast<off_t>(text.size()) ? end - static_cast<off_t>(text.size()) : 0;
    mark.text = text;
    mark.created = created;
    mark.valid = end >= static_cast<off_t>(text.size());
    return o;
}

bool fileWriter::undoAppend(const appendMark& mark) {
    if (!mark.valid) return false;
    const int fd =
        ::open(mark.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    bool cut = ::fstat(fd, &st) == 0 && st.st_dev == mark.dev && st.st_ino == mark.ino &&
               cutOwnTail(fd, mark.size, mark.text.data(), mark.text.size());
    ::close(fd);
    if (cut && mark.created && mark.size == 0) removeIfSame(mark.path, mark.dev, mark.ino);
    return cut;
}
