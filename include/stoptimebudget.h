// The one stop-time budget of the agent. Every stop of the application the
// agent causes (a value read, JVMTI GetLocal*, is a VM operation at a global
// safepoint; an owner search another) stands every application thread still
// while it runs. The budget holds those stops to a share of wall time, 5% by
// default, however slow a single stop turns out.
//
// It keeps a debt: the stop time not yet paid back. Each stop adds its
// measured time when it ends; the debt is paid back at the budget's rate,
// less a little (PAYBACK_NS of stop time per WINDOW_NS). A stop is let start
// only while the debt leaves room for what a stop is expected to cost (the
// mean of recent ones, taken as at most a quarter of the burst) below a
// ceiling within the burst allowance (BURST_NS). So what a stop overran
// beyond the burst is paid back before the next one starts, and over any
// span of W nanoseconds the stops let start in it add up to at most
// PAYBACK_NS * W / WINDOW_NS + BURST_NS plus the last one: for spans of
// SPAN_NS (4 s) and longer, at most the budget's share of the span plus one
// stop.
//
// The ceiling depends on what the stop is for, so that under load the same
// stop time gives more records their top frame's values: a stop that starts
// something (an exception's first value read, an owner search) starts within
// three quarters of the burst; the further reads of the top frame of an
// exception whose first read was made go on up to the whole burst, so that
// frame gets its values; a read of a frame below the top starts within three
// quarters of the burst only when another exception's first read would still
// fit after it.
//
// Stops take turns: one is in flight at a time (the VM runs its safepoint
// operations one after another anyway). The debt is one atomic word, the
// time at which it will be paid back, so any number of event threads ask and
// charge at once without a lock.
#ifndef TRESSEL_STOPTIMEBUDGET_H
#define TRESSEL_STOPTIMEBUDGET_H

#include <atomic>
#include <cstdint>

class stopTimeBudget {
public:
    // The default budget: 50 ms of stops per second, 5% of wall time.
    static constexpr int64_t WINDOW_NS = 1000000000;
    static constexpr int64_t DEFAULT_BUDGET_NS = 50000000;
    // The span over which the share holds with the burst inside it.
    static constexpr int64_t SPAN_NS = 4 * WINDOW_NS;
    // The burst allowance of the default budget: a few reads may go at once.
    static constexpr int64_t BURST_NS = 40000000;
    // The debt paid back per WINDOW_NS with the default budget: the budget
    // less the burst spread over SPAN_NS (40 ms a second).
    static constexpr int64_t PAYBACK_NS = DEFAULT_BUDGET_NS - BURST_NS * WINDOW_NS / SPAN_NS;
    // What a stop is assumed to cost before any has been measured.
    static constexpr int64_t FIRST_ESTIMATE_NS = 50000;
    // How long a thread waits for its turn before it leaves the stop out.
    static constexpr int64_t TURN_WAIT_NS = 2000000;

    enum startResult { READ_STARTS, BUDGET_SPENT, READ_IN_FLIGHT };
    // What a stop is for, from the most to the least wanted: MORE, a further
    // read of an exception's top frame, starts while the debt leaves room
    // for it within the burst; FIRST, a stop that starts something, within
    // three quarters of it; EXTRA, a read of a frame below the top, within
    // three quarters of it with room for a FIRST stop after it.
    enum startPriority { MORE, FIRST, EXTRA };
    // The priority of an exception's value read in the frame `depth` from
    // the top when the event has made `readsMade` reads before it.
    static startPriority valueReadPriority(int depth, int readsMade) {
        return depth > 0 ? EXTRA : readsMade > 0 ? MORE : FIRST;
    }

    // A budget of budgetNs of stops per WINDOW_NS.
    explicit stopTimeBudget(int64_t budgetNs = DEFAULT_BUDGET_NS);

    // A stop about to start at nowNs: READ_STARTS, with the turn, when no
    // other stop is in flight and the debt leaves room for it; otherwise
    // BUDGET_SPENT or READ_IN_FLIGHT. Nothing is charged before the stop
    // ends (finish).
    startResult tryStart(int64_t nowNs, startPriority priority = FIRST);
    // tryStart on the monotonic clock, waiting (yielding the CPU) up to
    // waitNs while another stop is in flight; startedAt is when the stop may
    // start.
    startResult waitToStart(int64_t& startedAt, startPriority priority = FIRST,
                            int64_t waitNs = TURN_WAIT_NS);
    // The stop that tryStart let through ended at nowNs after elapsedNs: its
    // time is added to the debt, and the turn goes to the next stop.
    void finish(int64_t nowNs, int64_t elapsedNs);
    // Microseconds of stops not yet paid back at nowNs.
    int64_t spentUs(int64_t nowNs) const;
    // True for the first caller in each WINDOW_NS that asks: the one that
    // writes the trace line saying what the budget left out.
    bool takeWarning(int64_t nowNs);
    // The budget per WINDOW_NS, and the burst allowance, in microseconds.
    int64_t budgetUs() const { return budgetUs_; }
    int64_t burstUs() const { return burstNs_ / 1000; }
    // The mean cost of recent stops, in nanoseconds.
    int64_t meanReadNs() const { return meanNs_.load(std::memory_order_relaxed); }

    // The monotonic clock the budget runs on.
    static int64_t nowNs();

private:
    // The debt at nowNs, in nanoseconds, when it is paid back at paidAt.
    int64_t owedNs(int64_t paidAt, int64_t nowNs) const;

    const int64_t budgetUs_;
    const int64_t burstNs_;
    const int64_t paybackNs_;
    // When the stops charged so far are paid back (the debt is zero from then on).
    std::atomic<int64_t> paidAt_{0};
    std::atomic<int64_t> meanNs_{FIRST_ESTIMATE_NS};
    std::atomic<int64_t> lastWarning_{-1};
    std::atomic<bool> reading_{false};
};

#endif
