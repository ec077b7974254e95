// The agent's trace log: a pair of files under <home>/logs that every unit
// writes through vxAprLog::vxlb_mt_trace_log, filtered by one trace level.
#ifndef TRESSEL_VXAPRLOG_H
#define TRESSEL_VXAPRLOG_H

#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <atomic>
#include <cstdio>
#include <string>

// Size at which writing leaves the current file of the pair (10 MiB).
constexpr int traceMaxSize = 10485760;

// The file pair of one process.
struct MTTraceLogKey {
    int cur_index;           // current file of the pair: 0 or 1
    char log_file[2][1024];  // full names of the two files
    char print_header;       // the header is due at the next opening of the current file
    int testidx;
    int threadidx;
    int log_level;
    int max_log_file_size;
    std::atomic<int> log_file_size;  // size of the current file, shared by all writers
    FILE* fp[2];
    apr_thread_mutex_t* lock;      // nested; guards opening, writing and roll-over
    apr_thread_mutex_t* mem_lock;  // made with lock, not used
};

class vxAprLog {
public:
    static vxAprLog* getInstance();
    MTTraceLogKey* getTraceKey();
    void setPool(apr_pool_t* pool);
    static void setLevel(int level);
    static int getLevel();

    bool VXTraceInit(const char* process_name, const char* vxpath);
    MTTraceLogKey* vxlb_init_mt_trace_log_ex(const char* base_dir, const char* log_file,
                                             int log_level, int max_log_file_size);
    static FILE* vxlb_open_mt_trace_log(MTTraceLogKey* trace_log_key,
                                        std::atomic<int>* log_file_size);
    static void vx_open_log_file(MTTraceLogKey* trace_log_key, std::atomic<int>* log_file_size,
                                 char takeLock);
    static void roll_over_file(MTTraceLogKey* trace_log_key, std::atomic<int>* log_file_size);
    static void vxlb_mt_trace_log(const char* thread_name, long long thread_id, const char* module,
                                  const char* severity, const char* file, int line,
                                  const char* fname, const char* format, ...)
        __attribute__((format(printf, 8, 9)));

private:
    vxAprLog();
    ~vxAprLog();

    // Published once the pair is ready; writers on any thread read it.
    std::atomic<MTTraceLogKey*> trace_log_key;
    apr_pool_t* pool;
    static std::atomic<int> trace_level;
    static std::string& vxbuild;
    static vxAprLog* aprInst;
};

// Call-site convention: test the level first, so a disabled line costs no
// formatting at all, then write with the module, severity, base file name,
// line and function. VX_TRACE takes a constant format with its arguments;
// VX_TRACE_MSG takes a text assembled at run time and writes it verbatim. The
// _AS forms name the function column themselves, for helpers that report as
// the operation they serve.
#define VX_TRACE_AS(fname, threshold, severity, ...)                                         \
    do {                                                                                     \
        if (vxAprLog::getLevel() > (threshold))                                              \
            vxAprLog::vxlb_mt_trace_log(nullptr, 0, "NATIVE_AGENT", severity, __FILE_NAME__, \
                                        __LINE__, fname, __VA_ARGS__);                       \
    } while (0)

#define VX_TRACE_MSG_AS(fname, threshold, severity, text)                                    \
    do {                                                                                     \
        if (vxAprLog::getLevel() > (threshold)) {                                            \
            const std::string vx_trace_text_ = (text);                                       \
            vxAprLog::vxlb_mt_trace_log(nullptr, 0, "NATIVE_AGENT", severity, __FILE_NAME__, \
                                        __LINE__, fname, "%s", vx_trace_text_.c_str());      \
        }                                                                                    \
    } while (0)

#define VX_TRACE(threshold, severity, ...) VX_TRACE_AS(__func__, threshold, severity, __VA_ARGS__)
#define VX_TRACE_MSG(threshold, severity, text) VX_TRACE_MSG_AS(__func__, threshold, severity, text)

#endif
