// Keeps unload from freeing what a thread inside the agent can still reach.
//
// Every entry from the VM (event callbacks, heap-walk callbacks, control
// natives) opens with a callbackGuard; while it lives the thread counts as
// inside the agent. Unload closes the gate and waits, with a bound, until no
// thread is inside; only then may it delete the profilers and the registry.
// A thread that enters after the gate closed is turned away at once and must
// return without touching any of the agent's objects.
//
// Each thread counts its entries in a slot of its own (a cache line no other
// thread writes), so entries from many threads at once (setObjectTag from
// every thread of the application, monitor events) share no written line.
// An entry writes its slot and then reads the gate; unload closes the gate
// and then reads every slot: as both steps are sequentially consistent, a
// thread that did not see the gate closed is seen inside.
//
// The gate, the slots and their list are never destroyed (slots are reused
// by later threads, never freed), so a thread that enters during or after the
// VM's end never reads freed memory through the guard itself.
#ifndef TRESSEL_CALLBACKGUARD_H
#define TRESSEL_CALLBACKGUARD_H

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

class callbackGuard {
public:
    callbackGuard() noexcept : self(state()), slot(self.slot ? self.slot : ownSlot(self)) {
        // The count is written before the gate is read (both sequentially
        // consistent): an unload that found it empty has closed the gate
        // already, so this thread sees it closed. Only this thread writes
        // its slot.
        if (slot)
            slot->entries.exchange(slot->entries.load(std::memory_order_relaxed) + 1);
        else
            spare().fetch_add(1);
        admitted = !closing().load();
        if (admitted) {
            ++self.depth;
        } else {
            leave(slot);
        }
    }
    ~callbackGuard() {
        if (!admitted) return;
        --self.depth;
        leave(slot);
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
        const long own = state().depth;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (threadsInside() > own) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Opens the gate again; only for a registry made anew after an unload
    // that drained (a new load in the same process, as in tests).
    static void reopen() { closing().store(false); }

    static bool closed() { return closing().load(); }

    // Entries inside the agent now (a thread inside a nested entry counts
    // once per entry), the turned-away ones not counted once they have left.
    static long threadsInside() {
        long n = spare().load();
        for (Slot* s = slots().load(); s; s = s->next) n += s->entries.load();
        return n;
    }

private:
    struct alignas(64) Slot {
        std::atomic<long> entries{0};
        std::atomic<bool> taken{true};
        Slot* next = nullptr;
    };

    // What a thread keeps of its own (one thread-local look-up an entry).
    struct ThreadState {
        Slot* slot;  // its slot, once it has one
        long depth;  // its entries now
        bool ended;  // its thread-local destructors have run
    };

    // Gives the thread's slot back when the thread ends (it holds no entry
    // then), for a later thread to take. An entry after that (from another
    // thread-local destructor) counts in the shared count.
    struct SlotRelease {
        ThreadState* owner = nullptr;
        ~SlotRelease() {
            if (!owner) return;
            if (owner->slot) owner->slot->taken.store(false);
            owner->slot = nullptr;
            owner->ended = true;
        }
    };

    // The thread's slot: a free one of the list, or a new one added to it;
    // null when none could be had (the shared count serves then).
    static Slot* ownSlot(ThreadState& ts) noexcept {
        if (ts.slot || ts.ended) return ts.slot;
        Slot* s = nullptr;
        for (Slot* f = slots().load(); f && !s; f = f->next) {
            bool free = false;
            if (!f->taken.load() && f->taken.compare_exchange_strong(free, true)) s = f;
        }
        if (!s) {
            s = new (std::nothrow) Slot;
            if (!s) return nullptr;
            Slot* head = slots().load();
            do {
                s->next = head;
            } while (!slots().compare_exchange_weak(head, s));
        }
        static thread_local SlotRelease release;
        release.owner = &ts;
        ts.slot = s;
        return s;
    }

    static void leave(Slot* slot) noexcept {
        if (slot)
            slot->entries.store(slot->entries.load(std::memory_order_relaxed) - 1);
        else
            spare().fetch_sub(1);
    }

    static std::atomic<Slot*>& slots() {
        static std::atomic<Slot*> head{nullptr};
        return head;
    }
    static std::atomic<long>& spare() {
        static std::atomic<long> count{0};
        return count;
    }
    static std::atomic<bool>& closing() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static ThreadState& state() {
        thread_local ThreadState ts{nullptr, 0, false};
        return ts;
    }

    ThreadState& self;
    Slot* slot;  // where this entry is counted (null: the shared count)
    bool admitted;
};

// First statement of every entry from the VM: counts the thread in, or
// returns at once (with the given value, if any) when the agent is unloading.
#define VX_ENTER_OR_RETURN(...)  \
    callbackGuard vxEntryGuard_; \
    if (!vxEntryGuard_) return __VA_ARGS__

#endif
