// The stop-time budget, driven with made-up clock readings: a stop far over
// the budget holds the following ones back until its overrun is paid back;
// over any span the stops let start add up to at most the pay-back rate over
// the span, plus the burst, plus the last stop; steady stops get about the
// budget's share; threads charging at once share one budget; a one-thread
// stop takes no turn and is charged at most what it can have stopped; each
// kind of stop keeps its share; a stop waits for the turn while the budget
// has room.
#include "stoptimebudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

const int64_t kMs = 1000000;
const int64_t kSecond = stopTimeBudget::WINDOW_NS;
// An arbitrary point far from zero, as a monotonic clock reads.
const int64_t kStart = 123456 * kSecond + 17 * kMs;

using SB = stopTimeBudget;

// One stop of the given length, started at `at`; false when refused.
bool stop(stopTimeBudget& budget, int64_t at, int64_t lengthNs,
          stopTimeBudget::startPriority priority = stopTimeBudget::FIRST,
          stopTimeBudget::stopKind kind = stopTimeBudget::VALUE_READ,
          stopTimeBudget::stopScope scope = stopTimeBudget::ALL_THREADS) {
    stopTimeBudget::turn t = budget.beginAt(at, kind, scope, priority);
    if (!t) return false;
    t.endAt(at + lengthNs);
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
        // Every kind, the owner checks and some owner searches of one thread.
        const auto kind = static_cast<SB::stopKind>(k % 5 % 3);
        const SB::stopScope scope = k % 5 >= 3 ? SB::ONE_THREAD : SB::ALL_THREADS;
        if (stop(budget, t, length, static_cast<stopTimeBudget::startPriority>(k % 3), kind,
                 scope)) {
            // A one-thread stop is charged at most ONE_THREAD_CHARGE_NS.
            const int64_t charged =
                scope == SB::ONE_THREAD ? std::min(length, SB::ONE_THREAD_CHARGE_NS) : length;
            made.push_back({t, charged});
            if (charged > longest) longest = charged;
            if (scope == SB::ALL_THREADS) t += length;
        }
        t += 300000;
    }
    ASSERT_GT(made.size(), 30u);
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
            EXPECT_EQ(static_cast<bool>(budget.beginAt(kStart + c.debtNs, SB::VALUE_READ,
                                                       SB::ALL_THREADS, priorities[p])),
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

TEST(StopTimeBudget, StopsOfAllThreadsTakeTurnsOneThreadStopsTakeNone) {
    stopTimeBudget budget;
    SB::turn read = budget.beginAt(kStart, SB::VALUE_READ);
    ASSERT_TRUE(read);
    EXPECT_EQ(budget.beginAt(kStart + 10000, SB::VALUE_READ).result(), SB::TURN_TAKEN);
    EXPECT_EQ(budget.beginAt(kStart + 10000, SB::OWNER_SEARCH).result(), SB::TURN_TAKEN);
    // A check of one thread neither waits for the turn nor holds it.
    SB::turn check = budget.beginAt(kStart + 20000, SB::OWNER_CHECK, SB::ONE_THREAD);
    ASSERT_TRUE(check);
    read.endAt(kStart + 40000);
    SB::turn next = budget.beginAt(kStart + 50000, SB::VALUE_READ);
    EXPECT_TRUE(next);
    check.endAt(kStart + 60000);
    next.endAt(kStart + 90000);
    // A refusal for a spent budget does not keep the turn.
    SB::turn big = budget.beginAt(kStart + 100000, SB::VALUE_READ);
    ASSERT_TRUE(big);
    big.endAt(kStart + 100000 + 60 * kMs);
    EXPECT_EQ(budget.beginAt(kStart + 200000 + 60 * kMs, SB::VALUE_READ).result(),
              SB::BUDGET_SPENT);
    EXPECT_EQ(budget.beginAt(kStart + 300000 + 60 * kMs, SB::OWNER_SEARCH).result(),
              SB::BUDGET_SPENT);
    EXPECT_TRUE(budget.beginAt(kStart + 2 * kSecond, SB::VALUE_READ));
    // A turn left to its scope ends there, charging its stop.
    {
        SB::turn scoped = budget.beginAt(kStart + 3 * kSecond, SB::VALUE_READ);
        ASSERT_TRUE(scoped);
    }
    EXPECT_TRUE(budget.beginAt(kStart + 3 * kSecond + kMs, SB::VALUE_READ));
}

TEST(StopTimeBudget, AOneThreadStopIsChargedWhatItCanHaveStoppedNotItsWait) {
    // A check of a thread that runs a long counted loop without safepoint
    // polls waits 1.7 s for it: it stopped nothing else meanwhile, so it is
    // charged at most ONE_THREAD_CHARGE_NS, is slow, and leaves the budget
    // open for value reads and further checks. A global stop as long
    // closes the budget.
    stopTimeBudget budget;
    SB::turn check = budget.beginAt(kStart, SB::OWNER_CHECK, SB::ONE_THREAD);
    ASSERT_TRUE(check);
    EXPECT_EQ(check.endAt(kStart + 1700 * kMs), 1700 * kMs);
    EXPECT_TRUE(check.slow());
    const int64_t after = kStart + 1700 * kMs;
    EXPECT_LE(budget.spentUs(after), SB::ONE_THREAD_CHARGE_NS / 1000 + 1);
    EXPECT_EQ(budget.applicationStopUs(after), 0);
    EXPECT_TRUE(budget.beginAt(after, SB::VALUE_READ));
    SB::turn quick = budget.beginAt(after + kMs, SB::OWNER_CHECK, SB::ONE_THREAD);
    ASSERT_TRUE(quick);
    quick.endAt(after + kMs + 40000);
    EXPECT_FALSE(quick.slow());

    stopTimeBudget other;
    ASSERT_TRUE(stop(other, kStart, 1700 * kMs, SB::FIRST, SB::OWNER_SEARCH));
    EXPECT_GE(other.applicationStopUs(after), 1600000);
    EXPECT_FALSE(other.beginAt(after, SB::VALUE_READ));
}

TEST(StopTimeBudget, EachKindKeepsItsShareAndMayUseWhatTheOthersLeave) {
    // Stops offered back to back for 20 s: value reads of 100 us and owner
    // checks of 60 us (one thread each) and owner searches of 300 us, alone
    // and together. Alone, each gets about the whole pay-back rate;
    // together, value reads get at least their half and the owner checks and
    // searches theirs, neither side starving the other (without shares the
    // first to ask takes it all).
    struct Offer {
        SB::stopKind kind;
        SB::stopScope scope;
        int64_t length;
    };
    const Offer reads{SB::VALUE_READ, SB::ALL_THREADS, 100000};
    const Offer checks{SB::OWNER_CHECK, SB::ONE_THREAD, 60000};
    const Offer searches{SB::OWNER_SEARCH, SB::ALL_THREADS, 300000};
    auto run = [](std::vector<Offer> offers) {
        stopTimeBudget budget;
        std::vector<int64_t> got(offers.size(), 0);
        for (int64_t t = kStart; t < kStart + 20 * kSecond; t += 10000) {
            for (size_t i = 0; i < offers.size(); ++i) {
                const Offer& o = offers[(i + t / 10000) % offers.size()];
                if (stop(budget, t, o.length, SB::FIRST, o.kind, o.scope))
                    got[(i + t / 10000) % offers.size()] += o.length;
            }
        }
        return got;
    };
    const int64_t all = 20 * SB::PAYBACK_NS;
    EXPECT_GE(run({reads})[0], all * 9 / 10);
    EXPECT_GE(run({checks})[0], all * 9 / 10);
    EXPECT_GE(run({searches})[0], all * 9 / 10);
    const std::vector<int64_t> both = run({reads, checks});
    EXPECT_GE(both[0], all / 2 * 9 / 10);
    EXPECT_GE(both[1], all / 2 * 9 / 10);
    EXPECT_LE(both[0] + both[1], all + SB::BURST_NS + 300000);
    const std::vector<int64_t> three = run({reads, checks, searches});
    EXPECT_GE(three[0], all / 2 * 9 / 10);
    EXPECT_GE(three[1] + three[2], all / 2 * 9 / 10);
    EXPECT_GT(three[2], 0);
}

TEST(StopTimeBudget, AStopWaitsForTheTurnWhileTheBudgetHasRoom) {
    // Real clock, two threads. While one stop holds the turn for a few
    // milliseconds, another waits and starts after it. A stop of half the
    // burst or more may rightly leave no room for it (the first read's
    // ceiling is three quarters of the burst, less the mean cost the stop
    // leaves): a loaded machine can keep the holder from waking that long.
    {
        stopTimeBudget budget;
        std::atomic<bool> holding{false};
        std::atomic<int64_t> held{-1};
        std::thread holder([&] {
            SB::turn t = budget.begin(SB::VALUE_READ);
            ASSERT_TRUE(t);
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            held = t.end();
        });
        while (!holding) std::this_thread::yield();
        SB::turn mine = budget.begin(SB::VALUE_READ);
        const SB::startResult got = mine.result();
        holder.join();
        if (got != SB::STARTS && held.load() >= SB::BURST_NS / 2)
            GTEST_SKIP() << "load kept the 3 ms stop in flight " << held.load() / kMs
                         << " ms, which leaves no room after it";
        EXPECT_EQ(got, SB::STARTS) << "after a stop of " << held.load() / 1000 << " us";
    }
    // When the stop in flight has run so long that no room would be left
    // after it, a waiter gives up for the budget, without waiting for it:
    // the holder keeps the turn until the waiter has given up, so a waiter
    // that waited for the end would never return.
    {
        stopTimeBudget budget;
        std::atomic<bool> holding{false}, askedBack{false};
        std::thread holder([&] {
            SB::turn t = budget.begin(SB::VALUE_READ);
            ASSERT_TRUE(t);
            holding = true;
            while (!askedBack.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            t.end();
        });
        while (!holding) std::this_thread::yield();
        SB::turn mine = budget.begin(SB::VALUE_READ);
        askedBack = true;
        EXPECT_EQ(mine.result(), SB::BUDGET_SPENT);
        holder.join();
    }
}

}  // namespace
