package tressel.exceptions;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.util.concurrent.CountDownLatch;

/**
 * A likely owner that reaches no safepoint poll for a while, then exceptions
 * with value capture on.
 *
 * In the detail stage of a lock session, thread "looper" takes the chosen
 * lock after waiting for it (so it is the lock's likeliest owner when the
 * next thread contends), lets it go and runs a long counted loop (compiled
 * without safepoint polls when the VM runs with -XX:-UseCountedLoopSafepoints
 * -XX:LoopStripMiningIter=0); meanwhile thread "third" holds the lock until
 * thread "contender" contends for it, and 100 ms more. Asking the looper whether it
 * owns the lock waits for its loop to end. Afterwards thread "hint-thrower"
 * throws the given number of exceptions from two frames down (as a burst
 * thread of ExceptionWorkload does), the given milliseconds apart, with
 * every capture switch on, after the lock phase and a given pause; then
 * capture is switched off, so that the trace log tells every value left out.
 *
 * Arguments: report path, stack file path, loop milliseconds, exceptions,
 * milliseconds between them, and optionally milliseconds of pause between
 * the lock phase and the first throw (0 when not given). Prints "RESULT key
 * value" (loop-ms: how long the loop ran; contender-ms: how long the
 * contender waited for the lock it needed for about 100 ms; records,
 * with-values: the thrower's records and those whose top frame has its
 * values), "RESULT span-N began caught" for the Nth throw (System.nanoTime
 * when it began and when it was caught: its event lies in between), the
 * CAPTURED lines of ExceptionWorkload, and "DONE".
 */
public final class SlowHint {
    static final class HintLock {}

    static final HintLock LOCK = new HintLock();

    static volatile long sink;

    private SlowHint() {}

    static void result(String key, long value) {
        System.out.println("RESULT " + key + " " + value);
    }

    static void pause(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static void waitBlocked(Thread t) {
        while (t.getState() != Thread.State.BLOCKED) Thread.onSpinWait();
    }

    /** Holds LOCK while thread `name` contends for it, then lets it have it; returns that thread. */
    static Thread contendWhileHeld(String name, Runnable afterEntering) throws InterruptedException {
        Thread t;
        synchronized (LOCK) {
            t = new Thread(() -> {
                synchronized (LOCK) {
                    sink++;
                }
                afterEntering.run();
            }, name);
            t.start();
            waitBlocked(t);
            pause(20);
        }
        return t;
    }

    public static void main(String[] args) throws Exception {
        String report = args[0];
        String stacks = args[1];
        long loopMs = Long.parseLong(args[2]);
        int exceptions = Integer.parseInt(args[3]);
        long apartMs = Long.parseLong(args[4]);
        long pauseMs = args.length > 5 ? Long.parseLong(args[5]) : 0;

        // The loop compiled, and how many turns make loopMs.
        for (int i = 0; i < 300; i++) sink += ExceptionWorkload.spin(100_000);
        long t0 = System.nanoTime();
        sink += ExceptionWorkload.spin(20_000_000);
        long perTurnNs = Math.max(1, (System.nanoTime() - t0) / 20_000_000);
        final int turns = (int) Math.min(Integer.MAX_VALUE, loopMs * 1_000_000L / perTurnNs);

        long id = 7;
        VXVeviveZidivProfiling.startMutexLockProfilingSession(id, "hint", 60, 1, 50, 50, 50, 100, 100, stacks);
        VXVeviveZidivProfiling.startMutexLockSummarySession(id);
        for (int i = 0; i < 3; i++) contendWhileHeld("warm-" + i, () -> { }).join();
        VXVeviveZidivProfiling.stopMutexLockSummarySession(id);
        VXVeviveZidivProfiling.startMutexLockDetailSession(id);

        // The looper takes the lock after waiting, lets it go and loops.
        CountDownLatch looping = new CountDownLatch(1);
        long[] loopTook = new long[1];
        Thread looper = contendWhileHeld("looper", () -> {
            looping.countDown();
            long s = System.nanoTime();
            sink += ExceptionWorkload.spin(turns);
            loopTook[0] = (System.nanoTime() - s) / 1_000_000L;
        });
        looping.await();
        // The third holds the lock until the contender contends for it, and 100 ms more.
        CountDownLatch held = new CountDownLatch(1);
        long[] waited = new long[1];
        Thread contender = new Thread(() -> {
            long s = System.nanoTime();
            synchronized (LOCK) {
                waited[0] = (System.nanoTime() - s) / 1_000_000L;
            }
        }, "contender");
        Thread third = new Thread(() -> {
            synchronized (LOCK) {
                held.countDown();
                waitBlocked(contender);
                pause(100);
            }
        }, "third");
        third.start();
        held.await();
        contender.start();
        contender.join();
        third.join();
        looper.join();
        result("loop-ms", loopTook[0]);
        result("contender-ms", waited[0]);

        pause(pauseMs);
        ExceptionWorkload.enable(true, true, true, true, true, 0, 20, "[]");
        long[][] spans = new long[exceptions][2];
        Thread thrower = new Thread(() -> {
            for (int i = 0; i < exceptions; i++) {
                spans[i][0] = System.nanoTime();
                try {
                    ExceptionWorkload.Burst.call(i, "hint-thrower");
                } catch (IllegalStateException e) {
                    spans[i][1] = System.nanoTime();
                }
                pause(apartMs);
            }
        }, "hint-thrower");
        thrower.start();
        thrower.join();
        ExceptionWorkload.enableQuiet(false, true, true, true, true, 0, 20);
        for (int i = 0; i < exceptions; i++) {
            System.out.println("RESULT span-" + i + " " + spans[i][0] + " " + spans[i][1]);
        }
        int records = 0;
        int withValues = 0;
        for (VXVeviveZidivProfiling.Captured c : VXVeviveZidivProfiling.captured()) {
            if (!c.threadName.equals("hint-thrower")) continue;
            records++;
            if (ExceptionWorkload.topFrameHasValues(c.record)) withValues++;
        }
        result("records", records);
        result("with-values", withValues);
        ExceptionWorkload.printCaptured();

        VXVeviveZidivProfiling.stopMutexLockDetailSession(id);
        result("stop", VXVeviveZidivProfiling.stopMutexLockProfilingSession(id, report));
        System.out.println("DONE");
    }
}
