// A shared/exclusive lock that lets a waiting exclusive holder in before new
// shared holders, so that a session operation is never starved by a steady
// stream of events. Works with std::shared_lock and std::unique_lock.
#ifndef TRESSEL_SESSIONRWLOCK_H
#define TRESSEL_SESSIONRWLOCK_H

#include <pthread.h>

#include <mutex>
#include <shared_mutex>

class sessionRwLock {
public:
    sessionRwLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&rw, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~sessionRwLock() { pthread_rwlock_destroy(&rw); }
    sessionRwLock(const sessionRwLock&) = delete;
    sessionRwLock& operator=(const sessionRwLock&) = delete;
    void lock() { pthread_rwlock_wrlock(&rw); }
    void unlock() { pthread_rwlock_unlock(&rw); }
    void lock_shared() { pthread_rwlock_rdlock(&rw); }
    void unlock_shared() { pthread_rwlock_unlock(&rw); }

private:
    pthread_rwlock_t rw;
};

using sharedHold = std::shared_lock<sessionRwLock>;
using exclusiveHold = std::unique_lock<sessionRwLock>;

#endif
