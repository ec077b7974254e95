#include "vxAprLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <new>

#include "vxAprUtility.h"

std::atomic<int> vxAprLog::trace_level{1};
// Never destroyed: a thread still writing a record while the process exits
// must not read a string that static destruction has already freed.
std::string& vxAprLog::vxbuild = *new std::string("1.0");
vxAprLog* vxAprLog::aprInst = nullptr;

namespace {

const char kTraceHeader[] =
    "#TimeStamp|TestRun|Thread Name|Thread ID|Module Name|Src file name|Line number|Function|Severity|Message";

// A record, line feed, columns and message together, fits this buffer with
// its terminating zero: at most 4095 bytes of text.
const int kRecordBuffer = 4096;

const char* orNull(const char* text) { return text ? text : "(null)"; }

// True when a snprintf result shows the whole text fitted its buffer.
bool fits(int written, size_t size) { return written >= 0 && static_cast<size_t>(written) < size; }

// Takes the key's nested mutex for one scope.
class KeyLock {
public:
    explicit KeyLock(MTTraceLogKey* key) : key_(key) { apr_thread_mutex_lock(key_->lock); }
    ~KeyLock() { apr_thread_mutex_unlock(key_->lock); }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

private:
    MTTraceLogKey* key_;
};

}  // namespace

vxAprLog::vxAprLog() : trace_log_key(nullptr), pool(nullptr) {}
vxAprLog::~vxAprLog() {}

vxAprLog* vxAprLog::getInstance() {
    // Made once, safely from whichever thread comes first: without a JVMTI
    // environment load never makes it, and a trace line on any thread may.
    // aprInst is written once, inside the guarded initialisation, never again
    // by the writers that look the instance up on every record.
    static vxAprLog* const inst = aprInst = new vxAprLog();
    return inst;
}

MTTraceLogKey* vxAprLog::getTraceKey() { return trace_log_key.load(std::memory_order_acquire); }
void vxAprLog::setPool(apr_pool_t* p) { pool = p; }
void vxAprLog::setLevel(int level) { trace_level.store(level, std::memory_order_relaxed); }
int vxAprLog::getLevel() { return trace_level.load(std::memory_order_relaxed); }

bool vxAprLog::VXTraceInit(const char* process_name, const char* vxpath) {
    const char* home = vxpath ? vxpath : "";
    char dir[1024];
    const bool dirFits = fits(std::snprintf(dir, sizeof dir, "%s/logs", home), sizeof dir);
    // Makes the home and its parents; the "logs" directory itself must exist.
    vxAprUtility::mkdir_ex(dir);

    char base[128];
    const bool baseFits =
        fits(std::snprintf(base, sizeof base, "vx_%s_%s_%d.log", orNull(process_name),
                           vxAprUtility::vxlb_get_cur_date_time(), static_cast<int>(getpid())),
             sizeof base);
    // A name cut to its buffer would send the records to some other path:
    // then no key is made and the trace log stays silent.
    MTTraceLogKey* key =
        dirFits && baseFits ? vxlb_init_mt_trace_log_ex(dir, base, 1, 100) : nullptr;

    // The build text is in place before the key is published, so no writer
    // ever reads it while it changes; "1.0" when the home has no build file.
    std::string build = "1.0";
    vxAprUtility::setVxBuild(build, home);
    vxbuild = build;
    trace_log_key.store(key, std::memory_order_release);
    return true;
}

MTTraceLogKey* vxAprLog::vxlb_init_mt_trace_log_ex(const char* base_dir, const char* log_file, int,
                                                   int) {
    if (!log_file || !pool) return nullptr;
    void* room = apr_pcalloc(pool, sizeof(MTTraceLogKey));
    if (!room) return nullptr;
    // The key lives in the root pool for the rest of the process.
    MTTraceLogKey* key = new (room) MTTraceLogKey();
    key->cur_index = 0;
    key->testidx = 0;
    key->log_file_size = 0;
    key->fp[0] = key->fp[1] = nullptr;
    if (!fits(std::snprintf(key->log_file[0], sizeof key->log_file[0], "%s/%s_0", orNull(base_dir),
                            log_file),
              sizeof key->log_file[0]) ||
        !fits(std::snprintf(key->log_file[1], sizeof key->log_file[1], "%s/%s_1", orNull(base_dir),
                            log_file),
              sizeof key->log_file[1])) {
        return nullptr;  // a cut name would be another file
    }
    key->print_header = 1;
    if (apr_thread_mutex_create(&key->lock, APR_THREAD_MUTEX_NESTED, pool) != APR_SUCCESS)
        return nullptr;
    if (apr_thread_mutex_create(&key->mem_lock, APR_THREAD_MUTEX_NESTED, pool) != APR_SUCCESS) {
        return nullptr;
    }
    return key;
}

FILE* vxAprLog::vxlb_open_mt_trace_log(MTTraceLogKey* key, std::atomic<int>* log_file_size) {
    if (*log_file_size >= traceMaxSize) {
        KeyLock guard(key);
        if (*log_file_size >= traceMaxSize) roll_over_file(key, log_file_size);
    }
    if (!key->fp[key->cur_index]) vx_open_log_file(key, log_file_size, 1);
    return key->fp[key->cur_index];
}

void vxAprLog::vx_open_log_file(MTTraceLogKey* key, std::atomic<int>* log_file_size,
                                char takeLock) {
    if (takeLock) apr_thread_mutex_lock(key->lock);
    const int idx = key->cur_index;
    if (!key->fp[idx]) {
        *log_file_size = 0;
        // Close-on-exec: a process the application starts never inherits it.
        FILE* fp = std::fopen(key->log_file[idx], "ae");
        if (fp) {
            key->fp[idx] = fp;
            if (key->print_header) {
                const int written = std::fprintf(fp, "%s\n%s", kTraceHeader, vxbuild.c_str());
                if (written > 0) *log_file_size += written;
                std::fflush(fp);
                key->print_header = 0;
            }
        }
    }
    if (takeLock) apr_thread_mutex_unlock(key->lock);
}

void vxAprLog::roll_over_file(MTTraceLogKey* key, std::atomic<int>* log_file_size) {
    const int other = key->cur_index == 0 ? 1 : 0;
    if (key->fp[other]) {
        std::fclose(key->fp[other]);
        key->fp[other] = nullptr;
        unlink(key->log_file[other]);
    }
    key->print_header = 1;
    key->cur_index = other;
    vx_open_log_file(key, log_file_size, 0);
}

void vxAprLog::vxlb_mt_trace_log(const char* thread_name, long long thread_id, const char* module,
                                 const char* severity, const char* file, int line,
                                 const char* fname, const char* format, ...) {
    MTTraceLogKey* key = getInstance()->getTraceKey();
    if (!key) return;

    const long long tid = static_cast<long long>(syscall(SYS_gettid));
    if (tid != 0) thread_id = tid;

    char stamp[128];
    vxAprUtility::get_cur_date_time_r(stamp, static_cast<int>(sizeof stamp));

    char record[kRecordBuffer];
    const int columns = std::snprintf(record, sizeof record, "\n%s|******|%s|%lld|%s|%s|%d|%s|%s|",
                                      stamp, orNull(thread_name), thread_id, orNull(module),
                                      orNull(file), line, orNull(fname), orNull(severity));
    if (columns < 0 || columns > kRecordBuffer - 1) return;

    size_t length = static_cast<size_t>(columns);
    record[length] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        const int message = std::vsnprintf(record + length, sizeof record - length, format, args);
        va_end(args);
        if (message >= 0) {
            length += static_cast<size_t>(message);
            if (length > static_cast<size_t>(kRecordBuffer - 1)) length = kRecordBuffer - 1;
        } else {
            // Keep what was formatted before the failure.
            record[sizeof record - 1] = '\0';
            length += std::strlen(record + length);
        }
    }

    // Writing under the key's lock keeps a roll-over from closing a stream
    // while a record is written to it, and keeps each record whole.
    KeyLock guard(key);
    FILE* fp = vxlb_open_mt_trace_log(key, &key->log_file_size);
    if (!fp) return;
    const size_t written = std::fwrite(record, 1, length, fp);
    key->log_file_size += static_cast<int>(written);
    std::fflush(fp);
}
