package tressel.lock;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A workload with monitors of known heat, run through a whole lock session:
 * a hot lock (many threads sleeping inside synchronized), a lock held long by
 * one holder thread while others block on it, static synchronized methods
 * (one holding the class's monitor long, the others waiting for it), a cold
 * lock that is contended only now and then, and a wait loop.
 *
 * Arguments: report path, stack file path, summary milliseconds (at least),
 * detail milliseconds, top N, and "rebuild" to have a callback-table rebuild for
 * another profiler happen in the middle of the detail stage.
 * Prints "LOCK role name" for each monitor, "RESULT call value" for each
 * native, "SUMMARY hot n static n held n" for the hot workers, static workers
 * and held waiters seen to block on their lock and get through in the summary
 * stage, "RESULT through n" for the hot workers seen to do so in the detail
 * stage, "WALL stage nanoseconds", and
 * "ENTERED start-detail n" for the times the workload's threads entered their
 * monitors (or took one back after a wait) while the call that starts the
 * detail stage ran, and "THREADS n" for how many threads run the loops.
 */
public final class LockContention {
    static final class HotLock {}
    static final class HoldLock {}
    static final class ColdLock {}
    static final class WaitLock {}

    static final HotLock HOT = new HotLock();
    static final HoldLock HOLD = new HoldLock();
    static final ColdLock COLD = new ColdLock();
    static final WaitLock WAIT = new WaitLock();

    static volatile boolean running = true;

    /** Every time a thread of the workload entered one of its monitors or took it back after a wait. */
    static final AtomicLong ENTERED = new AtomicLong();

    private LockContention() {}

    static String lockName(Object o) {
        return o.getClass().getName() + "@" + System.identityHashCode(o);
    }

    static void pause(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static void hotWork() {
        synchronized (HOT) {
            ENTERED.incrementAndGet();
            pause(2);
        }
    }

    static void holdWork() {
        synchronized (HOLD) {
            ENTERED.incrementAndGet();
            pause(150);
        }
    }

    static void heldWaiterWork() {
        synchronized (HOLD) {
            ENTERED.incrementAndGet();
            Thread.onSpinWait();
        }
    }

    static synchronized void staticHoldWork() {
        ENTERED.incrementAndGet();
        pause(50);
    }

    static synchronized void staticWork() {
        ENTERED.incrementAndGet();
        Thread.onSpinWait();
    }

    static void coldWork() {
        synchronized (COLD) {
            ENTERED.incrementAndGet();
            pause(1);
        }
    }

    static void waitWork() {
        synchronized (WAIT) {
            ENTERED.incrementAndGet();
            try {
                WAIT.wait(3);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            ENTERED.incrementAndGet();
        }
    }

    static Thread loop(String name, Runnable body, long gapMs) {
        Thread t = new Thread(() -> {
            while (running) {
                body.run();
                if (gapMs > 0) pause(gapMs);
            }
        }, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    public static void main(String[] args) throws Exception {
        String report = args[0];
        String stacks = args[1];
        long summaryMs = Long.parseLong(args[2]);
        long detailMs = Long.parseLong(args[3]);
        int topN = Integer.parseInt(args[4]);
        boolean rebuild = args.length > 5 && args[5].equals("rebuild");

        System.out.println("LOCK hot " + lockName(HOT));
        System.out.println("LOCK hold " + lockName(HOLD));
        System.out.println("LOCK static " + lockName(LockContention.class));
        System.out.println("LOCK cold " + lockName(COLD));
        System.out.println("LOCK wait " + lockName(WAIT));

        List<Thread> threads = new ArrayList<>();
        for (int i = 1; i <= 6; i++) threads.add(loop("hot-worker-" + i, LockContention::hotWork, 0));
        List<Thread> hotWorkers = new ArrayList<>(threads);
        threads.add(loop("lock-holder", LockContention::holdWork, 3));
        List<Thread> heldWaiters = new ArrayList<>();
        for (int i = 1; i <= 2; i++) heldWaiters.add(loop("held-waiter-" + i, LockContention::heldWaiterWork, 1));
        threads.addAll(heldWaiters);
        // The static method's monitor as the held lock's: a holder keeps it while two threads
        // wait, so that its waits end again and again, and add up to more than the cold lock's
        // however the threads are scheduled.
        threads.add(loop("static-holder", LockContention::staticHoldWork, 3));
        List<Thread> staticWorkers = new ArrayList<>();
        for (int i = 1; i <= 2; i++) staticWorkers.add(loop("static-worker-" + i, LockContention::staticWork, 1));
        threads.addAll(staticWorkers);
        for (int i = 1; i <= 2; i++) threads.add(loop("cold-worker-" + i, LockContention::coldWork, 40));
        threads.add(loop("wait-loop", LockContention::waitWork, 0));
        pause(200);

        long id = 42;
        result("startLock", VXVeviveZidivProfiling.startMutexLockProfilingSession(id, "lock-e2e", 120,
                topN, 50, 50, 50, 100, 100, stacks));
        result("startSummary", VXVeviveZidivProfiling.startMutexLockSummarySession(id));
        // At least summaryMs, and on a busy machine until five of the hot workers, both static
        // workers and both held waiters were seen to block on their lock and get through: only
        // waits that end in the stage count towards the choice of the locks, and a thread kept
        // from its lock (the hot workers take theirs back at once) may end none in 1.5 s.
        System.out.println("SUMMARY hot " + LockStops.waitForCrowd(hotWorkers, summaryMs, 5)
                + " static " + LockStops.waitForCrowd(staticWorkers, 0, 2)
                + " held " + LockStops.waitForCrowd(heldWaiters, 0, 2));
        result("stopSummary", VXVeviveZidivProfiling.stopMutexLockSummarySession(id));
        long detailStart = System.nanoTime();
        long enteredBefore = ENTERED.get();
        result("startDetail", VXVeviveZidivProfiling.startMutexLockDetailSession(id));
        System.out.println("ENTERED start-detail " + (ENTERED.get() - enteredBefore));
        System.out.println("THREADS " + threads.size());
        if (rebuild) {
            // Exception capture switched off: the callback table is rebuilt
            // while the lock session is in its detail stage.
            pause(detailMs / 4);
            result("rebuild", VXVeviveZidivProfiling.enableCaptureVariableinException(false, false,
                    false, false, false, 1, 1, "[]"));
            pause(detailMs - detailMs / 4);
        } else {
            pause(detailMs);
        }
        // On a busy machine, on until five of the six hot workers had a
        // contended enter in the detail stage.
        result("through", LockStops.waitForCrowd(hotWorkers, 0, 5));
        result("stopDetail", VXVeviveZidivProfiling.stopMutexLockDetailSession(id));
        System.out.println("WALL detail " + (System.nanoTime() - detailStart));
        result("stopLock", VXVeviveZidivProfiling.stopMutexLockProfilingSession(id, report));

        running = false;
        for (Thread t : threads) t.join(2000);
        System.out.println("DONE");
    }

    static void result(String call, int value) {
        System.out.println("RESULT " + call + " " + value);
    }
}
