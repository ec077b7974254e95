// Writes the files the agent produces whole (the lock and memory reports) and
// the appends to the stack file, without changing what the caller's path is:
// a symbolic link stays a link, a report keeps its mode and owner, a
// bind-mounted file stays mounted, a hard-linked report keeps all its names.
// Nothing here blocks on a pipe or writes anything but a regular file.
//
// Symbolic links are followed in user space, and the rule the kernel applies
// to links in shared folders is applied here too: a link that sits in a
// sticky, world-writable folder (such as /tmp) is followed only when it
// belongs to the process's effective user or to the folder's owner;
// otherwise the write fails with EACCES.
//
// A whole write goes to a temporary file beside the path's final target and is
// renamed over it, so a reader sees the old text or the new one. The target
// itself is written in place instead when it has more than one name, when the
// folder refuses a new file (EACCES, EPERM, EROFS) or when the rename is
// refused (a mount point, another file system: EBUSY, EXDEV); a full disk or
// an I/O error is a failure, never a reason to write in place. Writing in
// place reserves the room for the new text before anything of the old one is
// overwritten, so a disk too full for it leaves the old report whole.
//
// A whole write can be made ready first and put in place later (prepareWhole,
// commitWhole), so that a caller may do another write between the two and
// give up the first while nothing of it is visible yet.
#ifndef TRESSEL_FILEWRITER_H
#define TRESSEL_FILEWRITER_H

#include <sys/types.h>

#include <string>

class fileWriter {
public:
    // Outcome of a write: errno 0 when done, else the errno of the step named.
    struct outcome {
        int err = 0;
        const char* step = "";
        // The target was written in place rather than replaced by a rename.
        bool inPlace = false;
        // A failed append whose bytes could not all be taken back, because
        // the file changed meanwhile (another writer appended to it, or it
        // was replaced); they are left rather than cutting another's text.
        bool leftBehind = false;
        bool ok() const { return err == 0; }
        // "step: error text", for trace lines.
        std::string describe() const;
    };

    // A whole write made ready by prepareWhole: either a temporary file
    // holding the new text beside the target, or the target opened with the
    // room for the new text reserved. Given up (temporary file removed,
    // target untouched) when it goes without a commit.
    class pendingWhole {
    public:
        pendingWhole() = default;
        ~pendingWhole();
        pendingWhole(const pendingWhole&) = delete;
        pendingWhole& operator=(const pendingWhole&) = delete;
        // Removes what was made ready; the target stays as it was.
        void discard();
        bool ready() const { return ready_; }

    private:
        friend class fileWriter;
        bool ready_ = false;
        std::string target;
        std::string text;
        std::string tmp;  // the temporary file; empty when written in place
        int fd = -1;      // the target, opened for writing in place
        off_t oldSize = 0;
        bool created = false;  // the in-place open made the target
    };

    // Where an append began, so that it can be undone.
    struct appendMark {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        std::string text;  // what the append added
        bool created = false;
        bool valid = false;
    };

    // Replaces the content of `path` (created when missing) with `text`.
    static outcome writeWhole(const std::string& path, const std::string& text);
    // The two halves of writeWhole: everything that can fail for lack of room
    // or rights is done by prepareWhole, before anything at the path changes.
    static outcome prepareWhole(const std::string& path, const std::string& text,
                                pendingWhole& pending);
    static outcome commitWhole(pendingWhole& pending);

    // Appends `text` to the regular file `path` (created when missing). A
    // failed append takes back what it wrote, as far as the file still ends
    // with it, so the text is either all there or not at all.
    static outcome append(const std::string& path, const std::string& text, appendMark& mark);
    // Takes a successful append back: only while the path is still the file
    // appended to (same device and inode) and that file still ends with the
    // appended text, so no byte of another writer is ever cut. A file the
    // append made is removed. False when it was left as it is.
    static bool undoAppend(const appendMark& mark);

    // The final target of `path`: symbolic links followed, also a last one
    // that points at a missing file. Errno (ELOOP, EACCES, ...) in `err` when
    // none.
    static bool resolveTarget(const std::string& path, std::string& target, int& err);
};

#endif
