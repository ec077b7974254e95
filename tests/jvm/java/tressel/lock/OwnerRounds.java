package tressel.lock;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Semaphore;

/**
 * Many chosen locks, each contended in rounds while its one holder keeps it:
 * lock i is held by thread "holder-i" while thread "contender-i" contends
 * for it, once a round, so every contended enter of the detail stage has an
 * owner that holds the lock from before the enter until the contender has
 * been seen blocked and a moment more.
 *
 * Arguments: report path, stack file path, locks, rounds, milliseconds
 * between rounds. Prints "LOCK i name" for each lock, "RESULT call value"
 * for each native, and "DONE".
 */
public final class OwnerRounds {
    static final class RoundLock {}

    private OwnerRounds() {}

    /** One round on `lock`: held while `contender` is released and seen blocked. */
    static void holdWhileContended(Object lock, Semaphore go, Semaphore done, Thread contender) {
        synchronized (lock) {
            go.release();
            while (contender.getState() != Thread.State.BLOCKED) Thread.onSpinWait();
            LockContention.pause(20);
        }
        done.acquireUninterruptibly();
    }

    /** Runs `rounds` rounds on every lock at once, `gapMs` apart. */
    static void rounds(List<Object> locks, int rounds, long gapMs) throws InterruptedException {
        List<Thread> pairs = new ArrayList<>();
        for (int i = 0; i < locks.size(); i++) {
            final Object lock = locks.get(i);
            final Semaphore go = new Semaphore(0);
            final Semaphore done = new Semaphore(0);
            final Thread contender = new Thread(() -> {
                for (int r = 0; r < rounds; r++) {
                    go.acquireUninterruptibly();
                    synchronized (lock) {
                        Thread.onSpinWait();
                    }
                    done.release();
                }
            }, "contender-" + i);
            Thread holder = new Thread(() -> {
                for (int r = 0; r < rounds; r++) {
                    holdWhileContended(lock, go, done, contender);
                    LockContention.pause(gapMs);
                }
            }, "holder-" + i);
            contender.start();
            holder.start();
            pairs.add(contender);
            pairs.add(holder);
        }
        for (Thread t : pairs) t.join();
    }

    public static void main(String[] args) throws Exception {
        String report = args[0];
        String stacks = args[1];
        int count = Integer.parseInt(args[2]);
        int rounds = Integer.parseInt(args[3]);
        long gapMs = Long.parseLong(args[4]);
        List<Object> locks = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            RoundLock lock = new RoundLock();
            locks.add(lock);
            System.out.println("LOCK " + i + " " + LockContention.lockName(lock));
        }
        long id = 16;
        LockStops.result("startLock", VXVeviveZidivProfiling.startMutexLockProfilingSession(id,
                "rounds", 120, count, count * 4, 50, 4 * count, 100, 100, stacks));
        LockStops.result("startSummary", VXVeviveZidivProfiling.startMutexLockSummarySession(id));
        rounds(locks, 2, 0);
        LockStops.result("stopSummary", VXVeviveZidivProfiling.stopMutexLockSummarySession(id));
        LockStops.result("startDetail", VXVeviveZidivProfiling.startMutexLockDetailSession(id));
        rounds(locks, rounds, gapMs);
        LockStops.result("stopDetail", VXVeviveZidivProfiling.stopMutexLockDetailSession(id));
        LockStops.result("stop", VXVeviveZidivProfiling.stopMutexLockProfilingSession(id, report));
        System.out.println("DONE");
    }
}
