// A shared/exclusive lock for many short shared holders (the lock
// profiler's events) and rare exclusive ones (its session operations).
//
// Shared holders count themselves in one of many counters, each on a cache
// line of its own and chosen once per thread, so events on different
// threads never write the same line: taking the lock shared costs one
// uncontended atomic add and one read. An exclusive holder raises a flag and
// waits until every counter is zero; a shared holder that sees the flag
// steps back and waits until the exclusive holder is gone, so a waiting
// session operation is never starved by a steady stream of events, and no
// event enters while it runs. Works with std::shared_lock and
// std::unique_lock. Not recursive: a thread holding it shared must not take
// it again while an exclusive holder may be waiting.
#ifndef TRESSEL_SESSIONRWLOCK_H
#define TRESSEL_SESSIONRWLOCK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <thread>

class sessionRwLock {
public:
    sessionRwLock() = default;
    sessionRwLock(const sessionRwLock&) = delete;
    sessionRwLock& operator=(const sessionRwLock&) = delete;

    void lock_shared() {
        std::atomic<long>& mine = slots[slotOfThisThread()].readers;
        for (;;) {
            // Both sides write their own word, then read the other's (all
            // sequentially consistent): either this reader sees the flag, or
            // the exclusive holder sees this reader's count.
            mine.fetch_add(1);
            if (!exclusive.load()) return;
            mine.fetch_sub(1);
            std::unique_lock<std::mutex> g(waitMtx);
            released.wait(g, [this] { return !exclusive.load(); });
        }
    }
    void unlock_shared() { slots[slotOfThisThread()].readers.fetch_sub(1); }

    void lock() {
        exclusiveMtx.lock();
        exclusive.store(true);
        for (Slot& s : slots) {
            for (unsigned spins = 0; s.readers.load() != 0; ++spins) {
                if (spins < 64)
                    std::this_thread::yield();
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> g(waitMtx);
            exclusive.store(false);
        }
        released.notify_all();
        exclusiveMtx.unlock();
    }

private:
    static constexpr size_t kSlots = 64;
    struct alignas(64) Slot {
        std::atomic<long> readers{0};
    };

    // Threads take the slots in turn; a thread keeps its slot for good.
    static size_t slotOfThisThread() {
        static std::atomic<size_t> next{0};
        thread_local const size_t slot = next.fetch_add(1) % kSlots;
        return slot;
    }

    Slot slots[kSlots];
    std::atomic<bool> exclusive{false};
    std::mutex exclusiveMtx;  // one exclusive holder at a time
    std::mutex waitMtx;       // with `released`: shared holders waiting for the exclusive one
    std::condition_variable released;
};

using sharedHold = std::shared_lock<sessionRwLock>;
using exclusiveHold = std::unique_lock<sessionRwLock>;

#endif
