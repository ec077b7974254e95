#include "stoptimebudget.h"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace {

// Largest charge of one stop (an hour): keeps the arithmetic far from overflow.
const int64_t kMaxChargeNs = 3600 * stopTimeBudget::WINDOW_NS;
// Smallest budget: a budget of nothing would never pay a debt back.
const int64_t kMinBudgetNs = 1000;
// A waiter looks again at least this often (a wake-up can be missed).
const int64_t kWaitSliceNs = 1000000;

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

int64_t stopTimeBudget::owed(int64_t paidAt, int64_t nowNs, int64_t rate) {
    if (paidAt <= nowNs) return 0;
    return static_cast<int64_t>(static_cast<double>(paidAt - nowNs) * static_cast<double>(rate) /
                                static_cast<double>(WINDOW_NS));
}

void stopTimeBudget::charge(std::atomic<int64_t>& paidAt, int64_t nowNs, int64_t chargeNs,
                            int64_t rate, int64_t capNs) {
    // The debt, paid back at `rate` per WINDOW_NS, grows by the charge: the
    // time it is paid back at moves that much further out. Rounded up, so
    // that rounding never lets the share be passed.
    const int64_t delay = static_cast<int64_t>(static_cast<double>(chargeNs) *
                                               static_cast<double>(WINDOW_NS) /
                                               static_cast<double>(rate)) +
                          1;
    const int64_t latest =
        capNs > 0 ? nowNs + static_cast<int64_t>(static_cast<double>(capNs) *
                                                 static_cast<double>(WINDOW_NS) /
                                                 static_cast<double>(rate))
                  : INT64_MAX;
    int64_t was = paidAt.load(std::memory_order_acquire);
    for (;;) {
        const int64_t from = was > nowNs ? was : nowNs;
        const int64_t to = std::min(from + delay, std::max(latest, was));
        if (paidAt.compare_exchange_weak(was, to, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            return;
    }
}

int64_t stopTimeBudget::spentUs(int64_t nowNs) const {
    return owed(paidAt_.load(std::memory_order_acquire), nowNs, paybackNs_) / 1000;
}

int64_t stopTimeBudget::applicationStopUs(int64_t nowNs) const {
    return owed(appPaidAt_.load(std::memory_order_acquire), nowNs, paybackNs_) / 1000;
}

int64_t stopTimeBudget::kindSpentUs(stopKind kind, int64_t nowNs) const {
    return usedNs(kind, nowNs) / 1000;
}

int64_t stopTimeBudget::shareNs(stopKind kind) const {
    return burstNs_ * 3 / 4 * shareQuarters(kind) / 4;
}

int64_t stopTimeBudget::usedNs(stopKind kind, int64_t nowNs) const {
    return owed(rows_[kind].paidAt.load(std::memory_order_acquire), nowNs,
                paybackNs_ * shareQuarters(kind) / 4);
}

bool stopTimeBudget::fits(int64_t nowNs, stopKind kind, startPriority priority, int64_t estimate,
                          int64_t inFlightNs) const {
    // The ceilings: a further read of a top frame may fill the burst; any
    // other stop starts within three quarters of it, and an extra read only
    // when another first read would still fit after it.
    const int64_t firstCeiling = burstNs_ * 3 / 4;
    const int64_t ceiling = kind == VALUE_READ && priority == MORE ? burstNs_ : firstCeiling;
    const int64_t debt = owed(paidAt_.load(std::memory_order_acquire), nowNs, paybackNs_) +
                         oneThreadInFlight_.load(std::memory_order_relaxed) + inFlightNs;
    const int64_t need = kind == VALUE_READ && priority == EXTRA ? 2 * estimate : estimate;
    // Within its side's share (of three quarters of the burst) a kind starts
    // whatever the other side does, below the whole burst (a value read below
    // the ceiling of what it is for): a stop larger than the share starts
    // while none of the share is used.
    if (debt + need > (kind == VALUE_READ ? ceiling : burstNs_)) return false;
    int64_t share[2] = {0, 0}, used[2] = {0, 0};
    bool inUse[2] = {false, false};
    for (int k = 0; k < KIND_COUNT; ++k) {
        const int side = sideOf(static_cast<stopKind>(k));
        share[side] += shareNs(static_cast<stopKind>(k));
        used[side] += usedNs(static_cast<stopKind>(k), nowNs);
        if (nowNs - rows_[k].askedAt.load(std::memory_order_relaxed) < WINDOW_NS) inUse[side] = true;
    }
    const int mine = sideOf(kind);
    if (used[mine] + std::min(need, share[mine]) <= share[mine]) return true;
    // Beyond it, only in what the other side, when in use, leaves of its share.
    const int other = 1 - mine;
    const int64_t kept = inUse[other] && used[other] < share[other] ? share[other] - used[other] : 0;
    return debt + need + kept <= ceiling;
}

stopTimeBudget::startResult stopTimeBudget::tryStart(int64_t nowNs, stopKind kind,
                                                     stopScope scope, startPriority priority,
                                                     int64_t& estimate) {
    row& r = rows_[kind];
    r.askedAt.store(nowNs, std::memory_order_relaxed);
    // The expected cost is the mean of the kind's recent stops, taken as at
    // most a quarter of the burst: after a very slow stop the next one waits
    // until the debt is paid back, never for good.
    estimate = std::min(r.mean.load(std::memory_order_relaxed), burstNs_ / 4);
    if (scope == ONE_THREAD) {
        if (!fits(nowNs, kind, priority, estimate, 0)) return BUDGET_SPENT;
        oneThreadInFlight_.fetch_add(estimate, std::memory_order_relaxed);
        return STARTS;
    }
    int64_t idle = 0;
    if (!turnSince_.compare_exchange_strong(idle, std::max<int64_t>(nowNs, 1),
                                            std::memory_order_acq_rel))
        return TURN_TAKEN;
    if (fits(nowNs, kind, priority, estimate, 0)) return STARTS;
    turnSince_.store(0, std::memory_order_release);
    if (waiters_.load(std::memory_order_acquire) > 0) {
        std::lock_guard<std::mutex> g(waitMutex_);
        turnFreed_.notify_all();
    }
    return BUDGET_SPENT;
}

stopTimeBudget::turn stopTimeBudget::beginAt(int64_t nowNs, stopKind kind, stopScope scope,
                                             startPriority priority) {
    turn t;
    t.kind_ = kind;
    t.scope_ = scope;
    t.start_ = nowNs;
    t.result_ = tryStart(nowNs, kind, scope, priority, t.estimate_);
    if (t.result_ == STARTS) t.budget_ = this;
    return t;
}

stopTimeBudget::turn stopTimeBudget::begin(stopKind kind, stopScope scope, startPriority priority,
                                           int64_t waitNs) {
    const int64_t first = nowNs();
    for (;;) {
        const int64_t at = nowNs();
        turn t = beginAt(at, kind, scope, priority);
        if (t.result_ != TURN_TAKEN) return t;
        // The turn is taken: wait for it while there would be room after the
        // stop in flight, as long as that has run so far.
        const int64_t since = turnSince_.load(std::memory_order_acquire);
        const int64_t inFlight = since > 0 && at > since ? at - since : 0;
        if (!fits(at, kind, priority, t.estimate_, inFlight)) {
            t.result_ = BUDGET_SPENT;
            return t;
        }
        if (at - first >= waitNs) return t;
        waiters_.fetch_add(1, std::memory_order_acq_rel);
        {
            std::unique_lock<std::mutex> g(waitMutex_);
            const int64_t slice = std::min(kWaitSliceNs, waitNs - (at - first));
            turnFreed_.wait_for(g, std::chrono::nanoseconds(slice), [this] {
                return turnSince_.load(std::memory_order_acquire) == 0;
            });
        }
        waiters_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void stopTimeBudget::finish(turn& t, int64_t nowNs) {
    int64_t elapsed = nowNs - t.start_;
    if (elapsed < 0) elapsed = 0;
    if (elapsed > kMaxChargeNs) elapsed = kMaxChargeNs;
    t.elapsed_ = elapsed;
    const int64_t charged =
        t.scope_ == ONE_THREAD ? std::min(elapsed, ONE_THREAD_CHARGE_NS) : elapsed;
    const int quarters = shareQuarters(t.kind_);
    charge(paidAt_, nowNs, charged, paybackNs_, 0);
    if (t.scope_ == ALL_THREADS) charge(appPaidAt_, nowNs, charged, paybackNs_, 0);
    // The kind's own debt, paid back at its share of the rate, is kept at
    // most at the burst: what it overdrew while the others left their shares
    // unused is forgotten within a few seconds.
    row& r = rows_[t.kind_];
    charge(r.paidAt, nowNs, charged, paybackNs_ * quarters / 4, burstNs_);
    // A running mean over about the last eight stops of the kind; threads
    // racing here lose an update now and then, which a mean can afford.
    const int64_t mean = r.mean.load(std::memory_order_relaxed);
    r.mean.store(mean + (charged - mean) / 8, std::memory_order_relaxed);
    if (t.scope_ == ONE_THREAD) {
        oneThreadInFlight_.fetch_sub(t.estimate_, std::memory_order_relaxed);
        return;
    }
    turnSince_.store(0, std::memory_order_release);
    if (waiters_.load(std::memory_order_acquire) > 0) {
        std::lock_guard<std::mutex> g(waitMutex_);
        turnFreed_.notify_all();
    }
}

stopTimeBudget::turn& stopTimeBudget::turn::operator=(turn&& o) noexcept {
    if (this != &o) {
        end();
        budget_ = o.budget_;
        kind_ = o.kind_;
        scope_ = o.scope_;
        start_ = o.start_;
        estimate_ = o.estimate_;
        elapsed_ = o.elapsed_;
        result_ = o.result_;
        o.budget_ = nullptr;
    }
    return *this;
}

int64_t stopTimeBudget::turn::end() {
    if (!budget_) return elapsed_;
    return endAt(nowNs());
}

int64_t stopTimeBudget::turn::endAt(int64_t nowNs) {
    if (!budget_) return elapsed_;
    stopTimeBudget* b = budget_;
    budget_ = nullptr;
    b->finish(*this, nowNs);
    return elapsed_;
}
