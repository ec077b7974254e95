package tressel.lock;

import static tressel.lock.LockContention.result;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.util.ArrayList;
import java.util.List;

/**
 * A lock session in its detail stage on one hot lock, while native threads
 * of a JNI library attach to the VM and detach again in a loop.
 *
 * Arguments: path of the churn library, report path, stack file path,
 * contending threads, churning threads, detail milliseconds (at least: the
 * stage lasts until MIN_ATTACHES attaches were made).
 * Each stage lasts until a contender was seen to block on the lock and get
 * through in it ("RESULT summaryThrough n", "RESULT detailThrough n").
 * Prints "LOCK name", "RESULT call value", "ATTACHES n" and "DONE".
 */
public final class AttachChurn {
    static final class ChurnLock {}

    static final ChurnLock HOT = new ChurnLock();
    static volatile boolean running = true;
    static volatile long sink;

    private AttachChurn() {}

    static native int startChurn(int count);

    static native long stopChurn();

    static native long attaches();

    /** How many attaches the detail stage waits for at least. */
    static final long MIN_ATTACHES = 200;

    /** How long the detail stage waits for them at most: far above any run. */
    static final long ATTACH_LIMIT_MS = 200_000;

    static long spin(int n) {
        long x = 1;
        for (int i = 0; i < n; i++) x = x * 6364136223846793005L + 1442695040888963407L;
        return x;
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        String report = args[1];
        String stacks = args[2];
        int contenders = Integer.parseInt(args[3]);
        int churners = Integer.parseInt(args[4]);
        long detailMs = Long.parseLong(args[5]);
        System.out.println("LOCK " + HOT.getClass().getName() + "@" + System.identityHashCode(HOT));

        List<Thread> threads = new ArrayList<>();
        List<Thread> contending = new ArrayList<>();
        for (int i = 0; i < contenders; i++) {
            Thread t = new Thread(() -> {
                long local = 0;
                while (running) {
                    synchronized (HOT) {
                        local += spin(2000);
                    }
                }
                sink += local;
            }, "churn-contender-" + i);
            t.setDaemon(true);
            t.start();
            threads.add(t);
            contending.add(t);
        }

        long id = 25;
        result("startLock", VXVeviveZidivProfiling.startMutexLockProfilingSession(id, "churn", 120,
                1, 50, 50, 50, 100, 100, stacks));
        result("startSummary", VXVeviveZidivProfiling.startMutexLockSummarySession(id));
        // Each stage lasts until a contender had a contended enter in it.
        result("summaryThrough", LockStops.waitForCrowd(contending, 500, 1));
        result("stopSummary", VXVeviveZidivProfiling.stopMutexLockSummarySession(id));
        result("startDetail", VXVeviveZidivProfiling.startMutexLockDetailSession(id));
        System.out.println("CHURN " + startChurn(churners));
        result("detailThrough", LockStops.waitForCrowd(contending, detailMs, 1));
        // On a busy machine, on until the native threads have churned.
        long limit = System.nanoTime() + ATTACH_LIMIT_MS * 1_000_000L;
        while (attaches() < MIN_ATTACHES && System.nanoTime() - limit < 0) Thread.sleep(10);
        System.out.println("ATTACHES " + stopChurn());
        result("stopDetail", VXVeviveZidivProfiling.stopMutexLockDetailSession(id));
        result("stopLock", VXVeviveZidivProfiling.stopMutexLockProfilingSession(id, report));
        running = false;
        for (Thread t : threads) t.join(2000);
        System.out.println("DONE");
    }
}
