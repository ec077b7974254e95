// Writes the files the agent produces whole (the lock and memory reports) and
// the appends to the stack file, without changing what the caller's path is:
// a symbolic link stays a link, a report keeps its mode and owner, a bind-mounted
// file stays mounted.
//
// A whole write goes to a temporary file beside the path's final target and is
// renamed over it, so a reader sees the old text or the new one. When no
// temporary file can be made there (a folder the process may not write, a full
// file system) or the rename is refused (a mount point, a read-only folder,
// another file system), the target itself is truncated and written, each step
// checked. Only a target that cannot be written at all is a failure.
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
        bool ok() const { return err == 0; }
        // "step: error text", for trace lines.
        std::string describe() const;
    };

    // Where an append began, so that it can be undone.
    struct appendMark {
        std::string path;
        off_t size = 0;
        bool created = false;
        bool valid = false;
    };

    // Replaces the content of `path` (created when missing) with `text`.
    static outcome writeWhole(const std::string& path, const std::string& text);

    // Appends `text` to `path` (created when missing). A failed append is
    // undone (the file is cut back to its former length), so the text is
    // either all there or not at all; `mark` then tells undoAppend what to cut.
    static outcome append(const std::string& path, const std::string& text, appendMark& mark);
    // Cuts the file of a successful append back to where the append began
    // (or removes it when the append created it).
    static bool undoAppend(const appendMark& mark);

    // The final target of `path`: symbolic links followed, also a last one
    // that points at a missing file. Errno (ELOOP, ...) in `err` when none.
    static bool resolveTarget(const std::string& path, std::string& target, int& err);
};

#endif
