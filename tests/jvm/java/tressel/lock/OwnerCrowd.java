package tressel.lock;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * One lock contended by a crowd, run through a whole lock session (the lock
 * is the one chosen for the detail stage), with a record of every thread
 * that truly held it.
 *
 * A few holder threads keep the lock for a millisecond at a time; a crowd of
 * threads takes it for a moment each; bystander threads run beside them,
 * each holding a monitor of its own, and never touch the lock. Every thread
 * that enters the lock writes its name into the record while it holds it.
 *
 * Arguments: report path, stack file path, crowd size, detail milliseconds
 * (at least; see LockStops.waitForCrowd). Prints "LOCK name", "RESULT call
 * value" for each native, "HELD name" for every thread that held the lock,
 * and "DONE".
 */
public final class OwnerCrowd {
    static final class Contested {}

    static final Contested LOCK = new Contested();
    /** Names of the threads that held LOCK; guarded by LOCK. */
    static final Set<String> HELD = new HashSet<>();

    static volatile long sink;

    private OwnerCrowd() {}

    static void note() {
        HELD.add(Thread.currentThread().getName());
    }

    static void holdLong() {
        synchronized (LOCK) {
            note();
            LockContention.pause(1);
        }
    }

    static void holdShort() {
        synchronized (LOCK) {
            note();
        }
    }

    /** Runs for a while holding a monitor that nobody else takes. */
    static Runnable bystander() {
        Object own = new Object();
        return () -> {
            synchronized (own) {
                long x = 1;
                for (int i = 0; i < 20000; i++) x = x * 6364136223846793005L + 1442695040888963407L;
                sink += x;
            }
        };
    }

    public static void main(String[] args) throws Exception {
        String report = args[0];
        String stacks = args[1];
        int crowdSize = Integer.parseInt(args[2]);
        long detailMs = Long.parseLong(args[3]);

        System.out.println("LOCK " + LockContention.lockName(LOCK));
        List<Thread> threads = new ArrayList<>();
        for (int i = 1; i <= 4; i++) threads.add(LockContention.loop("holder-" + i, OwnerCrowd::holdLong, 0));
        for (int i = 1; i <= 8; i++) threads.add(LockContention.loop("bystander-" + i, bystander(), 1));
        List<Thread> crowd = new ArrayList<>();
        for (int i = 1; i <= crowdSize; i++) crowd.add(LockContention.loop("crowd-" + i, OwnerCrowd::holdShort, 1));
        threads.addAll(crowd);
        LockContention.pause(300);

        long id = 9;
        LockStops.summaryAndDetail(id, "owners", crowdSize + 20, stacks, crowd, detailMs);
        LockStops.result("stop", VXVeviveZidivProfiling.stopMutexLockProfilingSession(id, report));

        LockContention.running = false;
        for (Thread t : threads) t.join(2000);
        synchronized (LOCK) {
            for (String name : HELD) System.out.println("HELD " + name);
        }
        System.out.println("DONE");
    }
}
