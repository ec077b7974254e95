// Writes the files the agent produces whole (the lock and memory reports) and
// the appends to the stack file, without changing what the caller's path is:
// a symbolic link stays a link, a report keeps its mode and owner, a
// bind-mounted file stays mounted, a hard-linked report keeps all its names.
// Nothing here blocks on a pipe or writes anything but a regular file.
//
// Symbolic links are followed in user space, one part of the path at a
// time from a folder held open, so the kernel itself never follows one by
// its text. The rule the kernel applies to links in shared folders is
// applied to every link the walk meets, a folder of the path as well as the
// last part: a link that sits in a sticky folder its group or all others may
// write (such as /tmp, or a 01770 folder a team shares) is followed only
// when it belongs to the process's effective user or to the folder's owner;
// otherwise the write fails with EACCES. The same rule holds for a file that
// is there already: in such a folder an existing file is written (or
// appended to) only when it belongs to the effective user or to the folder's
// owner, so a file another user (a member of the folder's group too) made
// first never receives what the agent writes. (The kernel draws the line
// for links at world-writable folders; here links and files are judged
// alike, since a member of the group can plant either.)
//
// A link of /proc (such as /proc/self/fd/N, /proc/self/cwd) stands for what
// a process holds, which may have been renamed or deleted since its text was
// made, or be renamed while it is read: its text is never walked. The kernel
// follows the link straight to the file or folder it holds; a folder is
// walked on from (a missing file named in it is made there, as in any
// folder), a regular file is opened through the link itself, never made in
// its place, and must be the file the walk found. A held file is judged by
// the shared-folder rule as if reached by the name it has: against the
// folder its link's text names, where that text still leads to the same
// file; where it does not (the text names nothing or another file), no
// folder is known and a file of another user than the effective one is
// refused (EACCES). A deleted file or folder (ENOENT) and a pipe, socket or
// device (EINVAL) are refused without being opened for writing.
//
// A whole write goes to a temporary file beside the path's final target and is
// renamed over it, so a reader sees the old text or the new one. The target
// itself is written in place instead when it has more than one name, when the
// path ends in a link of /proc (the file it holds is written, whatever its
// name now; there is no name a rename could safely replace), when the
// folder refuses a new file (EACCES, EPERM, EROFS) or when the rename is
// refused (a mount point, another file system: EBUSY, EXDEV); a full disk or
// an I/O error is a failure, never a reason to write in place. Writing in
// place reserves the room for the new text before anything of the old one is
// overwritten, so a disk too full for it leaves the old report whole. Where
// the file system cannot reserve room without writing (ext3, NFS before 4.2,
// many FUSE file systems), the room is checked as for an append and the
// write takes the blocks past the old end first; should it find no room
// after all (another process took the blocks meanwhile), the file is cut back
// to its old length with its old text. A text the process's file-size limit
// (RLIMIT_FSIZE) would stop is not begun at all (EFBIG, step "limit"), so
// the limit neither shortens an old report nor raises SIGXFSZ. A write in
// place that fails before its first byte over the old text leaves that text
// whole; only one that failed after it began overwriting it (an I/O error)
// is cut to nothing, and only while the file has the length the write left.
// A report written whole whose flush fails stays in the file (the outcome is
// still the failure).
//
// Cutting back is the writer's one cut, and it is not atomic: the file's
// length is looked at and then the file is cut, and Linux offers no cut that
// holds only while a file has a given length (a write lease would keep other
// writers out, but its break signal, SIGIO by default, would end a JVM,
// which does not catch it). Bytes another process appends between the two
// are cut with it. Only a write in place given up after it began writing
// can get there.
//
// A whole write can be made ready first and put in place later (prepareWhole,
// commitWhole), so that a caller may do another write between the two and
// give up the first while nothing of it is visible yet. A write in place
// given up gives back the room it reserved.
//
// An append is never taken back: a file that others may append to is never
// cut, since another writer's bytes can follow the agent's at any moment. A
// failed append leaves what it wrote (the outcome says where and how much);
// the next append starts on a line of its own. Before it writes, an append
// checks that the file system has the room for it, so a full disk fails it
// before anything is written.
//
// Room is counted in the file system's blocks, as the kernel will take them:
// the data blocks past the old end, and for a file that ext2/3/4 maps block
// by block (ext2, ext3, an ext4 file without extents) the indirect blocks
// the longer file needs (12 blocks named in the inode, then one indirect
// block per block-size/4 blocks, double- and triple-indirect blocks
// beyond). The room is what the process may use: the blocks free for
// everyone, and the blocks ext2/3/4 keep back as well where the kernel lets
// this process have them: with CAP_SYS_RESOURCE in its effective set (in
// the first user namespace, told by the namespace's own inode, since a
// namespace made inside it may map every id as the first one does; where
// that cannot be told, the capability does not count), or as the file
// system's reserved user or a member of its reserved group (group 0
// excepted), as the mount table shows them (a supplementary group that the
// process's namespace does not map is not seen, so its kept blocks are not
// counted: such a write fails before it begins where the kernel would have
// let it through). The pool ext4 keeps for its own records counts for no
// one.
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
        // What a failed append left in the file: the offset of its first
        // byte and how many it wrote (0: nothing).
        off_t leftAt = 0;
        size_t leftBytes = 0;
        bool ok() const { return err == 0; }
        // "step: error text", for trace lines.
        std::string describe() const;
    };

    // A whole write made ready by prepareWhole: either a temporary file
    // holding the new text beside the target, or the target opened with the
    // room for the new text reserved (or, where the file system reserves
    // none, found free). Given up (temporary file removed,
    // reserved room given back, target untouched) when it goes without a
    // commit.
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
        int dir = -1;      // the target's folder, held open
        std::string name;  // the target's name in it
        std::string text;
        std::string tmp;  // the temporary file's name; empty when written in place
        int fd = -1;      // the target, opened for writing in place
        off_t oldSize = 0;
        bool created = false;  // the in-place open made the target
    };

    // Replaces the content of `path` (created when missing) with `text`.
    static outcome writeWhole(const std::string& path, const std::string& text);
    // The two halves of writeWhole: everything that can fail for lack of room
    // or rights is done by prepareWhole, before anything at the path changes.
    static outcome prepareWhole(const std::string& path, const std::string& text,
                                pendingWhole& pending);
    static outcome commitWhole(pendingWhole& pending);

    // Appends `text` to the regular file `path` (created when missing). When
    // the file does not end with a line feed (a failed append left part of a
    // line), one goes first; a file the process may write but not read is
    // taken as ending one. A failure leaves what was written.
    static outcome append(const std::string& path, const std::string& text);
};

#endif
