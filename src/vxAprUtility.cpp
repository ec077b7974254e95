/*
 * Helpers for the trace log: local time as text in two layouts, splitting a string on delimiter
 * characters, making the parent directories of a path, and reading the build text from the home's
 * etc/version file. mkdir_ex splits a copy of the path with the tokenizer and makes the
 * directories one by one, reporting a failure to both the trace log and stderr.
 */
#include "vxAprUtility.h"

#include <apr_strings.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vxAprLog.h"

namespace {

// Longest path mkdir_ex accepts, and the maximum it names in its message.
const size_t kMkdirPathLimit = 8000;
const int kMkdirPathMaxShown = 8192;
// Components of a path that mkdir_ex looks at.
const int kMkdirMaxComponents = 30;

// Writes "Error", cut to len, and returns out so the formatters can return it directly.
char* writeError(char* out, int len) {
    if (out && len > 0) std::snprintf(out, static_cast<size_t>(len), "%s", "Error");
    return out;
}

bool localNow(struct tm* out) {
    time_t now = std::time(nullptr);
    return localtime_r(&now, out) != nullptr;
}

}  // namespace

char* vxAprUtility::format_date_time(const struct tm* t, char* out, int len) {
    if (!out || len <= 0) return out;
    if (!t) return writeError(out, len);
    // Fourteen digits: four for the year, then two each for month, day, hour, minute and second;
    // snprintf cuts the text to len.
    std::snprintf(out, static_cast<size_t>(len), "%02d%02d%02d%02d%02d%02d", t->tm_year + 1900,
                  t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
    return out;
}

char* vxAprUtility::format_date_time_r(const struct tm* t, char* out, int len) {
    if (!out || len <= 0) return out;
    if (!t) return writeError(out, len);
    std::snprintf(out, static_cast<size_t>(len), "%02d/%02d/%02d %02d:%02d:%02d", t->tm_mon + 1,
                  t->tm_mday, (t->tm_year + 1900) % 2000, t->tm_hour, t->tm_min, t->tm_sec);
    return out;
}

char* vxAprUtility::vxlb_get_cur_date_time() {
    // One shared buffer: each call overwrites the text an earlier call returned.
    static char cur_date_time[100];
    struct tm now;
    return format_date_time(localNow(&now) ? &now : nullptr, cur_date_time,
                            static_cast<int>(sizeof cur_date_time));
}

char* vxAprUtility::get_cur_date_time_r(char* cur_date_time, int len) {
    struct tm now;
    return format_date_time_r(localNow(&now) ? &now : nullptr, cur_date_time, len);
}

int vxAprUtility::vxlb_get_tokens_with_multi_delimiter(char* buf, char** fields, const char* token,
                                                       int max_flds) {
    if (!buf || !fields || !token || max_flds <= 0) return 0;
    int count = 0;
    char* last = nullptr;
    // apr_strtok writes zeros into buf and skips runs of delimiters, so fields point into buf and
    // none is empty: "a//b/" split on "/" gives a and b. Tokens beyond max_flds are dropped.
    for (char* field = apr_strtok(buf, token, &last); field;
         field = apr_strtok(nullptr, token, &last)) {
        if (count >= max_flds) break;
        fields[count++] = field;
    }
    return count;
}

int vxAprUtility::mkdir_ex(const char* path) {
    if (!path) return 0;
    const size_t length = std::strlen(path);
    if (length > kMkdirPathLimit) {
        VX_TRACE(0, "Error",
                 "mkdir_ex() - Length of path (%d) is more than max allowed (%d). Path: '%s'",
                 static_cast<int>(length), kMkdirPathMaxShown, path);
        std::fprintf(stderr,
                     "mkdir_ex() - Length of path (%d) is more than max allowed (%d). Path: '%s'\n",
                     static_cast<int>(length), kMkdirPathMaxShown, path);
        return 0;
    }
    // Tokenizing writes into its buffer, so a writable copy of the const path is split instead.
    std::vector<char> copy(path, path + length + 1);
    char* fields[kMkdirMaxComponents];
    const int found =
        vxlb_get_tokens_with_multi_delimiter(copy.data(), fields, "/", kMkdirMaxComponents);
    int count = found;
    // The last component is treated as a file name and is not made unless the path ends in "/":
    // "a/b/c" makes a and a/b, while "a/b/c/" also makes a/b/c.
    if (length > 0 && path[length - 1] == '/') ++count;

    // An absolute path is built from the root, a relative one from the
    // current directory, so a relative home stays relative.
    const bool absolute = path[0] == '/';
    std::string dir;
    for (int i = 0; i < count - 1; ++i) {
        if (i > 0 || absolute) dir += '/';
        dir += fields[i];
        if (mkdir(dir.c_str(), 0777) == 0) continue;
        const int err = errno;
        struct stat st;
        // A name that already exists counts only if it is a directory; an existing file with that
        // name fails the call.
        if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        const char* errtext = std::strerror(err);
        VX_TRACE(0, "Error", "Error in creating directory. Path: '%s'. Error = '%s'", dir.c_str(),
                 errtext);
        std::fprintf(stderr, "Error in creating directory. Path: '%s'. Error = '%s'\n", dir.c_str(),
                     errtext);
        return 0;
    }
    return 1;
}

bool vxAprUtility::setVxBuild(std::string& value, const char* vxHomePath) {
    if (!vxHomePath) return false;
    char fileName[2048];
    const int needed = std::snprintf(fileName, sizeof fileName, "%s/etc/version", vxHomePath);
    // A path cut to fit the buffer would name another file, so the call fails and leaves value
    // unchanged.
    if (needed < 0 || static_cast<size_t>(needed) >= sizeof fileName) return false;
    FILE* fp = std::fopen(fileName, "r");
    if (!fp) return false;

    char text[1024];
    size_t used = 0;
    text[0] = '\0';
    char* line = nullptr;
    size_t lineCap = 0;
    while (used < sizeof text - 1 && getline(&line, &lineCap, fp) != -1) {
        // A line is a C text: it ends at its first zero byte.
        const size_t lineLength = std::strlen(line);
        // Until something is collected, comment and blank-led lines are skipped.
        if (used == 0 && std::strchr("# \t\n\r", line[0]) && line[0] != '\0') continue;
        // Each line is cut to the room left, so at most 1023 bytes are kept, and the loop stops
        // once they are full.
        const size_t room = sizeof text - 1 - used;
        const size_t take = lineLength < room ? lineLength : room;
        std::memcpy(text + used, line, take);
        used += take;
        text[used] = '\0';
        // On each pass only the first CR in the text, or else its first LF, becomes a space; with
        // LF endings, the lines "1.2" and "b7" give "1.2 b7 ".
        char* end = std::strchr(text, '\r');
        if (!end) end = std::strchr(text, '\n');
        if (end) *end = ' ';
    }
    std::free(line);
    std::fclose(fp);
    // A file holding only skipped lines still returns true, with value empty.
    value = text;
    return true;
}
