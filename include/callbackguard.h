// Keeps unload from freeing what a thread inside the agent can still reach.
//
// Every entry from the VM (event callbacks, heap-walk callbacks, control
// natives) opens with a callbackGuard; while it lives the thread counts as
// inside the agent. Unload closes the gate and waits, with a bound, until no
// thread is inside; only then may it delete the profilers and the registry.
// A thread that enters after the gate closed is turned away at once and must
// return without touching any of the agent's objects.
//
// The count and the flag are static atomics of trivial type: they are never
// destroyed, so a thread that enters during or after the VM's end never
// reads freed memory through the guard itself.
#ifndef TRESSEL_CALLBACKGUARD_H
#define TRESSEL_CALLBACKGUARD_H

#include <atomic>
#include <chrono>
#include <thread>

class callbackGuard {
public:
    callbackGuard() noexcept {
        // Counted first, then the flag is read: an unload that saw the count
        // at zero has already closed the gate, so this thread sees it closed
        // (both are sequentially consistent).
        inside().fetch_add(1);
        admitted = !closing().load();
        if (admitted) {
            ++depth();
        } else {
            inside().fetch_sub(1);
        }
    }
    ~callbackGuard() {
        if (!admitted) return;
        --depth();
        inside().fetch_sub(1);
    }
    callbackGuard(const callbackGuard&) = delete;
    callbackGuard& operator=(const callbackGuard&) = delete;

    // False when the gate was closed: the caller returns at once.
    explicit operator bool() const noexcept { return admitted; }

    // Closes the gate and waits up to `bound` for the threads inside to
    // leave, polling with short sleeps. The calling thread's own entries are
    // not waited for (an unload started from inside an event). True when
    // none is left inside; false when some still are at the bound, and then
    // nothing they can reach may be freed.
    static bool closeAndDrain(std::chrono::milliseconds bound) {
        closing().store(true);
        const long own = depth();
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (inside().load() > own) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Opens the gate again; only for a registry made anew after an unload
    // that drained (a new load in the same process, as in tests).
    static void reopen() { closing().store(false); }

    static bool closed() { return closing().load(); }

    // Threads inside the agent now, the turned-away ones not counted once
    // they have left.
    static long threadsInside() { return inside().load(); }

private:
    static std::atomic<long>& inside() {
        static std::atomic<long> count{0};
        return count;
    }
    static std::atomic<bool>& closing() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static long& depth() {
        thread_local long entries = 0;
        return entries;
    }

    bool admitted;
};

// First statement of every entry from the VM: counts the thread in, or
// returns at once (with the given value, if any) when the agent is unloading.
#define VX_ENTER_OR_RETURN(...)  \
    callbackGuard vxEntryGuard_; \
    if (!vxEntryGuard_) return __VA_ARGS__

#endif
