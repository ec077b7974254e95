// The one stop-time budget of the agent. It bounds the stops of the
// application that the agent's event handlers cause on their own: value reads
// (JVMTI GetLocal*, a VM operation at a global safepoint that stands every
// application thread still while it runs), and owner searches (the
// monitor-usage query, a global safepoint; the checks of one likely owner and
// the steps of the walk over the live threads, each a handshake with one
// thread). What a user asks for outright is not bounded here: the memory
// stop's heap walk and a forced garbage collection run when a control native
// asks for them, whatever they cost.
//
// It keeps a debt: the stop time not yet paid back. Each stop adds its charge
// when it ends; the debt is paid back at the budget's rate, less a little
// (PAYBACK_NS of stop time per WINDOW_NS). A stop is let start only while the
// debt leaves room for what a stop of its kind is expected to cost (the mean
// of its kind's recent stops, taken as at most a quarter of the burst) below
// its kind's ceiling within the burst allowance (BURST_NS). So what a stop
// overran beyond the burst is paid back before the next one starts, and over
// any span of W nanoseconds the stops let start in it are charged at most
// PAYBACK_NS * W / WINDOW_NS + BURST_NS plus the last one: for spans of
// SPAN_NS (4 s) and longer, at most the budget's share of the span plus one
// stop.
//
// Kinds of stop (one row each in the budget's table, with its share, ceiling
// and running mean):
// - VALUE_READ, an exception's value read; its ceiling depends on what the
//   read is for (MORE: the further reads of a top frame, up to the whole
//   burst; FIRST: an exception's first read, three quarters of it; EXTRA: a
//   frame below the top, three quarters with room for a FIRST after it);
// - OWNER_CHECK, the check of one likely owner of a contended monitor;
// - OWNER_SEARCH, the fallback when no likely owner holds it: the
//   monitor-usage query, or each step of the walk over the live threads.
// Each kind keeps a share of three quarters of the burst (value reads a
// half, owner checks and owner searches a quarter each), and the two sides,
// value reads and lock owners, keep their halves from each other while in use
// (asked for within the last WINDOW_NS). Each kind's own debt, paid back at
// its share of the rate and kept at most at the burst, tells how much of its
// share it has used; a side's use is its kinds' together. Within its side's
// half a kind starts whatever the other side does (a stop larger than the
// half while none of it is used), below the whole burst (a value read below
// the ceiling of what it is for); beyond it, only when the debt, its own cost
// and what the other side, in use, keeps of its half unused fit its ceiling.
// A side not in use leaves its half to the other.
//
// What a stop stops: a stop of ALL_THREADS (a global safepoint) takes the
// budget's one turn (the VM runs safepoint operations one after another
// anyway) and is charged its whole time. A stop of ONE_THREAD (a handshake
// with one thread) takes no turn, so it neither waits for nor holds up the
// global stops, and is charged at most ONE_THREAD_CHARGE_NS: beyond that it
// was waiting for its thread to be scheduled or to reach a safepoint poll,
// which stops no other thread. A one-thread stop that ran past SLOW_ONE_THREAD_NS is slow: its
// thread did not reach a poll soon (a long counted loop without polls), and
// the caller asks that thread no more where it can ask another.
//
// Waiting: while the budget has room for a stop, it waits for the turn, up
// to TURN_WAIT_NS; it gives up at once when the stop in flight has run so
// long that no room would be left for it after that one. So a stop is left
// out for the budget, not for a queue: over any span in which the turn is
// busy and room is left, the stops charged in it grow by about the span, so
// within the burst plus one stop a waiter either starts or finds the budget
// spent.
//
// Each stop is one scoped turn: `auto turn = budget.begin(kind); if (!turn)
// ...;` the turn charges its stop when it ends (end(), or its destructor).
// The debt is one atomic word (the time at which it will be paid back), so
// any number of event threads ask and charge at once without a lock; only a
// thread waiting for the turn sleeps on a condition the ending stop signals.
#ifndef TRESSEL_STOPTIMEBUDGET_H
#define TRESSEL_STOPTIMEBUDGET_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class stopTimeBudget {
public:
    // The default budget: 50 ms of stops per second, 5% of wall time.
    static constexpr int64_t WINDOW_NS = 1000000000;
    static constexpr int64_t DEFAULT_BUDGET_NS = 50000000;
    // The span over which the share holds with the burst inside it.
    static constexpr int64_t SPAN_NS = 4 * WINDOW_NS;
    // The burst allowance of the default budget: a few stops may go at once.
    static constexpr int64_t BURST_NS = 40000000;
    // The debt paid back per WINDOW_NS with the default budget: the budget
    // less the burst spread over SPAN_NS (40 ms a second).
    static constexpr int64_t PAYBACK_NS = DEFAULT_BUDGET_NS - BURST_NS * WINDOW_NS / SPAN_NS;
    // What a stop is assumed to cost before any of its kind has been measured.
    static constexpr int64_t FIRST_ESTIMATE_NS = 50000;
    // The most a one-thread stop is charged: what it can have kept its one
    // thread stopped for (a check of an owner's monitors takes 30-50 us on
    // a VM with room to run). Beyond it the stop waited for its thread to be
    // scheduled or to reach a safepoint poll.
    static constexpr int64_t ONE_THREAD_CHARGE_NS = 200000;
    // A one-thread stop that ran longer than this waited for its thread to
    // reach a safepoint poll (far longer than a busy machine keeps a thread
    // from running).
    static constexpr int64_t SLOW_ONE_THREAD_NS = 100000000;
    // The longest a stop waits for the turn while the budget has room.
    static constexpr int64_t TURN_WAIT_NS = 100000000;

    enum stopKind { VALUE_READ, OWNER_CHECK, OWNER_SEARCH, KIND_COUNT };
    enum stopScope { ALL_THREADS, ONE_THREAD };
    // STARTS: the stop may run. BUDGET_SPENT: no room for it (also when the
    // stop in flight will leave none). TURN_TAKEN: the turn stayed taken
    // past the wait.
    enum startResult { STARTS, BUDGET_SPENT, TURN_TAKEN };
    // What a value read is for, from the most to the least wanted (see the
    // kinds above); the other kinds start as FIRST.
    enum startPriority { MORE, FIRST, EXTRA };
    // The priority of an exception's value read in the frame `depth` from
    // the top when the event has made `readsMade` reads before it.
    static startPriority valueReadPriority(int depth, int readsMade) {
        return depth > 0 ? EXTRA : readsMade > 0 ? MORE : FIRST;
    }
    // The share of the burst a kind keeps, in quarters, and the side it
    // keeps it with: the value reads on one side, the owner checks and
    // searches on the other.
    static int shareQuarters(stopKind kind) { return kind == VALUE_READ ? 2 : 1; }
    static int sideOf(stopKind kind) { return kind == VALUE_READ ? 0 : 1; }

    // One stop: holds the turn (a stop of all threads) from begin to end and
    // charges the stop when it ends. False when the stop may not run.
    class turn {
    public:
        turn() = default;
        turn(turn&& o) noexcept { *this = static_cast<turn&&>(o); }
        turn& operator=(turn&& o) noexcept;
        turn(const turn&) = delete;
        turn& operator=(const turn&) = delete;
        ~turn() { end(); }

        explicit operator bool() const { return budget_ != nullptr; }
        startResult result() const { return result_; }
        // Ends the stop now (on the monotonic clock), or at nowNs; charges it
        // and gives the turn on. Returns the stop's time; a second call, or
        // one on a turn that did not start, returns what the first gave.
        int64_t end();
        int64_t endAt(int64_t nowNs);
        // After end: a one-thread stop that waited for its thread's poll.
        bool slow() const { return scope_ == ONE_THREAD && elapsed_ > SLOW_ONE_THREAD_NS; }

    private:
        friend class stopTimeBudget;
        stopTimeBudget* budget_ = nullptr;
        stopKind kind_ = VALUE_READ;
        stopScope scope_ = ALL_THREADS;
        int64_t start_ = 0;
        int64_t estimate_ = 0;
        int64_t elapsed_ = 0;
        startResult result_ = BUDGET_SPENT;
    };

    // A budget of budgetNs of stops per WINDOW_NS.
    explicit stopTimeBudget(int64_t budgetNs = DEFAULT_BUDGET_NS);
    stopTimeBudget(const stopTimeBudget&) = delete;
    stopTimeBudget& operator=(const stopTimeBudget&) = delete;

    // A stop of `kind` stopping `scope`, on the monotonic clock; a stop of
    // all threads waits for the turn as said above (at most waitNs).
    turn begin(stopKind kind, stopScope scope = ALL_THREADS, startPriority priority = FIRST,
               int64_t waitNs = TURN_WAIT_NS);
    // The same at a given clock reading, without waiting (a taken turn gives
    // TURN_TAKEN at once): for clocks made up by tests.
    turn beginAt(int64_t nowNs, stopKind kind, stopScope scope = ALL_THREADS,
                 startPriority priority = FIRST);

    // Microseconds of stops not yet paid back at nowNs: of every kind, or of
    // the stops of all threads only (the application-wide stop time).
    int64_t spentUs(int64_t nowNs) const;
    int64_t applicationStopUs(int64_t nowNs) const;
    // Microseconds of a kind's own debt at nowNs (at most the burst).
    int64_t kindSpentUs(stopKind kind, int64_t nowNs) const;
    // The budget per WINDOW_NS, and the burst allowance, in microseconds.
    int64_t budgetUs() const { return budgetUs_; }
    int64_t burstUs() const { return burstNs_ / 1000; }
    // The mean charge of a kind's recent stops, in nanoseconds.
    int64_t meanNs(stopKind kind) const { return rows_[kind].mean.load(std::memory_order_relaxed); }

    // The monotonic clock the budget runs on.
    static int64_t nowNs();

private:
    struct row {
        std::atomic<int64_t> paidAt{0};     // the kind's own debt, paid back at its share
        std::atomic<int64_t> mean{FIRST_ESTIMATE_NS};
        std::atomic<int64_t> askedAt{INT64_MIN / 2};  // last begin of this kind
    };

    startResult tryStart(int64_t nowNs, stopKind kind, stopScope scope, startPriority priority,
                         int64_t& estimate);
    // A kind's share (of three quarters of the burst), and how much of it
    // its own debt uses at nowNs.
    int64_t shareNs(stopKind kind) const;
    int64_t usedNs(stopKind kind, int64_t nowNs) const;
    // Room below the ceiling of (kind, priority) at nowNs for a stop of `estimate`.
    bool fits(int64_t nowNs, stopKind kind, startPriority priority, int64_t estimate,
              int64_t inFlightNs) const;
    void finish(turn& t, int64_t nowNs);
    // A debt paid back at `rate` per WINDOW_NS, when paid back at paidAt.
    static int64_t owed(int64_t paidAt, int64_t nowNs, int64_t rate);
    static void charge(std::atomic<int64_t>& paidAt, int64_t nowNs, int64_t chargeNs, int64_t rate,
                       int64_t capNs);

    const int64_t budgetUs_;
    const int64_t burstNs_;
    const int64_t paybackNs_;
    // When the stops charged so far are paid back (the debt is zero from then on).
    std::atomic<int64_t> paidAt_{0};
    // The same for the stops of all threads only.
    std::atomic<int64_t> appPaidAt_{0};
    // Estimates of the one-thread stops running now: held as room taken.
    std::atomic<int64_t> oneThreadInFlight_{0};
    row rows_[KIND_COUNT];
    // The turn: 0 when free, else the start time of the stop holding it.
    std::atomic<int64_t> turnSince_{0};
    std::atomic<int> waiters_{0};
    std::mutex waitMutex_;
    std::condition_variable turnFreed_;
};

// Stops left out, with why, and the gate of the trace line that says so at
// most once a second; what is still pending can be taken at any time.
class leftOutLedger {
public:
    static constexpr int64_t LINE_NS = 1000000000;
    struct counts {
        int64_t budget = 0;  // the budget had no room
        int64_t turn = 0;    // the turn stayed taken past the wait
        int64_t total() const { return budget + turn; }
    };

    void add(stopTimeBudget::startResult why) {
        (why == stopTimeBudget::TURN_TAKEN ? turn_ : budget_).fetch_add(1, std::memory_order_relaxed);
    }
    // True for the first caller in each second (of the clock nowNs runs on)
    // that asks, with everything left out since the previous line.
    bool takeLine(int64_t nowNs, counts& since) {
        const int64_t second = nowNs / LINE_NS;
        int64_t last = lastLine_.load(std::memory_order_relaxed);
        while (last < second) {
            if (lastLine_.compare_exchange_weak(last, second, std::memory_order_relaxed)) {
                since = takeAll();
                return true;
            }
        }
        return false;
    }
    // Everything left out since the previous line, whatever the second.
    counts takeAll() {
        counts c;
        c.budget = budget_.exchange(0, std::memory_order_relaxed);
        c.turn = turn_.exchange(0, std::memory_order_relaxed);
        return c;
    }

private:
    std::atomic<int64_t> budget_{0};
    std::atomic<int64_t> turn_{0};
    std::atomic<int64_t> lastLine_{-1};
};

#endif
