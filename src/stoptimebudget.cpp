#include "stoptimebudget.h"

#include <time.h>

#include <thread>

namespace {

// Largest charge of one stop (an hour): keeps the arithmetic far from overflow.
const int64_t kMaxChargeNs = 3600 * stopTimeBudget::WINDOW_NS;
// Smallest budget: a budget of nothing would never pay a debt back.
const int64_t kMinBudgetNs = 1000;

int64_t atLeast(int64_t v, int64_t floor) { return v < floor ? floor : v; }

// The burst is the same part of any budget as of the default one.
int64_t burstOf(int64_t budgetNs) {
    return static_cast<int64_t>(static_cast<double>(budgetNs) * stopTimeBudget::BURST_NS /
                                stopTimeBudget::DEFAULT_BUDGET_NS);
}

}  // namespace

stopTimeBudget::stopTimeBudget(int64_t budgetNs)
    : budgetUs_(atLeast(budgetNs, kMinBudgetNs) / 1000),
      burstNs_(burstOf(atLeast(budgetNs, kMinBudgetNs))),
      paybackNs_(atLeast(budgetNs, kMinBudgetNs) -
                 burstOf(atLeast(budgetNs, kMinBudgetNs)) * WINDOW_NS / SPAN_NS) {}

int64_t stopTimeBudget::nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t stopTimeBudget::owedNs(int64_t paidAt, int64_t nowNs) const {
    if (paidAt <= nowNs) return 0;
    return static_cast<int64_t>(static_cast<double>(paidAt - nowNs) *
                                static_cast<double>(paybackNs_) / static_cast<double>(WINDOW_NS));
}

int64_t stopTimeBudget::spentUs(int64_t nowNs) const {
    return owedNs(paidAt_.load(std::memory_order_acquire), nowNs) / 1000;
}

stopTimeBudget::startResult stopTimeBudget::tryStart(int64_t nowNs, startPriority priority) {
    bool idle = false;
    if (!reading_.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
        return READ_IN_FLIGHT;
    // The expected cost is the mean of recent stops, taken as at most a
    // quarter of the burst: after a very slow stop the next one waits until
    // the debt is paid back, never for good.
    int64_t estimate = meanNs_.load(std::memory_order_relaxed);
    if (estimate > burstNs_ / 4) estimate = burstNs_ / 4;
    // A further read of a top frame may fill the burst; any other stop
    // starts within three quarters of it, and an extra one only when another
    // first stop would still fit after it.
    const int64_t ceiling = priority == MORE ? burstNs_ : burstNs_ * 3 / 4;
    const int64_t room = ceiling - owedNs(paidAt_.load(std::memory_order_acquire), nowNs);
    if ((priority == EXTRA ? 2 * estimate : estimate) <= room) return READ_STARTS;
    reading_.store(false, std::memory_order_release);
    return BUDGET_SPENT;
}

stopTimeBudget::startResult stopTimeBudget::waitToStart(int64_t& startedAt, startPriority priority,
                                                        int64_t waitNs) {
    const int64_t first = nowNs();
    for (;;) {
        startedAt = nowNs();
        const startResult r = tryStart(startedAt, priority);
        if (r != READ_IN_FLIGHT || startedAt - first >= waitNs) return r;
        std::this_thread::yield();
    }
}

void stopTimeBudget::finish(int64_t nowNs, int64_t elapsedNs) {
    if (elapsedNs < 0) elapsedNs = 0;
    if (elapsedNs > kMaxChargeNs) elapsedNs = kMaxChargeNs;
    // The debt, paid back at paybackNs_ per WINDOW_NS, grows by the stop's
    // time: the time it is paid back at moves that much further out.
    // Rounded up, so that rounding never lets the share be passed.
    const int64_t delay =
        static_cast<int64_t>(static_cast<double>(elapsedNs) * static_cast<double>(WINDOW_NS) /
                             static_cast<double>(paybackNs_)) +
        1;
    int64_t paidAt = paidAt_.load(std::memory_order_acquire);
    for (;;) {
        const int64_t from = paidAt > nowNs ? paidAt : nowNs;
        if (paidAt_.compare_exchange_weak(paidAt, from + delay, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            break;
    }
    // A running mean over about the last eight stops; threads racing here
    // lose an update now and then, which a mean can afford.
    const int64_t mean = meanNs_.load(std::memory_order_relaxed);
    meanNs_.store(mean + (elapsedNs - mean) / 8, std::memory_order_relaxed);
    reading_.store(false, std::memory_order_release);
}

bool stopTimeBudget::takeWarning(int64_t nowNs) {
    const int64_t window = nowNs / WINDOW_NS;
    int64_t last = lastWarning_.load(std::memory_order_relaxed);
    while (last < window) {
        if (lastWarning_.compare_exchange_weak(last, window, std::memory_order_relaxed))
            return true;
    }
    return false;
}
