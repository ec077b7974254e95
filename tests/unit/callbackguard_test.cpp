// The gate that keeps unload from freeing what a thread inside the agent can
// still reach, driven by real threads in this process.
#include "callbackguard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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

    ASSERT_TRUE(callbackGuard::closeAndDrain(milliseconds(5000)));
    EXPECT_EQ(readingNow.load(), 0) << "the drain returned while a thread was still inside";
    delete payload;
    const long admittedAtClose = admitted.load();

    // The threads keep arriving for a while after the free.
    const auto until = Clock::now() + milliseconds(100);
    while (Clock::now() < until && turnedAway.load() < 1000) std::this_thread::yield();
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(admitted.load(), admittedAtClose) << "a thread got in after the drain";
    EXPECT_GT(turnedAway.load(), 0);
    EXPECT_EQ(callbackGuard::threadsInside(), 0);
}

TEST_F(CallbackGuardTest, TheWaitIsBoundedWhenAThreadStaysInside) {
    {
        InsideThread stuck;
        const auto start = Clock::now();
        EXPECT_FALSE(callbackGuard::closeAndDrain(milliseconds(100)));
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, milliseconds(100));
        EXPECT_LT(waited, milliseconds(3000));
        EXPECT_EQ(callbackGuard::threadsInside(), 1);
    }
    // Once it has left, a second close drains.
    EXPECT_TRUE(callbackGuard::closeAndDrain(milliseconds(1000)));
}

TEST_F(CallbackGuardTest, TheDrainWaitsForAThreadThatLeavesInTime) {
    std::unique_ptr<InsideThread> slow(new InsideThread);
    std::thread releaser([&] {
        std::this_thread::sleep_for(milliseconds(100));
        slow->release = true;
    });
    const auto start = Clock::now();
    EXPECT_TRUE(callbackGuard::closeAndDrain(milliseconds(5000)));
    EXPECT_GE(Clock::now() - start, milliseconds(90));
    EXPECT_EQ(callbackGuard::threadsInside(), 0);
    releaser.join();
    slow.reset();
}

TEST_F(CallbackGuardTest, TheClosingThreadsOwnEntriesAreNotWaitedFor) {
    callbackGuard inside;
    ASSERT_TRUE(static_cast<bool>(inside));
    const auto start = Clock::now();
    EXPECT_TRUE(callbackGuard::closeAndDrain(milliseconds(2000)));
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
}
