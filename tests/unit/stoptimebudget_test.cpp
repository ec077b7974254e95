// The stop-time budget of exception value reads, driven with made-up clock
// readings: reads go through while the last second holds room for them, are
// refused once the budget is spent, and go through again as the spent time
// slides out of the window; threads charging at once never take more than
// the budget between them.
#include "stoptimebudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

const int64_t kMs = 1000000;
// An arbitrary point far from zero, as a monotonic clock reads.
const int64_t kStart = 123456 * 1000 * kMs + 17 * kMs;

// One read of the given length, started at `at`; false when refused.
bool read(stopTimeBudget& budget, int64_t at, int64_t lengthNs) {
    int64_t reserved = 0;
    if (budget.tryStart(at, reserved) != stopTimeBudget::READ_STARTS) return false;
    budget.finish(at + lengthNs, lengthNs, reserved);
    return true;
}

TEST(ValueReadBudget, DefaultIsFivePercentOfASecond) {
    stopTimeBudget budget;
    EXPECT_EQ(budget.budgetUs(), 50000);
    EXPECT_EQ(stopTimeBudget::WINDOW_NS, 1000 * kMs);
}

TEST(ValueReadBudget, RefusesOnceSpentAndFreesAsTheWindowSlides) {
    stopTimeBudget budget;
    // 1 ms reads, one every 2 ms: 50 of them spend the budget.
    int made = 0;
    int64_t t = kStart;
    for (; made < 200 && read(budget, t, kMs); t += 2 * kMs) ++made;
    EXPECT_GE(made, 49);
    EXPECT_LE(made, 50);
    EXPECT_LE(budget.spentUs(t), budget.budgetUs());
    // Still within the second of those reads: refused.
    EXPECT_FALSE(read(budget, t + 500 * kMs, kMs));
    EXPECT_FALSE(read(budget, kStart + 1000 * kMs, kMs));
    // Once the reads lie more than a window (plus one bucket) back, the
    // budget is whole again.
    const int64_t later = t + stopTimeBudget::WINDOW_NS + stopTimeBudget::BUCKET_NS;
    EXPECT_EQ(budget.spentUs(later), 0);
    EXPECT_TRUE(read(budget, later, kMs));
}

TEST(ValueReadBudget, EveryOneSecondSpanStaysWithinTheBudget) {
    // Reads of varying length offered every 0.3 ms for five seconds; the
    // reads let through, laid on the time line, never hold more than the
    // budget in any one second, but for the part of the last read that
    // outran what it reserved (its length cannot be known before it ends).
    stopTimeBudget budget;
    struct Made {
        int64_t start, length;
    };
    std::vector<Made> made;
    const int64_t lengths[] = {40000, 120000, 90000, 2 * kMs, 60000};
    int k = 0;
    for (int64_t t = kStart; t < kStart + 5000 * kMs; t += 300000, ++k) {
        const int64_t length = lengths[k % 5];
        if (read(budget, t, length)) made.push_back({t, length});
    }
    ASSERT_FALSE(made.empty());
    int64_t worst = 0;
    for (size_t i = 0; i < made.size(); ++i) {
        int64_t sum = 0;
        for (size_t j = i; j < made.size() && made[j].start < made[i].start + 1000 * kMs; ++j)
            sum += made[j].length;
        if (sum > worst) worst = sum;
    }
    EXPECT_LE(worst, 50 * kMs + 2 * kMs);
    // ...and the budget is used, not left idle: about 50 ms in each second.
    EXPECT_GT(worst, 40 * kMs);
}

TEST(ValueReadBudget, OneSlowReadDoesNotShutValuesOffForGood) {
    stopTimeBudget budget;
    // A read that stops the VM for 200 ms spends four seconds' worth...
    EXPECT_TRUE(read(budget, kStart, 200 * kMs));
    EXPECT_FALSE(read(budget, kStart + 500 * kMs, kMs));
    // ...and once it has slid out, reads go through again although the
    // mean cost of reads has grown.
    EXPECT_TRUE(read(budget, kStart + 1300 * kMs, kMs));
}

TEST(ValueReadBudget, WarnsOncePerWindow) {
    stopTimeBudget budget;
    EXPECT_TRUE(budget.takeWarning(kStart));
    EXPECT_FALSE(budget.takeWarning(kStart + 10 * kMs));
    EXPECT_FALSE(budget.takeWarning(kStart + 900 * kMs));
    EXPECT_TRUE(budget.takeWarning(kStart + 1000 * kMs));
    EXPECT_FALSE(budget.takeWarning(kStart + 1500 * kMs));
}

TEST(ValueReadBudget, ReadsTakeTurns) {
    stopTimeBudget budget;
    int64_t first = 0, second = 0;
    ASSERT_EQ(budget.tryStart(kStart, first), stopTimeBudget::READ_STARTS);
    EXPECT_EQ(budget.tryStart(kStart + 10000, second), stopTimeBudget::READ_IN_FLIGHT);
    EXPECT_EQ(second, 0);
    budget.finish(kStart + 40000, 40000, first);
    EXPECT_EQ(budget.tryStart(kStart + 50000, second), stopTimeBudget::READ_STARTS);
    budget.finish(kStart + 90000, 40000, second);
    // A refusal for a spent budget does not keep the turn.
    budget.finish(kStart + 100000, 60 * kMs, 0);
    EXPECT_EQ(budget.tryStart(kStart + 200000, second), stopTimeBudget::BUDGET_SPENT);
    EXPECT_EQ(budget.tryStart(kStart + 300000, second), stopTimeBudget::BUDGET_SPENT);
    EXPECT_EQ(budget.tryStart(kStart + 2000 * kMs, second), stopTimeBudget::READ_STARTS);
}

TEST(ValueReadBudget, ThreadsReadingAtOnceShareOneBudget) {
    // Eight threads offer 100 us reads at the same instants (a clock that
    // advances 10 us per round for all of them): between them they pass the
    // budget by no more than the one read let start last.
    stopTimeBudget budget;
    std::atomic<int64_t> made{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; ++n) {
        threads.emplace_back([&budget, &made] {
            for (int64_t r = 0; r < 20000; ++r) {
                const int64_t at = kStart + r * 10000;  // 200 ms in all
                int64_t reserved = 0;
                if (budget.tryStart(at, reserved) != stopTimeBudget::READ_STARTS) continue;
                budget.finish(at + 100000, 100000, reserved);
                ++made;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // 50 ms of 100 us reads is 500 reads.
    EXPECT_GE(made.load(), 490);
    EXPECT_LE(made.load(), 501);
}

}  // namespace
