package tressel.scenarios;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.util.ArrayList;
import java.util.List;

/**
 * Keeps all three profilers busy up to the moment the VM ends, so that the
 * agent unloads while its callbacks are still running: many daemon threads
 * throw exceptions captured with every switch on, others contend for one
 * monitor and wait on another while a lock session is in its detail stage,
 * and a memory session counts collections forced in a loop.
 *
 * Arguments: mode ("exit": System.exit while everything runs; "return":
 * main returns with the daemon threads still busy), thrower count, the
 * milliseconds everything runs after the first exception record came back,
 * and the lock session's stack file.
 */
public final class UnloadRace {
    private UnloadRace() {}

    private static final Object HOT = new Object();
    private static final Object WAIT = new Object();
    private static final ThreadLocal<int[]> SCRATCH = ThreadLocal.withInitial(() -> new int[] {7});

    /** Fields read by the capture of each throw. */
    static final class Thrower {
        int count = 3;
        String name = "thrower";
        long[] history = new long[] {1, 2, 3};
        Thrower next = null;

        @SuppressWarnings("unused")
        int fail(int round, String label) {
            long big = round * 3L;
            double ratio = round / 7.0;
            String text = label + round;
            if (round >= 0) {
                throw new IllegalStateException(text);
            }
            return count;
        }
    }

    private static Thread daemon(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    private static void throwLoop() {
        Thrower thrower = new Thrower();
        SCRATCH.get()[0]++;
        for (int round = 0; ; round++) {
            try {
                thrower.fail(round, "round-");
            } catch (IllegalStateException expected) {
                thrower.count++;
            }
        }
    }

    private static void hotLoop() {
        for (;;) {
            synchronized (HOT) {
                Thread.onSpinWait();
                busy(20_000);
            }
        }
    }

    private static void waitLoop() {
        for (;;) {
            synchronized (WAIT) {
                try {
                    WAIT.wait(1);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
    }

    private static void collectLoop() {
        for (int i = 0; ; i++) {
            VXVeviveZidivProfiling.setObjectTag(new byte[64 + (i & 63)]);
            System.gc();
        }
    }

    private static long sink;

    private static void busy(int rounds) {
        long x = sink;
        for (int i = 0; i < rounds; i++) {
            x = x * 31 + i;
        }
        sink = x;
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        int throwers = Integer.parseInt(args[1]);
        long runMs = Long.parseLong(args[2]);

        System.out.println("ENABLE " + VXVeviveZidivProfiling.enableCaptureVariableinException(true,
                true, true, true, true, 0, 3, "[]"));
        System.out.println("LOCK " + VXVeviveZidivProfiling.startMutexLockProfilingSession(7,
                "unload", 120, 5, 50, 50, 50, 100, 100, args[3]));
        System.out.println("MEMORY " + VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true,
                60, 8, "unload", 5, "", "", "", ""));

        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < 6; i++) threads.add(daemon("hot-" + i, UnloadRace::hotLoop));
        for (int i = 0; i < 2; i++) threads.add(daemon("waiter-" + i, UnloadRace::waitLoop));
        threads.add(daemon("collector", UnloadRace::collectLoop));
        // A summary stage over the contention first, so that the detail stage
        // has chosen the hot monitor and records stacks and owners for it.
        System.out.println("SUMMARY " + VXVeviveZidivProfiling.startMutexLockSummarySession(7));
        Thread.sleep(300);
        System.out.println("STOPSUMMARY " + VXVeviveZidivProfiling.stopMutexLockSummarySession(7));
        System.out.println("DETAIL " + VXVeviveZidivProfiling.startMutexLockDetailSession(7));
        for (int i = 0; i < throwers; i++) threads.add(daemon("thrower-" + i, UnloadRace::throwLoop));
        // Capture is slow with this many throwers: wait for the first record,
        // so that captures are known to run when the end comes.
        long giveUp = System.nanoTime() + 60_000_000_000L;
        while (VXVeviveZidivProfiling.captured().isEmpty() && System.nanoTime() < giveUp) {
            Thread.sleep(10);
        }
        Thread.sleep(runMs);
        System.out.println("CAPTURED " + VXVeviveZidivProfiling.captured().size());
        System.out.println("END " + mode + " " + threads.size());
        System.out.flush();
        if (mode.equals("exit")) {
            System.exit(0);
        }
    }
}
