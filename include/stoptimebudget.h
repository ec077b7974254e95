// The stop-time budget of exception value reads. Every read of a local
// variable (JVMTI GetLocal*) is a VM operation at a global safepoint: while
// it runs, every application thread stands still. The budget keeps the time
// spent in such reads, summed over the last second, under a fixed share of
// wall time; once it is spent, records go out without values until reads
// made more than a second ago free their share again.
//
// Lock-free: any number of event threads ask and charge at once. The second
// is kept as WINDOW_BUCKETS buckets of BUCKET_NS each, every bucket one
// atomic word holding its bucket number and the microseconds charged to it.
// A bucket counts while its number lies within the last WINDOW_BUCKETS
// buckets, so the sum covers between one second and one second plus a
// bucket: any one-second span of time is always inside it.
//
// Reads take turns: one is in flight at a time (the VM runs its safepoint
// operations one after another anyway). A read is let start (tryStart) only
// when the window has room for the mean cost of recent reads, which it
// reserves, and is charged with its measured time when it ends (finish),
// which hands the turn on. So the budget is passed only by the one read that
// was let start last, when it takes longer than the room it found (a VM
// thread kept off the CPU by other work can hold a safepoint for tens of
// milliseconds).
#ifndef TRESSEL_STOPTIMEBUDGET_H
#define TRESSEL_STOPTIMEBUDGET_H

#include <atomic>
#include <cstdint>

class stopTimeBudget {
public:
    // The sliding window and its default budget: 50 ms of value reads per
    // second, 5% of wall time.
    static constexpr int64_t WINDOW_NS = 1000000000;
    static constexpr int64_t DEFAULT_BUDGET_NS = 50000000;
    static constexpr int64_t BUCKET_NS = 100000000;
    static constexpr int WINDOW_BUCKETS = static_cast<int>(WINDOW_NS / BUCKET_NS) + 1;
    // What a read is assumed to cost before any has been measured.
    static constexpr int64_t FIRST_ESTIMATE_NS = 50000;
    // How long a thread waits for its turn before it leaves the value out.
    static constexpr int64_t TURN_WAIT_NS = 2000000;

    enum startResult { READ_STARTS, BUDGET_SPENT, READ_IN_FLIGHT };

    explicit stopTimeBudget(int64_t budgetNs = DEFAULT_BUDGET_NS);

    // A read about to start at nowNs: READ_STARTS, with the turn and the
    // reservation to pass to finish, when no other read is in flight and the
    // window has room for it; otherwise BUDGET_SPENT or READ_IN_FLIGHT.
    startResult tryStart(int64_t nowNs, int64_t& reservedUs);
    // tryStart on the monotonic clock, waiting (yielding the CPU) up to
    // TURN_WAIT_NS while another read is in flight; startedAt is when the
    // read may start.
    startResult waitToStart(int64_t& startedAt, int64_t& reservedUs);
    // The read that tryStart let through ended at nowNs after elapsedNs: it
    // is charged, and the turn goes to the next read.
    void finish(int64_t nowNs, int64_t elapsedNs, int64_t reservedUs);
    // Microseconds charged to the window ending at nowNs.
    int64_t spentUs(int64_t nowNs) const;
    // True for the first caller in each window (WINDOW_NS) that asks: the
    // one that writes the trace line saying the budget is spent.
    bool takeWarning(int64_t nowNs);
    int64_t budgetUs() const { return budgetUs_; }
    // The mean cost of recent reads, in nanoseconds.
    int64_t meanReadNs() const { return meanNs_.load(std::memory_order_relaxed); }

    // The monotonic clock the budget runs on.
    static int64_t nowNs();

private:
    static uint64_t pack(int64_t bucket, int64_t us);
    static int64_t bucketOf(uint64_t word);
    static int64_t usOf(uint64_t word);
    // Adds us to the bucket of nowNs; with a limit, only when the window stays within it.
    bool add(int64_t nowNs, int64_t us, bool limited);

    const int64_t budgetUs_;
    std::atomic<uint64_t> buckets_[WINDOW_BUCKETS];
    std::atomic<int64_t> meanNs_{FIRST_ESTIMATE_NS};
    std::atomic<int64_t> lastWarning_{-1};
    std::atomic<bool> reading_{false};
};

#endif
