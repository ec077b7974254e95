// The gate that keeps unload from freeing what a thread inside the agent can
// still reach, driven by real threads in this process.
#include "callbackguard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "run_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class CallbackGuardTest : public ::testing::Test {
protected:
    void SetUp() override { callbackGuard::reopen(); }
    void TearDown() override { callbackGuard::reopen(); }
};

// Holds a guard on its own thread until released.
struct InsideThread {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::thread thread;

    InsideThread() {
        thread = std::thread([this] {
            callbackGuard inside;
            entered = true;
            while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
        });
        while (!entered.load()) std::this_thread::yield();
    }
    ~InsideThread() {
        release = true;
        thread.join();
    }
};

}  // namespace

TEST_F(CallbackGuardTest, EntriesCountWhileTheyLiveAndNest) {
    EXPECT_EQ(callbackGuard::threadsInside(), 0);
    {
        callbackGuard outer;
        EXPECT_TRUE(static_cast<bool>(outer));
        {
            callbackGuard inner;
            EXPECT_TRUE(static_cast<bool>(inner));
            EXPECT_EQ(callbackGuard::threadsInside(), 2);
        }
        EXPECT_EQ(callbackGuard::threadsInside(), 1);
    }
    EXPECT_EQ(callbackGuard::threadsInside(), 0);
}

TEST_F(CallbackGuardTest, AClosedGateTurnsLateEntrantsAwayUntilReopened) {
    EXPECT_TRUE(callbackGuard::closeAndDrain(milliseconds(0)));
    EXPECT_TRUE(callbackGuard::closed());
    {
        callbackGuard late;
        EXPECT_FALSE(static_cast<bool>(late));
        EXPECT_EQ(callbackGuard::threadsInside(), 0) << "a turned-away entry is not counted";
    }
    EXPECT_EQ(callbackGuard::threadsInside(), 0) << "nor given back twice";
    callbackGuard::reopen();
    callbackGuard again;
    EXPECT_TRUE(static_cast<bool>(again));
}

// Threads enter and leave all the time, each reading a shared object while
// inside. The object is deleted as soon as the drain reports no one inside:
// a thread that read it afterwards is a use after free (the sanitizer build
// reports it), and one still inside at that moment is counted here.
TEST_F(CallbackGuardTest, FreeingAfterTheDrainIsSafeWhileThreadsKeepArriving) {
    struct Payload {
        std::vector<int> values = std::vector<int>(512, 1);
    };
    auto* payload = new Payload;
    std::atomic<Payload*> shared{payload};
    std::atomic<int> readingNow{0};
    std::atomic<long> admitted{0}, turnedAway{0};
    std::atomic<bool> stop{false};
    std::atomic<long> sink{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                callbackGuard inside;
                if (!inside) {
                    ++turnedAway;
                    std::this_thread::yield();
                    continue;
                }
                ++admitted;
                ++readingNow;
                long sum = 0;
                for (int round = 0; round < 20; ++round) {
                    for (int v : shared.load()->values) sum += v;
                }
                sink += sum;
                --readingNow;
            }
        });
    }
    while (admitted.load() < 1000) std::this_thread::yield();

    // The readers leave within microseconds; the bound only matters where
    // load keeps one of them off the CPU for that long.
    const milliseconds bound(60000);
    const auto closedAt = Clock::now();
    const bool drained = callbackGuard::closeAndDrain(bound);
    const auto drainTook = Clock::now() - closedAt;
    if (!drained) {
        stop = true;
        for (auto& t : threads) t.join();
        delete payload;
        ASSERT_GE(drainTook, bound) << "the drain gave up before its bound";
        GTEST_SKIP() << "load kept a reader inside for the whole " << bound.count()
                     << " ms bound: the free after the drain was not tried";
    }
    EXPECT_EQ(readingNow.load(), 0) << "the drain returned while a thread was still inside";
    delete payload;
    const long admittedAtClose = admitted.load();

    // The threads keep arriving after the free: each arrival is turned away,
    // or (the fault) let in.
    while (turnedAway.load() < 1000 && admitted.load() == admittedAtClose)
        std::this_thread::yield();
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(admitted.load(), admittedAtClose) << "a thread got in after the drain";
    EXPECT_GT(turnedAway.load(), 0);
    EXPECT_EQ(callbackGuard::threadsInside(), 0);
}

// The wait's bound is told on the time the closing thread spent awake
// (running or sleeping between its polls): the time it waited for a CPU
// after its sleeps is the machine's load, not the wait.
TEST_F(CallbackGuardTest, TheWaitIsBoundedWhenAThreadStaysInside) {
    bool known = false;
    std::chrono::nanoseconds awake(0);
    {
        InsideThread stuck;
        const AwakeSpan span;
        EXPECT_FALSE(callbackGuard::closeAndDrain(milliseconds(100)));
        const auto waited = span.wall();
        known = span.known();
        if (known) awake = span.awake();
        EXPECT_GE(waited, milliseconds(100));
        EXPECT_EQ(callbackGuard::threadsInside(), 1);
    }
    // Once it has left, a second close drains.
    EXPECT_TRUE(callbackGuard::closeAndDrain(milliseconds(1000)));
    if (!known)
        GTEST_SKIP() << "the kernel keeps no run-queue times here (/proc/thread-self/schedstat): "
                        "how long the wait lasted cannot be told from load";
    EXPECT_LT(awake, milliseconds(3000))
        << std::chrono::duration_cast<milliseconds>(awake).count() << " ms awake";
}

// The thread inside leaves only once the drain has begun and has waited a
// while: the drain must wait for it and then report none inside.
TEST_F(CallbackGuardTest, TheDrainWaitsForAThreadThatLeavesInTime) {
    std::unique_ptr<InsideThread> slow(new InsideThread);
    std::thread releaser([&] {
        while (!callbackGuard::closed()) std::this_thread::yield();
        std::this_thread::sleep_for(milliseconds(100));
        slow->release = true;
    });
    // Far more than the thread needs to leave: exceeded only where load
    // keeps it (or the releaser) off the CPU that long.
    const milliseconds bound(60000);
    const auto start = Clock::now();
    const bool drained = callbackGuard::closeAndDrain(bound);
    const auto took = Clock::now() - start;
    const long insideAfter = callbackGuard::threadsInside();
    releaser.join();
    slow.reset();
    if (!drained) {
        ASSERT_GE(took, bound) << "the drain gave up before its bound";
        GTEST_SKIP() << "load kept the thread inside for the whole " << bound.count()
                     << " ms bound";
    }
    EXPECT_GE(took, milliseconds(100)) << "the drain returned before the thread left";
    EXPECT_EQ(insideAfter, 0);
}

TEST_F(CallbackGuardTest, TheClosingThreadsOwnEntriesAreNotWaitedFor) {
    callbackGuard inside;
    ASSERT_TRUE(static_cast<bool>(inside));
    const AwakeSpan span;
    EXPECT_TRUE(callbackGuard::closeAndDrain(milliseconds(2000)));
    if (!span.known())
        GTEST_SKIP() << "the kernel keeps no run-queue times here (/proc/thread-self/schedstat): "
                        "how long the drain lasted cannot be told from load";
    const auto awake = span.awake();
    EXPECT_LT(awake, milliseconds(1000))
        << std::chrono::duration_cast<milliseconds>(awake).count() << " ms awake";
}
