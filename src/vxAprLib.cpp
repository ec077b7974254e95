/*
 * Keeps one process-wide set of APR objects: a root pool, a hash made in it, a nested mutex and a
 * condition variable, all handed out through the getters. vx_apr_initilize must succeed before
 * vx_apr_log_initialize, which hands the same pool to the trace log; the environment lookup also
 * allocates its answers from this pool.
 */
#include "vxAprLib.h"

#include <apr_env.h>
#include <apr_errno.h>
#include <apr_general.h>

#include <cstdio>
#include <new>

#include "vxAprLog.h"

vxAprLib* vxAprLib::aprLibInstance = nullptr;

vxAprLib::vxAprLib() : pool(nullptr), ht(nullptr), hashLock(nullptr), cond(nullptr) {}
vxAprLib::~vxAprLib() {}

vxAprLib* vxAprLib::getAprLibInstance() {
    // Made once, safely from whichever thread comes first.
    static vxAprLib* const inst = aprLibInstance = new vxAprLib();
    return inst;
}

bool vxAprLib::vx_apr_initilize() {
    // APR and its root pool are started once for the life of the process;
    // a later call finds them ready.
    if (pool && ht && hashLock && cond) return true;
    // After a partial failure, a later call keeps a pool it already made and makes the hash,
    // condition and mutex again in it.
    hashLock = nullptr;
    cond = nullptr;
    if (apr_initialize() != APR_SUCCESS) {
        std::fprintf(stderr, "Could not initialize \n");
        return false;
    }
    if (!pool && apr_pool_create_ex(&pool, nullptr, nullptr, nullptr) != APR_SUCCESS) {
        pool = nullptr;
        std::printf("could not create apr pool");
        std::fflush(stdout);
        return false;
    }
    ht = apr_hash_make(pool);
    if (!ht) {
        std::printf("could not create apr hash");
        std::fflush(stdout);
        return false;
    }
    if (apr_thread_cond_create(&cond, pool) != APR_SUCCESS) {
        cond = nullptr;
        std::printf("could not create condtion variable");
        std::fflush(stdout);
        return false;
    }
    if (apr_thread_mutex_create(&hashLock, APR_THREAD_MUTEX_NESTED, pool) != APR_SUCCESS) {
        hashLock = nullptr;
        std::printf("could not create apr mutex");
        std::fflush(stdout);
        return false;
    }
    // The log singleton is made here, so the first trace line does not have to make it.
    vxAprLog::getInstance();
    return true;
}

bool vxAprLib::vx_apr_log_initialize(const char* vxpath, int logLevel) {
    vxAprLog* log = vxAprLog::getInstance();
    // The log makes its key in this pool, so without a successful vx_apr_initilize no trace file
    // is opened.
    log->setPool(pool);
    if (!log->VXTraceInit("VeviveZidiv", vxpath)) return false;
    vxAprLog::setLevel(logLevel);
    VX_TRACE(2, "Trace", "Apr library initialized.");
    return true;
}

bool vxAprLib::vx_apr_get_env_var_value(char** out_ptr, const char* env_var_str, char* error_buf,
                                        int error_buf_len) {
    if (!out_ptr || !env_var_str || !pool) {
        if (error_buf && error_buf_len > 0) {
            // Bad arguments are reported as the APR_EINVAL text, cut to the buffer.
            apr_strerror(APR_EINVAL, error_buf, static_cast<apr_size_t>(error_buf_len));
        }
        return false;
    }
    // The value is allocated in the root pool and lives as long as that pool does.
    const apr_status_t status = apr_env_get(out_ptr, env_var_str, pool);
    if (status == APR_SUCCESS) return true;
    if (error_buf && error_buf_len > 0) {
        apr_strerror(status, error_buf, static_cast<apr_size_t>(error_buf_len));
    }
    return false;
}

apr_pool_t* vxAprLib::getpool() { return pool; }
apr_hash_t* vxAprLib::getHash() { return ht; }
apr_thread_mutex_t* vxAprLib::getHashLock() { return hashLock; }
apr_thread_cond_t* vxAprLib::getAprCond() { return cond; }
