// Starts APR, owns its root pool and the objects made in it, opens the trace log.
#ifndef TRESSEL_VXAPRLIB_H
#define TRESSEL_VXAPRLIB_H

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>

class vxAprLib {
public:
    static vxAprLib* getAprLibInstance();
    bool vx_apr_initilize();
    bool vx_apr_log_initialize(const char* vxpath, int logLevel);
    bool vx_apr_get_env_var_value(char** out_ptr, const char* env_var_str, char* error_buf,
                                  int error_buf_len);
    apr_pool_t* getpool();
    apr_hash_t* getHash();
    apr_thread_mutex_t* getHashLock();
    apr_thread_cond_t* getAprCond();

private:
    vxAprLib();
    ~vxAprLib();

    apr_pool_t* pool;
    apr_hash_t* ht;
    apr_thread_mutex_t* hashLock;
    apr_thread_cond_t* cond;
    static vxAprLib* aprLibInstance;
};

#endif
