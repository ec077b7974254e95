package tressel.bench;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.util.ArrayList;
import java.util.List;

/**
 * A crowd on one chosen monitor through a lock session's detail stage, alone
 * or beside an exception storm: 4 holders keep the lock about 0.5 ms at a
 * time, all of the crowd takes it between 1 ms sleeps; with "storm", 8
 * threads throw from 11 frames down with every capture switch on.
 *
 * Arguments: alone|storm, crowd size, detail milliseconds, report path,
 * stack file path. Prints "RECORDS n" and "WITHVALUES n" (storm records, and
 * those whose top frame holds its arguments) and "DONE"; the owner sightings
 * are in the report.
 */
public final class OwnerStorm {
    static final class StormLock {}

    static final StormLock LOCK = new StormLock();
    static volatile boolean running = true;
    static volatile long sink;

    private OwnerStorm() {}

    static void pause(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static Thread loop(String name, Runnable body) {
        Thread t = new Thread(() -> {
            while (running) body.run();
        }, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    @SuppressWarnings("unused")
    static int fall(int n, String text) {
        double half = n / 2.0;
        String mine = text + n;
        if (n == 0) throw new IllegalStateException("storm");
        return fall(n - 1, text) + (int) half;
    }

    public static void main(String[] args) throws Exception {
        boolean storm = args[0].equals("storm");
        int crowd = Integer.parseInt(args[1]);
        long detailMs = Long.parseLong(args[2]);
        String report = args[3];
        String stacks = args[4];
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < 4; i++) {
            threads.add(loop("holder-" + i, () -> {
                synchronized (LOCK) {
                    long until = System.nanoTime() + 500_000L;
                    while (System.nanoTime() < until) Thread.onSpinWait();
                }
                pause(1);
            }));
        }
        for (int i = 4; i < crowd; i++) {
            threads.add(loop("crowd-" + i, () -> {
                synchronized (LOCK) {
                    sink++;
                }
                pause(1);
            }));
        }
        pause(300);
        long id = 3;
        VXVeviveZidivProfiling.startMutexLockProfilingSession(id, "storm", 120, 1, 50, crowd + 10,
                crowd + 10, 100, 100, stacks);
        VXVeviveZidivProfiling.startMutexLockSummarySession(id);
        pause(1000);
        VXVeviveZidivProfiling.stopMutexLockSummarySession(id);
        if (storm) {
            VXVeviveZidivProfiling.enableCaptureVariableinException(true, true, true, true, true, 0,
                    20, "[]");
            for (int i = 0; i < 8; i++) {
                threads.add(loop("storm-" + i, () -> {
                    try {
                        fall(10, "t");
                    } catch (IllegalStateException e) {
                        // expected
                    }
                }));
            }
        }
        VXVeviveZidivProfiling.startMutexLockDetailSession(id);
        long records = 0;
        long withValues = 0;
        long end = System.nanoTime() + detailMs * 1_000_000L;
        while (System.nanoTime() < end) {
            pause(100);
            for (VXVeviveZidivProfiling.Captured c : VXVeviveZidivProfiling.captured()) {
                records++;
                if (c.record.contains("%42n%3A4%3A0")) withValues++;
            }
            VXVeviveZidivProfiling.clearRecorded();
        }
        VXVeviveZidivProfiling.stopMutexLockDetailSession(id);
        running = false;
        VXVeviveZidivProfiling.enableCaptureVariableinException(false, false, false, false, false,
                0, 20, "[]");
        VXVeviveZidivProfiling.stopMutexLockProfilingSession(id, report);
        System.out.println("RECORDS " + records);
        System.out.println("WITHVALUES " + withValues);
        System.out.println("DONE");
    }
}
