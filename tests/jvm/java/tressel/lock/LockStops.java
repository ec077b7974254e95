package tressel.lock;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.io.File;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * One lock, held in turns by a holder thread while a crowd of threads waits
 * to enter it, run through a whole lock session (the lock is the one chosen
 * for the detail stage), then stopped once or twice.
 *
 * Arguments: report path, stack file path, number of waiting threads, detail
 * milliseconds (at least; see waitForCrowd), what to do before a last stop
 * ("-": nothing, one stop only; "rm:path": delete that file or empty folder;
 * otherwise a folder to create), and optionally how many stops come before
 * it (default 1). The threads run in the loops of LockContention. Prints
 * "LOCK name", "RESULT call value" for each native, "RESULT summaryThrough n"
 * and "RESULT through n" for the crowd threads seen to block on the lock and
 * get through in the summary and the detail stage, "SIZE bytes" of the
 * report file before the last stop, and "DONE".
 */
public final class LockStops {
    static final class Crowded {}

    static final Crowded LOCK = new Crowded();

    private LockStops() {}

    static void holdWork() {
        synchronized (LOCK) {
            LockContention.pause(40);
        }
    }

    /** Crowd threads seen to block and get through that the summary stage waits for. */
    static final int SUMMARY_NEEDED = 3;

    /** How long waitForCrowd waits at most: far above any run, busy machines included. */
    static final long CROWD_LIMIT_MS = 200_000;

    /**
     * Keeps the detail stage open for at least minMs, and on a busy machine
     * longer, until `needed` threads of the crowd have been seen to block on
     * a lock and get through after the call; returns how many were seen to
     * (fewer only when CROWD_LIMIT_MS passed first). A thread
     * shows as blocked from just before its contended-enter event, and gets
     * through only after that event has returned; one seen running first,
     * then blocked, then running again has therefore had a contended-enter
     * event wholly inside the detail stage.
     */
    static int waitForCrowd(List<Thread> crowd, long minMs, int needed) {
        Map<Thread, Integer> step = new HashMap<>();
        int through = 0;
        long start = System.nanoTime();
        for (;;) {
            for (Thread t : crowd) {
                int s = step.getOrDefault(t, 0);
                boolean blocked = t.getState() == Thread.State.BLOCKED;
                if ((s == 0 || s == 2) && !blocked) {
                    if (s == 2) through++;
                    step.put(t, s + 1);
                } else if (s == 1 && blocked) {
                    step.put(t, 2);
                }
            }
            long elapsedMs = (System.nanoTime() - start) / 1_000_000;
            if (elapsedMs >= minMs && through >= needed) return through;
            if (elapsedMs >= CROWD_LIMIT_MS) return through;
            LockContention.pause(2);
        }
    }

    static void crowdWork() {
        synchronized (LOCK) {
            Thread.onSpinWait();
        }
    }

    public static void main(String[] args) throws Exception {
        String report = args[0];
        String stacks = args[1];
        int crowd = Integer.parseInt(args[2]);
        long detailMs = Long.parseLong(args[3]);
        String folder = args[4];
        int stops = args.length > 5 ? Integer.parseInt(args[5]) : 1;

        System.out.println("LOCK " + LOCK.getClass().getName() + "@" + System.identityHashCode(LOCK));
        List<Thread> threads = new ArrayList<>();
        threads.add(LockContention.loop("holder", LockStops::holdWork, 1));
        for (int i = 1; i <= crowd; i++) threads.add(LockContention.loop("crowd-" + i, LockStops::crowdWork, 1));
        LockContention.pause(300);

        long id = 5;
        summaryAndDetail(id, "stops", crowd + 10, stacks, threads.subList(1, threads.size()), detailMs);
        for (int i = 0; i < stops; i++) {
            result("stop", VXVeviveZidivProfiling.stopMutexLockProfilingSession(id, report));
        }
        if (!folder.equals("-")) {
            System.out.println("SIZE " + new File(report).length());
            if (folder.startsWith("rm:")) {
                result("rm", new File(folder.substring(3)).delete() ? 1 : 0);
            } else {
                result("mkdir", new File(folder).mkdirs() ? 1 : 0);
            }
            result("retry", VXVeviveZidivProfiling.stopMutexLockProfilingSession(id, report));
        }

        LockContention.running = false;
        for (Thread t : threads) t.join(2000);
        System.out.println("DONE");
    }

    /**
     * Starts a lock session choosing one lock (thread budgets of threadBudget),
     * runs its summary stage for half a second and its detail stage as
     * waitForCrowd says, and stops both stages.
     */
    static void summaryAndDetail(long id, String name, int threadBudget, String stacks,
            List<Thread> crowd, long detailMs) {
        result("startLock", VXVeviveZidivProfiling.startMutexLockProfilingSession(id, name, 60, 1,
                50, threadBudget, threadBudget, 100, 100, stacks));
        result("startSummary", VXVeviveZidivProfiling.startMutexLockSummarySession(id));
        // At least 500 ms, and until a few of the crowd were seen to block on a lock and get
        // through: on a busy machine 500 ms can pass without a contended enter, and a summary
        // without one chooses no lock.
        result("summaryThrough", waitForCrowd(crowd, 500, SUMMARY_NEEDED));
        result("stopSummary", VXVeviveZidivProfiling.stopMutexLockSummarySession(id));
        result("startDetail", VXVeviveZidivProfiling.startMutexLockDetailSession(id));
        // Three quarters of the crowd.
        result("through", waitForCrowd(crowd, detailMs, (3 * crowd.size() + 3) / 4));
        result("stopDetail", VXVeviveZidivProfiling.stopMutexLockDetailSession(id));
    }

    static void result(String call, int value) {
        System.out.println("RESULT " + call + " " + value);
    }
}
