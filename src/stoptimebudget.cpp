#include "stoptimebudget.h"

#include <time.h>

#include <thread>

namespace {

// Bucket numbers are kept modulo 2^32; a bucket counts while the current one
// is at most WINDOW_BUCKETS - 1 ahead of it.
const uint64_t kLow32 = 0xffffffffULL;
// Largest charge of one read, far beyond any window.
const int64_t kMaxChargeUs = 1000000000;

}  // namespace

stopTimeBudget::stopTimeBudget(int64_t budgetNs) : budgetUs_(budgetNs / 1000) {
    for (std::atomic<uint64_t>& b : buckets_) b.store(0, std::memory_order_relaxed);
}

int64_t stopTimeBudget::nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t stopTimeBudget::pack(int64_t bucket, int64_t us) {
    return ((static_cast<uint64_t>(bucket) & kLow32) << 32) |
           (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(us))));
}

int64_t stopTimeBudget::bucketOf(uint64_t word) { return static_cast<int64_t>(word >> 32); }

int64_t stopTimeBudget::usOf(uint64_t word) {
    return static_cast<int32_t>(static_cast<uint32_t>(word & kLow32));
}

int64_t stopTimeBudget::spentUs(int64_t nowNs) const {
    // A slot never used holds bucket 0 and no charge: it adds nothing.
    const uint64_t current = static_cast<uint64_t>(nowNs / BUCKET_NS) & kLow32;
    int64_t sum = 0;
    for (const std::atomic<uint64_t>& b : buckets_) {
        const uint64_t word = b.load(std::memory_order_acquire);
        const uint64_t age = (current - static_cast<uint64_t>(bucketOf(word))) & kLow32;
        if (age < static_cast<uint64_t>(WINDOW_BUCKETS)) sum += usOf(word);
    }
    return sum;
}

bool stopTimeBudget::add(int64_t nowNs, int64_t us, bool limited) {
    const int64_t bucket = nowNs / BUCKET_NS;
    std::atomic<uint64_t>& slot = buckets_[static_cast<size_t>(bucket % WINDOW_BUCKETS)];
    uint64_t word = slot.load(std::memory_order_acquire);
    for (;;) {
        // The slot still holding an older bucket starts again from nothing.
        const bool same =
            static_cast<uint64_t>(bucketOf(word)) == (static_cast<uint64_t>(bucket) & kLow32);
        const int64_t held = same ? usOf(word) : 0;
        if (limited) {
            const int64_t others = spentUs(nowNs) - (same ? held : 0);
            if (others + held + us > budgetUs_) return false;
        }
        int64_t next = held + us;
        if (next > kMaxChargeUs) next = kMaxChargeUs;
        if (next < -kMaxChargeUs) next = -kMaxChargeUs;
        if (slot.compare_exchange_weak(word, pack(bucket, next), std::memory_order_acq_rel,
                                       std::memory_order_acquire))
            return true;
    }
}

stopTimeBudget::startResult stopTimeBudget::tryStart(int64_t nowNs, int64_t& reservedUs) {
    reservedUs = 0;
    bool idle = false;
    if (!reading_.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
        return READ_IN_FLIGHT;
    // The reservation is the mean cost of recent reads, held to a tenth of
    // the budget so that one very slow read cannot shut values off for good.
    int64_t estimate = meanNs_.load(std::memory_order_relaxed);
    if (estimate > budgetUs_ * 100) estimate = budgetUs_ * 100;
    int64_t reserve = (estimate + 999) / 1000;
    if (reserve < 1) reserve = 1;
    if (add(nowNs, reserve, true)) {
        reservedUs = reserve;
        return READ_STARTS;
    }
    reading_.store(false, std::memory_order_release);
    return BUDGET_SPENT;
}

stopTimeBudget::startResult stopTimeBudget::waitToStart(int64_t& startedAt, int64_t& reservedUs) {
    const int64_t first = nowNs();
    for (;;) {
        startedAt = nowNs();
        const startResult r = tryStart(startedAt, reservedUs);
        if (r != READ_IN_FLIGHT || startedAt - first >= TURN_WAIT_NS) return r;
        std::this_thread::yield();
    }
}

void stopTimeBudget::finish(int64_t nowNs, int64_t elapsedNs, int64_t reservedUs) {
    if (elapsedNs < 0) elapsedNs = 0;
    int64_t elapsedUs = (elapsedNs + 999) / 1000;
    if (elapsedUs > kMaxChargeUs) elapsedUs = kMaxChargeUs;
    if (elapsedUs != reservedUs) add(nowNs, elapsedUs - reservedUs, false);
    // A running mean over about the last eight reads; threads racing here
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
