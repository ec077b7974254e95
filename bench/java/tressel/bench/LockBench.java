package tressel.bench;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.time.Duration;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.LongAdder;

import jdk.jfr.Recording;

/**
 * Contention workload for the lock profiler benchmark.
 *
 * Arguments: mode (none, idle, summary, detail, jfr, or a floor agent's
 * mode), hold (short, long, ring),
 * threads, measured milliseconds, stack file path, report path.
 * Prints "OPS n", "CONTENDED n" (threads blocked on entry, from the thread
 * MX bean), "MILLIS n" and "CPU n" (nanoseconds the workers ran) for the
 * measured interval.
 */
public final class LockBench {
    static final Object[] LOCKS = {new Object(), new Object()};
    static volatile long sink;

    private LockBench() {}

    static long work(int iterations) {
        long x = 1;
        for (int i = 0; i < iterations; i++) x = x * 6364136223846793005L + 1442695040888963407L;
        return x;
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        int iterations = args[1].equals("long") ? 4000 : 20;
        // "ring": the threads of a lock take turns in a fixed ring, each
        // waiting for its turn and handing it on with notifyAll, so that the
        // monitor events (waits, ends of waits, contended entries) lie on the
        // path of every pass.
        boolean ring = args[1].equals("ring");
        int threads = Integer.parseInt(args[2]);
        long millis = Long.parseLong(args[3]);
        String stacks = args[4];
        String report = args[5];

        AtomicBoolean run = new AtomicBoolean(true);
        AtomicBoolean measuring = new AtomicBoolean(false);
        LongAdder ops = new LongAdder();
        Thread[] workers = new Thread[threads];
        final int[] turns = new int[LOCKS.length];  // guarded by the lock of the same index
        for (int t = 0; t < threads; t++) {
            final int which = t % LOCKS.length;
            final Object lock = LOCKS[which];
            final int place = t / LOCKS.length;
            final int ringSize = (threads - which + LOCKS.length - 1) / LOCKS.length;
            workers[t] = new Thread(() -> {
                long local = 0;
                while (run.get()) {
                    synchronized (lock) {
                        if (ring) {
                            try {
                                while (turns[which] != place && run.get()) lock.wait(10);
                            } catch (InterruptedException e) {
                                return;
                            }
                            turns[which] = (place + 1) % ringSize;
                            lock.notifyAll();
                        }
                        local += work(iterations);
                    }
                    if (measuring.get()) ops.increment();
                }
                sink += local;
            }, "bench-" + t);
            workers[t].start();
        }

        Recording recording = null;
        long id = 7;
        if (mode.equals("jfr")) {
            recording = new Recording();
            recording.enable("jdk.JavaMonitorEnter").withThreshold(Duration.ZERO).withStackTrace();
            recording.enable("jdk.JavaMonitorWait").withThreshold(Duration.ZERO).withStackTrace();
            recording.start();
        } else if (mode.equals("summary") || mode.equals("detail")) {
            VXVeviveZidivProfiling.startMutexLockProfilingSession(id, "bench", 600, 2, 100, 100, 100,
                    100, 100, stacks);
            VXVeviveZidivProfiling.startMutexLockSummarySession(id);
        }
        Thread.sleep(700);
        if (mode.equals("detail")) {
            VXVeviveZidivProfiling.stopMutexLockSummarySession(id);
            VXVeviveZidivProfiling.startMutexLockDetailSession(id);
            Thread.sleep(300);
        }

        ThreadMXBean mx = ManagementFactory.getThreadMXBean();
        long blocked0 = blockedCount(mx, workers);
        long cpu0 = cpuTime(mx, workers);
        long t0 = System.nanoTime();
        measuring.set(true);
        Thread.sleep(millis);
        measuring.set(false);
        long t1 = System.nanoTime();
        long blocked1 = blockedCount(mx, workers);
        long cpu1 = cpuTime(mx, workers);
        long done = ops.sum();

        if (mode.equals("summary") || mode.equals("detail")) {
            if (mode.equals("detail")) VXVeviveZidivProfiling.stopMutexLockDetailSession(id);
            else VXVeviveZidivProfiling.stopMutexLockSummarySession(id);
            VXVeviveZidivProfiling.stopMutexLockProfilingSession(id, report);
        }
        if (recording != null) recording.close();
        run.set(false);
        for (Thread w : workers) w.join();
        System.out.println("OPS " + done);
        System.out.println("CONTENDED " + (blocked1 - blocked0));
        System.out.println("MILLIS " + (t1 - t0) / 1000000);
        System.out.println("CPU " + (cpu1 - cpu0));
    }

    /** CPU nanoseconds the workers used so far (their event callbacks included). */
    static long cpuTime(ThreadMXBean mx, Thread[] workers) {
        long sum = 0;
        for (Thread w : workers) sum += Math.max(0, mx.getThreadCpuTime(w.getId()));
        return sum;
    }

    static long blockedCount(ThreadMXBean mx, Thread[] workers) {
        long sum = 0;
        for (Thread w : workers) {
            ThreadInfo info = mx.getThreadInfo(w.getId());
            if (info != null) sum += info.getBlockedCount();
        }
        return sum;
    }
}
