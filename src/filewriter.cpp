#include "filewriter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Writes all of `text` to `fd`; 0 or the errno.
int writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

fileWriter::outcome failed(int err, const char* step) {
    fileWriter::outcome o;
    o.err = err;
    o.step = step;
    return o;
}

// A refused rename that writing in place can get round.
bool renameRefused(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == EBUSY || err == EXDEV;
}

// Truncates and writes the target itself.
// A failed write leaves no half report: a file it made goes again, an
// existing one is left empty.
fileWriter::outcome writeInPlace(const std::string& target, const std::string& text,
                                 bool existing) {
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return failed(errno, "open");
    int err = writeAll(fd, text);
    const char* step = "write";
    if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        err = errno;
        step = "flush";
    }
    if (err != 0) {
        const int cut = ::ftruncate(fd, 0);
        (void)cut;
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
        step = "close";
    }
    if (err != 0 && !existing) ::unlink(target.c_str());
    fileWriter::outcome o = failed(err, err ? step : "");
    o.inPlace = true;
    return o;
}

// Writes `text` to a new temporary file in `folder` with the mode and owner
// the target should keep (`existing`), or the mode a plain create gives.
// 0 and its name in `tmp`, else the errno (nothing left behind).
int writeTemporary(const std::string& folder, const std::string& base, const struct stat* existing,
                   const std::string& text, std::string& tmp) {
    static std::atomic<unsigned> serial{0};
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = folder + "/." + base + "." + std::to_string(static_cast<long>(::getpid())) + "." +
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
    if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::unlink(tmp.c_str());
    return err;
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

fileWriter::outcome fileWriter::writeWhole(const std::string& path, const std::string& text) {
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
    std::string tmp;
    err = writeTemporary(folderOf(target), baseOf(target), existing ? &st : nullptr, text, tmp);
    if (err == 0) {
        if (::rename(tmp.c_str(), target.c_str()) == 0) return outcome();
        err = errno;
        ::unlink(tmp.c_str());
        if (!renameRefused(err)) return failed(err, "rename");
    }
    return writeInPlace(target, text, existing);
}

fileWriter::outcome fileWriter::append(const std::string& path, const std::string& text,
                                       appendMark& mark) {
    mark = appendMark();
    if (path.empty()) return failed(ENOENT, "path");
    struct stat before;
    const bool existed = ::stat(path.c_str(), &before) == 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return failed(errno, "open");
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return failed(e, "stat");
    }
    mark.path = path;
    mark.size = st.st_size;
    mark.created = !existed;
    int err = writeAll(fd, text);
    const char* step = "write";
    if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        err = errno;
        step = "flush";
    }
    if (err != 0 && S_ISREG(st.st_mode)) {
        // No half line stays behind.
        const int cut = ::ftruncate(fd, mark.size);
        (void)cut;
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
        step = "close";
    }
    if (err != 0) {
        if (mark.created) ::unlink(path.c_str());
        mark = appendMark();
        return failed(err, step);
    }
    mark.valid = S_ISREG(st.st_mode);
    return outcome();
}

bool fileWriter::undoAppend(const appendMark& mark) {
    if (!mark.valid) return false;
    if (mark.created) return ::unlink(mark.path.c_str()) == 0;
    return ::truncate(mark.path.c_str(), mark.size) == 0;
}
