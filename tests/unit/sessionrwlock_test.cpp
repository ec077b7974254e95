// The lock profiler's shared/exclusive lock: exclusion both ways, with more
// threads than the lock has counters, and a waiting exclusive holder is let
// in while shared holders keep coming.
#include "sessionrwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(SessionRwLock, ExclusiveHoldersMeetNoSharedOnesAndAreNotStarved) {
    sessionRwLock lock;
    std::atomic<int> sharedInside{0};
    std::atomic<bool> exclusiveInside{false};
    std::atomic<bool> done{false};
    std::atomic<long> violations{0};
    std::atomic<long> sharedEntries{0};
    std::vector<std::thread> readers;
    // More threads than counters: some share one.
    for (int i = 0; i < 70; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                sharedHold s(lock);
                sharedInside.fetch_add(1);
                if (exclusiveInside.load()) violations.fetch_add(1);
                sharedEntries.fetch_add(1);
                sharedInside.fetch_sub(1);
            }
        });
    }
    // The writers start once the readers are coming in (a loaded machine
    // may not have run any of them yet).
    while (sharedEntries.load() < 1000) std::this_thread::yield();
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&] {
            // Would hang (and time the test out) if shared holders starved it.
            for (int i = 0; i < 20; ++i) {
                exclusiveHold x(lock);
                if (exclusiveInside.exchange(true)) violations.fetch_add(1);
                if (sharedInside.load() != 0) violations.fetch_add(1);
                std::this_thread::yield();
                if (sharedInside.load() != 0) violations.fetch_add(1);
                exclusiveInside.store(false);
            }
        });
    }
    for (auto& t : writers) t.join();
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(sharedEntries.load(), 0);
}
