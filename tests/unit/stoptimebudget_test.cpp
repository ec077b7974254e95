// The stop-time budget, driven with made-up clock readings: a stop far over
// the budget holds the following ones back until its overrun is paid back;
// over any span the stops let start add up to at most the pay-back rate over
// the span, plus the burst, plus the last stop; steady stops get about the
// budget's share; threads charging at once share one budget.
#include "stoptimebudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

const int64_t kMs = 1000000;
const int64_t kSecond = stopTimeBudget::WINDOW_NS;
// An arbitrary point far from zero, as a monotonic clock reads.
const int64_t kStart = 123456 * kSecond + 17 * kMs;

// One stop of the given length, started at `at`; false when refused.
bool stop(stopTimeBudget& budget, int64_t at, int64_t lengthNs,
          stopTimeBudget::startPriority priority = stopTimeBudget::FIRST) {
    if (budget.tryStart(at, priority) != stopTimeBudget::READ_STARTS) return false;
    budget.finish(at + lengthNs, lengthNs);
    return true;
}

// How long a debt of owedNs takes to be paid back.
int64_t paybackTime(int64_t owedNs) { return owedNs * kSecond / stopTimeBudget::PAYBACK_NS; }

struct Made {
    int64_t start, length;
};

// The largest total of the stops that start within any span of spanNs.
int64_t worstSpan(const std::vector<Made>& made, int64_t spanNs) {
    int64_t worst = 0;
    for (size_t i = 0; i < made.size(); ++i) {
        int64_t sum = 0;
        for (size_t j = i; j < made.size() && made[j].start < made[i].start + spanNs; ++j)
            sum += made[j].length;
        if (sum > worst) worst = sum;
    }
    return worst;
}

TEST(StopTimeBudget, DefaultIsFivePercentWithTheBurstInsideFourSeconds) {
    stopTimeBudget budget;
    EXPECT_EQ(budget.budgetUs(), 50000);
    EXPECT_EQ(budget.burstUs(), 40000);
    EXPECT_EQ(
        stopTimeBudget::PAYBACK_NS * stopTimeBudget::SPAN_NS / kSecond + stopTimeBudget::BURST_NS,
        stopTimeBudget::DEFAULT_BUDGET_NS * stopTimeBudget::SPAN_NS / kSecond);
}

TEST(StopTimeBudget, AStopOverTheBudgetHoldsTheNextOnesBackUntilItIsPaidBack) {
    // One stop of each length on a fresh budget; the next stop is refused
    // until the stop is paid back but for half of the burst (a stop that
    // starts something starts within three quarters of the burst, and the
    // mean cost of stops, taken as at most a quarter of it, is that quarter
    // after any of these), and starts once it is.
    struct Case {
        int64_t lengthNs;
        const char* what;
    } cases[] = {
        {87 * kMs, "a read under load"},
        {410 * kMs, "a read waiting for a loop without safepoint polls"},
        {3327 * kMs, "a stop of seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stopTimeBudget budget;
        ASSERT_TRUE(stop(budget, kStart, c.lengthNs));
        const int64_t end = kStart + c.lengthNs;
        const int64_t paid = end + paybackTime(c.lengthNs - stopTimeBudget::BURST_NS / 2);
        for (int64_t at : {end, end + kSecond / 2, end + kSecond, paid - kMs}) {
            if (at >= paid) continue;
            EXPECT_FALSE(stop(budget, at, 50000)) << (at - end) / kMs << " ms after it";
            EXPECT_GT(budget.spentUs(at), 0);
        }
        EXPECT_LE(budget.spentUs(paid + kMs), stopTimeBudget::BURST_NS / 2 / 1000);
        EXPECT_TRUE(stop(budget, paid + kMs, 50000));
    }
}

TEST(StopTimeBudget, EverySpanHoldsTheShareAndTheBurstPlusTheLastStop) {
    // Stops of mixed lengths, some far over the budget, and of every
    // priority, offered every 0.3 ms for a minute: over every span the stops let start add up to at
    // most the pay-back rate over the span, plus the burst, plus the last of them; over four
    // seconds and more, at most 5% of the span plus one stop.
    stopTimeBudget budget;
    std::vector<Made> made;
    const int64_t lengths[] = {40000, 120000, 90000, 2 * kMs,  60000, 410 * kMs,
                               70000, 50000,  30000, 87 * kMs, 45000};
    int k = 0;
    int64_t longest = 0;
    for (int64_t t = kStart; t < kStart + 60 * kSecond; ++k) {
        const int64_t length = lengths[k % 11];
        if (stop(budget, t, length, static_cast<stopTimeBudget::startPriority>(k % 3))) {
            made.push_back({t, length});
            if (length > longest) longest = length;
            t += length;
        }
        t += 300000;
    }
    ASSERT_GT(made.size(), 50u);
    for (int64_t span : {kSecond / 10, kSecond, 4 * kSecond, 10 * kSecond}) {
        SCOPED_TRACE(span / kMs);
        // For each span the bound with the span's own last stop: check every
        // span that starts at a stop and ends at a later one.
        for (size_t i = 0; i < made.size(); ++i) {
            int64_t sum = 0;
            for (size_t j = i; j < made.size() && made[j].start < made[i].start + span; ++j) {
                sum += made[j].length;
                ASSERT_LE(sum - made[j].length,
                          stopTimeBudget::PAYBACK_NS * span / kSecond + stopTimeBudget::BURST_NS)
                    << "stops " << i << " to " << j;
            }
        }
        if (span >= stopTimeBudget::SPAN_NS) {
            EXPECT_LE(worstSpan(made, span), span / 20 + longest);
        }
    }
}

TEST(StopTimeBudget, SteadyStopsGetAboutTheBudgetsShare) {
    // 100 us stops offered back to back for 20 s: about 40 ms a second go.
    stopTimeBudget budget;
    int64_t total = 0;
    for (int64_t t = kStart; t < kStart + 20 * kSecond; t += 10000)
        if (stop(budget, t, 100000)) {
            total += 100000;
            t += 100000;
        }
    EXPECT_GE(total, 20 * 39 * kMs);
    EXPECT_LE(total, 20 * stopTimeBudget::PAYBACK_NS + stopTimeBudget::BURST_NS + 100000);
}

TEST(StopTimeBudget, WhatAStopIsForSetsHowMuchOfTheBurstItMayFind) {
    // A first stop of D leaves a debt of D and a mean cost of about D / 8:
    // a further read of a top frame starts while the debt and that cost fit
    // the burst (40 ms), a first read within three quarters of it, a deeper
    // frame's read within three quarters of it with room for a first read
    // after it.
    struct Case {
        int64_t debtNs;
        bool more, first, extra;
    } cases[] = {
        {2 * kMs, true, true, true},      {20 * kMs, true, true, true},
        {26 * kMs, true, true, false},    {30 * kMs, true, false, false},
        {35 * kMs, true, false, false},   {37 * kMs, false, false, false},
        {120 * kMs, false, false, false},
    };
    const stopTimeBudget::startPriority priorities[] = {stopTimeBudget::MORE, stopTimeBudget::FIRST,
                                                        stopTimeBudget::EXTRA};
    for (const Case& c : cases) {
        const bool want[] = {c.more, c.first, c.extra};
        for (int p = 0; p < 3; ++p) {
            stopTimeBudget budget;
            ASSERT_TRUE(stop(budget, kStart, c.debtNs, stopTimeBudget::MORE));
            EXPECT_EQ(
                budget.tryStart(kStart + c.debtNs, priorities[p]) == stopTimeBudget::READ_STARTS,
                want[p])
                << "debt " << c.debtNs / kMs << " ms, priority " << p;
        }
    }
    // An exception's first read, the rest of its top frame, the frames below.
    EXPECT_EQ(stopTimeBudget::valueReadPriority(0, 0), stopTimeBudget::FIRST);
    EXPECT_EQ(stopTimeBudget::valueReadPriority(0, 3), stopTimeBudget::MORE);
    EXPECT_EQ(stopTimeBudget::valueReadPriority(1, 0), stopTimeBudget::EXTRA);
    EXPECT_EQ(stopTimeBudget::valueReadPriority(4, 9), stopTimeBudget::EXTRA);
}

TEST(StopTimeBudget, WarnsOncePerWindow) {
    stopTimeBudget budget;
    EXPECT_TRUE(budget.takeWarning(kStart));
    EXPECT_FALSE(budget.takeWarning(kStart + 10 * kMs));
    EXPECT_FALSE(budget.takeWarning(kStart + 900 * kMs));
    EXPECT_TRUE(budget.takeWarning(kStart + 1000 * kMs));
    EXPECT_FALSE(budget.takeWarning(kStart + 1500 * kMs));
}

TEST(StopTimeBudget, StopsTakeTurns) {
    stopTimeBudget budget;
    ASSERT_EQ(budget.tryStart(kStart), stopTimeBudget::READ_STARTS);
    EXPECT_EQ(budget.tryStart(kStart + 10000), stopTimeBudget::READ_IN_FLIGHT);
    budget.finish(kStart + 40000, 40000);
    EXPECT_EQ(budget.tryStart(kStart + 50000), stopTimeBudget::READ_STARTS);
    budget.finish(kStart + 90000, 40000);
    // A refusal for a spent budget does not keep the turn.
    budget.finish(kStart + 100000, 60 * kMs);
    EXPECT_EQ(budget.tryStart(kStart + 200000), stopTimeBudget::BUDGET_SPENT);
    EXPECT_EQ(budget.tryStart(kStart + 300000), stopTimeBudget::BUDGET_SPENT);
    EXPECT_EQ(budget.tryStart(kStart + 2 * kSecond), stopTimeBudget::READ_STARTS);
}

TEST(StopTimeBudget, ThreadsStoppingAtOnceShareOneBudget) {
    // Eight threads offer 100 us stops at the same instants (a clock that
    // advances 10 us per round for all of them, 200 ms in all): between them
    // they get three quarters of the burst (they are first stops) and what is paid back
    // in those 200 ms, and no more
    // than the one stop let start last besides.
    stopTimeBudget budget;
    std::atomic<int64_t> made{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; ++n) {
        threads.emplace_back([&budget, &made] {
            for (int64_t r = 0; r < 20000; ++r) {
                const int64_t at = kStart + r * 10000;
                if (budget.tryStart(at) != stopTimeBudget::READ_STARTS) continue;
                budget.finish(at + 100000, 100000);
                ++made;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const int64_t allowed =
        (stopTimeBudget::BURST_NS * 3 / 4 + stopTimeBudget::PAYBACK_NS * 200 * kMs / kSecond) /
        100000;
    EXPECT_GE(made.load(), allowed * 3 / 4);
    EXPECT_LE(made.load(), allowed + 1);
}

}  // namespace
